#include "app/client/serverlink.h"
#include "app/client/sessionflow.h"
#include "app/core/packet.h"
#include "app/core/packet_types.h"
#include "app/core/settings.h"
#include "platform/named_mapping.h"
#include "tests/link/link_fixture.h"
#include "tests/support/debug_capture.h"
#include "tests/support/test_env.h"

#include <QHostInfo>
#include <QTextCodec>

#include <arpa/inet.h>
#include <atomic>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

using namespace linktest;
using std::chrono::milliseconds;
using std::chrono::seconds;

namespace {

const QByteArray kSerial = "FEDCBA9876543210FEDCBA9876543210";
const int kPeriodMs = 1500; // 30 s at the test time scale

QByteArray gb2312(const QString& s) {
    return QTextCodec::codecForName("GB2312")->fromUnicode(s);
}

// The socket buffer size that makes a connection fill up after a few frames.
const int kSmallBuffer = 4096;

// A server's listening socket (`flags` besides SOCK_CLOEXEC) on a loopback port of the system's
// choosing whose connections take in little, so that what the link sends piles up.
void listenWithSmallBuffer(int flags, int backlog, int& fd, uint16_t& port) {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | flags, 0);
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &kSmallBuffer, sizeof(kSmallBuffer));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
    ::listen(fd, backlog);
    socklen_t len = sizeof(a);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
}

class ServerLinkTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(worldReady()) << "kpbackend did not start";
        ASSERT_TRUE(ctl().resume());
        link.setServerAddress("127.0.0.1", world().backend.ports().tcp);
        link.setDeviceSerial(kSerial);
        link.setAccountId(QStringLiteral("玩家\"7").toUtf8());
        link.setClientVersion("2.0.1.11");
        link.stopRemoteControl = [this] { return ++stops; };
        link.onRequestRemotecontrol = [this](const char* b, int n) { requests.push_back(QByteArray(b, n)); };
        link.onTriggerShortkeyCommand = [this](const char* b, int n) { shortkeys.push_back(QByteArray(b, n)); };
        link.showRegistrationFailed = [this] { ++registrationBoxes; };
        after = static_cast<int>(ctl().messages().size());
    }
    void TearDown() override {
        link.sendGoodbye();
        ctl().resume();
    }
    const testsupport::BackendControl& ctl() { return world().backend.control(); }

    // Starts the link and waits until the backend has its registration.
    std::optional<testsupport::BackendMessage> connectAndRegister() {
        link.startCommunication();
        auto reg = whilePumping([&] { return ctl().waitForMethod("register_device_info", seconds(20), after); });
        if (reg)
            pumpUntil([&] { return link.connected(); }, seconds(10));
        return reg;
    }

    ServerLink link;
    int stops = 0;
    int registrationBoxes = 0;
    std::vector<QByteArray> requests;
    std::vector<QByteArray> shortkeys;
    int after = 0;
};

TEST_F(ServerLinkTest, RegistrationCarriesEveryFieldInGb2312) {
    auto reg = connectAndRegister();
    ASSERT_TRUE(reg);
    EXPECT_EQ(reg->type, static_cast<uint32_t>(PKT_REGISTER_DEVICE_INFO));
    QString expected =
        QStringLiteral("{\"method\":\"register_device_info\",\"qvid\":\"玩家\\\"7\",\"device_name\":\"") +
        QHostInfo::localHostName() +
        QStringLiteral("\",\"device_sn\":\"FEDCBA9876543210FEDCBA9876543210\",\"client_version\":"
                       "\"2.0.1.11\",\"client_type\":\"0\"}");
    EXPECT_EQ(reg->text, expected);
    EXPECT_EQ(reg->payload, gb2312(expected));
    EXPECT_EQ(reg->json().value("qvid").toString(), QStringLiteral("玩家\"7"));
    EXPECT_TRUE(link.keepaliveActive());
    EXPECT_EQ(link.timerInterval(KEEPALIVE_TIMER), kPeriodMs);
    EXPECT_EQ(link.reconnectCounter(), 0u);
}

// The non-blocking connect returns -1 with the would-block code, and that is logged as every -1 is.
TEST_F(ServerLinkTest, AConnectUnderWayIsLoggedWithItsCode) {
    ASSERT_TRUE(connectAndRegister());
    const std::string log = logText();
    const size_t at = log.find("connect to server err : 10035\r\n");
    ASSERT_NE(at, std::string::npos) << log;
    const size_t nl = log.rfind('\n', at);
    const size_t start = nl == std::string::npos ? 0 : nl + 1;
    const std::string line = log.substr(start, at - start);
    EXPECT_NE(line.find("[ERROR]:CMainFrame::connectServer"), std::string::npos) << line;
}

// Starting the link again replaces the connection: the old one says goodbye and is closed, so the
// server sees one live connection and one registration on it.
TEST_F(ServerLinkTest, NewConnectionClosesTheOldOneWithGoodbye) {
    auto reg = connectAndRegister();
    ASSERT_TRUE(reg);
    int firstSocket = link.socket();
    link.startCommunication();
    auto bye = whilePumping([&] { return ctl().waitForMethod("goodbye", seconds(20), reg->index); });
    ASSERT_TRUE(bye) << "the replaced connection said no goodbye";
    EXPECT_EQ(bye->connection, reg->connection);
    auto again = whilePumping([&] { return ctl().waitForMethod("register_device_info", seconds(20), reg->index); });
    ASSERT_TRUE(again);
    EXPECT_NE(again->connection, reg->connection);
    // The old descriptor was closed, not leaked: it is free again or reused by the new socket.
    EXPECT_TRUE(::fcntl(firstSocket, F_GETFD) < 0 || firstSocket == link.socket());
}

TEST_F(ServerLinkTest, NoDeviceSerialShowsBoxAndSendsNothing) {
    link.setDeviceSerial(QByteArray());
    link.startCommunication();
    ASSERT_TRUE(pumpUntil([&] { return link.connected(); }, seconds(10)));
    EXPECT_EQ(registrationBoxes, 1);
    EXPECT_FALSE(whilePumping([&] { return ctl().waitForMethod("register_device_info", milliseconds(300), after); }));
}

TEST_F(ServerLinkTest, HeartbeatsEveryPeriodAndNeverLogged) {
    auto reg = connectAndRegister();
    ASSERT_TRUE(reg);
    auto first = whilePumping([&] { return ctl().waitForType(PKT_HEARTBEAT, seconds(20), reg->index); });
    ASSERT_TRUE(first);
    auto second = whilePumping([&] { return ctl().waitForType(PKT_HEARTBEAT, seconds(20), first->index); });
    ASSERT_TRUE(second);
    EXPECT_GE(first->timeMs - reg->timeMs, kPeriodMs * 8 / 10);
    EXPECT_GE(second->timeMs - first->timeMs, kPeriodMs * 8 / 10);
    QJsonObject hb = second->json();
    EXPECT_EQ(hb.value("device_sn").toString(), QString::fromLatin1(kSerial));
    EXPECT_FALSE(hb.value("current_time").toString().isEmpty());
    EXPECT_FALSE(hb.contains("method"));
    std::string log = logText();
    EXPECT_NE(log.find("packtype : 20219807"), std::string::npos);
    EXPECT_EQ(log.find("packtype : 20219808"), std::string::npos);
}

struct DropCase {
    const char* name;
    bool reset;
};

class ServerLinkDrop : public ServerLinkTest, public ::testing::WithParamInterface<DropCase> {};

TEST_P(ServerLinkDrop, ReconnectsOnePeriodLaterAndRegistersAgain) {
    auto reg = connectAndRegister();
    ASSERT_TRUE(reg);
    int socketBefore = link.socket();
    long long droppedAt = QDateTime::currentMSecsSinceEpoch();
    ASSERT_TRUE(GetParam().reset ? ctl().resetConnections() : ctl().closeConnections());
    ASSERT_TRUE(pumpUntil([&] { return !link.connected(); }, seconds(10)));
    EXPECT_TRUE(link.reconnectActive());
    EXPECT_EQ(link.timerInterval(RECONNECT_TIMER), kPeriodMs);
    EXPECT_NE(link.socket(), ServerLink::INVALID_SOCKET);
    // A late notification for the closed socket changes nothing.
    EXPECT_EQ(link.OnSocketNotify(socketBefore == link.socket() ? -2 : socketBefore, ServerLink::FD_CONNECT), 0);
    EXPECT_FALSE(link.connected());
    auto again = whilePumping([&] { return ctl().waitForMethod("register_device_info", seconds(20), reg->index); });
    ASSERT_TRUE(again);
    EXPECT_GE(again->timeMs - droppedAt, kPeriodMs * 8 / 10);
    ASSERT_TRUE(pumpUntil([&] { return link.connected(); }, seconds(10)));
    EXPECT_EQ(link.reconnectCounter(), 0u);
    EXPECT_FALSE(link.reconnectActive());
    if (!GetParam().reset) {
        EXPECT_NE(logText().find(",recv FD_CLOSE notify,disconnect from communication server."), std::string::npos);
    }
}

INSTANTIATE_TEST_SUITE_P(Drops, ServerLinkDrop, ::testing::Values(DropCase{"close", false}, DropCase{"reset", true}),
                         [](const auto& info) { return std::string(info.param.name); });

// A UDP socket standing for the service, with its port published as the service publishes it.
class FakeServicePort {
public:
    FakeServicePort() {
        fd_ = testsupport::loopbackSocket(SOCK_DGRAM, 0, port_);
        unsigned long err = 0;
        mapping_ = platform::NamedMapping::create(settings().SERVICE_PORT_MAPPING.toStdString(), 32, err);
        if (mapping_) {
            std::memset(mapping_->data(), 0, 32);
            std::memcpy(mapping_->data(), &port_, 2);
        }
    }
    ~FakeServicePort() { ::close(fd_); }
    bool ok() const { return fd_ >= 0 && mapping_; }
    // The next datagram, or empty after `timeoutMs`.
    QByteArray receive(int timeoutMs) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, timeoutMs) <= 0)
            return QByteArray();
        char buf[2048];
        ssize_t n = ::recv(fd_, buf, sizeof(buf), 0);
        return n > 0 ? QByteArray(buf, static_cast<int>(n)) : QByteArray();
    }

private:
    int fd_ = -1;
    uint16_t port_ = 0;
    std::unique_ptr<platform::NamedMapping> mapping_;
};

TEST_F(ServerLinkTest, SeventhRefusedTickStopsRemoteControlThroughService) {
    FakeServicePort service;
    ASSERT_TRUE(service.ok());
    link.stopRemoteControl = [] { return SessionFlow::stopRemoteControl(); };
    auto reg = connectAndRegister();
    ASSERT_TRUE(reg);
    ASSERT_TRUE(ctl().refuse());
    QByteArray datagram = whilePumping([&] { return service.receive(60000); });
    ASSERT_FALSE(datagram.isEmpty());
    PacketPtr p(CPacket::Parse(datagram.constData(), static_cast<uint32_t>(datagram.size())));
    ASSERT_TRUE(p);
    EXPECT_EQ(p->GetType(), static_cast<uint32_t>(PKT_STOP_REMOTECONTROL));
    EXPECT_EQ(QByteArray(p->GetBody(), p->GetBodyLength()), QByteArray("{\"method\":\"stop_remotecontrol\"}"));
    EXPECT_EQ(link.reconnectCounter(), 0u);
    EXPECT_FALSE(link.connected());
    ASSERT_TRUE(ctl().resume());
    EXPECT_TRUE(whilePumping([&] { return ctl().waitForMethod("register_device_info", seconds(20), reg->index); }));
}

TEST_F(ServerLinkTest, CountsTicksAndStopsOnSeventh) {
    // No start: ticks only count (there is no socket to connect).
    for (int i = 1; i <= 14; ++i) {
        link.onReconnectTimer();
        EXPECT_EQ(stops, i / 7) << i;
    }
    EXPECT_EQ(link.reconnectCounter(), 0u);
}

TEST_F(ServerLinkTest, FramesJoinedSplitOrOversizeAreHandled) {
    ASSERT_TRUE(connectAndRegister());
    QByteArray a = "{\"device_sn\":\"FEDCBA9876543210FEDCBA9876543210\",\"qvid\":\"1\"}";
    QByteArray b = "{\"device_sn\":\"FEDCBA9876543210FEDCBA9876543210\",\"cmd\":3,\"duration\":5}";
    ASSERT_TRUE(ctl().sendFrames({{PKT_REQUEST_REMOTECONTROL, a}, {PKT_SHORTKEY_COMMAND, b}}, "joined"));
    ASSERT_TRUE(pumpUntil([&] { return requests.size() == 1 && shortkeys.size() == 1; }, seconds(10)));
    EXPECT_EQ(requests[0], a);
    EXPECT_EQ(shortkeys[0], b);

    ASSERT_TRUE(ctl().sendFrames({{PKT_REQUEST_REMOTECONTROL, a}}, "split", 5));
    ASSERT_TRUE(pumpUntil([&] { return requests.size() == 2; }, seconds(10)));
    EXPECT_EQ(requests[1], a);

    // Heartbeats, unknown types and a frame past the size limit change nothing; the link stays in step.
    ASSERT_TRUE(ctl().sendFrames({{PKT_HEARTBEAT, a}, {20219899, a}}));
    ASSERT_TRUE(ctl().sendOversize(PKT_REQUEST_REMOTECONTROL, 3000));
    QByteArray full(1024 - 8, ' ');
    full.replace(0, a.size(), a);
    ASSERT_TRUE(ctl().sendFrames({{PKT_REQUEST_REMOTECONTROL, full}}));
    ASSERT_TRUE(pumpUntil([&] { return requests.size() == 3; }, seconds(10)));
    EXPECT_EQ(requests[2], full);
    pumpUntil([] { return false; }, milliseconds(100));
    EXPECT_EQ(requests.size(), 3u);
    EXPECT_EQ(shortkeys.size(), 1u);
    EXPECT_TRUE(link.connected());
}

QByteArray frameBytes(uint32_t type, const QByteArray& payload) {
    PacketPtr p(CPacket::Create(payload.constData(), static_cast<uint32_t>(payload.size())));
    p->SetType(type);
    return QByteArray(reinterpret_cast<const char*>(p->GetData()), static_cast<int>(p->GetSize()));
}

TEST_F(ServerLinkTest, ALengthBelowTheHeaderDropsTheLinkHoweverTheBytesAreCut) {
    const QByteArray request = "{\"device_sn\":\"FEDCBA9876543210FEDCBA9876543210\",\"qvid\":\"1\"}";
    QByteArray broken("\x00\x00\x00\x05\x01\x34\x87\xA4", 8);
    // A request frame that would parse if the reader resynchronised after the broken header.
    const QByteArray bytes = broken + frameBytes(PKT_REQUEST_REMOTECONTROL, request);
    struct Cut {
        const char* delivery;
        int splitAt;
    };
    const Cut cuts[] = {{"normal", 0}, {"split", 3}, {"split", 8}, {"split", 12}};
    ASSERT_TRUE(connectAndRegister());
    for (const Cut& c : cuts) {
        SCOPED_TRACE(std::string(c.delivery) + " " + std::to_string(c.splitAt));
        const auto connection = ctl().waitForMethod("register_device_info", seconds(1), after)->connection;
        const int mark = static_cast<int>(ctl().messages().size());
        ASSERT_TRUE(ctl().sendRaw(bytes, c.delivery, c.splitAt));
        // The link is dropped and comes back on a new connection with a new registration.
        auto reg = whilePumping([&] { return ctl().waitForMethod("register_device_info", seconds(30), mark); });
        ASSERT_TRUE(reg);
        EXPECT_NE(reg->connection, connection);
        ASSERT_TRUE(pumpUntil([&] { return link.connected(); }, seconds(10)));
        EXPECT_TRUE(requests.empty());
        after = mark;
    }
    EXPECT_NE(logText().find(",frame length below the header"), std::string::npos);
    // The fresh connection reads frames again.
    ASSERT_TRUE(ctl().sendFrames({{PKT_REQUEST_REMOTECONTROL, request}}));
    ASSERT_TRUE(pumpUntil([&] { return requests.size() == 1; }, seconds(10)));
    EXPECT_EQ(requests[0], request);
}

TEST_F(ServerLinkTest, KeepaliveTickWhileDownStopsItself) {
    ASSERT_TRUE(connectAndRegister());
    link.sendGoodbye(); // closes the link but leaves the timers
    EXPECT_TRUE(link.keepaliveActive());
    testsupport::DebugCapture debug;
    link.onKeepaliveTimer();
    EXPECT_FALSE(link.keepaliveActive());
    EXPECT_EQ(debug.lines(), std::vector<std::string>{",killtimer : KEEPALIVE_TIMER"});
}

TEST_F(ServerLinkTest, GoodbyeWhileDownSendsNothingButCloses) {
    link.setServerAddress("127.0.0.1", testsupport::freePort());
    link.startCommunication();
    EXPECT_TRUE(link.sendGoodbye());
    EXPECT_EQ(link.socket(), ServerLink::INVALID_SOCKET);
    EXPECT_FALSE(link.connected());
    EXPECT_TRUE(link.enabled());
    EXPECT_EQ(link.connectServer(), 0);
}

TEST_F(ServerLinkTest, SendThatDoesNotFitIsQueuedAndSentWhole) {
    // A listener that does not read at first, with small buffers, so that the socket fills up.
    int lfd = -1;
    uint16_t lport = 0;
    ASSERT_NO_FATAL_FAILURE(listenWithSmallBuffer(0, 1, lfd, lport));
    link.setServerAddress("127.0.0.1", lport);
    link.startCommunication();
    ASSERT_TRUE(pumpUntil([&] { return link.connected(); }, seconds(10)));
    int cfd = ::accept(lfd, nullptr, nullptr);
    ASSERT_GE(cfd, 0);
    ::setsockopt(link.socket(), SOL_SOCKET, SO_SNDBUF, &kSmallBuffer, sizeof(kSmallBuffer));

    int sent = 0;
    while (link.queuedBytes() == 0 && sent < 20000) {
        QByteArray body = QByteArray::number(sent).rightJustified(900, '0');
        link.sendText(PKT_UPDATE_GL, QString::fromLatin1(body));
        ++sent;
    }
    ASSERT_GT(link.queuedBytes(), 0u);
    for (int i = 0; i < 5; ++i, ++sent)
        link.sendText(PKT_UPDATE_GL, QString::fromLatin1(QByteArray::number(sent).rightJustified(900, '0')));

    // Everything arrives, frame by frame, in order; the registration came first.
    QByteArray stream;
    int frames = 0;
    bool inOrder = true;
    auto drain = [&] {
        char buf[65536];
        ssize_t n;
        while ((n = ::recv(cfd, buf, sizeof(buf), MSG_DONTWAIT)) > 0)
            stream.append(buf, static_cast<int>(n));
        while (stream.size() >= 8) {
            uint32_t flen = packetLengthField(stream.constData());
            if (stream.size() < static_cast<int>(flen))
                break;
            PacketPtr p(CPacket::Parse(stream.constData(), flen));
            if (!p)
                inOrder = false;
            else if (p->GetType() == PKT_UPDATE_GL)
                inOrder = inOrder && QByteArray(p->GetBody(), p->GetBodyLength()).toInt() == frames++;
            stream.remove(0, static_cast<int>(flen));
        }
        return frames == sent;
    };
    EXPECT_TRUE(pumpUntil(drain, seconds(30)));
    EXPECT_TRUE(inOrder);
    EXPECT_EQ(link.queuedBytes(), 0u);
    ::close(cfd);
    ::close(lfd);
}

// A server that takes nothing: the answers wait up to the queue's limit, then the link is dropped
// with one line, as a dead one, and made again one period later.
TEST_F(ServerLinkTest, AServerThatReadsNothingHasTheLinkDroppedAtTheQueueLimit) {
    int lfd = -1;
    uint16_t lport = 0;
    ASSERT_NO_FATAL_FAILURE(listenWithSmallBuffer(SOCK_NONBLOCK, 4, lfd, lport));
    link.setServerAddress("127.0.0.1", lport);
    const size_t logBefore = logText().size();
    link.startCommunication();
    ASSERT_TRUE(pumpUntil([&] { return link.connected(); }, seconds(10)));
    int first = -1;
    ASSERT_TRUE(pumpUntil([&] { return (first = ::accept(lfd, nullptr, nullptr)) >= 0; }, seconds(10)));
    ::setsockopt(link.socket(), SOL_SOCKET, SO_SNDBUF, &kSmallBuffer, sizeof(kSmallBuffer));

    // Well past the limit in all: the queue never holds more than it allows.
    const QString body = QString(900, QLatin1Char('g'));
    size_t highest = 0;
    int sent = 0;
    while (link.connected() && sent < 20000) {
        link.sendText(PKT_UPDATE_GL, body);
        highest = std::max(highest, link.queuedBytes());
        ++sent;
    }
    EXPECT_FALSE(link.connected()) << sent << " frames sent, " << link.queuedBytes() << " bytes queued";
    EXPECT_LE(highest, ServerLink::kSendQueueLimit);
    EXPECT_GT(highest, ServerLink::kSendQueueLimit - 1000);
    EXPECT_EQ(link.queuedBytes(), 0u);
    EXPECT_TRUE(link.reconnectActive());
    EXPECT_EQ(link.timerInterval(RECONNECT_TIMER), kPeriodMs);
    // What is sent while the link is down is dropped, unlogged.
    link.sendText(PKT_UPDATE_GL, body);
    const std::string log = logText().substr(logBefore);
    const std::string dropLine = ",send queue above the limit,disconnect. queued : ";
    const size_t at = log.find(dropLine);
    ASSERT_NE(at, std::string::npos) << log.substr(0, 4000);
    EXPECT_EQ(log.find(dropLine, at + 1), std::string::npos) << "more than one line for one drop";
    EXPECT_NE(log.rfind("[ERROR]:CMainFrame::SendPacket", at), std::string::npos);

    // The server sees the old connection end and a new one come.
    int second = -1;
    ASSERT_TRUE(pumpUntil([&] { return (second = ::accept(lfd, nullptr, nullptr)) >= 0; }, seconds(30)));
    ASSERT_TRUE(pumpUntil([&] { return link.connected(); }, seconds(10)));
    char byte;
    ssize_t n = 0;
    while ((n = ::recv(first, &byte, 1, MSG_DONTWAIT)) > 0) {
    }
    EXPECT_TRUE(n == 0 || (n < 0 && errno != EAGAIN)) << "the old connection is still open";
    ::close(first);
    ::close(second);
    ::close(lfd);
}

TEST_F(ServerLinkTest, RelayAddressPublishedOnceAndCutAt127) {
    QString longText = QString(200, QLatin1Char('r'));
    link.setRelayAddress(longText);
    link.createFileMap();
    unsigned long err = 0;
    auto reader = platform::NamedMapping::open(settings().P2P_ADDRESS_MAPPING.toStdString(), false, err);
    ASSERT_TRUE(reader) << err;
    ASSERT_EQ(reader->size(), 256u);
    const char16_t* units = static_cast<const char16_t*>(reader->data());
    EXPECT_EQ(QString::fromUtf16(units), longText.left(127));
    EXPECT_EQ(units[127], 0);

    link.setRelayAddress(settings().P2P_SERVER_ADDRESS);
    link.createFileMap();
    EXPECT_EQ(QString::fromUtf16(units), settings().P2P_SERVER_ADDRESS); // the same section, rewritten
}

// Length fields the server never needs: above the limit the link is dropped and made again, as for
// one below the header; a frame of the largest length is skipped and the link reads on.
TEST_F(ServerLinkTest, ALengthAboveTheLimitDropsTheLink) {
    const QByteArray request = "{\"device_sn\":\"FEDCBA9876543210FEDCBA9876543210\",\"qvid\":\"1\"}";
    auto headerOf = [](uint32_t length) {
        QByteArray h(8, '\0');
        for (int i = 0; i < 4; ++i)
            h[i] = static_cast<char>(length >> (24 - 8 * i));
        const uint32_t type = PKT_REQUEST_REMOTECONTROL;
        for (int i = 0; i < 4; ++i)
            h[4 + i] = static_cast<char>(type >> (24 - 8 * i));
        return h;
    };
    struct Case {
        const char* name;
        uint32_t length;
    };
    const Case cases[] = {{"one above the limit", (1u << 20) + 1}, {"all ones", 0xFFFFFFFFu}};
    ASSERT_TRUE(connectAndRegister());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto connection = ctl().waitForMethod("register_device_info", seconds(1), after)->connection;
        const int mark = static_cast<int>(ctl().messages().size());
        // The header, some of the promised bytes, and a request that a reader skipping the
        // promised count would never reach.
        ASSERT_TRUE(
            ctl().sendRaw(headerOf(c.length) + QByteArray(4096, 'x') + frameBytes(PKT_REQUEST_REMOTECONTROL, request)));
        auto reg = whilePumping([&] { return ctl().waitForMethod("register_device_info", seconds(30), mark); });
        ASSERT_TRUE(reg) << "the link was not made again";
        EXPECT_NE(reg->connection, connection);
        ASSERT_TRUE(pumpUntil([&] { return link.connected(); }, seconds(10)));
        EXPECT_TRUE(requests.empty());
        after = mark;
    }
    EXPECT_NE(logText().find(",frame length above the limit from communication server,disconnect. length : 1048577"),
              std::string::npos);

    // The largest length is skipped whole on the same connection, and the next frame is handed on.
    const int mark = static_cast<int>(ctl().messages().size());
    ASSERT_TRUE(ctl().sendOversize(PKT_REQUEST_REMOTECONTROL, 1 << 20));
    ASSERT_TRUE(ctl().sendFrames({{PKT_REQUEST_REMOTECONTROL, request}}));
    ASSERT_TRUE(pumpUntil([&] { return requests.size() == 1; }, seconds(20)));
    EXPECT_EQ(requests[0], request);
    EXPECT_TRUE(link.connected());
    EXPECT_FALSE(ctl().waitForMethod("register_device_info", milliseconds(0), mark)) << "the link was made again";
}

// The resident size of this process in bytes.
long long residentBytes() {
    std::ifstream statm("/proc/self/statm");
    long long pages = 0, resident = 0;
    statm >> pages >> resident;
    return resident * ::sysconf(_SC_PAGESIZE);
}

// A server that, once the link connects, sends short-cut frames as fast as the connection takes
// them, up to `cap` bytes or until it is told to stop.
class StreamingServer {
public:
    explicit StreamingServer(long long cap) : cap_(cap) {
        listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof(a));
        ::listen(listen_, 4);
        socklen_t len = sizeof(a);
        ::getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    ~StreamingServer() {
        stop_ = true;
        ::shutdown(listen_, SHUT_RDWR);
        thread_.join();
        ::close(listen_);
    }
    int port() const { return port_; }
    long long sent() const { return sent_; }
    bool finished() const { return finished_; }
    void stop() { stop_ = true; }

private:
    void serve() {
        int fd = ::accept(listen_, nullptr, nullptr);
        if (fd < 0)
            return;
        QByteArray frame = frameBytes(PKT_SHORTKEY_COMMAND, QByteArray(100, 'k'));
        QByteArray chunk;
        while (chunk.size() < 256 * 1024)
            chunk += frame;
        while (!stop_ && sent_ < cap_) {
            pollfd p{fd, POLLOUT, 0};
            if (::poll(&p, 1, 100) <= 0)
                continue;
            ssize_t n = ::send(fd, chunk.constData(), static_cast<size_t>(chunk.size()), MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n < 0 && errno != EAGAIN)
                break;
            if (n > 0) {
                // The next write starts where this one stopped, so the stream stays in frames.
                sent_ += n;
                chunk = chunk.mid(static_cast<int>(n)) + chunk.left(static_cast<int>(n));
            }
        }
        finished_ = true;
        while (!stop_)
            std::this_thread::sleep_for(milliseconds(10));
        ::close(fd);
    }

    long long cap_;
    int listen_ = -1;
    int port_ = 0;
    std::atomic<long long> sent_{0};
    std::atomic<bool> finished_{false};
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// A server that never stops sending neither holds the main thread in the link's read nor makes the
// link keep what it has read: timers fire and frames are handed on while the stream goes on, and
// the resident size stays flat.
TEST_F(ServerLinkTest, AnEndlessStreamLeavesTheMainThreadRunningAndMemoryFlat) {
    StreamingServer server(256LL << 20);
    link.setServerAddress("127.0.0.1", server.port());
    std::atomic<long long> frames{0};
    link.onTriggerShortkeyCommand = [&](const char*, int) { ++frames; };
    const long long before = residentBytes();
    long long highest = before;
    int ticks = 0;
    QTimer timer;
    QObject::connect(&timer, &QTimer::timeout, [&] {
        ++ticks;
        highest = std::max(highest, residentBytes());
    });
    timer.start(10);
    link.startCommunication();
    const bool running =
        pumpUntil([&] { return (ticks >= 20 && frames > 1000 && server.sent() > (32LL << 20)) || server.finished(); },
                  seconds(60));
    const bool stillStreaming = !server.finished();
    server.stop();
    ASSERT_TRUE(running);
    EXPECT_TRUE(stillStreaming) << "nothing else ran until the server had sent all it would, " << ticks << " ticks, "
                                << frames << " frames";
    if (!testsupport::sanitizedBuild()) {
        EXPECT_LT(highest - before, 64LL << 20) << "resident size grew by " << (highest - before) << " bytes";
    }
    EXPECT_TRUE(link.connected());
}

} // namespace
