/*
 * Keeps the service's session registry and receives the SDK's client and session events. Sessions
 * made through createSession are stored by SDK id with a request number, the client address and
 * whether they are connected; one mutex guards the map and the address, while the login flag and
 * an AutoResetEvent tell start-up when the relay login has succeeded. When a desktop session
 * connects or disconnects, two frames go out: one with the session name to the window program
 * through the loop's socket, one with the session id to the service's own port through the process
 * sender.
 */
#include "app/service/kpclientevent.h"

#include "app/core/cutils.h"
#include "app/core/logger.h"
#include "app/core/packet.h"
#include "app/core/packet_types.h"
#include "app/service/kpclient.h"
#include "platform/environment.h"
#include "platform/error_codes.h"
#include "platform/thread.h"
#include "sdk/loader/kpsdk_loader.h"

#include <vector>

// Definition order is construction order: the registry first, with the wrapper's address.
CKPClientEvent g_kpClientEvent(&g_kpClient);
// Defined after the registry, so at exit it is destroyed first, while the registry still holds its
// address.
CKPClient g_kpClient;

namespace {

// A frame of that type around the text, or null when it would be too long to send.
PacketPtr makePacket(const std::string& text, uint32_t type) {
    // Header plus text must fit in PACKET_MAX_FRAME_SIZE; a longer text gives no frame and the
    // caller sends nothing.
    if (text.size() + PACKET_HEADER_SIZE > PACKET_MAX_FRAME_SIZE)
        return nullptr;
    PacketPtr packet(CPacket::Create(text.data(), static_cast<uint32_t>(text.size())));
    if (packet)
        packet->SetType(type);
    return packet;
}

} // namespace

// The signal stays set until a wait takes it, so a set that comes before the wait is not lost.
void AutoResetEvent::set() {
    std::lock_guard<std::mutex> lock(m_);
    signalled_ = true;
    cv_.notify_one();
}

void AutoResetEvent::reset() {
    std::lock_guard<std::mutex> lock(m_);
    signalled_ = false;
}

// Returns false on timeout; a successful wait clears the signal, so two waits after one set give
// true and then, after the timeout, false.
bool AutoResetEvent::wait(std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(m_);
    if (!cv_.wait_for(lock, timeout, [this] { return signalled_; }))
        return false;
    signalled_ = false;
    return true;
}

CKPClientEvent::CKPClientEvent(CKPClient* client) : client_(client) {}

CKPClientEvent::~CKPClientEvent() = default;

// Only desktop requests advance requests_; other kinds take the current number and join the last
// desktop request. Example: a desktop gets 1, a sound session 1, the next desktop 2;
// destroySessionsUpTo on the first desktop's id then removes the first two. A failed create still
// sets record.request but stores nothing.
void CKPClientEvent::createSession(int sessionKind, SessionRecord& record) {
    if (sessionKind == eKPSessionType_Desktop)
        ++requests_;
    record.request = requests_;
    if (!client_->CreateSession(sessionKind, record.sessionName, record.sessionId))
        return;
    {
        std::lock_guard<std::mutex> lock(registryLock_);
        record.clientAddress = clientAddress_;
    }
    record.sessionKind = sessionKind;
    {
        std::lock_guard<std::mutex> lock(registryLock_);
        // An id the SDK hands out again replaces the old record.
        sessions_[record.sessionId] = record;
    }
    LOG_INFO_F("Create session : ", record.sessionId, ",successfull:\rAddress = ", record.clientAddress,
               "\rSession = ", record.sessionName, ",tid : ", platform::currentThreadId());
}

void CKPClientEvent::destroyAllSessions() {
    std::vector<int32_t> ids;
    {
        std::lock_guard<std::mutex> lock(registryLock_);
        for (auto& [id, record] : sessions_)
            ids.push_back(id);
        sessions_.clear();
    }
    // The SDK calls run after the lock is released, so a session event arriving meanwhile can
    // still take it.
    for (int32_t id : ids)
        client_->DestorySession(id);
}

void CKPClientEvent::destroySessionsUpTo(int32_t sessionId) {
    std::vector<int32_t> ids;
    {
        std::lock_guard<std::mutex> lock(registryLock_);
        auto reported = sessions_.find(sessionId);
        if (reported == sessions_.end())
            return;
        // Every session whose request number is not above the reported one goes, whatever its
        // kind; an unknown id removes nothing.
        const uint64_t last = reported->second.request;
        for (auto it = sessions_.begin(); it != sessions_.end();) {
            if (it->second.request <= last) {
                ids.push_back(it->first);
                it = sessions_.erase(it);
            } else {
                ++it;
            }
        }
    }
    for (int32_t id : ids)
        client_->DestorySession(id);
}

int CKPClientEvent::activeSessionCount() {
    std::lock_guard<std::mutex> lock(registryLock_);
    int n = 0;
    for (auto& [id, record] : sessions_) {
        if (record.active)
            ++n;
    }
    return n;
}

bool CKPClientEvent::isConnectedDesktopSession(int32_t sessionId) {
    std::lock_guard<std::mutex> lock(registryLock_);
    auto it = sessions_.find(sessionId);
    return it != sessions_.end() && it->second.sessionKind == eKPSessionType_Desktop && it->second.active;
}

void CKPClientEvent::waitLogin(int milliseconds) {
    // The outcome is not returned; callers look at the login flag afterwards. The wait takes the
    // signal, so a second wait needs another success.
    loginEvent_.wait(platform::scaledTimeout(std::chrono::milliseconds(milliseconds)));
}

void CKPClientEvent::resetLoginEvent() {
    loginEvent_.reset();
}

std::string CKPClientEvent::clientAddress() {
    std::lock_guard<std::mutex> lock(registryLock_);
    return clientAddress_;
}

std::map<int32_t, SessionRecord> CKPClientEvent::sessions() {
    std::lock_guard<std::mutex> lock(registryLock_);
    return sessions_;
}

void CKPClientEvent::OnKPClientEvent(int event) {
    switch (event) {
    case eKPClientEvent_Disconnected:
        LOG_INFO_F("KPCLIENT disconnect,tid : ", platform::currentThreadId());
        {
            std::lock_guard<std::mutex> lock(registryLock_);
            clientAddress_.clear();
        }
        loggedIn_ = false;
        break;
    case eKPClientEvent_LoginSucceeded: {
        LOG_INFO_F("KPCLIENT login success\xEF\xBC\x8Ctid : ", platform::currentThreadId());
        std::string address = kpsdk().KPGetClientAddress(client_->clientHandle());
        {
            std::lock_guard<std::mutex> lock(registryLock_);
            clientAddress_ = address;
        }
        // Only now, so that whoever sees the flag also finds the address.
        loggedIn_ = true;
        loginEvent_.set();
        break;
    }
    // A failed login only logs: loginEvent_ is not set, so waitLogin waits out its timeout.
    case eKPClientEvent_LoginFailed:
        LOG_INFO_F("KPCLIENT login failed,tid : ", platform::currentThreadId());
        break;
    default:
        break;
    }
}

void CKPClientEvent::OnKPWOIEvent(unsigned int, unsigned int, unsigned int) {}

// The log lines "in method form" below carry this method's name, so both events are handled here.
void CKPClientEvent::OnKPSessionEvent(int session, int event, unsigned int, unsigned int) {
    if (event != eKPSessionEvent_OnConnected && event != eKPSessionEvent_OnDisconnected)
        return;
    if (event == eKPSessionEvent_OnConnected)
        LOG_INFO_F("connect session: ", session, ",tid : ", platform::currentThreadId());
    // Only desktop sessions of ours matter; sound sessions and unknown ids change nothing.
    std::string name;
    int active = 0;
    {
        // The connected flag changes and the count is taken under one lock, so the count already
        // includes this event. Example: two desktop sessions active, one disconnects, and the
        // frame reports active_session 1.
        std::lock_guard<std::mutex> lock(registryLock_);
        auto it = sessions_.find(session);
        if (it == sessions_.end() || it->second.sessionKind != eKPSessionType_Desktop)
            return;
        it->second.active = event == eKPSessionEvent_OnConnected;
        // The name goes into a JSON string, hence the escape; the session id is a number and needs
        // none.
        name = CommonUtils::CUtils::json_escape(it->second.sessionName);
        for (auto& [id, record] : sessions_) {
            if (record.active)
                ++active;
        }
    }
    // Without registered endpoints the socket is null, the address zero and the port 0.
    IKPServiceEndpoints* endpoints = endpoints_.load();
    std::shared_ptr<platform::UdpSocket> serviceSocket = endpoints ? endpoints->serviceSocket() : nullptr;
    platform::Ipv4Address gui = endpoints ? endpoints->guiSyncAddress() : platform::Ipv4Address{};
    uint16_t ownPort = endpoints ? endpoints->servicePort() : 0;

    uint32_t type;
    std::string toWindow;
    std::string toLoop;
    if (event == eKPSessionEvent_OnConnected) {
        type = PKT_SESSIONCONNECTED;
        toWindow = "{\"method\":\"control_sync\",\"sessionName\":\"" + name + "\"}";
        toLoop = "{\"method\":\"sessionconnected\",\"sessionid\":" + std::to_string(session) + "}";
    } else {
        type = PKT_SESSIONDISCONNECTED;
        toWindow = "{\"method\":\"control_sync\",\"sessionName\":\"" + name +
                   "\",\"active_session\":" + std::to_string(active) + "}";
        toLoop = "{\"method\":\"sessiondisconnected\",\"sessionid\":" + std::to_string(session) + "}";
        LOG_INFO(toWindow);
    }
    // Both frames carry the same packet type and differ only in their JSON.
    if (PacketPtr packet = makePacket(toWindow, type)) {
        // Without the loop's socket the send fails as CKPService::sendToGui fails it.
        unsigned long err = platform::kErrorInvalidHandle;
        bool sent = serviceSocket && serviceSocket->sendTo(packet->GetData(), packet->GetSize(), gui, err) >= 0;
        if (!sent && event == eKPSessionEvent_OnConnected)
            LOG_ERROR_F("send sysn control begin status failed,error : ", err);
        else if (!sent)
            LOG_ERROR_F("send session synccontrol status err : ", err);
    }
    if (PacketPtr packet = makePacket(toLoop, type)) {
        // The sender socket stays open, so the loop still finds it when it checks who sent this.
        unsigned long err = 0;
        platform::UdpSocket* sender = platform::UdpSocket::processSender(err);
        // No sender socket means nothing is sent and nothing is logged; err is logged only when
        // the send itself fails.
        if (sender &&
            sender->sendTo(packet->GetData(), packet->GetSize(), platform::Ipv4Address::loopback(ownPort), err) < 0)
            LOG_ERROR(",notify main thread session terminal err : ", err);
    }
}
