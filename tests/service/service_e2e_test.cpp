// Brindleway.exe in service mode with the real SDK and relay, a supporter console and a scripted
// UDP peer in place of the window program.
#include "app/core/packet_types.h"
#include "app/core/settings.h"
#include "app/core/window_messages.h"
#include "app/service/ckpservice.h"
#include "app/service/service_rules.h"
#include "platform/desktop.h"
#include "platform/environment.h"
#include "platform/named_mapping.h"
#include "platform/service_manager.h"
#include "platform/udp_socket.h"
#include "tests/service/service_fixture.h"
#include "tests/support/foreign_user.h"
#include "tests/support/kprelay_control.h"
#include "tests/support/test_env.h"

#include <QCoreApplication>
#include <QJsonDocument>
#include <QJsonObject>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <poll.h>
#include <signal.h>
#include <sstream>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace scm = platform::scm;
using namespace std::chrono_literals;
using servicetest::frame;
using servicetest::Peer;
using servicetest::ServiceFixture;
using testsupport::ForeignUser;
using testsupport::readFile;
using testsupport::waitFor;

namespace {

constexpr const char* kLicence = "service-test-licence";

size_t occurrences(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1))
        ++n;
    return n;
}

// The datagrams the service's refusal lines count from senders whose address starts with `from`.
uint64_t refusedCount(const std::string& log, const std::string& from) {
    static const std::string line = ",drop packet from untrusted sender : ";
    static const std::string count = ",count : ";
    uint64_t n = 0;
    for (size_t p = log.find(line + from); p != std::string::npos; p = log.find(line + from, p + 1)) {
        size_t c = log.find(count, p);
        if (c != std::string::npos && c < log.find('\n', p))
            n += std::strtoull(log.c_str() + c + count.size(), nullptr, 10);
    }
    return n;
}

class ServiceE2ETest : public ServiceFixture {
protected:
    ServiceE2ETest() : ServiceFixture(kLicence, 0.01) {}

    // The service serving, for a case of what another local user can do (`doing` as that user),
    // which needs a test run as root and is skipped otherwise. The case returns on a fatal failure
    // or the skip.
    void startServingBesideAnotherUser(const char* doing) {
        if (!ForeignUser::available())
            GTEST_SKIP() << doing << " as another user needs root";
        startServing();
    }
    uint16_t publishedPort() {
        unsigned long err = 0;
        auto m = platform::NamedMapping::open(settings().SERVICE_PORT_MAPPING.toStdString(), false, err);
        if (!m)
            return 0;
        const auto* b = static_cast<const unsigned char*>(m->data());
        return static_cast<uint16_t>(b[0] | (b[1] << 8));
    }
    // The service answers a query of ours: it still runs and serves. Asked again a few times, as a
    // query sent while the service's receive queue is full (a flood) is dropped by the system.
    bool answersQueries() {
        Peer asker;
        for (int attempt = 0; attempt < 15; ++attempt) {
            asker.send(PKT_QUERYSESSION, "{\"method\":\"querysession\"}", port);
            uint32_t type = 0;
            QJsonObject msg;
            if (asker.receiveFrame(type, msg, 2000) && type == PKT_QUERYSESSION)
                return true;
        }
        return false;
    }
    // The thread id the service logs before its relay login; its loop takes its port from it.
    uint64_t loginThreadId(size_t nth) {
        static const std::string marker = ",login to p2p server,tid : ";
        uint64_t tid = 0;
        waitFor(
            [&] {
                std::string l = serviceLog();
                size_t p = std::string::npos;
                for (size_t i = 0, from = 0; i < nth; ++i, from = p + 1)
                    if ((p = l.find(marker, from)) == std::string::npos)
                        return false;
                tid = std::strtoull(l.c_str() + p + marker.size(), nullptr, 10);
                return true;
            },
            30s);
        return tid;
    }
};

TEST_F(ServiceE2ETest, SessionRequestJoinStatusReportsLeaveAndStop) {
    startServing(static_cast<unsigned long>(::getpid()));
    if (HasFatalFailure() || IsSkipped())
        return;
    Peer gui, request;
    gui.send(PKT_REGCBS, "{\"method\":\"regcbs\"}", port);
    request.send(PKT_REQUEST_SESSION, "{\"method\":\"request_session\"}", port);
    uint32_t type = 0;
    QJsonObject answer;
    ASSERT_TRUE(request.receiveFrame(type, answer)) << serviceLog();
    EXPECT_EQ(type, PKT_REQUEST_SESSION);
    std::string address = answer.value("address").toString().toStdString();
    std::string desktop = answer.value("sessionName").toString().toStdString();
    std::string sound = answer.value("sessionSound").toString().toStdString();
    ASSERT_FALSE(address.empty());
    ASSERT_FALSE(desktop.empty());
    EXPECT_FALSE(sound.empty());
    EXPECT_NE(desktop, sound);
    EXPECT_TRUE(waitFor([&] { return relay.sessions(address).size() == 2; }, 15s));

    testsupport::SupporterProcess supporter;
    ASSERT_TRUE(supporter.start(relay.port()));
    int kind = supporter.join(address, desktop, 3);
    ASSERT_GT(kind, 0);
    QJsonObject msg;
    ASSERT_TRUE(gui.receiveFrame(type, msg));
    EXPECT_EQ(type, PKT_SESSIONCONNECTED);
    EXPECT_EQ(msg, QJsonDocument::fromJson("{\"method\":\"control_sync\",\"sessionName\":\"" +
                                           QByteArray::fromStdString(desktop) + "\"}")
                       .object());
    for (int i = 0; i < 2; ++i) {
        ASSERT_TRUE(gui.receiveFrame(type, msg)) << i;
        EXPECT_EQ(type, PKT_REGCBS);
        EXPECT_EQ(msg.value("method").toString(), "control_sync");
        EXPECT_EQ(msg.value("sessionName").toString().toStdString(), desktop);
        EXPECT_EQ(msg.value("connType").toInt(), kind);
    }
    Peer query;
    query.send(PKT_QUERYSESSION, "{\"method\":\"querysession\"}", port);
    ASSERT_TRUE(query.receiveFrame(type, msg));
    EXPECT_EQ(msg.value("sessionCount").toInt(), 1);

    ASSERT_TRUE(supporter.leave());
    // Reports still on their way come first; then the ending.
    do {
        ASSERT_TRUE(gui.receiveFrame(type, msg));
    } while (type == PKT_REGCBS);
    EXPECT_EQ(type, PKT_SESSIONDISCONNECTED);
    EXPECT_EQ(msg.value("sessionName").toString().toStdString(), desktop);
    EXPECT_EQ(msg.value("active_session").toInt(), 0);
    // The loop destroys every session on the disconnection.
    EXPECT_TRUE(waitFor([&] { return relay.sessions(address).empty(); }, 15s));

    request.send(PKT_REQUEST_SESSION, "{}", port);
    ASSERT_TRUE(request.receiveFrame(type, answer));
    EXPECT_TRUE(waitFor([&] { return relay.sessions(address).size() == 2; }, 15s));
    query.send(PKT_STOP_REMOTECONTROL, "{\"method\":\"stop_remotecontrol\"}", port);
    EXPECT_TRUE(waitFor([&] { return relay.sessions(address).empty(); }, 15s));

    // An oversized datagram is dropped and the next one served.
    query.sendRaw(std::string(1500, 'x'), port);
    query.send(PKT_QUERYSESSION, "{}", port);
    ASSERT_TRUE(query.receiveFrame(type, msg));
    EXPECT_EQ(msg.value("sessionCount").toInt(), 0);
    EXPECT_TRUE(serviceLogHas("recvfrom failed with error : 10040"));

    query.send(PKT_STOPSERV, "{\"method\":\"stopserv\"}", port);
    EXPECT_TRUE(stopped()) << serviceLog();
    EXPECT_TRUE(waitFor([&] { return serviceLogHas("Service stopped."); }, 15s));
    EXPECT_FALSE(serviceLogHas(kLicence));
}

TEST_F(ServiceE2ETest, StopControlEndsTheServiceAndTheWindowProgramSeesItStopped) {
    startServing();
    if (HasFatalFailure() || IsSkipped())
        return;
    CKPService::stopService();
    EXPECT_EQ(state(), scm::SERVICE_STOPPED);
    EXPECT_TRUE(readFile(env.root() + "/window.log").find("QueryServiceStatus stop success.") != std::string::npos);
    EXPECT_TRUE(serviceLogHas("service is stoping...pid = "));
    EXPECT_TRUE(serviceLogHas(",serv will be exit."));
}

TEST_F(ServiceE2ETest, TheEndOfTheWatchedParentStopsTheService) {
    testsupport::ChildProcess parent;
    ASSERT_TRUE(parent.start("/bin/sleep", {"60"}));
    startServing(static_cast<unsigned long>(parent.pid()));
    if (HasFatalFailure() || IsSkipped())
        return;
    EXPECT_TRUE(serviceLogHas("service parent process id : " + std::to_string(parent.pid())));
    parent.stop();
    EXPECT_TRUE(stopped()) << serviceLog();
    EXPECT_TRUE(waitFor([&] { return serviceLogHas(",check parent process thread will exit."); }, 15s));
}

// A parent that has ended before the watch could open it cannot be opened: that changes nothing,
// the watch tries again at its next pass and the service goes on serving until it is stopped.
TEST_F(ServiceE2ETest, AParentThatEndedBeforeTheWatchStartedLeavesTheServiceServing) {
    testsupport::ChildProcess parent;
    ASSERT_TRUE(parent.start("/bin/true", {}));
    ASSERT_TRUE(parent.wait(10s));
    startServing(static_cast<unsigned long>(parent.pid()));
    if (HasFatalFailure() || IsSkipped())
        return;
    ASSERT_TRUE(waitFor([&] { return serviceLogHas("start check process thread : "); }, 15s));
    const auto until = std::chrono::steady_clock::now() + 20 * platform::scaled(std::chrono::milliseconds(3000));
    while (std::chrono::steady_clock::now() < until)
        ASSERT_TRUE(answersQueries()) << serviceLog();
    EXPECT_FALSE(serviceLogHas(",check parent process thread will exit."));
    CKPService::stopService();
    EXPECT_EQ(state(), scm::SERVICE_STOPPED);
}

TEST_F(ServiceE2ETest, EmptyAddressRefusedLoginAndSilentRelayEachEndTheService) {
    struct Case {
        const char* mode;
        bool emptyAddress;
        const char* line;
    } cases[] = {
        {"accept", true, "[error] openid/openkey(or address/key) is null,please setting in service.ini"},
        {"refuse", false, "login p2p server err : "},
        {"silent", false, "login p2p server err : "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mode);
        startRelay(c.mode);
        relayMapping.reset();
        publishRelay(c.emptyAddress ? std::string() : relay.address());
        unsigned long err = 0;
        auto s = scm::Service::open(SERVICE_NAME, err);
        ASSERT_TRUE(s->start({"0"}, err));
        EXPECT_TRUE(stopped());
        EXPECT_TRUE(waitFor([&] { return serviceLogHas(c.line); }, 15s)) << serviceLog();
        EXPECT_FALSE(serviceLogHas("udp server run"));
        relay.stop();
    }
}

TEST_F(ServiceE2ETest, GameMessagesReachTheMainWindowOnlyWithTheRightToken) {
    static int argc = 1;
    static char name[] = "service_e2e_tests";
    static char* argv[] = {name, nullptr};
    static QCoreApplication app(argc, argv);
    std::vector<std::pair<uint32_t, uintptr_t>> got;
    auto window =
        platform::desktop::Window::create(MAIN_WINDOW_CLASS, MAIN_WINDOW_TITLE, [&](uint32_t m, uintptr_t w, intptr_t) {
            got.push_back({m, w});
        });
    ASSERT_TRUE(window);
    startServing();
    if (HasFatalFailure() || IsSkipped())
        return;
    const std::string prefix = settings().GAME_TOKEN_PREFIX;
    Peer game;
    game.send(PKT_GAME_SYNC_STATUS, "{\"status\":1,\"date\":\"20261216\",\"token\":\"" + prefix + "20261215\"}", port);
    game.send(PKT_GAME_SYNC_STATUS, "{\"status\":2,\"date\":\"20261216\",\"token\":\"" + prefix + "20261216\"}", port);
    game.send(PKT_GAME_PULL_KEYBOARD, "{\"method\":0,\"date\":\"20261216\",\"token\":\"" + prefix + "20261216\"}",
              port);
    ASSERT_TRUE(waitFor(
        [&] {
            QCoreApplication::processEvents();
            return got.size() >= 2;
        },
        15s))
        << serviceLog();
    EXPECT_EQ(got[0], (std::pair<uint32_t, uintptr_t>{WM_GAME_UI_CONTROL, 2}));
    EXPECT_EQ(got[1], (std::pair<uint32_t, uintptr_t>{WM_GAME_PULL_KEYBOARD, 0}));
    EXPECT_TRUE(serviceLogHas(",invalid token!"));
    EXPECT_TRUE(serviceLogHas(",recv game require pull keyboard info : 127.0.0.1:"));
}

// What another local user can send: from another loopback address, from a socket of its own, or from sockets it closes
// right after each send. None of it is served, the internal messages included, and the service goes on serving us.
TEST_F(ServiceE2ETest, AnotherUsersDatagramsAreRefusedWhereverTheyComeFrom) {
    startServingBesideAnotherUser("sending");
    if (HasFatalFailure() || IsSkipped())
        return;
    Peer gui;
    gui.send(PKT_REGCBS, "{\"method\":\"regcbs\"}", port);
    ASSERT_TRUE(answersQueries());
    std::vector<std::string> attack = {frame(PKT_REGCBS, "{\"method\":\"regcbs\"}"),
                                       frame(PKT_REQUEST_SESSION, "{\"method\":\"request_session\"}"),
                                       frame(PKT_QUERYSESSION, "{\"method\":\"querysession\"}")};
    for (int id = 0; id < 40; ++id)
        attack.push_back(
            frame(PKT_SESSIONCONNECTED, "{\"method\":\"sessionconnected\",\"sessionid\":" + std::to_string(id) + "}"));
    attack.push_back(frame(PKT_SESSION_CONNTYPE, "{\"sessionid\":1}"));
    attack.push_back(frame(PKT_STOP_REMOTECONTROL, "{\"method\":\"stop_remotecontrol\"}"));
    attack.push_back(frame(PKT_STOPSERV, "{\"method\":\"stopserv\"}"));
    // Junk, which the service asks about only when the batch has room, is refused all the same.
    attack.push_back(frame(PKT_STOPSERV, ""));
    attack.push_back(frame(PKT_STOPSERV, "{}") + "x");
    attack.push_back(frame(20220221, "{}"));

    struct Case {
        const char* what;
        uint32_t ip;
        bool closeAtOnce;
    } cases[] = {
        {"from 127.0.0.2", 0x7F000002u, false},
        {"from a loopback socket of its own", 0x7F000001u, false},
        {"closing its socket right after each send", 0x7F000001u, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const uint16_t servicePort = port;
        const uint16_t bindPort = 0;
        ForeignUser stranger;
        ASSERT_TRUE(stranger.start([&](int control) {
            int fd = c.closeAtOnce ? -1 : testsupport::foreignUdpSocket(c.ip, bindPort);
            if (!c.closeAtOnce && fd < 0)
                return 2;
            for (const std::string& d : attack) {
                int s = c.closeAtOnce ? testsupport::foreignUdpSocket(c.ip, bindPort) : fd;
                if (s < 0 || !testsupport::foreignSend(s, d, servicePort))
                    return 3;
                if (c.closeAtOnce)
                    ::close(s);
            }
            testsupport::foreignTell(control, 's');
            testsupport::foreignHear(control);
            testsupport::foreignTell(control, fd >= 0 && testsupport::foreignDatagramWaiting(fd) ? 'y' : 'n');
            return 0;
        }));
        char sent = 0;
        ASSERT_TRUE(stranger.hear(sent));
        ASSERT_EQ(sent, 's');
        // The loop serves in arrival order: once our query is answered, it has read all of the
        // stranger's datagrams, and any answer to them would be waiting already.
        EXPECT_TRUE(answersQueries()) << serviceLog();
        ASSERT_TRUE(stranger.tell('q'));
        char answered = 0;
        ASSERT_TRUE(stranger.hear(answered));
        EXPECT_EQ(answered, 'n');
        int code = -1;
        ASSERT_TRUE(stranger.wait(code));
        EXPECT_EQ(code, 0);
        EXPECT_TRUE(serviceLogHas(",drop packet from untrusted sender : ")) << serviceLog();
    }
    EXPECT_EQ(state(), scm::SERVICE_RUNNING);
    std::string l = serviceLog();
    EXPECT_EQ(occurrences(l, ",recv client reg sync addr : "), 1u); // ours only
    EXPECT_EQ(l.find("eKPSessionType_Desktop"), std::string::npos);
    EXPECT_EQ(l.find(",recv json context : "), std::string::npos);
    EXPECT_EQ(l.find(",connect type json : "), std::string::npos);
    EXPECT_EQ(l.find(",recv terminal remote control command:"), std::string::npos);
    EXPECT_EQ(l.find(",recv client stop udp serv request : "), std::string::npos);
    EXPECT_EQ(occurrences(l, "recv from client : 127.0.0.2"), 0u);
    // Every datagram of ours is a frame: a receive line without its type line would be the junk's.
    EXPECT_EQ(occurrences(l, "recv from client : "), occurrences(l, "packet type : "));
    EXPECT_EQ(occurrences(l, "packet type : 20220221"), 0u);
}

// Another user binds the service's port on another loopback address and sends with 127.0.0.1 as
// the source (IP_PKTINFO), so that its datagrams seem to come from the service's own socket: a
// stop, a query (which would make the service answer itself for ever) and a session request. The
// service holds its port on every address, so that the bind is refused; the forgeries sent from
// another port of that address are refused as untrusted, and nothing else happens.
TEST_F(ServiceE2ETest, ForgeriesFromTheServicesOwnAddressAreRefused) {
    startServingBesideAnotherUser("sending");
    if (HasFatalFailure() || IsSkipped())
        return;
    ASSERT_TRUE(answersQueries());
    struct Case {
        const char* what;
        std::string bytes;
    } cases[] = {
        {"stopserv", frame(PKT_STOPSERV, "{\"method\":\"stopserv\"}")},
        {"querysession", frame(PKT_QUERYSESSION, "{\"method\":\"querysession\"}")},
        {"request_session", frame(PKT_REQUEST_SESSION, "{\"method\":\"request_session\"}")},
    };
    const std::string ownAddress = "127.0.0.1:" + std::to_string(port);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const uint16_t servicePort = port;
        ForeignUser stranger;
        ASSERT_TRUE(stranger.start([&](int control) {
            int fd = testsupport::foreignUdpSocket(0x7F000002u, servicePort);
            const bool held = fd >= 0;
            if (!held)
                fd = testsupport::foreignUdpSocket(0x7F000002u, 0);
            if (fd < 0 || !testsupport::foreignForgedSend(fd, c.bytes, servicePort))
                return 2;
            testsupport::foreignTell(control, held ? 'h' : 's');
            testsupport::foreignHear(control);
            return 0;
        }));
        char sent = 0;
        ASSERT_TRUE(stranger.hear(sent));
        EXPECT_EQ(sent, 's') << "another user holds the service's port on 127.0.0.2";
        // The loop serves in arrival order: once our query is answered, the forgery was read.
        EXPECT_TRUE(answersQueries()) << serviceLog();
        ASSERT_TRUE(stranger.tell('q'));
        int code = -1;
        ASSERT_TRUE(stranger.wait(code));
        EXPECT_EQ(code, 0);
        EXPECT_EQ(state(), scm::SERVICE_RUNNING);
    }
    std::string l = serviceLog();
    EXPECT_EQ(l.find(",recv client stop udp serv request : "), std::string::npos);
    EXPECT_EQ(l.find("eKPSessionType_Desktop"), std::string::npos);
    EXPECT_EQ(l.find("recv from client : " + ownAddress), std::string::npos);
    EXPECT_LT(l.size(), 256u * 1024) << "the service talked to itself";
    // Refusals are summed up once a period; the loop's end writes what was left.
    Peer stop;
    stop.send(PKT_STOPSERV, "{\"method\":\"stopserv\"}", port);
    ASSERT_TRUE(stopped()) << serviceLog();
    EXPECT_GE(refusedCount(serviceLog(), "127.0.0.1:"), 3u) << serviceLog();
}

// The window program's socket goes away while a session is connected and another user binds its
// port: the status reports with the session's name are not sent there. The registration is
// dropped, and a new one gets the reports again.
TEST_F(ServiceE2ETest, ARegisteredPortTakenOverByAnotherUserHearsNothing) {
    startServingBesideAnotherUser("binding");
    if (HasFatalFailure() || IsSkipped())
        return;
    auto gui = std::make_unique<Peer>();
    Peer request;
    gui->send(PKT_REGCBS, "{\"method\":\"regcbs\"}", port);
    request.send(PKT_REQUEST_SESSION, "{\"method\":\"request_session\"}", port);
    uint32_t type = 0;
    QJsonObject answer;
    ASSERT_TRUE(request.receiveFrame(type, answer)) << serviceLog();
    const std::string address = answer.value("address").toString().toStdString();
    const std::string desktop = answer.value("sessionName").toString().toStdString();
    testsupport::SupporterProcess supporter;
    ASSERT_TRUE(supporter.start(relay.port()));
    ASSERT_GT(supporter.join(address, desktop, 3), 0);
    QJsonObject msg;
    ASSERT_TRUE(gui->receiveFrame(type, msg)) << serviceLog();
    ASSERT_TRUE(gui->receiveFrame(type, msg)) << serviceLog();
    ASSERT_EQ(type, PKT_REGCBS); // the status reports run

    const uint16_t guiPort = gui->sock->localAddress().port;
    gui.reset();
    ForeignUser stranger;
    ASSERT_TRUE(stranger.start([&](int control) {
        int fd = testsupport::foreignUdpSocket(0x7F000001u, guiPort);
        testsupport::foreignTell(control, fd >= 0 ? 'b' : 'f');
        if (fd < 0)
            return 2;
        // Many report periods long: whatever the service sends here is counted.
        char buf[2048];
        int heard = 0;
        const auto until = std::chrono::steady_clock::now() + 1500ms;
        for (auto now = std::chrono::steady_clock::now(); now < until; now = std::chrono::steady_clock::now()) {
            pollfd p{fd, POLLIN, 0};
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - now).count();
            if (::poll(&p, 1, static_cast<int>(left) + 1) == 1)
                heard += ::recv(fd, buf, sizeof(buf), 0) > 0;
        }
        testsupport::foreignTell(control, static_cast<char>(heard > 100 ? 100 : heard));
        return 0;
    }));
    char bound = 0;
    ASSERT_TRUE(stranger.hear(bound));
    ASSERT_EQ(bound, 'b');
    char heard = -1;
    ASSERT_TRUE(stranger.hear(heard));
    EXPECT_EQ(heard, 0);
    int code = -1;
    EXPECT_TRUE(stranger.wait(code));
    EXPECT_TRUE(waitFor(
        [&] { return serviceLogHas(",drop client reg sync addr : 127.0.0.1:" + std::to_string(guiPort)); }, 15s))
        << serviceLog();

    // The session goes on; a window program that registers again hears about it.
    Peer again;
    again.send(PKT_REGCBS, "{\"method\":\"regcbs\"}", port);
    ASSERT_TRUE(again.receiveFrame(type, msg)) << serviceLog();
    EXPECT_EQ(type, PKT_REGCBS);
    EXPECT_EQ(msg.value("sessionName").toString().toStdString(), desktop);
    EXPECT_TRUE(answersQueries());
}

// A flood of another user's datagrams is counted, not written to the log one by one.
TEST_F(ServiceE2ETest, AFloodFromAnotherUserCostsAFewLogLines) {
    startServingBesideAnotherUser("sending");
    if (HasFatalFailure() || IsSkipped())
        return;
    ASSERT_TRUE(answersQueries());
    const size_t before = serviceLog().size();
    const std::string query = frame(PKT_QUERYSESSION, "{\"method\":\"querysession\"}");
    const uint16_t servicePort = port;
    ForeignUser stranger;
    ASSERT_TRUE(stranger.start([&](int control) {
        int fd = testsupport::foreignUdpSocket(0x7F000001u, 0);
        if (fd < 0)
            return 2;
        for (int i = 0; i < 5000; ++i)
            testsupport::foreignSend(fd, query, servicePort);
        testsupport::foreignTell(control, 's');
        testsupport::foreignHear(control);
        return 0;
    }));
    char sent = 0;
    ASSERT_TRUE(stranger.hear(sent, 120s));
    EXPECT_TRUE(answersQueries()) << serviceLog();
    ASSERT_TRUE(stranger.tell('q'));
    int code = -1;
    ASSERT_TRUE(stranger.wait(code));
    std::string grown = serviceLog().substr(before);
    EXPECT_GE(occurrences(grown, ",drop packet from untrusted sender : "), 1u);
    EXPECT_LE(occurrences(grown, ",drop packet from untrusted sender : "), 10u) << grown.substr(0, 4000);
    EXPECT_LT(grown.size(), 4096u) << grown.substr(0, 4000);
}

// One process of another user floods the service's port while the window program asks: at least 9
// of 10 of its requests are answered within 1 s, and the service's memory stays flat. Junk, frames
// that look like ours, and junk from many sockets in turn.
TEST_F(ServiceE2ETest, AFloodFromAnotherUserLeavesTheWindowProgramsRequestsAnswered) {
    startServingBesideAnotherUser("sending");
    if (HasFatalFailure() || IsSkipped())
        return;
    ASSERT_TRUE(answersQueries());
    unsigned long err = 0;
    auto service = scm::Service::open(SERVICE_NAME, err);
    ASSERT_TRUE(service);
    const pid_t servicePid = static_cast<pid_t>(service->processId());
    const std::string query = frame(PKT_QUERYSESSION, "{\"method\":\"querysession\"}");
    const std::string request = frame(PKT_REQUEST_SESSION, "{\"method\":\"request_session\"}");

    // The ports the system hands out for port 0, where the window program's sockets get theirs.
    int low = 32768, high = 60999;
    std::ifstream("/proc/sys/net/ipv4/ip_local_port_range") >> low >> high;

    struct Case {
        const char* what;
        std::string bytes;
        int sockets;
        int held; // sockets the flooder holds besides, which the machine's socket table grows by
        // Another process of that user binds each port of that range in turn, sends one datagram
        // from it and closes it, so that every port the window program's next socket may get has
        // just held a socket of that user.
        bool sweep;
    } cases[] = {
        {"junk from one socket", std::string(24, '\x5a'), 1, 0, false},
        {"our queries from one socket", query, 1, 0, false},
        {"junk from many sockets in turn", std::string(24, '\x01'), 200, 0, false},
        {"junk from 16 sockets while 5,000 more are held", std::string(24, '\x01'), 16, 5000, false},
        {"junk from 16 sockets while 20,000 more are held", std::string(24, '\x01'), 16, 20000, false},
        {"junk from 384 sockets while every free port is swept", std::string(24, '\x01'), 384, 0, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const uint16_t servicePort = port;
        ForeignUser sweeper;
        if (c.sweep) {
            const std::string bytes = c.bytes;
            ASSERT_TRUE(sweeper.start([bytes, servicePort, low, high](int control) {
                const uint64_t range = static_cast<uint64_t>(high - low + 1);
                for (uint64_t sent = 0;; ++sent) {
                    const int p = low + static_cast<int>(sent % range);
                    if (sent == range)
                        testsupport::foreignTell(control, 'r');
                    if (sent % 256 == 0 && testsupport::foreignDatagramWaiting(control))
                        return ::write(control, &sent, sizeof(sent)) == static_cast<ssize_t>(sizeof(sent)) ? 0 : 4;
                    const int fd = testsupport::foreignUdpSocket(0x7F000001u, static_cast<uint16_t>(p));
                    if (fd < 0)
                        continue;
                    testsupport::foreignSend(fd, bytes, servicePort);
                    ::close(fd);
                }
            }));
        }
        // The held sockets in processes of 10,000 each: one process may not open 20,000.
        std::vector<std::unique_ptr<ForeignUser>> holders;
        for (int left = c.held; left > 0; left -= 10000) {
            const int n = std::min(left, 10000);
            holders.push_back(std::make_unique<ForeignUser>());
            ASSERT_TRUE(holders.back()->start([n](int control) {
                testsupport::foreignTell(control, testsupport::foreignHoldSockets(n) == n ? 'h' : 'f');
                testsupport::foreignHear(control);
                return 0;
            }));
            char held = 0;
            ASSERT_TRUE(holders.back()->hear(held, 120s));
            ASSERT_EQ(held, 'h');
        }
        ForeignUser flooder;
        ASSERT_TRUE(flooder.start(
            [&](int control) { return testsupport::foreignFlood(control, c.bytes, c.sockets, servicePort); }));
        char ready = 0;
        ASSERT_TRUE(flooder.hear(ready));
        ASSERT_EQ(ready, 'r');
        if (c.sweep) {
            // Every port of the range has been swept once while the flood ran.
            char swept = 0;
            ASSERT_TRUE(sweeper.hear(swept, 120s));
            ASSERT_EQ(swept, 'r');
        }
        // The flood has reached the service's queue before the first request.
        const size_t refusedBefore = occurrences(serviceLog(), ",drop packet from untrusted sender : ");
        ASSERT_TRUE(waitFor(
            [&] { return occurrences(serviceLog(), ",drop packet from untrusted sender : ") > refusedBefore; }, 30s))
            << serviceLog();
        const long rssBefore = testsupport::residentKb(servicePid);
        // What the kernel dropped at the service's socket while the window program asked (the last
        // field of its line in /proc/net/udp): a miss then may be the kernel's and not the loop's.
        auto dropsNow = [&] {
            std::ifstream in("/proc/net/udp");
            std::string line;
            char want[8];
            std::snprintf(want, sizeof(want), ":%04X", port);
            while (std::getline(in, line))
                if (line.find(std::string("00000000") + want) != std::string::npos) {
                    std::istringstream fields(line);
                    std::string field, last;
                    while (fields >> field)
                        last = field;
                    return std::stoull(last);
                }
            return 0ull;
        };
        const unsigned long long dropsBefore = dropsNow();

        // A sanitizer's runtime makes the service several times slower, so that it drains its queue
        // slower than one flooder fills it and the kernel drops requests with the junk: there the
        // flood must cost no crash and no memory fault, and the plain build checks the answer rate.
        // There every miss costs the whole bound, and ten of them in each case would outlast the
        // suite's time-out on a busy machine: once answered, the asking ends after 15 s.
        const bool sanitized = testsupport::sanitizedBuild();
        const auto bound = sanitized ? 10s : 1s;
        const int wanted = sanitized ? 1 : 9;
        const auto firstAsk = std::chrono::steady_clock::now();
        int asked = 0;
        int answered = 0;
        int sessionsAsked = 0;
        int sessionsAnswered = 0;
        std::string missed;
        for (int i = 0; i < 10; ++i) {
            if (sanitized && answered >= wanted && std::chrono::steady_clock::now() - firstAsk > 15s)
                break;
            ++asked;
            // As the window program asks: a socket of its own for each request, and every fifth
            // one a session request.
            const bool session = i % 5 == 4;
            Peer asker;
            const auto start = std::chrono::steady_clock::now();
            asker.sendRaw(session ? request : query, port);
            uint32_t type = 0;
            QJsonObject msg;
            bool got = asker.receiveFrame(type, msg, static_cast<int>(bound.count() * 1000)) &&
                       type == (session ? PKT_REQUEST_SESSION : PKT_QUERYSESSION) &&
                       std::chrono::steady_clock::now() - start <= bound;
            answered += got;
            sessionsAsked += session;
            sessionsAnswered += session && got;
            if (!got)
                missed += std::to_string(i) + " ";
        }
        const long rssAfter = testsupport::residentKb(servicePid);
        const unsigned long long dropped = dropsNow() - dropsBefore;
        ASSERT_TRUE(flooder.tell('q'));
        uint64_t sent = 0;
        ASSERT_TRUE(testsupport::floodCount(flooder, sent));
        int code = -1;
        ASSERT_TRUE(flooder.wait(code));
        EXPECT_EQ(code, 0);
        uint64_t swept = 0;
        if (c.sweep) {
            ASSERT_TRUE(sweeper.tell('q'));
            ASSERT_TRUE(testsupport::floodCount(sweeper, swept));
            int code = -1;
            ASSERT_TRUE(sweeper.wait(code));
            EXPECT_EQ(code, 0);
        }
        std::printf("%s: %d of %d answered in time (session requests %d of %d) while %llu datagrams were sent "
                    "(%llu ports swept), %llu of them dropped by the kernel with the service's queue full; "
                    "rss %ld -> %ld kB\n",
                    c.what, answered, asked, sessionsAnswered, sessionsAsked, static_cast<unsigned long long>(sent),
                    static_cast<unsigned long long>(swept), dropped, rssBefore, rssAfter);
        EXPECT_GE(answered, wanted) << "unanswered: " << missed;
        if (c.sweep && !sanitized) {
            EXPECT_EQ(sessionsAnswered, sessionsAsked) << "unanswered: " << missed;
        }
        EXPECT_GT(sent, 10000u);
        EXPECT_GT(rssBefore, 0);
        if (!sanitized) {
            EXPECT_LT(rssAfter - rssBefore, 4096) << rssBefore << " -> " << rssAfter;
        }
        EXPECT_EQ(state(), scm::SERVICE_RUNNING);
        Peer stop;
        stop.send(PKT_STOP_REMOTECONTROL, "{\"method\":\"stop_remotecontrol\"}", port);
    }
}

// Another user who holds the service's port first: the service takes the next port of the rule and
// publishes it; when every port of the rule is held, it serves on a port the system chooses.
TEST_F(ServiceE2ETest, APortHeldByAnotherUserMakesTheServiceTakeTheNextOne) {
    if (!ForeignUser::available())
        GTEST_SKIP() << "binding as another user needs root";
    // Real periods here: the relay answers the login late, and the service must still be waiting.
    ::setenv("BRINDLEWAY_TIME_SCALE", "1", 1);
    testsupport::RelayProcess::Options o;
    o.licences = {kLicence};
    o.mode = "delay";
    o.delayMs = 8000;
    ASSERT_TRUE(relay.start(o, env.root() + "/relay.log"));
    publishRelay(relay.address());

    struct Case {
        const char* what;
        int held; // how many ports from the rule's port on the stranger holds
    } cases[] = {{"the rule's port", 1}, {"every port the service may try", kServicePortAttempts}};
    size_t run = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ++run;
        unsigned long err = 0;
        auto service = scm::Service::open(SERVICE_NAME, err);
        ASSERT_TRUE(service);
        ASSERT_TRUE(service->start({"0"}, err)) << err;
        uint64_t tid = loginThreadId(run);
        ASSERT_NE(tid, 0u) << serviceLog();
        const uint16_t first = servicePortForThread(tid);
        const int held = c.held;
        ForeignUser stranger;
        ASSERT_TRUE(stranger.start([&](int control) {
            char n = 0;
            for (int i = 0; i < held; ++i)
                n = static_cast<char>(
                    n + (testsupport::foreignUdpSocket(0x7F000001u, servicePortCandidate(first, i)) >= 0));
            testsupport::foreignTell(control, n);
            testsupport::foreignHear(control);
            return 0;
        }));
        char bound = 0;
        ASSERT_TRUE(stranger.hear(bound));
        // The stranger was first: the service has not bound its socket yet in this run.
        ASSERT_EQ(occurrences(serviceLog(), "udp server run,bind port : "), run - 1) << serviceLog();
        // A port another program of this busy machine held at that moment may be free again when
        // the service binds; only the ports the stranger holds are sure to be taken.
        const bool allHeld = bound == held;
        if (!allHeld)
            std::printf("the stranger holds %d of %d ports, the others were busy\n", bound, held);
        ASSERT_TRUE(waitFor([&] { return publishedPort() != 0; }, 60s)) << serviceLog();
        port = publishedPort();
        if (allHeld) {
            for (int i = 0; i < held; ++i)
                EXPECT_NE(port, servicePortCandidate(first, i)) << i;
        }
        EXPECT_TRUE(serviceLogHas("udp server run,bind port : " + std::to_string(port)));
        EXPECT_FALSE(serviceLogHas("bind failed with error:")) << serviceLog();
        EXPECT_TRUE(answersQueries()) << serviceLog();
        EXPECT_EQ(state(), scm::SERVICE_RUNNING);
        Peer stop;
        stop.send(PKT_STOPSERV, "{\"method\":\"stopserv\"}", port);
        EXPECT_TRUE(stopped()) << serviceLog();
        EXPECT_TRUE(waitFor([&] { return occurrences(serviceLog(), "Service stopped.") == run; }, 15s));
        stranger.tell('q');
        int code = -1;
        EXPECT_TRUE(stranger.wait(code));
    }
}

} // namespace
