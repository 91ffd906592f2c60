#include "app/service/service_loop.h"

#include "app/core/cutils.h"
#include "app/core/interruptible_thread.h"
#include "app/core/logger.h"
#include "app/core/packet.h"
#include "app/core/packet_types.h"
#include "app/core/refusal_counter.h"
#include "app/core/settings.h"
#include "app/core/window_messages.h"
#include "app/service/ckpservice.h"
#include "app/service/service_state.h"
#include "platform/desktop.h"
#include "platform/environment.h"
#include "platform/error_codes.h"
#include "platform/named_mapping.h"
#include "platform/thread.h"
#include "sdk/kpsdk.h"

#include "app/core/outside_json.h"

#include <QJsonDocument>
#include <QJsonObject>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <poll.h>
#include <unistd.h>
#include <vector>

using platform::Ipv4Address;

namespace {

constexpr int kStatusPeriodMs = 3000;
constexpr size_t kReceiveBufferSize = 1024;
constexpr int kReceiveQueueBytes = 4 << 20;
// Datagrams read and checked together.
constexpr size_t kReceiveBatch = BatchSenderCheck::kMost;
// At most one summary line of refused datagrams per period.
constexpr auto kRefusalReportPeriod = std::chrono::milliseconds(60000);

ServiceState& serviceState() {
    return CKPService::getInstance()->state();
}

bool sendFrame(platform::UdpSocket& sock, uint32_t type, const std::string& json, const Ipv4Address& to,
               unsigned long& error) {
    PacketPtr p(CPacket::Create(json.data(), static_cast<uint32_t>(json.size())));
    p->SetType(type);
    return sock.sendTo(p->GetData(), p->GetSize(), to, error) >= 0;
}

QByteArray payloadText(const CPacket& packet) {
    return QByteArray(packet.GetBody(), packet.GetBodyLength());
}

// The JSON object of a payload text; false (nothing to handle) for anything but an object.
bool parseObject(const QByteArray& text, QJsonObject& out) {
    if (text.isEmpty())
        return false;
    // Decoded as UTF-8 text first: bytes that are no UTF-8 become replacement characters, so a
    // token with such bytes is a wrong token and not an unreadable message.
    QJsonParseError perr{};
    QJsonDocument doc = Utils::jsonFromOutside(QString::fromUtf8(text).toUtf8(), &perr);
    if (perr.error != QJsonParseError::NoError || doc.isNull() || !doc.isObject())
        return false;
    out = doc.object();
    return true;
}

bool decodeObject(const CPacket& packet, QJsonObject& out) {
    return parseObject(payloadText(packet), out);
}

bool isInternalType(uint32_t type) {
    return type == PKT_SESSIONCONNECTED || type == PKT_SESSIONDISCONNECTED || type == PKT_SESSION_CONNTYPE;
}

// Present means not null; a missing key counts as null.
bool hasKeys(const QJsonObject& o, std::initializer_list<const char*> keys) {
    for (const char* k : keys) {
        QJsonValue v = o.value(QLatin1String(k));
        if (v.isNull() || v.isUndefined())
            return false;
    }
    return true;
}

// The "sessionid" of a session notice's text; false when the text names none.
bool sessionIdIn(const QByteArray& text, int& sessionId) {
    QJsonObject o;
    if (!parseObject(text, o) || !hasKeys(o, {"sessionid"}))
        return false;
    sessionId = o.value(QLatin1String("sessionid")).toInt();
    return true;
}

} // namespace

std::unique_ptr<platform::NamedMapping> CKPService::publishPort(uint16_t port) {
    serviceState().ownPort = port;
    unsigned long err = 0;
    auto mapping = platform::NamedMapping::create(settings().SERVICE_PORT_MAPPING.toStdString(), 32, err);
    // The section is ours alone: one that somebody else already holds is not written to or trusted.
    if (mapping && err == platform::kErrorAlreadyExists) {
        mapping.reset();
    }
    if (!mapping) {
        LOG_ERROR_F("call CreateFileMapping error : ", err);
        return nullptr;
    }
    if (!mapping->data() || mapping->size() < 32) {
        LOG_ERROR_F("call MapViewOfFile error : ", static_cast<unsigned long>(platform::kErrorAccessDenied));
        return mapping;
    }
    auto* bytes = static_cast<unsigned char*>(mapping->data());
    std::memset(bytes, 0, 32);
    bytes[0] = static_cast<unsigned char>(port & 0xFF);
    bytes[1] = static_cast<unsigned char>(port >> 8);
    LOG_INFO_F("udp server lisent port : ", port);
    return mapping;
}

uint16_t CKPService::ownPort() {
    return serviceState().ownPort;
}

CKPService::ThreadIdSource CKPService::threadIdSource() {
    return serviceState().threadIdSource;
}

void CKPService::setThreadIdSource(ThreadIdSource source) {
    serviceState().threadIdSource = source ? source : &platform::currentThreadId;
}

std::shared_ptr<platform::UdpSocket> CKPService::loopSocket() {
    return serviceState().loopSocket();
}

Ipv4Address CKPService::registeredGuiAddress() {
    ServiceState& state = serviceState();
    const Ipv4Address gui = state.guiSyncAddress();
    if (gui.ip == 0 && gui.port == 0)
        return gui;
    // The window program's socket can go away while a session runs (a crash, a kill, a quit for
    // an update) and another user can bind its port: session names go only to a socket of ours
    // that is bound there now, found as the loop finds its senders. Only the kernel's word that
    // no socket or another user's is there ends the registration; when it could not be asked,
    // this one report is not sent and the registration stays.
    platform::UdpPeer peer;
    switch (platform::findLocalUdpPeer(gui, Ipv4Address::loopback(ownPort()), peer)) {
    case platform::PeerLookup::Found:
        if (peerTrusted(peer))
            return gui;
        break;
    case platform::PeerLookup::None:
        break;
    case platform::PeerLookup::Failed:
        return Ipv4Address();
    }
    if (state.dropGuiSyncAddress(gui))
        LOG_ERROR(",drop client reg sync addr : ", gui.dotted(), ":", gui.port);
    return Ipv4Address();
}

void CKPService::resetSessionFlags() {
    serviceState().resetPollFlags();
}

bool CKPService::sendToGui(uint32_t type, const std::string& json, unsigned long& error) {
    std::shared_ptr<platform::UdpSocket> sock = loopSocket();
    if (!sock) {
        error = platform::kErrorInvalidHandle;
        return false;
    }
    return sendFrame(*sock, type, json, registeredGuiAddress(), error);
}

bool CKPService::notifyOwnEndpoint(uint32_t type, const std::string& json, unsigned long& error) {
    platform::UdpSocket* sender = platform::UdpSocket::processSender(error);
    if (!sender) {
        error = platform::kErrorInvalidHandle;
        return false;
    }
    return sendFrame(*sender, type, json, Ipv4Address::loopback(ownPort()), error);
}

BatchSenderCheck::BatchSenderCheck(const Ipv4Address& own) : own_(own), priority_(std::chrono::steady_clock::now()) {}

void BatchSenderCheck::check(const platform::UdpSocket::ReceivedDatagram* got, int count,
                             std::chrono::steady_clock::time_point now, const bool* worthAsking) {
    count_ = std::min(count, static_cast<int>(kMost));
    // Only 127.0.0.1 is ours: a datagram from any other address, or from the loop's own address
    // (an answer of ours that came back), needs no lookup to be refused.
    size_t distinct = 0;
    uint16_t junk[kMost];
    size_t junkDistinct = 0;
    for (int i = 0; i < count_; ++i) {
        const Ipv4Address& from = got[i].from;
        if (!from.isLoopback() || from == own_ || (worthAsking && !worthAsking[i]))
            continue;
        size_t k = 0;
        while (k < distinct && ports_[k] != from.port)
            ++k;
        if (k == distinct)
            ports_[distinct++] = from.port;
    }
    // A sender of junk only is asked for with the questions the frames that count left over, and
    // only while it is not known to be another user's.
    for (int i = 0; worthAsking && i < count_; ++i) {
        const Ipv4Address& from = got[i].from;
        if (!from.isLoopback() || from == own_ || worthAsking[i] ||
            std::find(ports_, ports_ + distinct, from.port) != ports_ + distinct ||
            std::find(junk, junk + junkDistinct, from.port) != junk + junkDistinct)
            continue;
        junk[junkDistinct++] = from.port;
    }
    asked_ = priority_.order(ports_, distinct, now);
    const size_t junkAsked = priority_.orderJunk(junk, junkDistinct, SenderPriority::kLookupsPerBatch - asked_, now);
    std::copy(junk, junk + junkAsked, ports_ + asked_);
    asked_ += junkAsked;
    Ipv4Address asked[kMost];
    for (size_t k = 0; k < asked_; ++k)
        asked[k] = Ipv4Address::loopback(ports_[k]);
    finder_.findEach(asked, asked_, own_, peers_, answers_);
    for (size_t k = 0; k < asked_; ++k) {
        if (answers_[k] == platform::PeerLookup::Found)
            priority_.found(ports_[k], static_cast<uint32_t>(peers_[k].uid), peers_[k].ourUserOrRoot(), now);
        else if (answers_[k] == platform::PeerLookup::None)
            priority_.gone(ports_[k]);
    }
    for (int i = 0; i < count_; ++i) {
        index_[i] = -1;
        const Ipv4Address& from = got[i].from;
        if (!from.isLoopback() || from == own_)
            continue;
        for (size_t k = 0; k < asked_ && index_[i] < 0; ++k)
            if (ports_[k] == from.port && answers_[k] == platform::PeerLookup::Found)
                index_[i] = static_cast<int>(k);
    }
}

bool BatchSenderCheck::found(int i, platform::UdpPeer& peer) const {
    if (i < 0 || i >= count_ || index_[i] < 0)
        return false;
    peer = peers_[index_[i]];
    return true;
}

int CKPService::run() {
    unsigned long err = 0;
    std::shared_ptr<platform::UdpSocket> sock(platform::UdpSocket::open(err));
    if (!sock) {
        LOG_ERROR_F("socket failed with error : ", err);
        return 0;
    }
    // A port somebody else holds already makes the loop take the next one of the rule. The port
    // is held on every local address, so that nobody else can send from it.
    const uint16_t first = servicePortForThread(state_.threadIdSource.load()());
    uint16_t port = 0;
    bool inUse = true;
    for (int attempt = 0; attempt < kServicePortAttempts && port == 0 && inUse; ++attempt) {
        uint16_t candidate = servicePortCandidate(first, attempt);
        if (sock->bind(Ipv4Address::any(candidate), err))
            port = candidate;
        else
            inUse = err == platform::kWsaEAddrInUse;
    }
    // Another user can hold every port of the rule; one the system picks cannot be taken ahead of
    // us, and the peers learn it from the mapping like any other.
    if (port == 0 && inUse && sock->bind(Ipv4Address::any(0), err))
        port = sock->localAddress().port;
    if (port == 0) {
        LOG_ERROR_F("bind failed with error:", err);
        return 0;
    }
    LOG_INFO_F("udp server run,bind port : ", port);
    // The system's default queue holds a few hundred small datagrams, a fraction of a millisecond
    // of another user's flood: any pause of the loop would let the kernel drop the window
    // program's requests with the flood. This one rides out pauses of several milliseconds.
    sock->setReceiveQueue(kReceiveQueueBytes);
    state_.setGuiSyncAddress(Ipv4Address());
    portMapping_ = publishPort(port);
    state_.setLoopSocket(sock);

    const Ipv4Address own = Ipv4Address::loopback(port);
    RefusalCounter refusals(platform::scaled(kRefusalReportPeriod));
    Ipv4Address lastRefused;
    // What waits is read in batches, and the senders of a batch are checked together.
    std::vector<char> buffers(kReceiveBatch * kReceiveBufferSize, 0);
    platform::UdpSocket::ReceivedDatagram got[kReceiveBatch];
    BatchSenderCheck senders(own);
    const int stopFd = state_.stopEventFd();
    while (!state_.serviceStopFlag) {
        // Nothing wakes an idle loop but a datagram or a stop request.
        pollfd p[2] = {{sock->fd(), POLLIN, 0}, {stopFd, POLLIN, 0}};
        if (::poll(p, stopFd >= 0 ? 2 : 1, stopFd >= 0 ? -1 : 1000) <= 0 || !(p[0].revents & POLLIN))
            continue;
        int count = sock->recvBatch(buffers.data(), kReceiveBufferSize, got, kReceiveBatch, err);
        if (count < 0) {
            LOG_ERROR_F("recvfrom failed with error : ", err);
            continue;
        }
        // Junk, or a frame of a type the loop ignores, comes to nothing whoever sent it: its sender
        // takes none of the questions the frames that count need, and one known to be another
        // user's none at all, so that a flood of it costs no lookup; a sender of ours still gets
        // the receive lines. A failed receive is still reported to a sender of ours.
        bool worthAsking[kReceiveBatch];
        for (int i = 0; i < count; ++i) {
            uint32_t type = 0;
            const int n = got[i].length;
            worthAsking[i] = n < 0 || (peekPacketType(buffers.data() + static_cast<size_t>(i) * kReceiveBufferSize,
                                                      static_cast<uint32_t>(n), type) &&
                                       type >= PKT_REQUEST_SESSION && type <= PKT_SESSION_CONNTYPE);
        }
        senders.check(got, count, std::chrono::steady_clock::now(), worthAsking);
        for (int i = 0; i < count && !state_.serviceStopFlag; ++i) {
            char* buffer = buffers.data() + static_cast<size_t>(i) * kReceiveBufferSize;
            const Ipv4Address& from = got[i].from;
            const int n = got[i].length;
            // The sender is checked before anything of the datagram is read or logged, so that a
            // flood from outside costs a counter and not a line per datagram.
            platform::UdpPeer peer;
            const bool known = senders.found(i, peer);
            PacketPtr packet(known && n > 0 ? CPacket::Parse(buffer, static_cast<uint32_t>(n)) : nullptr);
            if (!known || !senderAllowed(packet ? packet->GetType() : 0, peer)) {
                lastRefused = from;
                if (uint64_t refused = refusals.refuse(std::chrono::steady_clock::now()))
                    LOG_ERROR(",drop packet from untrusted sender : ", from.dotted(), ":", from.port,
                              ",count : ", refused);
            } else if (n < 0) {
                LOG_ERROR_F("recvfrom failed with error : ", got[i].error);
            } else {
                LOG_INFO_F("recv from client : ", from.dotted(), ":", from.port);
                if (packet) {
                    LOG_INFO_F("packet type : ", packet->GetType());
                    try {
                        handlePacket(*packet, from);
                    } catch (...) {
                        LOG_ERROR(",data parse error，bad data format!");
                    }
                }
            }
            std::fill(buffer, buffer + (n < 0 ? kReceiveBufferSize : static_cast<size_t>(n)), 0);
        }
    }
    if (uint64_t count = refusals.flush())
        LOG_ERROR(",drop packet from untrusted sender : ", lastRefused.dotted(), ":", lastRefused.port,
                  ",count : ", count);
    LOG_INFO(",stop udp server.");
    return 0;
}

bool CKPService::senderAllowed(uint32_t type, const platform::UdpPeer& peer) {
    // The kernel named the one socket the datagram came from, its user and its inode; a sender
    // that could not be found any more was refused already: our own senders keep their sockets open.
    if (!peerTrusted(peer))
        return false;
    // What the service tells itself comes from a socket of this process only.
    return !isInternalType(type) || platform::socketInodeIsOurs(peer.inode);
}

bool CKPService::peerTrusted(const platform::UdpPeer& peer) {
    return peer.ourUserOrRoot();
}

void CKPService::handlePacket(const CPacket& packet, const Ipv4Address& from) {
    switch (packet.GetType()) {
    case PKT_REQUEST_SESSION:
        onRequestSession(from);
        break;
    case PKT_REGCBS:
        onRegcbs(from);
        break;
    case PKT_STOP_REMOTECONTROL:
        onStopRemoteControl(from);
        break;
    case PKT_SESSIONCONNECTED:
        onSessionConnected(packet);
        break;
    case PKT_SESSIONDISCONNECTED:
        onSessionDisconnected(packet);
        break;
    case PKT_STOPSERV:
        onStopServ(from);
        break;
    case PKT_QUERYSESSION:
        onQuerySession(from);
        break;
    case PKT_GAME_SYNC_STATUS:
        onGameSyncStatus(packet, from);
        break;
    case PKT_GAME_PULL_KEYBOARD:
        onGamePullKeyboard(packet, from);
        break;
    case PKT_SESSION_CONNTYPE:
        onSessionConntype(packet);
        break;
    default:
        break;
    }
}

void CKPService::onRequestSession(const Ipv4Address& from) {
    bool failed = true;
    IServiceSdk& s = sdk();
    if (!s.isLoggedIn()) {
        LOG_ERROR(",current acount not login,try login.");
        if (login_p2p_server())
            s.waitLogin(kLoginWaitMs);
        LOG_INFO(",end login detect.");
    }
    unsigned long err = 0;
    if (s.isLoggedIn()) {
        LOG_INFO(",begin create  eKPSessionType_Desktop,tid : ",
                 static_cast<unsigned long long>(platform::currentThreadId()));
        ServiceSession desktop;
        s.createSession(0, desktop);
        LOG_INFO(",end create  eKPSessionType_Desktop.");
        ServiceSession sound;
        s.createSession(3, sound);
        if (!desktop.sessionName.empty()) {
            std::string answer = "{\"address\":\"" + CommonUtils::CUtils::json_escape(desktop.clientAddress) +
                                 "\",\"sessionName\":\"" + CommonUtils::CUtils::json_escape(desktop.sessionName) +
                                 "\",\"sessionSound\":\"" + CommonUtils::CUtils::json_escape(sound.sessionName) + "\"}";
            LOG_INFO(",", answer);
            std::shared_ptr<platform::UdpSocket> sock = loopSocket();
            failed = false;
            if (!sock || !sendFrame(*sock, PKT_REQUEST_SESSION, answer, from, err))
                LOG_ERROR(",call sendto error : ", err);
        }
    }
    if (failed) {
        std::shared_ptr<platform::UdpSocket> sock = loopSocket();
        static const char kUnknown[] = "unknow error!";
        if (sock)
            sock->sendTo(kUnknown, 13, from, err);
        LOG_ERROR(",create cpacket erro : ", err);
    }
}

void CKPService::onRegcbs(const Ipv4Address& from) {
    state_.setGuiSyncAddress(from);
    LOG_INFO(",recv client reg sync addr : ", from.dotted(), ":", from.port);
}

void CKPService::onStopRemoteControl(const Ipv4Address& from) {
    LOG_INFO(",recv terminal remote control command:", from.dotted(), ":", from.port,
             ",tid : ", static_cast<unsigned long long>(platform::currentThreadId()));
    resetSessionFlags();
    sdk().destroyAllSessions();
}

void CKPService::onSessionConnected(const CPacket& packet) {
    QByteArray text = payloadText(packet);
    if (text.isEmpty())
        return;
    LOG_INFO(",recv json context : ", text);
    int sessionId = 0;
    if (!sessionIdIn(text, sessionId))
        return;
    // Only a session that is still connected gets a status thread: a stop handled just before
    // this message has destroyed it already, and its report would name no session.
    if (!sdk().isConnectedSession(sessionId))
        return;
    // One thread per session, and never more than the SDK has sessions.
    Ipv4Address own = Ipv4Address::loopback(ownPort());
    state_.startStatusWorker(sessionId, KP_MAX_SESSIONS, [sessionId, own](InterruptibleThread& self) {
        poll_session_conntype(sessionId, own, self);
    });
}

void CKPService::onSessionDisconnected(const CPacket& packet) {
    QByteArray text = payloadText(packet);
    if (text.isEmpty())
        return;
    LOG_INFO(",recv json context : ", text);
    int sessionId = 0;
    if (!sessionIdIn(text, sessionId))
        return;
    state_.setPollFlag(sessionId, false);
    // The notice may come after the window program's next request: that request's sessions are
    // not the ones that ended.
    sdk().destroySessionsUpTo(sessionId);
}

void CKPService::onStopServ(const Ipv4Address& from) {
    requestServiceStop();
    resetSessionFlags();
    sdk().destroyAllSessions();
    LOG_INFO(",recv client stop udp serv request : ", from.dotted(), ":", from.port,
             ",tid : ", static_cast<unsigned long long>(platform::currentThreadId()));
}

void CKPService::onQuerySession(const Ipv4Address& from) {
    int n = sdk().activeSessionCount();
    std::string answer = "{\"method\":\"querysession\",\"sessionCount\":" + std::to_string(n) + "}";
    std::shared_ptr<platform::UdpSocket> sock = loopSocket();
    unsigned long err = 0;
    if (sock)
        sendFrame(*sock, PKT_QUERYSESSION, answer, from, err);
    LOG_INFO(",recv client query current session count request : ", from.dotted(), ":", from.port);
}

void CKPService::onGameSyncStatus(const CPacket& packet, const Ipv4Address& from) {
    LOG_INFO(",recv game sync status info : ", from.dotted(), ":", from.port);
    QJsonObject o;
    if (!decodeObject(packet, o) || !hasKeys(o, {"status", "date", "token"}))
        return;
    int status = o.value(QLatin1String("status")).toInt();
    std::string date = o.value(QLatin1String("date")).toString().toStdString();
    std::string token = o.value(QLatin1String("token")).toString().toStdString();
    if (!isValidGameToken(settings().GAME_TOKEN_PREFIX, date, token)) {
        LOG_ERROR(",invalid token!");
        return;
    }
    platform::desktop::WindowHandle w = platform::desktop::findWindow(MAIN_WINDOW_CLASS, MAIN_WINDOW_TITLE);
    if (w)
        platform::desktop::postMessage(w, WM_GAME_UI_CONTROL, static_cast<uintptr_t>(static_cast<intptr_t>(status)), 0);
}

void CKPService::onGamePullKeyboard(const CPacket& packet, const Ipv4Address& from) {
    LOG_INFO(",recv game require pull keyboard info : ", from.dotted(), ":", from.port);
    QJsonObject o;
    if (!decodeObject(packet, o) || !hasKeys(o, {"date", "token"}))
        return;
    (void)o.value(QLatin1String("method")).toInt();
    std::string date = o.value(QLatin1String("date")).toString().toStdString();
    std::string token = o.value(QLatin1String("token")).toString().toStdString();
    if (!isValidGameToken(settings().GAME_TOKEN_PREFIX, date, token)) {
        LOG_ERROR(",invalid token!");
        return;
    }
    platform::desktop::WindowHandle w = platform::desktop::findWindow(MAIN_WINDOW_CLASS, MAIN_WINDOW_TITLE);
    if (w)
        platform::desktop::postMessage(w, WM_GAME_PULL_KEYBOARD, 0, 0);
}

void CKPService::onSessionConntype(const CPacket& packet) {
    int sessionId = 0;
    if (!sessionIdIn(payloadText(packet), sessionId))
        return;
    int connType = sdk().getSessionConnectType(sessionId);
    std::string name = sdk().getSessionName(sessionId);
    std::string report = "{\"method\":\"control_sync\",\"sessionName\":\"" + CommonUtils::CUtils::json_escape(name) +
                         "\",\"connType\":" + std::to_string(connType) + "}";
    LOG_INFO(",connect type json : ", report);
    // The status thread looked at its flag before it sent this: a stop handled in between has
    // destroyed the session, and the report would tell the window program of no session.
    if (!sdk().isConnectedSession(sessionId))
        return;
    unsigned long err = 0;
    if (!sendToGui(PKT_REGCBS, report, err))
        LOG_ERROR(",send session conntype err : ", err);
}

void poll_session_conntype(int sessionId, Ipv4Address ownEndpoint, InterruptibleThread& self) {
    std::string json = "{\"sessionid\":" + std::to_string(sessionId) + "}";
    PacketPtr frame(CPacket::Create(json.data(), static_cast<uint32_t>(json.size())));
    if (!frame) {
        LOG_ERROR(",create pack object error.");
        return;
    }
    const auto period = platform::scaled(std::chrono::milliseconds(kStatusPeriodMs));
    ServiceState& state = serviceState();
    while (state.pollFlag(sessionId)) {
        frame->SetType(PKT_SESSION_CONNTYPE);
        // A failed send is not reported: the next period sends again.
        unsigned long err = 0;
        if (platform::UdpSocket* sender = platform::UdpSocket::processSender(err))
            sender->sendTo(frame->GetData(), frame->GetSize(), ownEndpoint, err);
        if (!self.sleepFor(period))
            break;
    }
    LOG_INFO(",tid : ", static_cast<unsigned long long>(platform::currentThreadId()), ",exit.");
}
