// CKPClient and CKPClientEvent against the real SDK, relay and supporter: the login event, the
// session registry, and the datagrams to the window program and to the service's own port.
#include "app/core/logger.h"
#include "app/core/packet.h"
#include "app/core/packet_types.h"
#include "app/service/kpclient.h"
#include "app/service/kpclientevent.h"
#include "platform/environment.h"
#include "platform/udp_socket.h"
#include "sdk/loader/kpsdk_loader.h"
#include "tests/support/kprelay_control.h"
#include "tests/support/test_env.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <poll.h>
#include <thread>
#include <vector>

using namespace std::chrono_literals;
using testsupport::RelayProcess;
using testsupport::SupporterProcess;

namespace {

// Default limit for both UdpEndpoint::receive and the waitFor polls: 10 s, which receive hands to
// poll as 10000 ms.
constexpr auto kWait = 10s;

// A bound loopback UDP socket that collects frames.
class UdpEndpoint {
public:
    // Binding to loopback port 0 lets the system pick a free port, so endpoints in parallel tests
    // never collide. If open or bind fails, address_ keeps its default and receive later just
    // reports no frame.
    UdpEndpoint() {
        unsigned long err = 0;
        socket_ = platform::UdpSocket::open(err);
        if (socket_ && socket_->bind(platform::Ipv4Address::loopback(0), err))
            address_ = socket_->localAddress();
    }
    // The shared pointer itself is handed out, so FakeService can give the registry the very
    // socket this endpoint reads from.
    const std::shared_ptr<platform::UdpSocket>& socket() const { return socket_; }
    const platform::Ipv4Address& address() const { return address_; }
    uint16_t port() const { return address_.port; }

    // One parsed datagram: the packet type and its body bytes as a string.
    struct Frame {
        uint32_t type = 0;
        std::string text;
    };
    // The next frame, or false when none arrives within the time.
    bool receive(Frame* frame, std::chrono::milliseconds timeout = kWait) {
        // Without a socket the fd is -1, which poll skips, so the call only sleeps out the timeout
        // and receive returns false instead of crashing.
        pollfd p{socket_ ? socket_->fd() : -1, POLLIN, 0};
        // Only 1 means the single fd is readable. A timeout (0) or an error (-1) both count as no
        // frame.
        if (::poll(&p, 1, static_cast<int>(timeout.count())) != 1)
            return false;
        char buf[2048];
        platform::Ipv4Address from;
        unsigned long err = 0;
        int n = socket_->recvFrom(buf, sizeof(buf), from, err);
        // An empty or failed read (n <= 0) is not passed to Parse. A datagram Parse rejects also
        // yields null, and either way receive reports false.
        PacketPtr packet(n > 0 ? CPacket::Parse(buf, static_cast<uint32_t>(n)) : nullptr);
        if (!packet)
            return false;
        frame->type = packet->GetType();
        // The body is copied by its stated length, so it need not end in a NUL and may contain any
        // bytes.
        frame->text.assign(packet->GetBody(), static_cast<size_t>(packet->GetBodyLength()));
        return true;
    }

private:
    std::shared_ptr<platform::UdpSocket> socket_;
    platform::Ipv4Address address_;
};

// The service's side as the registry sees it: its socket, its port and the window's address.
class FakeService : public IKPServiceEndpoints {
public:
    // The registry's socket, its port and its window address all come from these two loopback
    // endpoints. Frames it sends to its own port therefore land on `service`, and frames it sends
    // to the window land on `window`, where the tests read them.
    std::shared_ptr<platform::UdpSocket> serviceSocket() const override { return service.socket(); }
    platform::Ipv4Address guiSyncAddress() const override { return window.address(); }
    uint16_t servicePort() const override { return service.port(); }
    UdpEndpoint service;
    UdpEndpoint window;
};

// Members are built in declaration order: env first, then relay and service, then client, and
// events last because it holds &client. They are destroyed in reverse, so events goes before the
// client it points to.
class KPClientTest : public ::testing::Test {
protected:
    // The SDK must already be loaded, or nothing below can work. The log directory is made before
    // Logger opens its file in it, and the relay runs before any test logs in to it.
    void SetUp() override {
        ASSERT_TRUE(kpsdkloader::loaded()) << kpsdkloader::loadError();
        logPath = env.appDir() + "/log/Service_test.log";
        platform::makePath(env.appDir() + "/log");
        Logger::instance(logPath);
        ASSERT_TRUE(relay.start());
    }
    // Sessions are destroyed while the client handle still exists, the client before the SDK is
    // uninitialised, and the logger last, so teardown can still write its lines.
    void TearDown() override {
        events.destroyAllSessions();
        client.DestoryClient();
        client.Uninitialize();
        Logger::destroyInstance();
    }

    // The service's start-up order: Init, CreateClient, sinks, login and its wait.
    void startAndLogin() {
        // The sinks are set after CreateClient but before the login request.
        // EventsBeforeTheSinksAreSetAreDropped shows an event with no sink is lost, and setting
        // them later would miss the login success. resetLoginEvent clears any stale signal so
        // waitLogin can only be released by this request.
        ASSERT_TRUE(client.Init(0));
        ASSERT_TRUE(client.CreateClient(1, env.appDir() + "/kplog", "service_client"));
        client.clientEventSink = &events;
        client.woiEventSink = &events;
        client.sessionEventSink = &events;
        events.setServiceEndpoints(&service);
        events.resetLoginEvent();
        ASSERT_TRUE(client.LoginByKpp2pAddress(relay.address(), "test-licence"));
        events.waitLogin(60000);
        ASSERT_TRUE(events.isLoggedIn());
    }

    // A refused session leaves sessionName empty. EXPECT rather than ASSERT lets the test go on
    // and report later failures too.
    SessionRecord create(int kind) {
        SessionRecord record;
        events.createSession(kind, record);
        EXPECT_FALSE(record.sessionName.empty());
        return record;
    }

    // The whole log file is read again on every call, so a waitFor predicate that uses it sees
    // lines written after the poll began.
    std::string log() { return testsupport::readFile(logPath); }
    // This waits only 300 ms. A frame that does arrive is consumed and makes the result false.
    bool noFrameOn(UdpEndpoint& endpoint) {
        UdpEndpoint::Frame f;
        return !endpoint.receive(&f, 300ms);
    }

    testsupport::ScopedEnvironment env{0.01};
    std::string logPath;
    RelayProcess relay;
    FakeService service;
    CKPClient client;
    CKPClientEvent events{&client};
};

// After login the relay knows exactly one client, and its address is the one the event sink
// recorded. The log must show creation, the login call and success, but nowhere the licence text
// passed in.
TEST_F(KPClientTest, LoginSetsAddressAndFlagAndLogsWithoutTheCredential) {
    startAndLogin();
    std::string address = events.clientAddress();
    EXPECT_EQ(relay.clients(), std::vector<std::string>{address});
    std::string text = log();
    EXPECT_NE(text.find("create client handle=" + std::to_string(client.clientHandle()) + " sucess,tid : "),
              std::string::npos);
    EXPECT_NE(text.find("CKPClient::LoginByKpp2pAddress"), std::string::npos);
    EXPECT_NE(text.find(", login by server address and session operation is successed."), std::string::npos);
    EXPECT_NE(text.find("KPCLIENT login success\xEF\xBC\x8Ctid : "), std::string::npos);
    EXPECT_EQ(text.find("test-licence"), std::string::npos);
    // CreateClient's directory and name arguments decide where the SDK writes its own log; a
    // non-empty file shows they were used.
    EXPECT_TRUE(testsupport::readFile(env.appDir() + "/kplog/service_client.log").size() > 0);
}

// A relay-side drop must reach the sink as a disconnect, clearing both the flag and the address. A
// new request, after resetting the event, must then log in again on the same client.
TEST_F(KPClientTest, RelayDropClearsLoginStateAndAddress) {
    startAndLogin();
    ASSERT_TRUE(relay.drop(events.clientAddress()));
    ASSERT_TRUE(testsupport::waitFor([&] { return !events.isLoggedIn(); }, kWait));
    EXPECT_EQ(events.clientAddress(), "");
    EXPECT_TRUE(
        testsupport::waitFor([&] { return log().find("KPCLIENT disconnect,tid : ") != std::string::npos; }, kWait));
    // The next request logs in again.
    events.resetLoginEvent();
    ASSERT_TRUE(client.LoginByKpp2pAddress(relay.address(), "test-licence"));
    events.waitLogin(60000);
    EXPECT_TRUE(events.isLoggedIn());
    EXPECT_FALSE(events.clientAddress().empty());
}

// Only the client sink is set, so no endpoints are needed. The refused login never signals the
// event, so waitLogin returns on its own timeout. The failure line is written asynchronously,
// hence the polling.
TEST_F(KPClientTest, RefusedLoginLeavesTheWaiterToItsTimeOut) {
    ASSERT_TRUE(client.Init(0));
    ASSERT_TRUE(client.CreateClient(1, env.appDir() + "/kplog", "service_client"));
    client.clientEventSink = &events;
    events.resetLoginEvent();
    ASSERT_TRUE(client.LoginByKpp2pAddress(relay.address(), "wrong-licence"));
    events.waitLogin(600); // a short wait of its own: nothing signals it
    EXPECT_FALSE(events.isLoggedIn());
    EXPECT_TRUE(testsupport::waitFor([&] { return log().find("KPCLIENT login failed") != std::string::npos; }, kWait));
}

// No login happens here: OnKPClientEvent is called directly. Two unawaited successes leave one
// pending signal, not two. The first wait consumes it and returns well under 5 s, and the second
// must run its full wait, at least 250 ms of 300.
TEST_F(KPClientTest, LoginEventResetsItselfAndIsClearedBeforeARequest) {
    // Two logins nobody waited for: the next wait returns at once, and only that one.
    events.OnKPClientEvent(eKPClientEvent_LoginSucceeded);
    events.OnKPClientEvent(eKPClientEvent_LoginSucceeded);
    auto start = std::chrono::steady_clock::now();
    events.waitLogin(1000000); // 10 s scaled; must not be waited out
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    start = std::chrono::steady_clock::now();
    events.waitLogin(300); // the event is reset now: the wait runs out
    EXPECT_GE(std::chrono::steady_clock::now() - start, 250ms);

    // A stale signal cleared before the request cannot release the wait.
    events.OnKPClientEvent(eKPClientEvent_LoginSucceeded);
    events.resetLoginEvent();
    start = std::chrono::steady_clock::now();
    events.waitLogin(300);
    EXPECT_GE(std::chrono::steady_clock::now() - start, 250ms);
}

// Init twice succeeds both times. After DestoryClient and Uninitialize, CreateClient is refused
// and the stale handle stays in place until a new Init. The calls that follow check three wrapper
// guards: an unknown session id, id -1, and a session request without a login.
TEST_F(KPClientTest, WrapperLifecycleEdges) {
    EXPECT_TRUE(client.Init(0));
    EXPECT_TRUE(client.Init(0));
    ASSERT_TRUE(client.CreateClient(1, env.appDir() + "/kplog", "service_client"));
    KPHANDLE handle = client.clientHandle();
    client.DestoryClient();
    client.Uninitialize();
    EXPECT_FALSE(client.isInitialised());
    // The old handle value is still stored: no new client without a new Init.
    EXPECT_FALSE(client.CreateClient(1, env.appDir() + "/kplog", "service_client"));
    EXPECT_EQ(client.clientHandle(), handle);

    ASSERT_TRUE(client.Init(0));
    ASSERT_TRUE(client.CreateClient(1, env.appDir() + "/kplog", "service_client"));
    EXPECT_NE(client.clientHandle(), handle);
    // Unknown session: logged, 9 returned.
    EXPECT_EQ(client.GetSessionConnectType(4242), 9);
    EXPECT_NE(log().find(",err : 4,errInfo \xEF\xBC\x9A"), std::string::npos);
    // Session id -1: the first line only, no SDK call.
    client.DestorySession(-1);
    std::string text = log();
    EXPECT_NE(text.find("CKPClient::DestorySession"), std::string::npos);
    EXPECT_NE(text.find(",destroy session : -1,m_hClient : "), std::string::npos);
    // The absence of this line shows id -1 is stopped after the entry lines, before any SDK
    // destroy call.
    EXPECT_EQ(text.find(",begin call KPDestroyClientSession to destroy session : -1"), std::string::npos);
    // Not logged in: the session is refused and the record stays empty.
    SessionRecord record;
    events.createSession(eKPSessionType_Desktop, record);
    EXPECT_EQ(record.sessionId, -1);
    EXPECT_TRUE(record.sessionName.empty());
    EXPECT_TRUE(events.sessions().empty());
    EXPECT_NE(log().find(" is failed : the client is not logged in to the relay"), std::string::npos);
}

// The client logs in with no sinks set. Once the relay lists it, 100 ms is allowed for the success
// event to arrive, and the flag must still be false because nobody received it.
TEST_F(KPClientTest, EventsBeforeTheSinksAreSetAreDropped) {
    ASSERT_TRUE(client.Init(0));
    ASSERT_TRUE(client.CreateClient(1, env.appDir() + "/kplog", "service_client"));
    ASSERT_TRUE(client.LoginByKpp2pAddress(relay.address(), "test-licence"));
    ASSERT_TRUE(testsupport::waitFor([&] { return relay.clients().size() == 1; }, kWait));
    std::this_thread::sleep_for(100ms); // let the success event be delivered to no sink
    EXPECT_FALSE(events.isLoggedIn());
}

// Each request makes a desktop and a sound session. Only a supporter joining the desktop yields
// frames: a control_sync naming the session to the window, and a sessionconnected with the id to
// the service's own port. Each place gets exactly one frame per change.
TEST_F(KPClientTest, SupporterOnTheDesktopSessionIsReportedOnceToEachPlace) {
    startAndLogin();
    SessionRecord desktop = create(eKPSessionType_Desktop);
    SessionRecord sound = create(eKPSessionType_Sound);
    EXPECT_EQ(desktop.clientAddress, events.clientAddress());
    EXPECT_EQ(desktop.sessionKind, eKPSessionType_Desktop);
    EXPECT_EQ(sound.sessionKind, eKPSessionType_Sound);
    EXPECT_NE(log().find("Create session : " + std::to_string(desktop.sessionId) + ",successfull:\rAddress = " +
                         desktop.clientAddress + "\rSession = " + desktop.sessionName + ",tid : "),
              std::string::npos);

    SupporterProcess supporter;
    ASSERT_TRUE(supporter.start(relay.port()));
    // join reports the connection type the supporter ended up with. Asking for direct must yield
    // direct, which GetSessionConnectType later reports too.
    ASSERT_EQ(supporter.join(desktop.clientAddress, desktop.sessionName, eKPConnType_Direct), eKPConnType_Direct);

    UdpEndpoint::Frame frame;
    ASSERT_TRUE(service.window.receive(&frame));
    EXPECT_EQ(frame.type, static_cast<uint32_t>(PKT_SESSIONCONNECTED));
    EXPECT_EQ(frame.text, "{\"method\":\"control_sync\",\"sessionName\":\"" + desktop.sessionName + "\"}");
    ASSERT_TRUE(service.service.receive(&frame));
    EXPECT_EQ(frame.type, static_cast<uint32_t>(PKT_SESSIONCONNECTED));
    EXPECT_EQ(frame.text, "{\"method\":\"sessionconnected\",\"sessionid\":" + std::to_string(desktop.sessionId) + "}");
    // The 300 ms silence on both sockets shows the connect was not reported twice.
    EXPECT_TRUE(noFrameOn(service.window));
    EXPECT_TRUE(noFrameOn(service.service));
    EXPECT_EQ(events.activeSessionCount(), 1);
    EXPECT_EQ(client.GetSessionConnectType(desktop.sessionId), eKPConnType_Direct);
    EXPECT_EQ(client.GetSessionName(desktop.sessionId), desktop.sessionName);

    ASSERT_TRUE(supporter.leave());
    ASSERT_TRUE(service.window.receive(&frame));
    EXPECT_EQ(frame.type, static_cast<uint32_t>(PKT_SESSIONDISCONNECTED));
    std::string expected =
        "{\"method\":\"control_sync\",\"sessionName\":\"" + desktop.sessionName + "\",\"active_session\":0}";
    EXPECT_EQ(frame.text, expected);
    ASSERT_TRUE(service.service.receive(&frame));
    EXPECT_EQ(frame.type, static_cast<uint32_t>(PKT_SESSIONDISCONNECTED));
    EXPECT_EQ(frame.text,
              "{\"method\":\"sessiondisconnected\",\"sessionid\":" + std::to_string(desktop.sessionId) + "}");
    EXPECT_EQ(events.activeSessionCount(), 0);
    EXPECT_EQ(events.sessions().size(), 2u); // removed only by destroyAllSessions
    EXPECT_NE(log().find("CKPClientEvent::OnKPSessionEvent"), std::string::npos);
    EXPECT_NE(log().find(expected), std::string::npos);
}

// A supporter on the sound session gets only a log line: no frame to either socket, and the active
// count stays 0 through join and leave.
TEST_F(KPClientTest, SoundSessionGivesOnlyItsLogLine) {
    startAndLogin();
    create(eKPSessionType_Desktop);
    SessionRecord sound = create(eKPSessionType_Sound);
    SupporterProcess supporter;
    ASSERT_TRUE(supporter.start(relay.port()));
    // A positive result is treated as a successful join.
    ASSERT_GT(supporter.join(sound.clientAddress, sound.sessionName), 0);
    std::string line = "connect session: " + std::to_string(sound.sessionId) + ",tid : ";
    ASSERT_TRUE(testsupport::waitFor([&] { return log().find(line) != std::string::npos; }, kWait));
    ASSERT_TRUE(supporter.leave());
    EXPECT_TRUE(noFrameOn(service.window));
    EXPECT_TRUE(noFrameOn(service.service));
    EXPECT_EQ(events.activeSessionCount(), 0);
}

// Two requests give four records. Supporters join each desktop, and the registry must find the
// older request's desktop even after a newer one exists. One supporter leaves while the other
// stays, so active_session reads 1.
TEST_F(KPClientTest, OlderRequestsSessionIsStillFoundAndAllAreDestroyedTogether) {
    startAndLogin();
    SessionRecord olderDesktop = create(eKPSessionType_Desktop);
    create(eKPSessionType_Sound);
    SessionRecord newerDesktop = create(eKPSessionType_Desktop);
    create(eKPSessionType_Sound);
    ASSERT_EQ(events.sessions().size(), 4u);

    SupporterProcess first, second;
    ASSERT_TRUE(first.start(relay.port()));
    ASSERT_TRUE(second.start(relay.port()));
    ASSERT_GT(first.join(olderDesktop.clientAddress, olderDesktop.sessionName), 0);
    UdpEndpoint::Frame frame;
    ASSERT_TRUE(service.window.receive(&frame));
    EXPECT_EQ(frame.text, "{\"method\":\"control_sync\",\"sessionName\":\"" + olderDesktop.sessionName + "\"}");
    ASSERT_GT(second.join(newerDesktop.clientAddress, newerDesktop.sessionName), 0);
    // The second connect frame is read only to clear it from the socket; its text is not checked.
    ASSERT_TRUE(service.window.receive(&frame));
    EXPECT_TRUE(testsupport::waitFor([&] { return events.activeSessionCount() == 2; }, kWait));

    // One leaves while the other stays: one session is still active.
    ASSERT_TRUE(first.leave());
    bool found = false;
    // Other frames may reach the window before the disconnect one. At most four are read, each
    // waiting up to kWait, before the test fails.
    for (int i = 0; i < 4 && !found; ++i) {
        ASSERT_TRUE(service.window.receive(&frame));
        found = frame.type == PKT_SESSIONDISCONNECTED;
    }
    ASSERT_TRUE(found);
    EXPECT_EQ(frame.text, "{\"method\":\"control_sync\",\"sessionName\":\"" + olderDesktop.sessionName +
                              "\",\"active_session\":1}");

    std::string address = events.clientAddress();
    // destroyAllSessions must empty the registry and zero the active count. It must also close
    // every session in the SDK (enumeration returns 0) and, a little later, at the relay.
    events.destroyAllSessions();
    EXPECT_TRUE(events.sessions().empty());
    EXPECT_EQ(events.activeSessionCount(), 0);
    int ids[8];
    EXPECT_EQ(kpsdk().KPEnumClientSession(client.clientHandle(), ids, 8), 0);
    EXPECT_TRUE(testsupport::waitFor([&] { return relay.sessions(address).empty(); }, kWait));
    EXPECT_NE(log().find(",begin call KPDestroyClientSession to destroy session : "), std::string::npos);
}

TEST_F(KPClientTest, AFailedSendToTheWindowProgramIsLoggedAndTheLoopIsStillTold) {
    startAndLogin();
    // Nobody registered yet: the same WinSock number the service loop reports for a send to
    // nobody. No socket (the loop has closed it): the number the service gives for a missing one.
    struct Unreachable : FakeService {
        bool registered = true;
        bool withSocket = true;
        std::shared_ptr<platform::UdpSocket> serviceSocket() const override {
            return withSocket ? service.socket() : nullptr;
        }
        platform::Ipv4Address guiSyncAddress() const override {
            return registered ? window.address() : platform::Ipv4Address{};
        }
    };
    struct Case {
        const char* what;
        bool registered;
        bool withSocket;
        const char* line;
    } cases[] = {{"unregistered", false, true, "send sysn control begin status failed,error : 10049"},
                 {"no socket", true, false, "send sysn control begin status failed,error : 6"}};
    // Each case creates a new desktop with failing endpoints. The connect must still reach the
    // loop, log the case's error line and send nothing to the window.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Unreachable endpoints;
        endpoints.registered = c.registered;
        endpoints.withSocket = c.withSocket;
        events.setServiceEndpoints(&endpoints);
        {
            SessionRecord desktop = create(eKPSessionType_Desktop);
            SupporterProcess supporter;
            ASSERT_TRUE(supporter.start(relay.port()));
            ASSERT_GT(supporter.join(desktop.clientAddress, desktop.sessionName), 0);
            UdpEndpoint::Frame frame;
            ASSERT_TRUE(endpoints.service.receive(&frame)); // the loop is still told
            EXPECT_NE(frame.text.find("sessionconnected"), std::string::npos);
            EXPECT_NE(log().find(c.line), std::string::npos) << log();
            EXPECT_TRUE(noFrameOn(endpoints.window));
            EXPECT_EQ(events.activeSessionCount(), 1);
            // The fixture's endpoints are restored before the supporter leaves and before
            // `endpoints` goes out of scope. The disconnect notice and later sends then use the
            // fixture's sockets.
            events.setServiceEndpoints(&service);
        }
        // The next case starts once this supporter has gone.
        ASSERT_TRUE(testsupport::waitFor([&] { return events.activeSessionCount() == 0; }, kWait));
    }
}

} // namespace

namespace {

// The SDK's open sessions of the client, ascending.
std::vector<int> sdkSessions(KPHANDLE client) {
    // Room for 260 ids. A negative count (an error) gives an empty list. Sorting lets the result
    // be compared with an ascending expected list whatever order the SDK returns.
    int ids[260] = {};
    int n = kpsdk().KPEnumClientSession(client, ids, 260);
    std::vector<int> out(ids, ids + std::max(n, 0));
    std::sort(out.begin(), out.end());
    return out;
}

} // namespace

// An ended session's notice that comes after later requests: it ends its own request's sessions and
// every earlier request's, never a later one's; an id already gone (or never made) ends nothing.
TEST_F(KPClientTest, AnEndedSessionEndsItsRequestAndOlderOnesButNoLaterOnes) {
    // Three requests, each a desktop plus a sound session, give six sessions. Waiting for the
    // relay to see all six makes the later count checks meaningful.
    startAndLogin();
    SessionRecord firstDesktop = create(eKPSessionType_Desktop);
    create(eKPSessionType_Sound);
    SessionRecord secondDesktop = create(eKPSessionType_Desktop);
    create(eKPSessionType_Sound);
    SessionRecord thirdDesktop = create(eKPSessionType_Desktop);
    SessionRecord thirdSound = create(eKPSessionType_Sound);
    const std::string address = events.clientAddress();
    ASSERT_TRUE(testsupport::waitFor([&] { return relay.sessions(address).size() == 6; }, kWait));

    // `reported` is the ended session's id handed to destroySessionsUpTo. `left` lists the ids
    // expected to survive, in creation order.
    struct Step {
        const char* what;
        int32_t reported;
        std::vector<int32_t> left;
    } steps[] = {
        {"the second request's desktop ended", secondDesktop.sessionId, {thirdDesktop.sessionId, thirdSound.sessionId}},
        {"the first request's desktop, already gone",
         firstDesktop.sessionId,
         {thirdDesktop.sessionId, thirdSound.sessionId}},
        {"a session that was never made", 9999, {thirdDesktop.sessionId, thirdSound.sessionId}},
        {"the last request's desktop ended", thirdDesktop.sessionId, {}},
    };
    // Each step's result is checked in three places: the registry, the SDK and the relay. Steps
    // two and three must change nothing.
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        events.destroySessionsUpTo(step.reported);
        std::vector<int32_t> recorded;
        for (const auto& [id, record] : events.sessions())
            recorded.push_back(id);
        // The exact vector comparison needs sessions() to yield the survivors in creation order.
        EXPECT_EQ(recorded, step.left);
        // The sorted SDK list only equals `left` if ids grew with creation order. For the last
        // step, both lists must be empty.
        EXPECT_EQ(sdkSessions(client.clientHandle()), std::vector<int>(step.left.begin(), step.left.end()));
        EXPECT_TRUE(testsupport::waitFor([&] { return relay.sessions(address).size() == step.left.size(); }, kWait));
    }
}
