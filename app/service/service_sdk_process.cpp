/*
 * Puts the process-wide SDK client `g_kpClient` and event sink `g_kpClientEvent` behind
 * `IServiceSdk`, mostly forwarding each call unchanged. `createClient` wires the event sink to the
 * new client and hands it a `ServiceEndpoints`, which reads the loop socket, the registered window
 * program and the service port from `CKPService` at each call rather than keeping copies. Every
 * `ProcessSdk` that `makeProcessServiceSdk` returns drives the same two globals.
 */
#include "app/service/ckpservice.h"
#include "app/service/kpclient.h"
#include "app/service/kpclientevent.h"
#include "app/service/service_sdk.h"
#include "sdk/loader/kpsdk_loader.h"

namespace {

// What the event sink needs of the service: the loop's socket, the registered window program and
// the service's own port.
class ServiceEndpoints : public IKPServiceEndpoints {
public:
    std::shared_ptr<platform::UdpSocket> serviceSocket() const override { return CKPService::loopSocket(); }
    platform::Ipv4Address guiSyncAddress() const override { return CKPService::registeredGuiAddress(); }
    uint16_t servicePort() const override { return CKPService::ownPort(); }
};

// A function-local static, built on first use and kept until the process exits, so the pointer
// handed to the event sink stays valid for every client.
ServiceEndpoints& endpoints() {
    static ServiceEndpoints e;
    return e;
}

// The process's SDK client and event sink behind the service's interface.
class ProcessSdk : public IServiceSdk {
public:
    bool init(int language) override { return g_kpClient.Init(language); }
    bool createClient(int clientType, const std::string& logFolder, const std::string& logName) override {
        // On failure nothing is wired and the sinks keep whatever they pointed at before.
        if (!g_kpClient.CreateClient(clientType, logFolder, logName))
            return false;
        g_kpClientEvent.setServiceEndpoints(&endpoints());
        // Each static_cast takes the base of `g_kpClientEvent` for that interface, so the three
        // sinks point at different bases of the one object.
        g_kpClient.clientEventSink = static_cast<IKPClientEvent*>(&g_kpClientEvent);
        g_kpClient.woiEventSink = static_cast<IKPWOIEvent*>(&g_kpClientEvent);
        g_kpClient.sessionEventSink = static_cast<IKPSessionEvent*>(&g_kpClientEvent);
        return true;
    }
    bool loginByKpp2pAddress(const std::string& address, const std::string& credential) override {
        // Reset before the login call, so a login event left from an earlier attempt is not taken
        // by `waitLogin` or `isLoggedIn` for this one.
        g_kpClientEvent.resetLoginEvent();
        return g_kpClient.LoginByKpp2pAddress(address, credential);
    }
    void waitLogin(int ms) override { g_kpClientEvent.waitLogin(ms); }
    bool isLoggedIn() override { return g_kpClientEvent.isLoggedIn(); }
    std::string lastErrorDesc() override {
        // A null description becomes the empty string.
        const char* d = kpsdk().KPGetErrorDesc(kpsdk().KPGetLastError());
        return d ? d : "";
    }
    void createSession(int sessionType, ServiceSession& record) override {
        // The record is filled by the event sink, then copied field by field; `sessionKind`
        // becomes `sessionType`.
        SessionRecord r;
        g_kpClientEvent.createSession(sessionType, r);
        record.sessionId = r.sessionId;
        record.clientAddress = r.clientAddress;
        record.sessionName = r.sessionName;
        record.sessionType = r.sessionKind;
    }
    void destroyAllSessions() override { g_kpClientEvent.destroyAllSessions(); }
    void destroySessionsUpTo(int sessionId) override { g_kpClientEvent.destroySessionsUpTo(sessionId); }
    int activeSessionCount() override { return g_kpClientEvent.activeSessionCount(); }
    bool isConnectedSession(int sessionId) override { return g_kpClientEvent.isConnectedDesktopSession(sessionId); }
    int getSessionConnectType(int sessionId) override { return g_kpClient.GetSessionConnectType(sessionId); }
    std::string getSessionName(int sessionId) override { return g_kpClient.GetSessionName(sessionId); }
    void destroyClient() override { g_kpClient.DestoryClient(); }
    void uninitialize() override { g_kpClient.Uninitialize(); }
};

} // namespace

std::unique_ptr<IServiceSdk> makeProcessServiceSdk() {
    return std::make_unique<ProcessSdk>();
}
