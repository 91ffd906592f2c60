/*
 * Wraps the SDK's client calls for the service: Init initialises the SDK once, CreateClient makes
 * the client handle, opens its log and registers kpClientCallback, and the session calls then work
 * on that handle. The two flags are atomics so the accessors can be read from other threads, and
 * the callbacks reach the event sinks through the user pointer, which is this wrapper. SDK
 * failures are logged with the SDK's own error text.
 */
#include "app/service/kpclient.h"

#include "app/core/logger.h"
#include "platform/thread.h"
#include "sdk/loader/kpsdk_loader.h"

#include <unistd.h>

namespace {

std::string lastErrorDesc() {
    return kpsdk().KPGetErrorDesc(kpsdk().KPGetLastError());
}

} // namespace

// initialised_ is set only by a successful Init and cleared by Uninitialize, so this release runs
// only when Uninitialize was never reached.
CKPClient::~CKPClient() {
    if (initialised_) {
        // The service ended without its teardown (for instance after a failed login).
        DestoryClient();
        kpsdk().KPUninitialize();
        initialised_ = false;
    }
}

// A repeated call returns true at once and does not apply the new language; the language is set
// only after the SDK initialised.
bool CKPClient::Init(int language) {
    if (initialised_)
        return true;
    if (!kpsdk().KPInitialize()) {
        LOG_ERROR_F("sdk initialize fails : ", lastErrorDesc());
        return false;
    }
    kpsdk().KPSetLanguage(language);
    initialised_ = true;
    return true;
}

bool CKPClient::CreateClient(int clientKind, const std::string& logFolder, const std::string& logName) {
    if (!initialised_ && clientHandle_ != 0)
        return false;
    // The handle is stored before it is checked, so a failed create leaves 0, which DestorySession
    // and DestoryClient treat as no client.
    clientHandle_ = kpsdk().KPCreateClientEx(clientKind);
    KPHANDLE handle = clientHandle_;
    if (handle == 0) {
        LOG_ERROR_F("create client handle fails,error : ", lastErrorDesc());
        return false;
    }
    LOG_INFO_F("create client handle=", static_cast<unsigned int>(handle),
               " sucess,tid : ", platform::currentThreadId());
    // A failed log open is not checked; only the callback registration decides the result, and
    // when it fails the handle stays stored.
    kpsdk().KPOpenClientLog(handle, logFolder.c_str(), logName.c_str());
    if (kpsdk().KPSetClientCallback(handle, &kpClientCallback, this))
        return true;
    LOG_ERROR_F("set client callback function fails,error : ", lastErrorDesc());
    return false;
}

bool CKPClient::LoginByKpp2pAddress(const std::string& address, const std::string& credential) {
    if (kpsdk().KPClientLoginWithLicense(clientHandle_, address.c_str(), credential.c_str())) {
        LOG_INFO(", login by server address and session operation is successed.");
        return true;
    }
    LOG_ERROR(", login by server address and session operation is failed : ", lastErrorDesc());
    return false;
}

bool CKPClient::CreateSession(int sessionKind, std::string& sessionName, int& sessionId) {
    KPHANDLE handle = clientHandle_;
    sessionId = kpsdk().KPCreateClientSession(handle, sessionKind);
    // On failure sessionId keeps the SDK's -1, the value DestorySession ignores.
    if (sessionId == -1) {
        LOG_INFO(", create session type ", sessionKind, " is failed : ", lastErrorDesc());
        return false;
    }
    LOG_INFO(", create session=", sessionId, " type=", sessionKind, " is successed,m_hClient : ", handle);
    // The session callback gets this wrapper as its user pointer, as the client callback does.
    KPSessionCallbackOpt option{&kpSessionCallback, this};
    if (!kpsdk().KPSetClientSessionOpt(handle, sessionId, eKPSessionOpt_Callback, &option,
                                       static_cast<int>(sizeof(option)))) {
        LOG_ERROR(",set session=", sessionId, " callback function is failed : ", lastErrorDesc());
        return false;
    }
    sessionName = kpsdk().KPGetClientSessionName(handle, sessionId);
    return true;
}

void CKPClient::DestorySession(int sessionId) {
    KPHANDLE handle = clientHandle_;
    LOG_INFO(",destroy session : ", sessionId, ",m_hClient : ", handle);
    if (handle == 0 || sessionId == -1)
        return;
    LOG_INFO(",begin call KPDestroyClientSession to destroy session : ", sessionId, ",m_hClient : ", handle);
    if (kpsdk().KPDestroyClientSession(handle, sessionId))
        LOG_INFO(", destory session=", sessionId, " is successed.");
    else
        LOG_ERROR(", destory session=", sessionId, " is failed:", lastErrorDesc());
    LOG_INFO(",end call KPDestroyClientSession to destroy session : ", sessionId, ",m_hClient : ", handle);
}

int CKPClient::GetSessionConnectType(int sessionId) {
    // 9 is what comes back unless the SDK writes a kind; the local kind is read and dropped.
    int connKind = 9;
    int localKind = 0;
    if (!kpsdk().KPGetClientSessionConnection(clientHandle_, sessionId, &connKind, &localKind)) {
        int code = kpsdk().KPGetLastError();
        LOG_ERROR(",err : ", code, ",errInfo \xEF\xBC\x9A", kpsdk().KPGetErrorDesc(code));
    }
    return connKind;
}

std::string CKPClient::GetSessionName(int sessionId) {
    return kpsdk().KPGetClientSessionName(clientHandle_, sessionId);
}

void CKPClient::DestoryClient() {
    KPHANDLE handle = clientHandle_;
    if (handle == 0)
        return;
    kpsdk().KPDestroyClient(handle);
    LOG_INFO(", destory client=", handle, " is successed.");
}

void CKPClient::Uninitialize() {
    if (!initialised_)
        return;
    kpsdk().KPUninitialize();
    initialised_ = false;
}

// The user pointer is the CKPClient given at registration; the SDK handle argument is not used.
void kpClientCallback(KPHANDLE, int event, void* user) {
    auto* client = static_cast<CKPClient*>(user);
    if (IKPClientEvent* sink = client->clientEventSink.load())
        sink->OnKPClientEvent(event);
}

void kpSessionCallback(int session, int event, unsigned int value1, unsigned int value2, void* user) {
    auto* client = static_cast<CKPClient*>(user);
    if (IKPSessionEvent* sink = client->sessionEventSink.load())
        sink->OnKPSessionEvent(session, event, value1, value2);
}
