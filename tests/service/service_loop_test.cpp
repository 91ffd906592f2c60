// The service worker and its UDP loop in this process, with a scripted SDK client: the relay
// address, the login, every packet type, the status reports, the sender checks and the stop paths.
#include "app/core/logger.h"
#include "app/core/packet.h"
#include "app/core/packet_types.h"
#include "app/core/settings.h"
#include "app/core/window_messages.h"
#include "app/service/ckpservice.h"
#include "app/service/service_rules.h"
#include "platform/desktop.h"
#include "platform/named_mapping.h"
#include "platform/process_watch.h"
#include "platform/thread.h"
#include "tests/service/fake_service_sdk.h"
#include "tests/support/test_env.h"

#include <QCoreApplication>
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <thread>

using namespace std::chrono_literals;
using platform::Ipv4Address;
using testsupport::waitFor;

namespace {

// The loop binds the port its thread id gives; these tests hand it a free one so that runs in
// parallel never meet.
std::atomic<uint64_t> g_portThreadId{0};
uint64_t portThreadId() {
    return g_portThreadId;
}

QCoreApplication& app() {
    static int argc = 1;
    static char name[] = "service_tests";
    static char* argv[] = {name, nullptr};
    static QCoreApplication a(argc, argv);
    return a;
}

size_t occurrences(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1))
        ++n;
    return n;
}

// The status report's line for a session the SDK no longer knows: no name, the failed query's kind.
const std::string kNoSessionReport =
    ",connect type json : {\"method\":\"control_sync\",\"sessionName\":\"\",\"connType\":9}";

std::string frame(uint32_t type, const std::string& json) {
    PacketPtr p(CPacket::Create(json.data(), static_cast<uint32_t>(json.size())));
    p->SetType(type);
    return std::string(p->GetData(), p->GetSize());
}

// A scripted local peer: the window program's or the game's socket.
struct Peer {
    std::unique_ptr<platform::UdpSocket> sock;
    Peer() {
        unsigned long err = 0;
        sock = platform::UdpSocket::open(err);
        sock->bind(Ipv4Address::loopback(0), err);
    }
    void sendRaw(const std::string& bytes, uint16_t port) {
        unsigned long err = 0;
        ASSERT_EQ(sock->sendTo(bytes.data(), bytes.size(), Ipv4Address::loopback(port), err),
                  static_cast<int>(bytes.size()));
    }
    void send(uint32_t type, const std::string& json, uint16_t port) { sendRaw(frame(type, json), port); }
    // One datagram, or empty after `timeoutMs`.
    std::string receive(int timeoutMs = 10000) {
        sock->setReceiveTimeout(timeoutMs);
        char buf[2048];
        Ipv4Address from;
        unsigned long err = 0;
        int n = sock->recvFrom(buf, sizeof(buf), from, err);
        return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
    }
    // The frame's type and payload; false for anything that is no frame.
    bool receiveFrame(uint32_t& type, std::string& body, int timeoutMs = 10000) {
        std::string d = receive(timeoutMs);
        PacketPtr p(CPacket::Parse(d.data(), static_cast<uint32_t>(d.size())));
        if (!p)
            return false;
        type = p->GetType();
        body.assign(p->GetBody(), static_cast<size_t>(p->GetBodyLength()));
        return true;
    }
};

class ServiceLoopTest : public ::testing::Test {
protected:
    testsupport::ScopedEnvironment env{0.01};
    FakeServiceSdk* sdk = nullptr;
    std::thread worker;
    std::atomic<int> result{999};
    std::unique_ptr<platform::NamedMapping> relayMapping;
    uint16_t port = 0;

    void SetUp() override {
        app();
        Logger::instance(logPath());
        auto fake = std::make_unique<FakeServiceSdk>();
        sdk = fake.get();
        CKPService::getInstance()->setSdk(std::move(fake));
        int free = testsupport::freePort();
        ASSERT_GE(free, 30000); // ephemeral ports keep their value under the port rule
        g_portThreadId = static_cast<uint64_t>(free);
        CKPService::setThreadIdSource(&portThreadId);
    }
    void TearDown() override {
        if (worker.joinable()) {
            requestServiceStop();
            worker.join();
        }
        CKPService::setThreadIdSource(nullptr);
        Logger::destroyInstance();
    }
    std::string logPath() const { return env.root() + "/service.log"; }
    std::string log() const { return testsupport::readFile(logPath()); }
    bool logHas(const std::string& text) const { return log().find(text) != std::string::npos; }

    void publishRelay(const std::u16string& address) {
        unsigned long err = 0;
        relayMapping = platform::NamedMapping::create(settings().P2P_ADDRESS_MAPPING.toStdString(), 512, err);
        ASSERT_TRUE(relayMapping) << err;
        auto* bytes = static_cast<unsigned char*>(relayMapping->data());
        for (size_t i = 0; i < address.size() && i < 256; ++i) {
            bytes[2 * i] = static_cast<unsigned char>(address[i] & 0xFF);
            bytes[2 * i + 1] = static_cast<unsigned char>(address[i] >> 8);
        }
    }
    void startWorker() {
        clearServiceStop();
        worker = std::thread([this] { result = runas(1); });
    }
    // Starts the worker with a relay address and waits for the published port.
    void startServing() {
        publishRelay(u"127.0.0.1:7000");
        startWorker();
        std::unique_ptr<platform::NamedMapping> m;
        ASSERT_TRUE(waitFor(
            [&] {
                unsigned long err = 0;
                m = platform::NamedMapping::open(settings().SERVICE_PORT_MAPPING.toStdString(), false, err);
                return m && (static_cast<const unsigned char*>(m->data())[0] |
                             static_cast<const unsigned char*>(m->data())[1]);
            },
            20s));
        const auto* b = static_cast<const unsigned char*>(m->data());
        port = static_cast<uint16_t>(b[0] | (b[1] << 8));
        // The port is in the section a moment before the line is in the log.
        ASSERT_TRUE(waitFor([&] { return logHas("udp server lisent port : " + std::to_string(port)); }, 20s));
    }
    bool workerEnds(std::chrono::milliseconds limit = 10s) {
        bool ended = waitFor([&] { return result != 999; }, limit);
        if (ended)
            worker.join();
        return ended;
    }
    std::string query(Peer& peer) {
        peer.send(PKT_QUERYSESSION, "{\"method\":\"querysession\"}", port);
        uint32_t type = 0;
        std::string body;
        if (!peer.receiveFrame(type, body) || type != PKT_QUERYSESSION)
            return "no answer";
        return body;
    }
};

TEST(ServicePortSource, IsTheCallingThreadsIdUnlessATestSetsOne) {
    uint64_t seen = 0;
    std::thread([&] { seen = CKPService::threadIdSource()(); }).join();
    EXPECT_NE(seen, 0u);
    EXPECT_NE(seen, platform::currentThreadId());
    EXPECT_EQ(CKPService::threadIdSource()(), platform::currentThreadId());
}

TEST_F(ServiceLoopTest, PublishesThePortOfTheLoopThreadAndAnswersQueries) {
    startServing();
    EXPECT_EQ(port, servicePortForThread(g_portThreadId));
    unsigned long err = 0;
    auto m = platform::NamedMapping::open(settings().SERVICE_PORT_MAPPING.toStdString(), false, err);
    ASSERT_TRUE(m);
    ASSERT_EQ(m->size(), 32u);
    const auto* b = static_cast<const unsigned char*>(m->data());
    EXPECT_EQ(b[0], port & 0xFF);
    EXPECT_EQ(b[1], port >> 8);
    for (int i = 2; i < 32; ++i)
        EXPECT_EQ(b[i], 0) << i;

    Peer gui;
    EXPECT_EQ(query(gui), "{\"method\":\"querysession\",\"sessionCount\":0}");
    sdk->setActive(1);
    EXPECT_EQ(query(gui), "{\"method\":\"querysession\",\"sessionCount\":1}");
    EXPECT_TRUE(logHas("udp server run,bind port : " + std::to_string(port)));
    EXPECT_TRUE(logHas("p2p server address : 127.0.0.1:7000"));
    EXPECT_TRUE(logHas("[info ] Login With :127.0.0.1:7000"));
    EXPECT_TRUE(logHas("login use kpp2p address:127.0.0.1:7000"));
    // The relay credential never reaches the log.
    EXPECT_FALSE(logHas(settings().RELAY_ACCESS_KEY.toStdString()));
    EXPECT_EQ(sdk->calls()[1], "createClient 1 " + env.appDir() + "/kplog service_client");
}

TEST_F(ServiceLoopTest, RequestSessionIsAnsweredWithTheAddressAndBothSessionNames) {
    startServing();
    Peer gui;
    gui.send(PKT_REQUEST_SESSION, "{\"method\":\"request_session\"}", port);
    uint32_t type = 0;
    std::string body;
    ASSERT_TRUE(gui.receiveFrame(type, body));
    EXPECT_EQ(type, PKT_REQUEST_SESSION);
    EXPECT_EQ(body, "{\"address\":\"CLIENT-ADDR\",\"sessionName\":\"desk-1\",\"sessionSound\":\"sound-2\"}");
    // A second request adds two more sessions; nothing is destroyed in between.
    gui.send(PKT_REQUEST_SESSION, "{}", port);
    ASSERT_TRUE(gui.receiveFrame(type, body));
    EXPECT_EQ(body, "{\"address\":\"CLIENT-ADDR\",\"sessionName\":\"desk-3\",\"sessionSound\":\"sound-4\"}");
    EXPECT_EQ(sdk->count("destroyAllSessions"), 0);
    EXPECT_TRUE(logHas(",begin create  eKPSessionType_Desktop,tid : "));
    EXPECT_TRUE(logHas(",end create  eKPSessionType_Desktop."));

    sdk->soundFails = true;
    gui.send(PKT_REQUEST_SESSION, "{}", port);
    ASSERT_TRUE(gui.receiveFrame(type, body));
    EXPECT_EQ(body, "{\"address\":\"CLIENT-ADDR\",\"sessionName\":\"desk-5\",\"sessionSound\":\"\"}");

    sdk->desktopFails = true;
    gui.send(PKT_REQUEST_SESSION, "{}", port);
    EXPECT_EQ(gui.receive(), "unknow error!");
    EXPECT_TRUE(waitFor([&] { return logHas(",create cpacket erro : "); }, 10s));
}

TEST_F(ServiceLoopTest, RequestSessionLogsInAgainWhenLoggedOutAndFailsUnframedWhenThatFails) {
    startServing();
    Peer gui;
    sdk->setLoggedIn(false);
    gui.send(PKT_REQUEST_SESSION, "{}", port);
    uint32_t type = 0;
    std::string body;
    ASSERT_TRUE(gui.receiveFrame(type, body));
    EXPECT_NE(body.find("desk-1"), std::string::npos);
    EXPECT_TRUE(logHas(",current acount not login,try login."));
    EXPECT_TRUE(logHas(",end login detect."));

    sdk->setLoggedIn(false);
    sdk->loginSucceeds = false;
    gui.send(PKT_REQUEST_SESSION, "{}", port);
    EXPECT_EQ(gui.receive(), "unknow error!");
    int waitsBefore = sdk->count("waitLogin");
    sdk->loginAccepted = false; // a refused request is not waited for
    gui.send(PKT_REQUEST_SESSION, "{}", port);
    EXPECT_EQ(gui.receive(), "unknow error!");
    EXPECT_EQ(sdk->count("waitLogin"), waitsBefore);
}

TEST_F(ServiceLoopTest, MalformedDatagramsAreDroppedAndTheNextOneIsServed) {
    startServing();
    Peer gui;
    std::string oversized = frame(PKT_QUERYSESSION, std::string(1100, ' '));
    gui.sendRaw(oversized, port);
    EXPECT_EQ(query(gui), "{\"method\":\"querysession\",\"sessionCount\":0}");
    EXPECT_TRUE(logHas("recvfrom failed with error : 10040"));

    std::string headerOnly = frame(PKT_STOPSERV, "");
    ASSERT_EQ(headerOnly.size(), 8u);
    gui.sendRaw(headerOnly, port); // no payload: ignored even though the payload is never read
    std::string longer = frame(PKT_STOPSERV, "{}");
    longer[3] = static_cast<char>(longer[3] + 1); // length field larger than the datagram
    gui.sendRaw(longer, port);
    std::string shorter = frame(PKT_STOPSERV, "{}");
    shorter[3] = static_cast<char>(shorter[3] - 1);
    gui.sendRaw(shorter, port);
    gui.send(20220299, "{}", port); // a type outside the range
    gui.send(PKT_SESSIONCONNECTED, "not json", port);
    gui.send(PKT_SESSIONCONNECTED, "[1,2]", port);
    gui.send(PKT_SESSIONCONNECTED, "{\"sessionid\":null}", port);
    EXPECT_EQ(query(gui), "{\"method\":\"querysession\",\"sessionCount\":0}");
    EXPECT_EQ(result, 999);
    EXPECT_FALSE(logHas(",tid : ") && logHas(",exit.")); // no status thread was started
}

// What a socket of ours sends that comes to nothing still gets the receive lines of every pass:
// "recv from client" for each datagram, and "packet type" for each frame, while nothing is done.
TEST_F(ServiceLoopTest, DatagramsOfOursThatComeToNothingGetTheLinesOfEveryPass) {
    startServing();
    std::string noPayload = frame(PKT_STOPSERV, "");
    std::string longer = frame(PKT_STOPSERV, "{}");
    longer[3] = static_cast<char>(longer[3] + 1);
    std::string shorter = frame(PKT_STOPSERV, "{}");
    shorter[3] = static_cast<char>(shorter[3] - 1);
    const std::string trailing = frame(PKT_STOPSERV, "{}") + "x";
    struct Case {
        const char* what;
        std::vector<std::string> datagrams;
        std::vector<uint32_t> types; // of the "packet type" lines, in order
    } cases[] = {
        {"four stops that are no frame", {noPayload, longer, shorter, trailing}, {}},
        {"frames of types outside the range", {frame(20220210, "{}"), frame(20220221, "{}")}, {20220210, 20220221}},
    };
    Peer asker;
    // Each case's own socket, all open till the end, so that no two cases share a port.
    Peer senders[std::size(cases)];
    for (size_t k = 0; k < std::size(cases); ++k) {
        const Case& c = cases[k];
        Peer& sender = senders[k];
        SCOPED_TRACE(c.what);
        for (const std::string& d : c.datagrams)
            sender.sendRaw(d, port);
        // Served in arrival order: once the query is answered, the loop has read them all.
        EXPECT_EQ(query(asker), "{\"method\":\"querysession\",\"sessionCount\":0}");
        const std::string line = "recv from client : 127.0.0.1:" + std::to_string(sender.sock->localAddress().port);
        const std::string l = log();
        EXPECT_EQ(occurrences(l, line + "\r\n"), c.datagrams.size()) << l;
        std::vector<uint32_t> types;
        for (size_t p = l.find(line + "\r\n"); p != std::string::npos; p = l.find(line + "\r\n", p + 1)) {
            const size_t next = l.find('\n', p) + 1;
            const std::string followed = l.substr(next, l.find('\n', next) - next);
            const size_t at = followed.find("packet type : ");
            if (at != std::string::npos)
                types.push_back(static_cast<uint32_t>(std::stoul(followed.substr(at + 14))));
        }
        EXPECT_EQ(types, c.types);
    }
    EXPECT_FALSE(logHas("packet type : 20220216"));
    EXPECT_FALSE(logHas(",drop packet from untrusted sender : "));
    EXPECT_EQ(result, 999);
}

TEST_F(ServiceLoopTest, ConnectedSessionIsReportedEveryPeriodUntilItsDisconnection) {
    startServing();
    Peer gui;
    gui.send(PKT_REGCBS, "{\"method\":\"regcbs\"}", port);
    gui.send(PKT_REQUEST_SESSION, "{}", port);
    uint32_t type = 0;
    std::string body;
    ASSERT_TRUE(gui.receiveFrame(type, body));
    ASSERT_TRUE(logHas(",recv client reg sync addr : 127.0.0.1:" + std::to_string(gui.sock->localAddress().port)));

    // What the SDK's event sink does when a supporter joins session 1.
    sdk->setActive(1);
    unsigned long err = 0;
    ASSERT_TRUE(
        CKPService::notifyOwnEndpoint(PKT_SESSIONCONNECTED, "{\"method\":\"sessionconnected\",\"sessionid\":1}", err))
        << err;
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(gui.receiveFrame(type, body)) << i;
        EXPECT_EQ(type, PKT_REGCBS);
        EXPECT_EQ(body, "{\"method\":\"control_sync\",\"sessionName\":\"desk-1\",\"connType\":3}");
    }
    EXPECT_TRUE(logHas(",recv json context : {\"method\":\"sessionconnected\",\"sessionid\":1}"));
    EXPECT_TRUE(logHas(",connect type json : {\"method\":\"control_sync\",\"sessionName\":\"desk-1\",\"connType\":3}"));

    ASSERT_TRUE(CKPService::notifyOwnEndpoint(PKT_SESSIONDISCONNECTED,
                                              "{\"method\":\"sessiondisconnected\",\"sessionid\":1}", err));
    // The sessions of the ended session's request end, and no others.
    ASSERT_TRUE(waitFor([&] { return sdk->count("destroySessionsUpTo 1") == 1; }, 10s));
    EXPECT_EQ(sdk->count("destroyAllSessions"), 0);
    ASSERT_TRUE(waitFor([&] { return logHas(",exit."); }, 10s));
    // Reports still in flight drain; then nothing more arrives.
    while (gui.receiveFrame(type, body, 200)) {
    }
    EXPECT_FALSE(gui.receiveFrame(type, body, 300));

    // A report for a session that is no longer connected, or that the SDK does not know, is
    // logged as made and not sent: it would name no session. The thread's last report may have
    // come after the disconnection: the query is served after it.
    Peer asker;
    EXPECT_NE(query(asker), "no answer");
    const size_t before = occurrences(log(), kNoSessionReport);
    for (const char* payload : {"{\"sessionid\":1}", "{\"sessionid\":42}"})
        ASSERT_TRUE(CKPService::notifyOwnEndpoint(PKT_SESSION_CONNTYPE, payload, err));
    EXPECT_NE(query(asker), "no answer");
    EXPECT_EQ(occurrences(log(), kNoSessionReport), before + 2) << log();
    EXPECT_FALSE(gui.receiveFrame(type, body, 300));
}

TEST_F(ServiceLoopTest, StatusReportsBeforeAnyRegistrationFailAndAreLogged) {
    startServing();
    Peer asker;
    asker.send(PKT_REQUEST_SESSION, "{}", port); // desktop 1
    uint32_t type = 0;
    std::string body;
    ASSERT_TRUE(asker.receiveFrame(type, body));
    sdk->setActive(1);
    unsigned long err = 0;
    ASSERT_TRUE(CKPService::notifyOwnEndpoint(PKT_SESSION_CONNTYPE, "{\"sessionid\":1}", err));
    EXPECT_TRUE(waitFor([&] { return logHas(",send session conntype err : 10049"); }, 10s));
    unsigned long sendErr = 0;
    EXPECT_FALSE(CKPService::sendToGui(PKT_SESSIONCONNECTED, "{}", sendErr));
}

TEST_F(ServiceLoopTest, StopRemoteControlEndsEveryStatusThreadAndDestroysTheSessions) {
    startServing();
    Peer gui;
    gui.send(PKT_REGCBS, "{}", port);
    uint32_t type = 0;
    std::string body;
    for (int i = 0; i < 2; ++i) { // desktop sessions 1 and 3
        gui.send(PKT_REQUEST_SESSION, "{}", port);
        ASSERT_TRUE(gui.receiveFrame(type, body));
    }
    sdk->setActive(1);
    sdk->setActive(3);
    unsigned long err = 0;
    ASSERT_TRUE(CKPService::notifyOwnEndpoint(PKT_SESSIONCONNECTED, "{\"sessionid\":1}", err));
    ASSERT_TRUE(CKPService::notifyOwnEndpoint(PKT_SESSIONCONNECTED, "{\"sessionid\":3}", err));
    ASSERT_TRUE(gui.receiveFrame(type, body));
    gui.send(PKT_STOP_REMOTECONTROL, "{\"method\":\"stop_remotecontrol\"}", port);
    ASSERT_TRUE(waitFor([&] { return sdk->count("destroyAllSessions") == 1; }, 10s));
    EXPECT_TRUE(logHas(",recv terminal remote control command:127.0.0.1:"));
    ASSERT_TRUE(waitFor(
        [&] {
            std::string l = log();
            size_t first = l.find(",exit.");
            return first != std::string::npos && l.find(",exit.", first + 1) != std::string::npos;
        },
        10s));
}

TEST_F(ServiceLoopTest, OneStatusThreadPerConnectedSessionAndNoneForAnEndedOne) {
    startServing();
    Peer gui;
    gui.send(PKT_REGCBS, "{}", port);
    gui.send(PKT_REQUEST_SESSION, "{}", port); // desktop 1, sound 2
    uint32_t type = 0;
    std::string body;
    ASSERT_TRUE(gui.receiveFrame(type, body));
    sdk->setActive(1);
    unsigned long err = 0;
    // Repeated for the same session, for the sound session, for an id that was never made: one
    // thread, for session 1.
    for (const char* payload :
         {"{\"sessionid\":1}", "{\"sessionid\":1}", "{\"sessionid\":2}", "{\"sessionid\":99}", "{\"sessionid\":1}"})
        ASSERT_TRUE(CKPService::notifyOwnEndpoint(PKT_SESSIONCONNECTED, payload, err)) << err;
    ASSERT_TRUE(gui.receiveFrame(type, body));
    EXPECT_EQ(body, "{\"method\":\"control_sync\",\"sessionName\":\"desk-1\",\"connType\":3}");
    Peer asker;
    EXPECT_EQ(query(asker), "{\"method\":\"querysession\",\"sessionCount\":1}");
    gui.send(PKT_STOP_REMOTECONTROL, "{}", port);
    ASSERT_TRUE(waitFor([&] { return logHas(",exit."); }, 10s));
    // Served after the thread's last report, which may have come after the stop.
    EXPECT_EQ(query(asker), "{\"method\":\"querysession\",\"sessionCount\":0}");
    const size_t lateBefore = occurrences(log(), kNoSessionReport);
    while (gui.receiveFrame(type, body, 200)) {
    }

    // A stop just before the service's own sessionconnected, or between a status thread's look at
    // its flag and its report: the session is gone, no thread starts, and the late report is
    // logged as made (no name, the failed query's kind) and not sent.
    gui.send(PKT_REQUEST_SESSION, "{}", port); // desktop 3
    ASSERT_TRUE(gui.receiveFrame(type, body));
    sdk->setActive(3);
    gui.send(PKT_STOP_REMOTECONTROL, "{}", port);
    ASSERT_TRUE(waitFor([&] { return sdk->count("destroyAllSessions") == 2; }, 10s));
    ASSERT_TRUE(CKPService::notifyOwnEndpoint(PKT_SESSIONCONNECTED, "{\"sessionid\":3}", err));
    ASSERT_TRUE(CKPService::notifyOwnEndpoint(PKT_SESSION_CONNTYPE, "{\"sessionid\":3}", err));
    EXPECT_EQ(query(asker), "{\"method\":\"querysession\",\"sessionCount\":0}");
    EXPECT_FALSE(gui.receiveFrame(type, body, 300));
    std::string l = log();
    size_t exits = 0;
    for (size_t p = l.find(",exit."); p != std::string::npos; p = l.find(",exit.", p + 1))
        ++exits;
    EXPECT_EQ(exits, 1u);
    EXPECT_EQ(occurrences(l, kNoSessionReport), lateBefore + 1) << l;
    // The payload line carries the place of the handler, like the other comma texts.
    EXPECT_NE(l.find("CKPService::onSessionConnected"), std::string::npos);
}

TEST_F(ServiceLoopTest, InternalMessagesFromAnotherProcessAreDropped) {
    startServing();
    Peer gui;
    gui.send(PKT_REGCBS, "{}", port);
    // A connected session 1, which a report of ours would name.
    gui.send(PKT_REQUEST_SESSION, "{}", port);
    uint32_t type = 0;
    std::string body;
    ASSERT_TRUE(gui.receiveFrame(type, body));
    sdk->setActive(1);
    testsupport::ChildProcess child;
    std::string payload = "{\"sessionid\":1}";
    std::string script = "import socket,struct,sys,time\n"
                         "p=sys.argv[2].encode()\n"
                         "s=socket.socket(socket.AF_INET,socket.SOCK_DGRAM)\n"
                         "s.sendto(struct.pack('>II',8+len(p),int(sys.argv[3]))+p,('127.0.0.1',int(sys.argv[1])))\n"
                         "time.sleep(30)\n";
    ASSERT_TRUE(child.start("/usr/bin/python3", {"-c", script, std::to_string(port), payload, "20220220"}));
    ASSERT_TRUE(waitFor([&] { return logHas(",drop packet from untrusted sender : "); }, 10s));
    EXPECT_FALSE(gui.receiveFrame(type, body, 300));
    child.stop();
    // The same message from this process is served.
    unsigned long err = 0;
    ASSERT_TRUE(CKPService::notifyOwnEndpoint(PKT_SESSION_CONNTYPE, payload, err));
    EXPECT_TRUE(gui.receiveFrame(type, body));
}

// What reaches the loop from its own address is an answer of its own and never a request: a query
// from there would make the loop answer itself for ever.
TEST_F(ServiceLoopTest, ADatagramFromTheLoopsOwnAddressIsNoRequest) {
    startServing();
    std::shared_ptr<platform::UdpSocket> own = CKPService::loopSocket();
    ASSERT_TRUE(own);
    const std::string q = frame(PKT_QUERYSESSION, "{\"method\":\"querysession\"}");
    unsigned long err = 0;
    ASSERT_EQ(own->sendTo(q.data(), q.size(), Ipv4Address::loopback(port), err), static_cast<int>(q.size())) << err;
    // Served in arrival order: once ours is answered, the loop has read its own datagram.
    Peer asker;
    EXPECT_NE(query(asker), "no answer");
    const std::string self = "127.0.0.1:" + std::to_string(port);
    EXPECT_TRUE(logHas(",drop packet from untrusted sender : " + self)) << log();
    EXPECT_FALSE(logHas("recv from client : " + self)) << log().substr(0, 4000);
    EXPECT_NE(query(asker), "no answer");
}

TEST_F(ServiceLoopTest, GameMessagesWithAValidTokenReachTheMainWindow) {
    struct Got {
        uint32_t msg;
        uintptr_t w;
        intptr_t l;
    };
    std::vector<Got> got;
    auto window = platform::desktop::Window::create(MAIN_WINDOW_CLASS, MAIN_WINDOW_TITLE,
                                                    [&](uint32_t m, uintptr_t w, intptr_t l) {
                                                        got.push_back({m, w, l});
                                                    });
    ASSERT_TRUE(window);
    startServing();
    const std::string prefix = settings().GAME_TOKEN_PREFIX;
    Peer game, gui;
    auto pump = [&](size_t n) {
        return waitFor(
            [&] {
                QCoreApplication::processEvents();
                return got.size() >= n;
            },
            10s);
    };
    game.send(PKT_GAME_SYNC_STATUS, "{\"status\":2,\"date\":\"20261216\",\"token\":\"" + prefix + "20261216\"}", port);
    ASSERT_TRUE(pump(1));
    EXPECT_EQ(got[0].msg, WM_GAME_UI_CONTROL);
    EXPECT_EQ(got[0].w, 2u);
    EXPECT_EQ(got[0].l, 0);

    game.send(PKT_GAME_PULL_KEYBOARD, "{\"method\":1,\"date\":\"\",\"token\":\"" + prefix + "\"}", port);
    ASSERT_TRUE(pump(2));
    EXPECT_EQ(got[1].msg, WM_GAME_PULL_KEYBOARD);
    EXPECT_EQ(got[1].w, 0u);

    std::string upper = prefix;
    for (char& c : upper)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    const std::string bad[] = {
        "{\"status\":1,\"date\":\"20261216\",\"token\":\"" + upper + "20261216\"}",
        "{\"status\":1,\"date\":\"20261216\",\"token\":\"" + prefix + "20261217\"}",
    };
    for (const auto& b : bad)
        game.send(PKT_GAME_SYNC_STATUS, b, port);
    game.send(PKT_GAME_PULL_KEYBOARD, "{\"date\":\"1\",\"token\":\"x\"}", port);
    game.send(PKT_GAME_SYNC_STATUS, "{\"date\":\"1\",\"token\":\"" + prefix + "1\"}", port);
    game.send(PKT_GAME_SYNC_STATUS, "{\"status\":null,\"date\":\"1\",\"token\":\"" + prefix + "1\"}", port);
    EXPECT_EQ(query(gui), "{\"method\":\"querysession\",\"sessionCount\":0}");
    std::string l = log();
    size_t invalid = 0;
    for (size_t p = l.find(",invalid token!"); p != std::string::npos; p = l.find(",invalid token!", p + 1))
        ++invalid;
    EXPECT_EQ(invalid, 3u);
    for (int i = 0; i < 10; ++i)
        QCoreApplication::processEvents();
    EXPECT_EQ(got.size(), 2u);
}

// A token with bytes that are no UTF-8 is read as text all the same, and is a wrong token.
TEST_F(ServiceLoopTest, GameMessagesWhoseTokenIsNoUtf8AreRefusedAsInvalidTokens) {
    std::vector<uint32_t> got;
    auto window = platform::desktop::Window::create(MAIN_WINDOW_CLASS, MAIN_WINDOW_TITLE,
                                                    [&](uint32_t m, uintptr_t, intptr_t) { got.push_back(m); });
    ASSERT_TRUE(window);
    startServing();
    const std::string prefix = settings().GAME_TOKEN_PREFIX;
    struct Case {
        uint32_t type;
        std::string payload;
    } cases[] = {
        {PKT_GAME_SYNC_STATUS, "{\"status\":1,\"date\":\"20261216\",\"token\":\"" + prefix + "20261216\xff\"}"},
        {PKT_GAME_PULL_KEYBOARD, "{\"method\":0,\"date\":\"20261216\",\"token\":\"" + prefix + "\xc3\x28\"}"},
    };
    Peer game, asker;
    for (size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(i);
        game.send(cases[i].type, cases[i].payload, port);
        // The loop serves in arrival order: once the query is answered, the message was handled.
        EXPECT_EQ(query(asker), "{\"method\":\"querysession\",\"sessionCount\":0}");
        std::string l = log();
        size_t invalid = 0;
        for (size_t p = l.find(",invalid token!"); p != std::string::npos; p = l.find(",invalid token!", p + 1))
            ++invalid;
        EXPECT_EQ(invalid, i + 1);
    }
    for (int i = 0; i < 10; ++i)
        QCoreApplication::processEvents();
    EXPECT_TRUE(got.empty());
}

TEST_F(ServiceLoopTest, StopservEndsTheLoopAndTheTeardownRunsInOrder) {
    startServing();
    Peer gui;
    gui.send(PKT_STOPSERV, "{\"method\":\"stopserv\"}", port);
    ASSERT_TRUE(workerEnds());
    EXPECT_EQ(result, 0);
    EXPECT_TRUE(logHas(",recv client stop udp serv request : 127.0.0.1:"));
    EXPECT_TRUE(logHas(",stop udp server."));
    EXPECT_TRUE(logHas(",serv will be exit."));
    std::vector<std::string> calls = sdk->calls();
    ASSERT_GE(calls.size(), 4u);
    EXPECT_EQ(std::vector<std::string>(calls.end() - 4, calls.end()),
              (std::vector<std::string>{"destroyAllSessions", "destroyAllSessions", "destroyClient", "uninitialize"}));
    unsigned long err = 0;
    EXPECT_FALSE(platform::NamedMapping::open(settings().SERVICE_PORT_MAPPING.toStdString(), false, err));
}

TEST_F(ServiceLoopTest, StopControlEndsAnIdleLoopAndTheTeardownEndsTheStatusThreads) {
    startServing();
    Peer requester;
    requester.send(PKT_REQUEST_SESSION, "{}", port);
    uint32_t type = 0;
    std::string body;
    ASSERT_TRUE(requester.receiveFrame(type, body));
    sdk->setActive(1);
    unsigned long err = 0;
    ASSERT_TRUE(CKPService::notifyOwnEndpoint(PKT_SESSIONCONNECTED, "{\"sessionid\":1}", err));
    ASSERT_TRUE(waitFor([&] { return logHas(",send session conntype err : "); }, 10s));
    EXPECT_EQ(service_ctrl_handler(1), 0u);
    ASSERT_TRUE(workerEnds());
    EXPECT_TRUE(logHas(",exit."));
    EXPECT_TRUE(logHas("service is stoping...pid = "));
    for (uint32_t code : {2u, 3u, 4u, 5u, 15u})
        EXPECT_EQ(service_ctrl_handler(code), 0u);
    EXPECT_FALSE(logHas("Bad service request."));
    for (uint32_t code : {0u, 6u, 13u, 16u})
        EXPECT_EQ(service_ctrl_handler(code), 0u);
    std::string l = log();
    size_t bad = 0;
    for (size_t p = l.find("Bad service request."); p != std::string::npos; p = l.find("Bad service request.", p + 1))
        ++bad;
    EXPECT_EQ(bad, 4u);
}

TEST_F(ServiceLoopTest, WorkerEndsEarlyWithoutRelayAddressOrLogin) {
    // No relay mapping: -2 before any SDK call.
    startWorker();
    ASSERT_TRUE(workerEnds());
    EXPECT_EQ(result, -2);
    EXPECT_TRUE(sdk->calls().empty());
    EXPECT_TRUE(logHas(",Could not open file mapping object,error code : 2"));
    EXPECT_TRUE(logHas("read service configure file is fails!!!\r\n\r\n"));

    // An empty address: -1.
    result = 999;
    publishRelay(u"");
    startWorker();
    ASSERT_TRUE(workerEnds());
    EXPECT_EQ(result, -1);
    EXPECT_TRUE(logHas("[error] openid/openkey(or address/key) is null,please setting in service.ini"));

    // A refused login: -2 after the wait, no loop.
    result = 999;
    publishRelay(u"127.0.0.1:7000");
    sdk->loginSucceeds = false;
    startWorker();
    ASSERT_TRUE(workerEnds());
    EXPECT_EQ(result, -2);
    EXPECT_TRUE(logHas("login p2p server err : login refused"));
    EXPECT_FALSE(logHas("udp server run"));
    // The SDK is released on the way out, not left to the process's exit.
    std::vector<std::string> calls = sdk->calls();
    ASSERT_GE(calls.size(), 2u);
    EXPECT_EQ(std::vector<std::string>(calls.end() - 2, calls.end()),
              (std::vector<std::string>{"destroyClient", "uninitialize"}));

    // The SDK cannot start: 1.
    result = 999;
    sdk->initOk = false;
    startWorker();
    ASSERT_TRUE(workerEnds());
    EXPECT_EQ(result, 1);
}

TEST_F(ServiceLoopTest, RelayAddressIsReadUpTo128Units) {
    std::u16string longAddress(300, u'a');
    publishRelay(longAddress);
    std::string address;
    ASSERT_TRUE(CKPService::readServiceConfigure(address));
    EXPECT_EQ(address, std::string(128, 'a'));
    relayMapping.reset();
    publishRelay(u"中继:1");
    ASSERT_TRUE(CKPService::readServiceConfigure(address));
    EXPECT_EQ(address, "中继:1");
}

} // namespace
