// Brindleway.exe in service mode with the real SDK, relay and supporter: which sessions an ended
// session's notice ends, the watch of a parent that cannot be opened yet, and a relay that never
// answers the login.
#include "app/core/packet_types.h"
#include "app/service/ckpservice.h"
#include "app/service/service_rules.h"
#include "platform/environment.h"
#include "platform/service_manager.h"
#include "tests/service/service_fixture.h"
#include "tests/support/kprelay_control.h"
#include "tests/support/test_env.h"

#include <QJsonObject>
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <linux/sched.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace scm = platform::scm;
using namespace std::chrono_literals;
using servicetest::Peer;
using servicetest::ServiceFixture;
using testsupport::readFile;
using testsupport::waitFor;

namespace {

constexpr const char* kLicence = "sessions-test-licence";

class ServiceSessionsTest : public ServiceFixture {
protected:
    explicit ServiceSessionsTest(double timeScale = 0.01) : ServiceFixture(kLicence, timeScale) {}

    // Every datagram before the answer has been handled: the loop serves one at a time in order.
    int activeSessions() {
        Peer asker;
        asker.send(PKT_QUERYSESSION, "{\"method\":\"querysession\"}", port);
        QJsonObject answer;
        return asker.receiveType(PKT_QUERYSESSION, answer) ? answer.value("sessionCount").toInt() : -1;
    }
    struct Offered {
        std::string address, desktop, sound;
    };
    bool request(Offered& out) {
        Peer requester;
        requester.send(PKT_REQUEST_SESSION, "{\"method\":\"request_session\"}", port);
        QJsonObject answer;
        if (!requester.receiveType(PKT_REQUEST_SESSION, answer))
            return false;
        out.address = answer.value("address").toString().toStdString();
        out.desktop = answer.value("sessionName").toString().toStdString();
        out.sound = answer.value("sessionSound").toString().toStdString();
        return !out.desktop.empty();
    }
    bool offeredByRelay(const Offered& o, const std::string& name) {
        // The relay lists its sessions as name:kind.
        for (const std::string& entry : relay.sessions(o.address))
            if (entry.substr(0, entry.find(':')) == name)
                return true;
        return false;
    }
};

// The window program hears of an ended session first and may ask for new sessions before the
// service's own loop handles the same end: the loop then ends the old request's sessions only, and
// the supporter can join the new one.
TEST_F(ServiceSessionsTest, AnEndNoticeAfterTheNextRequestLeavesThatRequestsSessions) {
    startServing();
    if (HasFatalFailure())
        return;
    Peer gui;
    gui.send(PKT_REGCBS, "{\"method\":\"regcbs\"}", port);
    Offered first, second;
    ASSERT_TRUE(request(first)) << serviceLog();
    testsupport::SupporterProcess supporter;
    ASSERT_TRUE(supporter.start(relay.port()));
    ASSERT_GT(supporter.join(first.address, first.desktop), 0);
    QJsonObject msg;
    ASSERT_TRUE(gui.receiveType(PKT_SESSIONCONNECTED, msg));

    ASSERT_TRUE(request(second)) << serviceLog();
    ASSERT_TRUE(waitFor([&] { return relay.sessions(second.address).size() == 4; }, 15s));
    // The first session ends now, after the second request: its notice reaches the loop last.
    ASSERT_TRUE(supporter.leave());
    ASSERT_TRUE(gui.receiveType(PKT_SESSIONDISCONNECTED, msg));
    EXPECT_EQ(msg.value("sessionName").toString().toStdString(), first.desktop);
    ASSERT_TRUE(
        waitFor([&] { return !offeredByRelay(first, first.desktop) && !offeredByRelay(first, first.sound); }, 15s))
        << serviceLog();
    ASSERT_EQ(activeSessions(), 0);
    EXPECT_TRUE(offeredByRelay(second, second.desktop)) << serviceLog();
    EXPECT_TRUE(offeredByRelay(second, second.sound));

    testsupport::SupporterProcess next;
    ASSERT_TRUE(next.start(relay.port()));
    EXPECT_GT(next.join(second.address, second.desktop), 0) << serviceLog();
    EXPECT_TRUE(gui.receiveType(PKT_SESSIONCONNECTED, msg));
    EXPECT_EQ(msg.value("sessionName").toString().toStdString(), second.desktop);
    EXPECT_EQ(activeSessions(), 1);
}

// clone3 with a chosen process id: a child that runs `sleep` under exactly that id.
pid_t spawnWithPid(pid_t wanted) {
    clone_args args;
    std::memset(&args, 0, sizeof(args));
    args.exit_signal = SIGCHLD;
    args.set_tid = reinterpret_cast<uintptr_t>(&wanted);
    args.set_tid_size = 1;
    long r = ::syscall(SYS_clone3, &args, sizeof(args));
    if (r == 0) {
        ::execl("/bin/sleep", "sleep", "120", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    return static_cast<pid_t>(r);
}

// A free process id just behind the last one handed out: the system reaches it again only after it
// has gone round all ids, so nobody else takes it during the test. The search goes round as the
// system does: below the lowest id it hands out again (301) it goes on from the highest. Copies of
// this test that run at once start their search at other places.
pid_t unusedPid() {
    int last = 0;
    int max = 32768;
    std::ifstream("/proc/sys/kernel/ns_last_pid") >> last;
    std::ifstream("/proc/sys/kernel/pid_max") >> max;
    constexpr int kLowest = 301;
    const int span = max - kLowest;
    if (span <= 0)
        return 0;
    const int start = last - 50 - ::getpid() % 512;
    for (int i = 0; i < span; ++i) {
        const pid_t p = kLowest + ((start - i - kLowest) % span + span) % span;
        struct stat st;
        if (::stat(("/proc/" + std::to_string(p)).c_str(), &st) != 0)
            return p;
    }
    return 0;
}

// Whether the process holds a process descriptor of `target`.
bool holdsProcessHandle(pid_t holder, pid_t target) {
    std::string dir = "/proc/" + std::to_string(holder) + "/fdinfo";
    DIR* d = ::opendir(dir.c_str());
    if (!d)
        return false;
    bool found = false;
    while (dirent* e = ::readdir(d)) {
        std::string info = readFile(dir + "/" + e->d_name);
        if (info.find("Pid:\t" + std::to_string(target) + "\n") != std::string::npos)
            found = true;
    }
    ::closedir(d);
    return found;
}

// A parent id that cannot be opened is no ended parent: the watch tries again at every pass, and
// once the id names a process, the end of that process stops the service.
TEST_F(ServiceSessionsTest, AParentThatCannotBeOpenedYetIsTriedAgainAtEveryPass) {
    const pid_t parent = unusedPid();
    ASSERT_GT(parent, 0);
    startServing(static_cast<unsigned long>(parent));
    if (HasFatalFailure())
        return;
    ASSERT_TRUE(waitFor([&] { return serviceLogHas("start check process thread : "); }, 15s));
    // Many watch periods (3 s under the time scale) go by: the service still serves.
    const auto until = std::chrono::steady_clock::now() + 20 * platform::scaled(std::chrono::milliseconds(3000));
    while (std::chrono::steady_clock::now() < until)
        ASSERT_EQ(activeSessions(), 0) << serviceLog();
    EXPECT_EQ(state(), scm::SERVICE_RUNNING);
    EXPECT_FALSE(serviceLogHas(",check parent process thread will exit."));

    const pid_t child = spawnWithPid(parent);
    ASSERT_EQ(child, parent) << std::strerror(errno);
    const pid_t service = servicePid();
    EXPECT_TRUE(waitFor([&] { return holdsProcessHandle(service, parent); }, 15s));
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    EXPECT_TRUE(stopped()) << serviceLog();
    EXPECT_TRUE(waitFor([&] { return serviceLogHas(",check parent process thread will exit."); }, 15s));
}

// Under a time scale whose waits stay above the floor of time-outs, so that the SDK's and the
// service's waits keep their order.
class ServiceLoginWaitTest : public ServiceSessionsTest {
protected:
    ServiceLoginWaitTest() : ServiceSessionsTest(0.1) {}
};

// A relay that takes the connection and never answers: the SDK gives up within the service's wait,
// and the service logs the SDK's reason.
TEST_F(ServiceLoginWaitTest, ASilentRelayIsLoggedAsAFailedLoginWithTheSdksReason) {
    startRelay("silent");
    if (HasFatalFailure())
        return;
    publishRelay(relay.address());
    if (HasFatalFailure())
        return;
    unsigned long err = 0;
    auto s = scm::Service::open(SERVICE_NAME, err);
    ASSERT_TRUE(s->start({"0"}, err));
    EXPECT_TRUE(stopped());
    EXPECT_TRUE(waitFor([&] { return serviceLogHas("login p2p server err : "); }, 15s)) << serviceLog();
    EXPECT_TRUE(serviceLogHas("login p2p server err : the relay did not answer the login")) << serviceLog();
    EXPECT_FALSE(serviceLogHas("login p2p server err : success"));
}

} // namespace
