/*
 * Drives SessionFlow against the fixture's scripted UDP service peer and FakeSessionHost, then
 * checks what reached the service, what the host passed on to the server, and which log lines were
 * written. A remote-control request goes in through deliver(). The flow checks its device_sn and
 * qvid against the host's sn and account, registers a long-lived local socket with PKT_REGCBS,
 * asks the service with PKT_REQUEST_SESSION and answers the server with feedback_request. Session
 * events arrive either directly through syncControlStatus or as datagrams to the registered
 * socket, pumped on the Qt event loop. They drive the rcbegin, rrs and rcternimal reports, the
 * game-check timer and the control-status thread.
 */
#include "session_fixture.h"

#include "platform/named_mapping.h"

#include <arpa/inet.h>
#include <cstring>
#include <netinet/in.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace sessiontest {
namespace {

using testsupport::makeFrame;

// Serial used in every request. The feedback and report texts expected by tests that never set
// host.sn also embed it, so the fake host's own serial has to equal it there.
const std::string kSn = "0123456789ABCDEF0123456789ABCDEF";
// The service's answer to request_session. The Complete case shows address, sessionName and
// sessionSound reappearing as link_address, desktop_session and sound_session in the feedback.
const std::string kGoodAnswer =
    "{\"address\":\"relay-client-7\",\"sessionName\":\"desk-1\",\"sessionSound\":\"snd-1\"}";

// --- Request checks -------------------------------------------------------------------------

struct RequestCase {
    // Case name shown by gtest, taken by the name-generator lambda of the instantiation.
    const char* name;
    // Serial the host reports as its own, compared with the request's device_sn.
    std::string ownSn;
    // Account the host reports, compared with the request's qvid.
    std::string ownAccount;
    // Raw bytes handed to onRequestRemotecontrol, not necessarily JSON.
    std::string payload;
    bool accepted;  // request_session reaches the service
    bool verifyOne; // answered with verify 1
};

// Parameterised form of the shared fixture, so each RequestCase gets a fresh environment, log and
// host.
class RequestCheck : public SessionTest, public ::testing::WithParamInterface<RequestCase> {};

// Three outcomes are told apart: a verify 1 feedback plus an "invalid" log line for ids that don't
// match, nothing at all for payloads that can't be read, and a verify 0 feedback when the service
// was asked.
TEST_P(RequestCheck, AnswersOrAsksTheService) {
    const RequestCase& c = GetParam();
    // Set before makeFlow, so the flow sees these ids from the start.
    host.sn = QByteArray::fromStdString(c.ownSn);
    host.account = QByteArray::fromStdString(c.ownAccount);
    startPeer();
    // The answer is scripted before the request, so an accepted request gets a full session
    // answer.
    peer->setAnswer(PKT_REQUEST_SESSION, makeFrame(PKT_REQUEST_SESSION, kGoodAnswer));
    makeFlow();
    // deliver returns only after the whole round with the peer, so the checks below need no event
    // pumping.
    deliver(c.payload);

    // An accepted request asks the service exactly once; a rejected one never reaches it.
    EXPECT_EQ(peer->count(PKT_REQUEST_SESSION), c.accepted ? 1u : 0u);
    std::vector<std::string> feedback = host.sentTexts(PKT_FEEDBACK_REQUEST);
    if (c.verifyOne) {
        ASSERT_EQ(feedback.size(), 1u);
        // A verify 1 feedback is exact text without a session_object, and it carries the host's
        // own serial rather than the one in the request.
        EXPECT_EQ(feedback[0], "{\"method\":\"feedback_request\",\"device_sn\":\"" + c.ownSn + "\",\"verify\":1}");
        // The log names the local serial, which tells mismatched ids apart from unreadable
        // payloads.
        EXPECT_NE(log().find(",invalid remote control request,local sn:" + c.ownSn), std::string::npos);
    } else if (!c.accepted) {
        // Unreadable requests (no JSON, an array, empty) are dropped without any answer to the
        // server.
        EXPECT_TRUE(feedback.empty());
    } else {
        // Only the verify value is checked here; the full accepted text is covered by
        // ServiceAnswer.
        ASSERT_EQ(feedback.size(), 1u);
        EXPECT_NE(feedback[0].find("\"verify\":0"), std::string::npos);
    }
}

// Example traces: BothIdsEmpty has an empty account and no qvid, and it counts as matching, so it
// is accepted. QvidNotAString sends the number 10001, which does not match the string account.
// SerialCaseDiffers shows the serial comparison is case-sensitive.
INSTANTIATE_TEST_SUITE_P(
    Requests, RequestCheck,
    ::testing::Values(
        RequestCase{"Matching", kSn, "10001", "{\"device_sn\":\"" + kSn + "\",\"qvid\":\"10001\"}", true, false},
        RequestCase{"QvidMissing", kSn, "10001", "{\"device_sn\":\"" + kSn + "\"}", false, true},
        RequestCase{"QvidNotAString", kSn, "10001", "{\"device_sn\":\"" + kSn + "\",\"qvid\":10001}", false, true},
        RequestCase{"BothIdsEmpty", kSn, "", "{\"device_sn\":\"" + kSn + "\"}", true, false},
        RequestCase{"OtherDevice", kSn, "10001", "{\"device_sn\":\"FFFF\",\"qvid\":\"10001\"}", false, true},
        RequestCase{"SerialCaseDiffers", kSn, "10001",
                    "{\"device_sn\":\"0123456789abcdef0123456789ABCDEF\",\"qvid\":\"10001\"}", false, true},
        RequestCase{"NoJson", kSn, "10001", "device_sn=1", false, false},
        RequestCase{"JsonArray", kSn, "10001", "[\"" + kSn + "\"]", false, false},
        RequestCase{"Empty", kSn, "10001", "", false, false}),
    [](const ::testing::TestParamInfo<RequestCase>& i) { return std::string(i.param.name); });

// --- Feedback from the service's answer -----------------------------------------------------

struct AnswerCase {
    // Case name shown by gtest.
    const char* name;
    std::string answerBytes;           // what the service sends back
    std::vector<std::string> feedback; // feedback_request texts, byte for byte
};

// Parameterised fixture for answers the service might give to one request_session.
class ServiceAnswer : public SessionTest, public ::testing::WithParamInterface<AnswerCase> {};

// The request is always valid, so the only thing that varies is the service's reply, and the
// feedback depends on that alone.
TEST_P(ServiceAnswer, GivesTheFeedbackText) {
    const AnswerCase& c = GetParam();
    startPeer();
    // Raw bytes, so unframed or wrongly typed replies can be scripted too.
    peer->setAnswer(PKT_REQUEST_SESSION, c.answerBytes);
    makeFlow();
    deliver(request(kSn, "10001"));
    // The service is asked exactly once, whatever it answers.
    ASSERT_EQ(peer->count(PKT_REQUEST_SESSION), 1u);
    // An empty expected vector means no feedback_request is sent at all.
    EXPECT_EQ(host.sentTexts(PKT_FEEDBACK_REQUEST), c.feedback);
}

INSTANTIATE_TEST_SUITE_P(
    Answers, ServiceAnswer,
    ::testing::Values(
        AnswerCase{"Complete",
                   makeFrame(PKT_REQUEST_SESSION, kGoodAnswer),
                   {"{\"method\":\"feedback_request\",\"device_sn\":\"" + kSn +
                    "\",\"verify\":0,\"session_object\":{\"link_address\":\"relay-client-7\",\"desktop_session\":"
                    "\"desk-1\",\"sound_session\":\"snd-1\"}}"}},
        AnswerCase{"NoSoundSession",
                   makeFrame(PKT_REQUEST_SESSION, "{\"address\":\"a\",\"sessionName\":\"d\",\"sessionSound\":\"\"}"),
                   {"{\"method\":\"feedback_request\",\"device_sn\":\"" + kSn +
                    "\",\"verify\":0,\"session_object\":{\"link_address\":\"a\",\"desktop_session\":\"d\","
                    "\"sound_session\":\"\"}}"}},
        AnswerCase{"ValuesEscaped",
                   makeFrame(PKT_REQUEST_SESSION,
                             "{\"address\":\"a\\\"b\",\"sessionName\":\"c\\\\d\",\"sessionSound\":\"e\\nf\"}"),
                   {"{\"method\":\"feedback_request\",\"device_sn\":\"" + kSn +
                    "\",\"verify\":0,\"session_object\":{\"link_address\":\"a\\\"b\",\"desktop_session\":\"c\\\\d\","
                    "\"sound_session\":\"e\\u000af\"}}"}},
        AnswerCase{
            "NonAsciiToGB2312",
            makeFrame(PKT_REQUEST_SESSION, "{\"address\":\"a\",\"sessionName\":\"\u684c\u9762\"}"),
            {"{\"method\":\"feedback_request\",\"device_sn\":\"" + kSn +
             "\",\"verify\":0,\"session_object\":{\"link_address\":\"a\",\"desktop_session\":\"\xD7\xC0\xC3\xE6\","
             "\"sound_session\":\"\"}}"}},
        AnswerCase{"EmptySessionName",
                   makeFrame(PKT_REQUEST_SESSION, "{\"address\":\"a\",\"sessionName\":\"\"}"),
                   {"{\"method\":\"feedback_request\",\"device_sn\":\"" + kSn + "\",\"verify\":2}"}},
        AnswerCase{"NoAddress", makeFrame(PKT_REQUEST_SESSION, "{\"sessionName\":\"d\"}"), {}},
        AnswerCase{"UnframedFailure", "unknow error!", {}},
        AnswerCase{"OtherFrameType", makeFrame(PKT_QUERYSESSION, kGoodAnswer), {}},
        AnswerCase{"AnswerNoJson", makeFrame(PKT_REQUEST_SESSION, "address"), {}}),
    [](const ::testing::TestParamInfo<AnswerCase>& i) { return std::string(i.param.name); });

// A reply of the right type but from a socket other than the service's must be skipped, and the
// service's own reply is then used.
TEST_F(SessionTest, AnswersFromOtherSendersAreIgnored) {
    startPeer();
    // The peer sends this one from a different socket than its service socket.
    peer->setForeignAnswer(PKT_REQUEST_SESSION,
                           makeFrame(PKT_REQUEST_SESSION, "{\"address\":\"evil\",\"sessionName\":\"x\"}"));
    peer->setAnswer(PKT_REQUEST_SESSION, makeFrame(PKT_REQUEST_SESSION, kGoodAnswer));
    makeFlow();
    QString reply;
    // A return of 0 is success, and reply holds the frame's JSON payload unchanged.
    EXPECT_EQ(flow->requestSession(reply), 0);
    EXPECT_EQ(reply.toStdString(), kGoodAnswer);
}

// The port is read from the named mapping. With no mapping the result is 0 and error 2 is logged.
// A mapping of 16 bytes also gives 0 and logs error 5. Only the 32-byte mapping yields the port
// stored in its first two bytes.
TEST_F(SessionTest, ServicePortFromTheMapping) {
    makeFlow();
    // No mapping exists yet under mappingName().
    EXPECT_EQ(flow->getLocalServerPort(), 0);
    EXPECT_NE(log().find("Could not open file mapping object,error code : 2"), std::string::npos);
    unsigned long error = 0;
    {
        // The block ends the small mapping's lifetime before the 32-byte one is created under the
        // same name.
        auto small = platform::NamedMapping::create(mappingName(), 16, error);
        ASSERT_TRUE(small);
        EXPECT_EQ(flow->getLocalServerPort(), 0);
        EXPECT_NE(log().find("Could not map view of file ,error code : 5"), std::string::npos);
    }
    auto m = platform::NamedMapping::create(mappingName(), 32, error);
    ASSERT_TRUE(m);
    std::memcpy(m->data(), "\x39\x82", 2); // little-endian 33337
    // The mapping is read again on each call, so the new contents show up at once.
    EXPECT_EQ(flow->getLocalServerPort(), 33337);
    EXPECT_NE(log().find("get udp serv port : 33337"), std::string::npos);
}

// "unknow error!" is not a frame, yet requestSession still reports 0 with an empty reply. That
// empty reply is why the UnframedFailure answer case produces no feedback.
TEST_F(SessionTest, UnframedFailureIsSuccessWithEmptyReply) {
    startPeer();
    peer->setAnswer(PKT_REQUEST_SESSION, "unknow error!");
    makeFlow();
    QString reply;
    EXPECT_EQ(flow->requestSession(reply), 0);
    EXPECT_TRUE(reply.isEmpty());
}

// Two requests register only once: the regcbs socket stays open between requests, and each
// request_session comes from a separate socket.
TEST_F(SessionTest, RequestRegistersBeforeAskingAndKeepsTheRegistration) {
    startPeer();
    peer->setAnswer(PKT_REQUEST_SESSION, makeFrame(PKT_REQUEST_SESSION, kGoodAnswer));
    makeFlow();
    deliver(request(kSn, "10001"));
    deliver(request(kSn, "10001"));
    // Exact order of frame types as the peer received them.
    EXPECT_EQ(peer->receivedTypes(), (std::vector<uint32_t>{PKT_REGCBS, PKT_REQUEST_SESSION, PKT_REQUEST_SESSION}));
    std::vector<testsupport::UdpServicePeer::Datagram> got = peer->received();
    // Payloads are the bare method objects, with no other members.
    EXPECT_EQ(got[0].payload, "{\"method\":\"regcbs\"}");
    EXPECT_EQ(got[1].payload, "{\"method\":\"request_session\"}");
    // Each request has a socket of its own, the registration its long-lived one.
    EXPECT_NE(got[1].fromPort, got[0].fromPort);
    // localSocket is the registration's socket; -1 would mean no registration is held.
    EXPECT_NE(flow->localSocket(), -1);
    EXPECT_EQ(host.sentTexts(PKT_FEEDBACK_REQUEST).size(), 2u);
    // Log line of the feedback sent to the server, with the command number as the code writes it.
    EXPECT_NE(log().find(",feedback control command:9813"), std::string::npos);
    // The answer's values are logged under their own labels.
    EXPECT_NE(log().find(",linkAddr:relay-client-7,desktopSession : desk-1,soundSession : snd-1"), std::string::npos);
}

// With the link down the feedback is dropped. The second call, with the link up but an empty text,
// is dropped as well.
TEST_F(SessionTest, FeedbackIsDroppedWhileTheLinkIsDown) {
    makeFlow();
    host.connected = false;
    flow->feedbackRequest(1, "invalid request.", QString(), QString());
    host.connected = true;
    flow->feedbackRequest(1, QString(), QString(), QString());
    EXPECT_TRUE(host.sent.empty());
    // Both drops happen before the feedback log line is written.
    EXPECT_EQ(log().find(",feedback control command:9813"), std::string::npos);
}

struct FailureCase {
    const char* name;
    bool publish; // the service's port is known
    bool answers; // the service answers the request
    // Error code requestSession returns, as it appears in the "reuest link address failed" log
    // line.
    int result;
    // Log fragment naming the cause of the failure.
    const char* logged;
};

// Parameterised fixture for requests that fail before any answer arrives.
class RequestFailure : public SessionTest, public ::testing::WithParamInterface<FailureCase> {};

// A failed request sends nothing to the server and logs both the cause and the code.
TEST_P(RequestFailure, GivesNoFeedback) {
    const FailureCase& c = GetParam();
    // When publish is false, no mapping holds the service's port.
    startPeer(c.publish);
    if (c.answers)
        peer->setAnswer(PKT_REQUEST_SESSION, makeFrame(PKT_REQUEST_SESSION, kGoodAnswer));
    makeFlow();
    deliver(request(kSn, "10001"));
    EXPECT_TRUE(host.sent.empty());
    EXPECT_NE(log().find(c.logged), std::string::npos) << log();
    EXPECT_NE(log().find("reuest link address failed,error code : " + std::to_string(c.result)), std::string::npos);
}

// NoPortPublished fails with -4 at the mapping lookup. NoAnswer fails with -1 once the receive
// ends in error 10060.
INSTANTIATE_TEST_SUITE_P(Failures, RequestFailure,
                         ::testing::Values(FailureCase{"NoPortPublished", false, false, -4,
                                                       "Could not open file mapping object,error code : 2"},
                                           FailureCase{"NoAnswer", true, false, -1, "recvfrom error : 10060"}),
                         [](const ::testing::TestParamInfo<FailureCase>& i) { return std::string(i.param.name); });

// --- Registration and service start ---------------------------------------------------------

TEST_F(SessionTest, FailedRegistrationIsSentAgainWithTheNextRequest) {
    // The peer listens, but its port is not published, so registering fails.
    startPeer(false);
    peer->setAnswer(PKT_REQUEST_SESSION, makeFrame(PKT_REQUEST_SESSION, kGoodAnswer));
    makeFlow();
    QString reply;
    // -4, the same code as for a missing mapping, and no registration socket is kept.
    EXPECT_EQ(flow->requestSession(reply), -4);
    EXPECT_EQ(flow->localSocket(), -1);
    EXPECT_NE(log().find(",sendto failed with error: "), std::string::npos);

    // Once the port is published, the next request registers from scratch.
    peer->publishPort();
    deliver(request(kSn, "10001"));
    // The failed regcbs never reached the peer, so it sees just one registration and one request.
    EXPECT_EQ(peer->receivedTypes(), (std::vector<uint32_t>{PKT_REGCBS, PKT_REQUEST_SESSION}));
    EXPECT_EQ(host.sentTexts(PKT_FEEDBACK_REQUEST).size(), 1u);
}

// A fresh service on a new port must get a new regcbs; otherwise its session events would go to a
// socket the flow no longer reads.
TEST_F(SessionTest, RegistersAgainWhenTheServiceMovedToAnotherPort) {
    startPeer();
    peer->setAnswer(PKT_REQUEST_SESSION, makeFrame(PKT_REQUEST_SESSION, kGoodAnswer));
    makeFlow();
    deliver(request(kSn, "10001"));
    // A new service instance behind our back: another socket, another port.
    peer.reset();
    startPeer();
    peer->setAnswer(PKT_REQUEST_SESSION, makeFrame(PKT_REQUEST_SESSION, kGoodAnswer));
    deliver(request(kSn, "10001"));
    // The new peer's counts start at zero, so this list shows that the second request
    // re-registered.
    EXPECT_EQ(peer->receivedTypes(), (std::vector<uint32_t>{PKT_REGCBS, PKT_REQUEST_SESSION}));
    // One feedback per request, counting both service instances.
    EXPECT_EQ(host.sentTexts(PKT_FEEDBACK_REQUEST).size(), 2u);
    // The new registration hears the service at its new port.
    ASSERT_TRUE(serviceEvent(PKT_SESSIONCONNECTED, "{\"sessionName\":\"desk-1\"}", 3));
    // The event sent to the new registration produced rcbegin.
    EXPECT_EQ(host.sentTexts(PKT_RCBEGIN).size(), 1u);
}

// With the service stopped, the flow installs it through the host and keeps waiting for its port
// well past a short settle time.
TEST_F(SessionTest, StartsTheServiceAndWaitsForItsLatePort) {
    startPeer(false);
    peer->setAnswer(PKT_REQUEST_SESSION, makeFrame(PKT_REQUEST_SESSION, kGoodAnswer));
    makeFlow();
    // A stopped service makes the flow call the host's install.
    host.serviceRunning = false;
    std::thread publisher;
    // Runs inside the host's install call. It marks the service running and publishes the port
    // from another thread after a delay.
    host.onInstall = [&] {
        host.serviceRunning = true;
        // The port appears long after the 1 s settle time, as after a relay login.
        publisher = std::thread([&] {
            // Scaled by the process time scale, like the flow's own waits.
            std::this_thread::sleep_for(platform::scaled(std::chrono::milliseconds(20000)));
            peer->publishPort();
        });
    };
    deliver(request(kSn, "10001"));
    // Joined before the checks and before the lambda's captured references go out of scope;
    // destroying a joinable std::thread terminates the process.
    publisher.join();
    // Install called once, with pid 0.
    EXPECT_EQ(host.installPids, (std::vector<unsigned long>{0}));
    EXPECT_EQ(peer->receivedTypes(), (std::vector<uint32_t>{PKT_REGCBS, PKT_REQUEST_SESSION}));
    ASSERT_EQ(host.sentTexts(PKT_FEEDBACK_REQUEST).size(), 1u);
    // The late port still ends in a normal verify 0 feedback.
    EXPECT_NE(host.sentTexts(PKT_FEEDBACK_REQUEST)[0].find("\"verify\":0"), std::string::npos);
}

// Finding the service stopped after a registration leads to an install and a fresh regcbs from a
// new socket before the next request.
TEST_F(SessionTest, ServiceFoundStoppedAgainGetsAFreshRegistration) {
    startPeer();
    peer->setAnswer(PKT_REQUEST_SESSION, makeFrame(PKT_REQUEST_SESSION, kGoodAnswer));
    makeFlow();
    deliver(request(kSn, "10001"));
    // Port of the socket that sent the peer its most recent regcbs.
    uint16_t firstRegistration = peer->registeredPort();
    host.serviceRunning = false;
    host.onInstall = [&] { host.serviceRunning = true; };
    deliver(request(kSn, "10001"));
    EXPECT_EQ(host.installPids, (std::vector<unsigned long>{0}));
    EXPECT_EQ(peer->receivedTypes(),
              (std::vector<uint32_t>{PKT_REGCBS, PKT_REQUEST_SESSION, PKT_REGCBS, PKT_REQUEST_SESSION}));
    // The second registration uses another local socket than the first.
    EXPECT_NE(peer->registeredPort(), firstRegistration);
}

// A service that starts but never publishes a port makes requestSession give up with -4 instead of
// waiting forever.
TEST_F(SessionTest, ServiceThatNeverPublishesEndsTheRequestBounded) {
    startPeer(false);
    makeFlow();
    host.serviceRunning = false;
    host.onInstall = [&] { host.serviceRunning = true; };
    QString reply;
    EXPECT_EQ(flow->requestSession(reply), -4);
    // A single install attempt per request.
    EXPECT_EQ(host.installPids.size(), 1u);
    // Without a port, nothing at all is sent to the peer.
    EXPECT_TRUE(peer->received().empty());
}

// The port of a loopback UDP socket that has just been closed: nothing listens there.
uint16_t deadPort() {
    // Bound with port 0, so the system picks a free loopback port; getsockname then reads it back
    // before the socket is closed.
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(a);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(fd);
    // Converted from network order to host order.
    return ntohs(a.sin_port);
}

// A published port whose socket has closed: recvfrom reports error 10054 right away, the request
// fails with -1, and the registration is dropped.
TEST_F(SessionTest, AServiceThatIsGoneRefusesTheRequestAtOnce) {
    // Its port is still published, but its socket went with the process.
    uint16_t port = deadPort();
    unsigned long error = 0;
    auto mapping = platform::NamedMapping::create(mappingName(), 32, error);
    ASSERT_TRUE(mapping);
    // Copied in the machine's own byte order, the same two-byte layout ServicePortFromTheMapping
    // writes by hand.
    std::memcpy(mapping->data(), &port, sizeof(port));
    makeFlow();
    QString reply;
    // Refused (10054), not the receive time-out (10060).
    EXPECT_EQ(flow->requestSession(reply), -1);
    // The log is printed on failure to show what error was reported instead.
    EXPECT_NE(log().find("recvfrom error : 10054"), std::string::npos) << log();
    EXPECT_EQ(flow->localSocket(), -1) << "the registration went with the service";
}

// --- Session events ------------------------------------------------------------------------

class SessionEvents : public SessionTest {
protected:
    // Every SessionEvents test starts with one complete request, so the flow holds a registration
    // the peer knows about.
    void SetUp() override {
        SessionTest::SetUp();
        startPeer();
        peer->setAnswer(PKT_REQUEST_SESSION, makeFrame(PKT_REQUEST_SESSION, kGoodAnswer));
        makeFlow();
        deliver(request(kSn, "10001"));
        // An ASSERT in SetUp stops the test before its body runs.
        ASSERT_NE(peer->registeredPort(), 0);
        // Cleared so that each test sees only what its own events send.
        host.sent.clear();
    }
    // Calls the event handler directly, bypassing the socket; type selects the kind of event.
    void event(uint32_t type, const std::string& json) {
        flow->syncControlStatus(json.data(), static_cast<int>(json.size()), type);
    }
    // Texts of every rrs message sent to the server.
    std::vector<std::string> rrs() const { return host.sentTexts(PKT_RRS); }
    // Expected rrs text for the given connecttype flag; status is always 1 and the session is
    // desk-1.
    static std::string rrsText(int flag) {
        return "{\"method\":\"rrs\",\"sessionid\":\"desk-1\",\"status\":1,\"device_sn\":\"" + kSn +
               "\",\"connecttype\":" + std::to_string(flag) + "}";
    }
    // Connection-kind report from the service, sent under PKT_REGCBS.
    static std::string kindReport(int kind) {
        return "{\"method\":\"control_sync\",\"sessionName\":\"desk-1\",\"connType\":" + std::to_string(kind) + "}";
    }
};

// Six kind reports after a start give only three rrs texts, with flags 1, 0, 1. The remaining
// reports add nothing, and the last kind, 1, is the one kept.
TEST_F(SessionEvents, ConnectionKindsAfterAStartGiveThreeReports) {
    event(PKT_SESSIONCONNECTED, "{\"method\":\"control_sync\",\"sessionName\":\"desk-1\"}");
    for (int kind : {1, 2, 2, 3, 9, 1})
        event(PKT_REGCBS, kindReport(kind));
    // Order and count are exact, so any extra report would fail here.
    EXPECT_EQ(rrs(), (std::vector<std::string>{rrsText(1), rrsText(0), rrsText(1)}));
    EXPECT_EQ(flow->lastConnKind(), 1);
}

TEST_F(SessionEvents, BeforeAnyStartOnlyAConnectedKindIsReported) {
    EXPECT_EQ(flow->lastConnKind(), 0);
    event(PKT_REGCBS, kindReport(0));
    event(PKT_REGCBS, kindReport(3));
    event(PKT_REGCBS, "{\"sessionName\":\"desk-1\",\"connType\":1.5}");
    EXPECT_TRUE(rrs().empty());
    event(PKT_REGCBS, kindReport(1));
    EXPECT_EQ(rrs(), (std::vector<std::string>{rrsText(1)}));
}

// The same handling when events arrive as datagrams on the registered socket, read through the Qt
// socket notifier while pumpUntil runs the event loop.
TEST_F(SessionEvents, ReportsArriveThroughTheRegisteredSocket) {
    ASSERT_TRUE(serviceEvent(PKT_SESSIONCONNECTED, "{\"method\":\"control_sync\",\"sessionName\":\"desk-1\"}", 1));
    EXPECT_EQ(
        host.sentTexts(PKT_RCBEGIN),
        (std::vector<std::string>{"{\"method\":\"rcbegin\",\"sessionid\":\"desk-1\",\"device_sn\":\"" + kSn + "\"}"}));
    // Too long for the buffer, or not a frame, or another type: dropped; the next report is read.
    ASSERT_TRUE(peer->sendToRegistered(PKT_REGCBS, kindReport(1) + std::string(1100, ' ')));
    // Raw bytes with no frame header.
    ASSERT_TRUE(peer->sendRawToRegistered("unknow error!"));
    ASSERT_TRUE(peer->sendToRegistered(PKT_QUERYSESSION, kindReport(1)));
    // The earlier datagrams must have produced nothing by the time this report makes the second
    // message.
    ASSERT_TRUE(serviceEvent(PKT_REGCBS, kindReport(2), 2));
    EXPECT_EQ(rrs(), (std::vector<std::string>{rrsText(1)}));
    // The end with active_session 0 yields rcternimal as the third sent message.
    ASSERT_TRUE(serviceEvent(PKT_SESSIONDISCONNECTED,
                             "{\"method\":\"control_sync\",\"sessionName\":\"desk-1\",\"active_session\":0}", 3));
    EXPECT_EQ(host.sentTexts(PKT_RCTERNIMAL),
              (std::vector<std::string>{"{\"method\":\"rcternimal\",\"sessionid\":\"desk-1\",\"device_sn\":\"" + kSn +
                                        "\"}"}));
}

// A datagram to the registered port from a socket other than the service's is not taken as a
// session event.
TEST_F(SessionEvents, DatagramsFromOtherSendersAreNotSessionEvents) {
    // Another program on the machine finds our local port and sends to it.
    std::string frame = makeFrame(PKT_SESSIONCONNECTED, "{\"sessionName\":\"fake\"}");
    int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Aimed straight at the flow's registered local socket.
    to.sin_port = htons(peer->registeredPort());
    ASSERT_EQ(::sendto(fd, frame.data(), frame.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof(to)),
              static_cast<ssize_t>(frame.size()));
    ::close(fd);
    // Waits for the real report; had the forged start counted, an rcbegin would be there too.
    ASSERT_TRUE(serviceEvent(PKT_REGCBS, kindReport(1), 1));
    EXPECT_TRUE(host.sentTexts(PKT_RCBEGIN).empty());
    EXPECT_EQ(rrs(), (std::vector<std::string>{rrsText(1)}));
}

// flow->notify, when set, receives socket notifications in place of the direct call to
// OnLocalSocketNotify.
TEST_F(SessionEvents, NotificationsMayBeRoutedByTheWindow) {
    std::vector<std::pair<uintptr_t, intptr_t>> routed;
    flow->notify = [&](uintptr_t socket, intptr_t lparam) {
        routed.emplace_back(socket, lparam);
        // Forwarding is required; without it the datagram is never read and serviceEvent times
        // out.
        flow->OnLocalSocketNotify(socket, lparam);
    };
    ASSERT_TRUE(serviceEvent(PKT_REGCBS, kindReport(1), 1));
    ASSERT_FALSE(routed.empty());
    // The socket value passed is the registration's socket.
    EXPECT_EQ(routed[0].first, static_cast<uintptr_t>(flow->localSocket()));
    // For a plain read, lparam is FD_READ_EVENT with nothing in the high bits.
    EXPECT_EQ(routed[0].second, SessionFlow::FD_READ_EVENT);
}

// lparam carries an error in its high 16 bits and the event in its low bits.
TEST_F(SessionEvents, ErrorNotificationOnlyLogs) {
    int fd = flow->localSocket();
    // 10054 in the high bits, with a read event, only logs the error. It returns 1 and keeps the
    // socket.
    EXPECT_EQ(flow->OnLocalSocketNotify(static_cast<uintptr_t>(fd), (10054 << 16) | SessionFlow::FD_READ_EVENT), 1);
    EXPECT_EQ(flow->localSocket(), fd);
    EXPECT_NE(log().find(",socket cuase error : 10054"), std::string::npos);
    // FD_CLOSE returns 0 and logs the disconnect.
    EXPECT_EQ(flow->OnLocalSocketNotify(static_cast<uintptr_t>(fd), SessionFlow::FD_CLOSE_EVENT), 0);
    EXPECT_NE(log().find(",recv FD_CLOSE notify,disconnect from local server."), std::string::npos);
}

struct EndCase {
    const char* name;
    std::string activeSession; // the "active_session" member as JSON, empty for none
    // Whether this end stops the game-check timer.
    bool timerStops;
};

// Parameterised fixture over the shape of active_session in the end event.
class SessionEnd : public SessionEvents, public ::testing::WithParamInterface<EndCase> {};

// Every end resets the connection kind to -1, joins the status thread and sends a status 0 notice
// to the main window. Only active_session values 0, negative or not whole also stop the timer.
TEST_P(SessionEnd, StopsTheGameCheckOnlyWithoutActiveSessions) {
    const EndCase& c = GetParam();
    event(PKT_SESSIONCONNECTED, "{\"sessionName\":\"desk-1\"}");
    ASSERT_TRUE(host.timerRunning);
    // The game-check period, in milliseconds.
    EXPECT_EQ(host.timerPeriod, 60000);
    // Opened without its closing brace, so the optional member can be appended.
    std::string json = "{\"sessionName\":\"desk-1\"";
    if (!c.activeSession.empty())
        json += ",\"active_session\":" + c.activeSession;
    event(PKT_SESSIONDISCONNECTED, json + "}");
    EXPECT_EQ(host.timerRunning, !c.timerStops);
    EXPECT_EQ(flow->lastConnKind(), -1);
    EXPECT_FALSE(flow->syncThreadJoinable());
    ASSERT_FALSE(host.notices().empty());
    EXPECT_EQ(host.notices().back().status, 0u);
    EXPECT_EQ(host.notices().back().hwnd, static_cast<intptr_t>(host.mainWindow));
}

// Missing, null, 1 and 2 keep the timer running; 0, -1 and 0.5 stop it.
INSTANTIATE_TEST_SUITE_P(Ends, SessionEnd,
                         ::testing::Values(EndCase{"Zero", "0", true}, EndCase{"Negative", "-1", true},
                                           EndCase{"NotWhole", "0.5", true}, EndCase{"Missing", "", false},
                                           EndCase{"Null", "null", false}, EndCase{"One", "1", false},
                                           EndCase{"Two", "2", false}),
                         [](const ::testing::TestParamInfo<EndCase>& i) { return std::string(i.param.name); });

// --- Game to the front ---------------------------------------------------------------------

TEST_F(SessionEvents, SessionStartBringsTheGameOrTheLauncherToTheFront) {
    // Window handles are 0 when no such window exists.
    struct Case {
        ISessionHost::WindowHandle game, launcher, foreground;
        bool minimized;
        std::vector<std::string> calls; // after the timer start
    };
    // A game window is preferred to the launcher. A minimized one is restored, then brought to the
    // front, unless it is already the foreground window. With neither window present, the launcher
    // is started. For example, game 0 and launcher 7 minimized, with 3 in front, gives
    // "restore:7", "foreground:7".
    const std::vector<Case> cases = {
        {0, 0, 0, false, {"launch"}},       {0, 7, 3, true, {"restore:7", "foreground:7"}}, {0, 7, 7, false, {}},
        {5, 7, 3, false, {"foreground:5"}}, {5, 0, 3, true, {"restore:5", "foreground:5"}}, {5, 0, 5, false, {}},
    };
    // Each start repeats on the same flow, with the host's calls and windows reset each time.
    for (const Case& c : cases) {
        host.calls.clear();
        host.windows.clear();
        host.game = c.game;
        host.launcher = c.launcher;
        host.foreground = c.foreground;
        // The minimized flag is applied to whichever windows exist.
        if (c.game)
            host.windows[c.game].minimized = c.minimized;
        if (c.launcher)
            host.windows[c.launcher].minimized = c.minimized;
        event(PKT_SESSIONCONNECTED, "{\"sessionName\":\"desk-1\"}");
        // Every start first starts the timer, whatever the windows are.
        std::vector<std::string> expected{"startTimer:60000"};
        expected.insert(expected.end(), c.calls.begin(), c.calls.end());
        EXPECT_EQ(host.calls, expected) << "game " << c.game << " launcher " << c.launcher;
    }
}

// --- The control-status thread -------------------------------------------------------------

TEST_F(SessionEvents, ControlStatusThreadStartsRestartsAndStops) {
    // The main window handle that every notice is expected to target.
    const intptr_t hwnd = static_cast<intptr_t>(host.mainWindow);
    event(PKT_SESSIONCONNECTED, "{\"sessionName\":\"desk-1\"}");
    // Waits for at least one notice with status 1.
    ASSERT_TRUE(host.waitForNotices(1, 1, kWait));
    EXPECT_TRUE(flow->syncRunning());
    int first = host.notices().front().thread;
    // The notice comes from a thread other than the test's.
    EXPECT_NE(first, FakeSessionHost::currentThreadTag());
    EXPECT_EQ(host.notices().front().hwnd, hwnd);

    // A second start joins the old thread before the new one sends its first notice.
    size_t before = host.noticeCount(1);
    event(PKT_SESSIONCONNECTED, "{\"sessionName\":\"desk-2\"}");
    ASSERT_TRUE(host.waitForNotices(1, before + 1, kWait));
    std::vector<FakeSessionHost::Notice> all = host.notices();
    int second = all.back().thread;
    EXPECT_NE(second, first);
    // Once the second thread's first notice appears, no later notice may come from any other
    // thread.
    bool seenSecond = false;
    for (const auto& n : all) {
        if (n.thread == second)
            seenSecond = true;
        else
            EXPECT_FALSE(seenSecond) << "the old thread sent after the new one started";
    }
    // A second start without an end in between logs these two lines.
    EXPECT_NE(log().find(",the old controlling is not updated."), std::string::npos);
    EXPECT_NE(log().find(",the old sync thread is running,wait it to exit."), std::string::npos);

    // The end joins the thread before syncControlStatus returns, so the checks below need no
    // waiting.
    event(PKT_SESSIONDISCONNECTED, "{\"sessionName\":\"desk-2\",\"active_session\":0}");
    EXPECT_FALSE(flow->syncRunning());
    EXPECT_FALSE(flow->syncThreadJoinable());
    size_t after = host.notices().size();
    EXPECT_EQ(host.notices().back().status, 0u);
    // Several periods later nothing more arrives: the thread is gone.
    std::this_thread::sleep_for(platform::scaled(std::chrono::milliseconds(15000)));
    EXPECT_EQ(host.notices().size(), after);
    std::string text = log();
    EXPECT_NE(text.find(",control status sync thread will eixt."), std::string::npos);
    // The wait line is written before the line saying the thread is gone.
    EXPECT_LT(text.find(",wait for control status sync thread eixt."),
              text.find(",control status sync thread had eixt."));
}

// The thread keeps sending status 1 notices while the session runs; three show it repeats.
TEST_F(SessionEvents, ControlStatusRepeatsWhileTheSessionRuns) {
    event(PKT_SESSIONCONNECTED, "{\"sessionName\":\"desk-1\"}");
    EXPECT_TRUE(host.waitForNotices(1, 3, kWait));
    // An end without active_session still sends the final status 0 notice.
    event(PKT_SESSIONDISCONNECTED, "{\"sessionName\":\"desk-1\"}");
    EXPECT_EQ(host.notices().back().status, 0u);
}

// --- Stop and query ------------------------------------------------------------------------

TEST_F(SessionTest, StopRemoteControlSendsTheFixedText) {
    // Stop needs no answer from the service.
    startPeer();
    makeFlow();
    const std::string text = "{\"method\":\"stop_remotecontrol\"}";
    // The expected return is the payload length plus 8, which is 31 + 8 = 39 here.
    EXPECT_EQ(flow->stopRemoteControl(), static_cast<int>(text.size() + 8));
    // The peer receives on its own, so the test waits for the datagram to arrive.
    ASSERT_TRUE(peer->waitForCount(PKT_STOP_REMOTECONTROL, 1, kWait));
    EXPECT_EQ(peer->received().back().payload, text);
}

// With no service port published, the send fails and the return is -1.
TEST_F(SessionTest, StopRemoteControlWithoutServiceFails) {
    makeFlow();
    EXPECT_EQ(flow->stopRemoteControl(), -1);
    EXPECT_NE(log().find("notify server to stop all remote control failed,error : "), std::string::npos);
}

struct QueryCase {
    const char* name;
    std::string answer; // raw bytes; empty for no answer
    // Whether the flow should quit and start its own executable again.
    bool restarts;
};

class QuerySession : public SessionTest, public ::testing::WithParamInterface<QueryCase> {};

// A restart means onQuit followed by starting the flow's own executable with empty arguments. It
// happens only when sessionCount is 0 or missing from a valid querysession frame.
TEST_P(QuerySession, RestartsOnlyWithoutSessions) {
    const QueryCase& c = GetParam();
    startPeer();
    // With no answer scripted, the peer stays silent.
    if (!c.answer.empty())
        peer->setAnswer(PKT_QUERYSESSION, c.answer);
    makeFlow();
    flow->querySessionAndRestart();
    // Exactly one query, whatever the answer.
    ASSERT_EQ(peer->count(PKT_QUERYSESSION), 1u);
    EXPECT_EQ(peer->received().back().payload, "{\"method\":\"querysession\"}");
    if (c.restarts) {
        EXPECT_EQ(host.calls, (std::vector<std::string>{"onQuit"}));
        ASSERT_EQ(host.started.size(), 1u);
        EXPECT_EQ(host.started[0].first, platform::exePath());
        EXPECT_EQ(host.started[0].second, "");
    } else {
        EXPECT_TRUE(host.calls.empty());
        EXPECT_TRUE(host.started.empty());
    }
}

// Non-JSON payloads, a frame of another type, unframed bytes and silence all leave the program
// running.
INSTANTIATE_TEST_SUITE_P(
    Queries, QuerySession,
    ::testing::Values(
        QueryCase{"CountZero", makeFrame(PKT_QUERYSESSION, "{\"method\":\"querysession\",\"sessionCount\":0}"), true},
        QueryCase{"CountMissing", makeFrame(PKT_QUERYSESSION, "{\"method\":\"querysession\"}"), true},
        QueryCase{"CountTwo", makeFrame(PKT_QUERYSESSION, "{\"method\":\"querysession\",\"sessionCount\":2}"), false},
        QueryCase{"NoJson", makeFrame(PKT_QUERYSESSION, "sessionCount=0"), false},
        QueryCase{"OtherType", makeFrame(PKT_REQUEST_SESSION, "{\"sessionCount\":0}"), false},
        QueryCase{"Unframed", "unknow error!", false}, QueryCase{"NoAnswer", "", false}),
    [](const ::testing::TestParamInfo<QueryCase>& i) { return std::string(i.param.name); });

// --- Sessions without a name, and a service that dies --------------------------------------

// Session events with a session name, an empty one or none: the start and the end go to the
// server with the name as it came (empty for none), a connection kind only with a name (an early
// stop_remotecontrol leaves the service's status thread reporting ""). A start without a name
// still does the local steps.
struct NameCase {
    const char* name;
    std::string member; // the "sessionName" member of each event, empty for none
    // Expected sessionid in the rcbegin, rcternimal and rrs texts.
    std::string sessionid;
    // Whether connection kinds produce rrs texts.
    bool kindReported;
};

// Parameterised fixture over the form of the sessionName member.
class SessionName : public SessionEvents, public ::testing::WithParamInterface<NameCase> {};

TEST_P(SessionName, StartAndEndAreReportedWithTheNameAsItCame) {
    const NameCase& c = GetParam();
    // Becomes "{member," or just "{", so the same events can be built with or without the name.
    const std::string head = "{" + c.member + (c.member.empty() ? "" : ",");
    // Kind 1 before the start; per the earlier test, it is reported only with a name.
    event(PKT_REGCBS, head + "\"connType\":1}");
    // Cleared so that only the start's own host calls are compared.
    host.calls.clear();
    event(PKT_SESSIONCONNECTED, "{" + c.member + "}");
    EXPECT_TRUE(flow->syncRunning());
    EXPECT_TRUE(host.timerRunning);
    // With no game and no launcher window, the start launches.
    EXPECT_EQ(host.calls, (std::vector<std::string>{"startTimer:60000", "launch"})) << "game or launcher to the front";
    EXPECT_TRUE(host.waitForNotices(1, 1, kWait));
    // Kind 3 while the session runs.
    event(PKT_REGCBS, head + "\"connType\":3}");
    event(PKT_SESSIONDISCONNECTED, head + "\"active_session\":0}");
    EXPECT_FALSE(flow->syncRunning());
    EXPECT_FALSE(host.timerRunning);
    EXPECT_EQ(host.notices().back().status, 0u);

    EXPECT_EQ(host.sentTexts(PKT_RCBEGIN),
              (std::vector<std::string>{"{\"method\":\"rcbegin\",\"sessionid\":\"" + c.sessionid +
                                        "\",\"device_sn\":\"" + kSn + "\"}"}));
    EXPECT_EQ(host.sentTexts(PKT_RCTERNIMAL),
              (std::vector<std::string>{"{\"method\":\"rcternimal\",\"sessionid\":\"" + c.sessionid +
                                        "\",\"device_sn\":\"" + kSn + "\"}"}));
    // Common start of every rrs text for this case.
    const std::string rrsHead = "{\"method\":\"rrs\",\"sessionid\":\"" + c.sessionid +
                                "\",\"status\":1,\"device_sn\":\"" + kSn + "\",\"connecttype\":";
    std::vector<std::string> kinds;
    // Without a name, only the start and the end reach the server.
    std::vector<uint32_t> order{PKT_RCBEGIN, PKT_RCTERNIMAL};
    if (c.kindReported) {
        // With a name, an rrs precedes rcbegin, and a second rrs with flag 0 comes before
        // rcternimal.
        kinds = {rrsHead + "1}", rrsHead + "0}"};
        order = {PKT_RRS, PKT_RCBEGIN, PKT_RRS, PKT_RCTERNIMAL};
    }
    EXPECT_EQ(rrs(), kinds);
    // The order the server sees them in.
    std::vector<uint32_t> sentOrder;
    // host.sent records every message in the order it was sent.
    for (const auto& sent : host.sent)
        sentOrder.push_back(sent.type);
    EXPECT_EQ(sentOrder, order);
}

// A sessionName that is not a string is treated like a missing one.
INSTANTIATE_TEST_SUITE_P(Names, SessionName,
                         ::testing::Values(NameCase{"Named", "\"sessionName\":\"desk-1\"", "desk-1", true},
                                           NameCase{"EmptyName", "\"sessionName\":\"\"", "", false},
                                           NameCase{"NoName", "", "", false},
                                           NameCase{"NameNotAText", "\"sessionName\":7", "", false}),
                         [](const ::testing::TestParamInfo<NameCase>& i) { return std::string(i.param.name); });

// The session flow's lines are written by the method that handles the service's message.
TEST_F(SessionEvents, SessionLinesCarryTheMethodThatHandlesTheEvent) {
    struct Front {
        ISessionHost::WindowHandle game, launcher;
    };
    // Three window layouts, so that each activation and "not running" line is written at least
    // once.
    for (Front f : {Front{0, 0}, Front{0, 7}, Front{5, 0}}) {
        host.game = f.game;
        host.launcher = f.launcher;
        // Neither window is in front, so every activation step is taken and logged.
        host.foreground = 3;
        event(PKT_SESSIONCONNECTED, "{\"sessionName\":\"desk-1\"}");
    }
    event(PKT_SESSIONDISCONNECTED, "{\"sessionName\":\"desk-1\",\"active_session\":0}");
    // placesOf removes trailing digits from the place, so only the method name is compared.
    for (const char* text :
         {",start check skhw game run'status timer.", ",no game is running.", ",no luanch is running.",
          ",active the launch.", ",active the game.", ",the old controlling is not updated.",
          ",the old sync thread is running,wait it to exit.", ",launch the sync thread.",
          ",wait for control status sync thread eixt.", ",control status sync thread had eixt."}) {
        std::vector<std::string> places = placesOf(text);
        // A missing line would leave nothing to compare.
        ASSERT_FALSE(places.empty()) << text;
        for (const std::string& place : places)
            EXPECT_EQ(place, "CMainFrame::syncControlStatus") << text;
    }
}

// Logout and the seventh reconnect attempt stop every session, and the service reports none of
// the ends: the control ends here as at the end of the last session, without a report to the
// server.
TEST_F(SessionEvents, StoppingAllSessionsEndsTheControlAsASessionEnd) {
    // A running session with a reported kind, so there is state for the stop to end.
    event(PKT_SESSIONCONNECTED, "{\"sessionName\":\"desk-1\"}");
    ASSERT_TRUE(host.waitForNotices(1, 1, kWait));
    event(PKT_REGCBS, kindReport(1));
    // Count of key releases before the stop.
    const int releasesBefore = host.keyReleases;
    const std::string text = "{\"method\":\"stop_remotecontrol\"}";
    // Returns the byte count of the stop_remotecontrol datagram, as stopRemoteControl does.
    EXPECT_EQ(flow->stopAllSessions(), static_cast<int>(text.size() + 8));
    ASSERT_TRUE(peer->waitForCount(PKT_STOP_REMOTECONTROL, 1, kWait));
    EXPECT_EQ(peer->received().back().payload, text);
    EXPECT_FALSE(flow->syncRunning());
    EXPECT_FALSE(flow->syncThreadJoinable());
    EXPECT_FALSE(host.timerRunning);
    ASSERT_FALSE(host.notices().empty());
    EXPECT_EQ(host.notices().back().status, 0u);
    EXPECT_EQ(host.notices().back().hwnd, static_cast<intptr_t>(host.mainWindow));
    // Exactly one key release per stop.
    EXPECT_EQ(host.keyReleases, releasesBefore + 1);
    EXPECT_EQ(flow->lastConnKind(), -1);
    // No rcternimal is sent; the server hears of no end.
    EXPECT_TRUE(host.sentTexts(PKT_RCTERNIMAL).empty());

    // Once the control is over, a further stop only sends and lets go of keys.
    const size_t notices = host.notices().size();
    host.calls.clear();
    EXPECT_GT(flow->stopAllSessions(), 0);
    ASSERT_TRUE(peer->waitForCount(PKT_STOP_REMOTECONTROL, 2, kWait));
    EXPECT_EQ(host.notices().size(), notices);
    EXPECT_TRUE(host.calls.empty());
    EXPECT_EQ(host.keyReleases, releasesBefore + 2);
}

// The window's end stops the control-status thread without the lines of a session end.
TEST_F(SessionEvents, AShutDownWritesNoSessionEndLines) {
    // The status thread is stopped first, then the flow is destroyed, and neither step writes end
    // lines.
    flow->stopSyncThread();
    flow.reset();
    EXPECT_TRUE(placesOf(",wait for control status sync thread eixt.").empty());
    EXPECT_TRUE(placesOf(",control status sync thread had eixt.").empty());
}

// The service dies during a session: the control-status period notices it, and the session ends as
// if the service had reported the end.
TEST_F(SessionEvents, ServiceGoneDuringASessionEndsIt) {
    event(PKT_SESSIONCONNECTED, "{\"sessionName\":\"desk-1\"}");
    ASSERT_TRUE(host.waitForNotices(1, 1, kWait));
    int releasesBefore = host.keyReleases;
    // The next control-status period finds the service stopped.
    host.serviceRunning = false;
    // The end arrives through the event loop, so the loop is pumped until rcternimal is sent.
    ASSERT_TRUE(pumpUntil([&] { return !host.sentTexts(PKT_RCTERNIMAL).empty(); }));
    EXPECT_EQ(host.sentTexts(PKT_RCTERNIMAL),
              (std::vector<std::string>{"{\"method\":\"rcternimal\",\"sessionid\":\"desk-1\",\"device_sn\":\"" + kSn +
                                        "\"}"}));
    EXPECT_FALSE(flow->syncRunning());
    EXPECT_FALSE(flow->syncThreadJoinable());
    EXPECT_FALSE(host.timerRunning);
    ASSERT_FALSE(host.notices().empty());
    EXPECT_EQ(host.notices().back().status, 0u);
    EXPECT_EQ(host.notices().back().hwnd, static_cast<intptr_t>(host.mainWindow));
    // Keys are let go as in any other end.
    EXPECT_GT(host.keyReleases, releasesBefore);
    EXPECT_EQ(flow->localSocket(), -1) << "the registration with the dead service was kept";
    // The log says why the control ended.
    EXPECT_NE(log().find(",the service is gone,end the remote control."), std::string::npos);
}

// A status read that fails (no descriptor left) is no news of the service: the session goes on,
// the game keeps hearing it is under control, and the next period reads again; only a service
// that is really gone ends it.
TEST_F(SessionEvents, AFailedServiceReadLeavesTheSessionAlive) {
    event(PKT_SESSIONCONNECTED, "{\"sessionName\":\"desk-1\"}");
    ASSERT_TRUE(host.waitForNotices(1, 1, kWait));
    // The host's service status read now fails instead of reporting the service as stopped.
    host.serviceReadFails = true;
    const size_t before = host.noticeCount(1);
    // Three more status 1 notices show that the periods went on despite the failed reads.
    ASSERT_TRUE(host.waitForNotices(1, before + 3, kWait)) << "the control-status periods stopped";
    pumpUntil([] { return false; }, std::chrono::milliseconds(50)); // anything posted is handled
    EXPECT_TRUE(host.sentTexts(PKT_RCTERNIMAL).empty());
    EXPECT_TRUE(flow->syncRunning());
    // No status 0 notice, so the game was never told the control ended.
    EXPECT_EQ(host.noticeCount(0), 0u);
    // Each failed read is logged and retried on the next period.
    EXPECT_NE(log().find(",service status not read,try again next period."), std::string::npos);

    host.serviceReadFails = false;
    // Only a real stopped status ends the session.
    host.serviceRunning = false;
    ASSERT_TRUE(pumpUntil([&] { return !host.sentTexts(PKT_RCTERNIMAL).empty(); }));
    EXPECT_FALSE(flow->syncRunning());
    EXPECT_EQ(host.notices().back().status, 0u);
}

} // namespace
} // namespace sessiontest
