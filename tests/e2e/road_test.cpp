// The road of a remote-control request with real processes only: the window program logs in by
// itself and starts the service; the backend asks for remote control, a supporter joins and leaves,
// and the game is watched, told and steered along the way.
#include "tests/support/road.h"

#include "app/core/packet_types.h"
#include "app/core/settings.h"
#include "tests/support/foreign_user.h"
#include "tests/support/signing.h"
#include "tests/support/udp_service_peer.h"

#include "app/core/window_messages.h"
#include "platform/desktop.h"

#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <poll.h>
#include <set>
#include <sstream>
#include <sys/resource.h>
#include <thread>

using namespace std::chrono_literals;
using testsupport::BackendMessage;
using testsupport::RoadFixture;
using testsupport::RoadOptions;

namespace {

class RoadTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The road's game is signed as the maker, for the window program's built-in trust.
        if (!testsupport::buildSignsAsMaker())
            GTEST_SKIP() << testsupport::kNoMakerKey;
        // The window program logs in with the backend, which decrypts with this build's own key.
        if (!testsupport::buildDecryptsLogin())
            GTEST_SKIP() << testsupport::kNoLoginKey;
        RoadOptions options;
        options.timeScale = 0.05;
        options.onStep = testsupport::stepsToStandardError();
        road_ = std::make_unique<RoadFixture>(options);
        ASSERT_TRUE(road_->start()) << road_->error();
        auto registration = road_->waitForRegistration(30s);
        ASSERT_TRUE(registration) << "the window program never registered the device";
        EXPECT_EQ(registration->json().value("qvid").toString().toStdString(), options.accountId);
        ASSERT_FALSE(road_->deviceSn().isEmpty());
    }

    void TearDown() override {
        if (!road_)
            return; // skipped before the road was set up
        if (HasFailure())
            dumpLogs();
        road_->stop();
        EXPECT_TRUE(road_->leftoverProcesses().empty()) << "a process of the road outlived it";
    }

    // The window program's and the service's log lines, for a failed run.
    void dumpLogs() const {
        std::error_code ec;
        for (const auto& e : std::filesystem::directory_iterator(road_->windowLogFolder(), ec)) {
            std::string text = testsupport::readFile(e.path().string());
            if (text.size() > 6000)
                text = "...\n" + text.substr(text.size() - 6000);
            std::fprintf(stderr, "---- %s\n%s\n", e.path().filename().c_str(), text.c_str());
        }
    }

    // Any log file of the window program or the service holds `text`.
    bool windowLogHas(const std::string& text) const {
        std::error_code ec;
        for (const auto& e : std::filesystem::directory_iterator(road_->windowLogFolder(), ec)) {
            if (testsupport::readFile(e.path().string()).find(text) != std::string::npos)
                return true;
        }
        return false;
    }

    // How many times the window program's and the service's logs hold `text`.
    size_t windowLogCount(const std::string& text) const {
        size_t n = 0;
        std::error_code ec;
        for (const auto& e : std::filesystem::directory_iterator(road_->windowLogFolder(), ec)) {
            const std::string log = testsupport::readFile(e.path().string());
            for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1))
                ++n;
        }
        return n;
    }

    // The request with its verify-0 feedback; the mark before the request.
    int requestSessions() {
        int before = road_->sendRequest();
        EXPECT_GE(before, 0);
        auto feedback = road_->waitForFeedback(30s, before);
        EXPECT_TRUE(feedback) << "no feedback_request for the request";
        if (!feedback)
            return -1;
        QJsonObject o = feedback->json();
        EXPECT_EQ(o.value("verify").toInt(-1), 0);
        EXPECT_EQ(o.value("device_sn").toString(), road_->deviceSn());
        QJsonObject session = o.value("session_object").toObject();
        EXPECT_FALSE(session.value("link_address").toString().isEmpty());
        EXPECT_FALSE(session.value("desktop_session").toString().isEmpty());
        EXPECT_FALSE(session.value("sound_session").toString().isEmpty());
        return before;
    }

    // The supporter joins with `kind`; rcbegin for the desktop session follows.
    void joinAndExpectBegin(int after, int kind) {
        ASSERT_GT(road_->supporterJoin(kind), 0) << "the relay did not let the supporter join";
        auto begin = road_->waitForMethod("rcbegin", 20s, after);
        ASSERT_TRUE(begin) << "no rcbegin after the supporter joined";
        EXPECT_EQ(begin->json().value("sessionid").toString(), road_->desktopSession());
        EXPECT_EQ(begin->json().value("device_sn").toString(), road_->deviceSn());
    }

    // A registered game, the service up, a supporter joined with kind 1 and the game told once that
    // it is under control.
    void startControlledSession() {
        ASSERT_TRUE(road_->registerGame(1));
        ASSERT_NE(road_->waitForService(30s), 0) << "the service never published its port";
        int before = requestSessions();
        ASSERT_GE(before, 0);
        ASSERT_NO_FATAL_FAILURE(joinAndExpectBegin(before, 1));
        ASSERT_TRUE(road_->waitUntil([&] { return road_->controlStatusCount(1) >= 1; }, 20s));
    }

    std::unique_ptr<RoadFixture> road_;
};

// The next message with `method` after `after`, checked to belong to this device.
std::optional<BackendMessage> nextFor(RoadFixture& road, const QString& method, int after,
                                      std::chrono::milliseconds timeout = 20s) {
    auto m = road.waitForMethod(method, timeout, after);
    if (m) {
        EXPECT_EQ(m->json().value("device_sn").toString(), road.deviceSn()) << method.toStdString();
    }
    return m;
}

// What a listener on the window program's login request reads: the password comes back with this
// build's private key alone, not with the key another build made.
TEST_F(RoadTest, TheLoginPasswordDecryptsOnlyWithThisBuildsKey) {
    QString sent;
    for (const auto& v : road_->backend().httpRequests()) {
        const QJsonObject r = v.toObject();
        if (r.value("path").toString() == "/remoteLogin.aspx")
            sent = QJsonDocument::fromJson(r.value("body").toString().toUtf8()).object().value("password").toString();
    }
    ASSERT_FALSE(sent.isEmpty()) << "no login request reached the backend";
    const std::string password = RoadOptions().password;
    testsupport::TempDir other;
    ASSERT_TRUE(testsupport::makeAnotherBuildsKeys(other.path()));
    EXPECT_EQ(testsupport::decryptLoginPassword(sent.toStdString(), testsupport::buildLoginPrivateKey()), password);
    EXPECT_NE(testsupport::decryptLoginPassword(sent.toStdString(), other.file("login_private.key")), password);
}

TEST_F(RoadTest, RequestJoinControlAndLeave) {
    ASSERT_TRUE(road_->registerGame(1));
    auto games = road_->waitForMethod("update_gl", 20s, 0);
    EXPECT_TRUE(games) << "the game window's announcement did not reach the server";
    ASSERT_NE(road_->waitForService(30s), 0) << "the service never published its port";
    // The player is in another program when the agent connects; the session start brings the game forward.
    ASSERT_TRUE(road_->otherWindowToFront());

    int before = requestSessions();
    ASSERT_GE(before, 0);
    ASSERT_NO_FATAL_FAILURE(joinAndExpectBegin(before, 1));
    EXPECT_TRUE(road_->waitUntil([&] { return platform::desktop::foregroundWindow() == road_->gameWindow(); }, 20s))
        << "the game was not brought to the front";

    // A direct connection (kind 1) is reported as connecttype 1.
    auto rrs = nextFor(*road_, "rrs", before);
    ASSERT_TRUE(rrs) << "no rrs after the session started";
    EXPECT_EQ(rrs->json().value("sessionid").toString(), road_->desktopSession());
    EXPECT_EQ(rrs->json().value("status").toInt(), 1);
    EXPECT_EQ(rrs->json().value("connecttype").toInt(-1), 1);

    // The game hears every 5 s (scaled) that the PC is under control, with the main window's handle.
    ASSERT_TRUE(road_->waitUntil([&] { return road_->controlStatusCount(1) >= 3; }, 20s))
        << "the game was not told it is under control";
    for (const QJsonObject& o : road_->game().records("control_status"))
        EXPECT_EQ(static_cast<uint32_t>(o.value("main").toDouble()), road_->mainWindow());

    // Short-cut keys: one key tapped, then a pair tapped, each reaching the game in order.
    struct KeyCase {
        int cmd;
        std::vector<std::string> strokes;
    };
    const KeyCase keyCases[] = {{13, {"+57", "-57"}}, {24, {"+57", "+44", "-44", "-57"}}, {3, {"+72", "-72"}}};
    std::vector<std::string> expected;
    for (const KeyCase& k : keyCases) {
        ASSERT_TRUE(road_->shortkey(k.cmd, 0));
        expected.insert(expected.end(), k.strokes.begin(), k.strokes.end());
        EXPECT_TRUE(road_->waitUntil([&] { return road_->gameKeys().size() >= expected.size(); }, 20s))
            << "cmd " << k.cmd;
    }
    EXPECT_EQ(road_->gameKeys(), expected);

    // The game's token packets: a wrong token is dropped by the service, right ones become uictrl and pullkb.
    int tokens = road_->mark();
    ASSERT_TRUE(road_->gameSyncStatus(1, "not-the-token"));
    ASSERT_TRUE(road_->gameSyncStatus(2));
    auto ui = nextFor(*road_, "uictrl", tokens);
    ASSERT_TRUE(ui) << "the game's status did not reach the server";
    EXPECT_EQ(ui->json().value("cmd").toInt(-1), 2) << "the packet with the wrong token went through";
    ASSERT_TRUE(road_->gamePullKeyboard());
    auto pull = nextFor(*road_, "pullkb", tokens);
    ASSERT_TRUE(pull) << "the game's keyboard request did not reach the server";
    EXPECT_EQ(pull->json().value("cmd").toInt(), 1);

    // A relayed connection (kind 3) moves the reported flag to 0.
    int relayed = road_->mark();
    ASSERT_TRUE(road_->supporterSetKind(3));
    auto rrs0 = nextFor(*road_, "rrs", relayed);
    ASSERT_TRUE(rrs0) << "the change of connection kind was not reported";
    EXPECT_EQ(rrs0->json().value("connecttype").toInt(-1), 0);

    // The supporter leaves: the session ends at the server and the game hears the control is over.
    int leaving = road_->mark();
    ASSERT_TRUE(road_->supporterLeave());
    auto end = nextFor(*road_, "rcternimal", leaving);
    ASSERT_TRUE(end) << "no rcternimal after the supporter left";
    EXPECT_EQ(end->json().value("sessionid").toString(), road_->desktopSession());
    EXPECT_TRUE(road_->waitUntil([&] { return road_->controlStatusCount(0) >= 1; }, 20s))
        << "the game was not told that the control ended";
}

TEST_F(RoadTest, FiveWatchMissesEndTheRemoteControl) {
    ASSERT_TRUE(road_->registerGame(1));
    ASSERT_TRUE(road_->gameToFront());
    ASSERT_NE(road_->waitForService(30s), 0) << "the service never published its port";
    int before = requestSessions();
    ASSERT_GE(before, 0);
    ASSERT_NO_FATAL_FAILURE(joinAndExpectBegin(before, 1));
    // The window program brings the game forward when the session starts; only then does the player
    // switch to another program.
    ASSERT_TRUE(road_->waitUntil([&] { return road_->controlStatusCount(1) >= 1; }, 20s));
    // The agent holds W, and the player goes to another program.
    ASSERT_TRUE(road_->shortkey(13, 1));
    ASSERT_TRUE(road_->waitUntil([&] { return road_->gameKeys() == std::vector<std::string>{"+57"}; }, 20s));
    ASSERT_TRUE(road_->otherWindowToFront());

    // Five ticks of the once-a-minute watch (3 s here) without the game in front end the control: the
    // window program tells the service to stop the remote control, and the service ends the sessions,
    // which puts the supporter out. The service empties its registry before it destroys the sessions,
    // so their end is not reported back as a session event.
    EXPECT_TRUE(road_->waitUntil([&] { return windowLogHas(",game lost active or had exit."); }, 60s))
        << "the watch did not give up on the game";
    EXPECT_TRUE(road_->waitUntil([&] { return windowLogHas(",recv terminal remote control command:"); }, 20s))
        << "the service did not receive stop_remotecontrol";
    EXPECT_TRUE(road_->waitUntil([&] { return road_->supporterStatus().rfind("OK left", 0) == 0; }, 20s))
        << "the supporter is still in the session: " << road_->supporterStatus();
    EXPECT_TRUE(road_->waitUntil([&] { return road_->controlStatusCount(0) >= 1; }, 20s))
        << "the game was not told that the control ended";
    EXPECT_TRUE(road_->waitUntil([&] { return road_->gameKeys().size() >= 2; }, 20s));
    EXPECT_EQ(road_->gameKeys(), (std::vector<std::string>{"+57", "-57"})) << "the held W stayed down";
}

TEST_F(RoadTest, RequestStartsTheServiceWhenItIsNotRunning) {
    ASSERT_NE(road_->waitForService(30s), 0) << "the service never published its port";
    ASSERT_TRUE(road_->killService());
    ASSERT_FALSE(road_->serviceRunning());

    // The window program starts the service again (process id 0) and registers a new local socket.
    // A service that has just started may not have published its port when the window program
    // looks, and that request then gets no answer; the next one does.
    std::optional<BackendMessage> feedback;
    int before = -1;
    for (int attempt = 0; attempt < 3 && !feedback; ++attempt) {
        before = road_->sendRequest();
        ASSERT_GE(before, 0);
        feedback = road_->waitForFeedback(15s, before);
    }
    ASSERT_TRUE(feedback) << "no feedback once the service had to be started";
    EXPECT_EQ(feedback->json().value("verify").toInt(-1), 0);
    EXPECT_TRUE(road_->serviceRunning());
    EXPECT_TRUE(windowLogHas("service parent process id : 0")) << "the service was not started with process id 0";

    // The new registration carries the session events: the supporter's join and leave are reported.
    ASSERT_NO_FATAL_FAILURE(joinAndExpectBegin(before, 2));
    auto rrs = nextFor(*road_, "rrs", before);
    ASSERT_TRUE(rrs);
    EXPECT_EQ(rrs->json().value("connecttype").toInt(-1), 1);
    int leaving = road_->mark();
    ASSERT_TRUE(road_->supporterLeave());
    EXPECT_TRUE(nextFor(*road_, "rcternimal", leaving)) << "no rcternimal after the supporter left";
}

// With the built-in settings only (the maker's CA certificate shipped beside the programs), the
// signed game in front passes the watch: the session outlives more than five watch ticks.
TEST_F(RoadTest, SignedGameInFrontKeepsTheSession) {
    ASSERT_TRUE(road_->registerGame(1));
    ASSERT_TRUE(road_->gameToFront());
    ASSERT_NE(road_->waitForService(30s), 0) << "the service never published its port";
    int before = requestSessions();
    ASSERT_GE(before, 0);
    ASSERT_NO_FATAL_FAILURE(joinAndExpectBegin(before, 1));
    // Each tick of the watch (3 s here) that finds the game's module says so on the debugger output.
    const std::string out = road_->env().root() + "/window-program.out";
    auto ticks = [&] {
        std::string text = testsupport::readFile(out);
        size_t n = 0;
        for (size_t at = text.find("had found the target moudle."); at != std::string::npos;
             at = text.find("had found the target moudle.", at + 1))
            ++n;
        return n;
    };
    EXPECT_TRUE(road_->waitUntil([&] { return ticks() >= 7; }, 120s))
        << "the watch looked at the game " << ticks() << " times";
    EXPECT_FALSE(windowLogHas(",game lost active or had exit.")) << "the watch ended the session";
    EXPECT_EQ(road_->supporterStatus().rfind("OK joined", 0), 0u) << road_->supporterStatus();
}

// The service dies during a session: the window program notices within a control-status period and
// ends the session itself, as the service would have reported it.
TEST_F(RoadTest, ServiceDeathDuringASessionEndsIt) {
    ASSERT_NO_FATAL_FAILURE(startControlledSession());

    int dying = road_->mark();
    ASSERT_TRUE(road_->killService());
    auto end = nextFor(*road_, "rcternimal", dying, 30s);
    ASSERT_TRUE(end) << "no rcternimal after the service died";
    EXPECT_EQ(end->json().value("sessionid").toString(), road_->desktopSession());
    EXPECT_TRUE(road_->waitUntil([&] { return road_->controlStatusCount(0) >= 1; }, 20s))
        << "the game was not told that the control ended";
    EXPECT_TRUE(windowLogHas(",the service is gone,end the remote control."));
    EXPECT_TRUE(windowLogHas(",control status sync thread had eixt."));
}

// The communication server stays away: the seventh reconnect attempt stops every session, which
// the service does not report, and the window program ends the control itself.
TEST_F(RoadTest, TheSeventhReconnectAttemptEndsTheControl) {
    ASSERT_NO_FATAL_FAILURE(startControlledSession());

    ASSERT_TRUE(road_->backend().refuse());
    ASSERT_TRUE(road_->backend().closeConnections());
    EXPECT_TRUE(road_->waitUntil([&] { return road_->supporterStatus().rfind("OK left", 0) == 0; }, 60s))
        << "the sessions were not stopped: " << road_->supporterStatus();
    EXPECT_TRUE(road_->waitUntil([&] { return road_->controlStatusCount(0) >= 1; }, 20s))
        << "the game is still told that it is under control";
    EXPECT_TRUE(road_->waitUntil([&] { return windowLogHas(",control status sync thread will eixt."); }, 20s))
        << "the control-status thread still runs";
    road_->backend().resume();
}

// Leaves a process no descriptor to make while it lives: its soft limit is lowered to the lowest
// free descriptor number, so every open fails with EMFILE and the descriptors it has keep working.
// The process's threads open and close descriptors meanwhile, and one that was open at a look and
// closed after it would leave a slot free below the limit: the limit is lowered again until two
// looks in a row find no free slot below it, and a watcher lowers it again whenever one frees.
class DescriptorStarvation {
public:
    explicit DescriptorStarvation(pid_t pid) : pid_(pid) {
        if (::prlimit(pid_, RLIMIT_NOFILE, nullptr, &saved_) != 0)
            return;
        limit_ = saved_.rlim_cur;
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        int agreeing = 0;
        while (agreeing < 2 && std::chrono::steady_clock::now() < deadline) {
            const int lowered = lower();
            if (lowered < 0)
                return;
            agreeing = lowered == 0 ? agreeing + 1 : 0;
            std::this_thread::sleep_for(2ms);
        }
        ok_ = agreeing == 2;
        if (ok_)
            watcher_ = std::thread([this] {
                while (!done_) {
                    lower();
                    std::this_thread::sleep_for(1ms);
                }
            });
    }
    ~DescriptorStarvation() {
        done_ = true;
        if (watcher_.joinable())
            watcher_.join();
        if (limit_ != saved_.rlim_cur)
            ::prlimit(pid_, RLIMIT_NOFILE, &saved_, nullptr);
    }
    DescriptorStarvation(const DescriptorStarvation&) = delete;
    DescriptorStarvation& operator=(const DescriptorStarvation&) = delete;
    bool ok() const { return ok_; }

private:
    // One look at the process's descriptors: 1 when a slot below the limit was free and the limit
    // now stands there, 0 when none was, -1 when the look or the change failed.
    int lower() {
        std::set<int> open;
        std::error_code ec;
        for (const auto& e : std::filesystem::directory_iterator("/proc/" + std::to_string(pid_) + "/fd", ec))
            open.insert(std::atoi(e.path().filename().c_str()));
        if (ec)
            return -1;
        rlim_t lowestFree = 0;
        while (open.count(static_cast<int>(lowestFree)))
            ++lowestFree;
        if (lowestFree >= limit_)
            return 0;
        rlimit starved = saved_;
        starved.rlim_cur = lowestFree;
        if (::prlimit(pid_, RLIMIT_NOFILE, &starved, nullptr) != 0)
            return -1;
        limit_ = lowestFree;
        return 1;
    }

    pid_t pid_;
    rlimit saved_{};
    rlim_t limit_ = 0;
    bool ok_ = false;
    std::atomic<bool> done_{false};
    std::thread watcher_;
};

// The window program has no descriptor left for a while during a session: its status reads of the
// service fail, and that is no news of the service. Nothing ends on either side, and when the
// supporter really leaves, that end is reported.
TEST_F(RoadTest, NoDescriptorLeftDuringASessionEndsNothing) {
    ASSERT_NO_FATAL_FAILURE(startControlledSession());
    const pid_t window = road_->windowProcess(road_->mainWindow());
    ASSERT_GT(window, 0);

    const int starvedAt = road_->mark();
    const size_t failedBefore = windowLogCount("QueryServiceStatus error:");
    {
        DescriptorStarvation starved(window);
        ASSERT_TRUE(starved.ok());
        // Three control-status periods in a row whose read failed.
        EXPECT_TRUE(
            road_->waitUntil([&] { return windowLogCount("QueryServiceStatus error:") >= failedBefore + 3; }, 20s))
            << "the status reads did not go on";
    }
    EXPECT_NE(windowLogCount("QueryServiceStatus error:24"), 0u);
    EXPECT_FALSE(road_->waitForMethod("rcternimal", 0s, starvedAt)) << "a live session was reported ended";
    EXPECT_EQ(road_->controlStatusCount(0), 0u) << "the game was told that the control ended";
    EXPECT_FALSE(windowLogHas(",the service is gone,end the remote control."));
    EXPECT_EQ(road_->supporterStatus().rfind("OK joined", 0), 0u) << road_->supporterStatus();
    const size_t noticesBefore = road_->controlStatusCount(1);
    EXPECT_TRUE(road_->waitUntil([&] { return road_->controlStatusCount(1) >= noticesBefore + 2; }, 20s))
        << "the game is no longer told it is under control";

    const int leaving = road_->mark();
    ASSERT_TRUE(road_->supporterLeave());
    auto end = nextFor(*road_, "rcternimal", leaving);
    ASSERT_TRUE(end) << "no rcternimal after the supporter left";
    EXPECT_EQ(end->json().value("sessionid").toString(), road_->desktopSession());
    EXPECT_TRUE(road_->waitUntil([&] { return road_->controlStatusCount(0) >= 1; }, 20s));
}

// The watch decides the end of the control while the window program has no descriptor left, and
// the shortage lasts 15 watch periods: the stop cannot go out then, is tried once a period all that
// time, and goes out once there are descriptors again. The service ends the sessions and the
// supporter is out.
TEST_F(RoadTest, AStopDecidedWithoutADescriptorGoesOutLater) {
    ASSERT_NO_FATAL_FAILURE(startControlledSession());
    const pid_t window = road_->windowProcess(road_->mainWindow());
    ASSERT_GT(window, 0);
    // In the sanitizer build, a thread that starts while no descriptor is left trips the
    // sanitizer's own type check (it needs a pipe) and ends the program: the starvation begins
    // once the last thread the window program starts by itself has started, its log cleanup's.
    ASSERT_TRUE(road_->waitUntil([&] { return windowLogHas("start clear log file job."); }, 60s));
    ASSERT_TRUE(road_->otherWindowToFront());

    const std::string unsent = "notify server to stop all remote control failed,error : ";
    const size_t unsentBefore = windowLogCount(unsent);
    {
        DescriptorStarvation starved(window);
        ASSERT_TRUE(starved.ok());
        EXPECT_TRUE(road_->waitUntil([&] { return windowLogHas(",game lost active or had exit."); }, 60s))
            << "the watch did not give up on the game";
        // Tried when decided, and again every watch period (3 s here).
        constexpr size_t kShortPeriods = 15;
        EXPECT_TRUE(road_->waitUntil([&] { return windowLogCount(unsent) >= unsentBefore + 1 + kShortPeriods; }, 150s))
            << "the stop was tried " << windowLogCount(unsent) - unsentBefore << " times";
        EXPECT_FALSE(windowLogHas(",recv terminal remote control command:")) << "a stop went out without descriptors";
    }
    EXPECT_TRUE(road_->waitUntil([&] { return windowLogHas(",recv terminal remote control command:"); }, 20s))
        << "the service did not receive stop_remotecontrol";
    EXPECT_TRUE(road_->waitUntil([&] { return road_->supporterStatus().rfind("OK left", 0) == 0; }, 20s))
        << "the supporter is still in the session: " << road_->supporterStatus();
}

// A new request comes while a stop the watch decided without a descriptor is still pending: the
// stop was meant for the control before, and the new request's sessions live on until their
// supporter joins. The supporter is the road's only one: it leaves the old session first.
TEST_F(RoadTest, ANewRequestWhileAStopIsPendingGetsItsSessionAndSupporter) {
    ASSERT_NO_FATAL_FAILURE(startControlledSession());
    const pid_t window = road_->windowProcess(road_->mainWindow());
    ASSERT_GT(window, 0);
    // See AStopDecidedWithoutADescriptorGoesOutLater: no thread may start while starved.
    ASSERT_TRUE(road_->waitUntil([&] { return windowLogHas("start clear log file job."); }, 60s));
    ASSERT_TRUE(road_->otherWindowToFront());

    const std::string unsent = "notify server to stop all remote control failed,error : ";
    const std::string stopReceived = ",recv terminal remote control command:";
    {
        DescriptorStarvation starved(window);
        ASSERT_TRUE(starved.ok());
        ASSERT_TRUE(road_->waitUntil([&] { return windowLogHas(",game lost active or had exit."); }, 60s))
            << "the watch did not give up on the game";
        // Released just after a try, so that the request comes well before the next one.
        const size_t tried = windowLogCount(unsent);
        ASSERT_TRUE(road_->waitUntil([&] { return windowLogCount(unsent) > tried; }, 20s))
            << "the stop was not tried again";
    }
    const int before = requestSessions();
    ASSERT_GE(before, 0);
    // A stop that went out before the request is the old control's; none may follow the answer.
    const size_t stopsAtFeedback = windowLogCount(stopReceived);
    EXPECT_FALSE(road_->waitUntil([&] { return windowLogCount(stopReceived) > stopsAtFeedback; }, 8s))
        << "a stop went out after the new request";

    const int leaving = road_->mark();
    ASSERT_TRUE(road_->supporterLeave());
    ASSERT_TRUE(nextFor(*road_, "rcternimal", leaving)) << "no rcternimal after the supporter left";
    ASSERT_NO_FATAL_FAILURE(joinAndExpectBegin(before, 1));
    EXPECT_EQ(road_->supporterStatus().rfind("OK joined", 0), 0u) << road_->supporterStatus();
    EXPECT_EQ(windowLogCount(stopReceived), stopsAtFeedback);
}

// A crashed window program leaves its record behind; the service's messages still reach the
// window program that runs now.
TEST_F(RoadTest, CrashedWindowProgramDoesNotHideTheLiveOne) {
    ASSERT_TRUE(road_->registerGame(1));
    ASSERT_NE(road_->waitForService(30s), 0) << "the service never published its port";
    const int firstPid = road_->windowProcess(road_->mainWindow());
    ASSERT_GT(firstPid, 0);
    ASSERT_TRUE(road_->crashWindowProgram());

    int restart = road_->mark();
    ASSERT_TRUE(road_->startAnotherWindowProgram());
    ASSERT_TRUE(nextFor(*road_, "register_device_info", restart, 30s)) << "the new window program did not log in";
    EXPECT_TRUE(road_->waitUntil(
        [&] {
            uint32_t w = road_->mainWindow();
            return w != 0 && road_->windowProcess(w) != firstPid;
        },
        20s))
        << "the crashed window program's record is still taken for the main window";
    ASSERT_NE(road_->waitForService(30s), 0) << "no service after the window program came back";

    int tokens = road_->mark();
    ASSERT_TRUE(road_->gameSyncStatus(2));
    auto ui = nextFor(*road_, "uictrl", tokens, 30s);
    ASSERT_TRUE(ui) << "the game's status did not reach the live window program";
    EXPECT_EQ(ui->json().value("cmd").toInt(-1), 2);
}

// A failed log cleanup with no session restarts the window program: the new copy comes up although
// the old one still tears down, and logs in again. The old copy's teardown is slow here as with a
// service that is slow to stop: the service is held stopped, and a stand-in on the published port
// answers the window program's query with no session.
TEST_F(RoadTest, RestartAfterAFailedLogCleanupComesUp) {
    ASSERT_NE(road_->waitForService(30s), 0) << "the service never published its port";
    const uint32_t first = road_->mainWindow();
    const int firstPid = road_->windowProcess(first);
    ASSERT_GT(firstPid, 0);
    ASSERT_TRUE(road_->holdService(true));
    auto standIn = std::make_unique<testsupport::UdpServicePeer>(settings().SERVICE_PORT_MAPPING.toStdString());
    standIn->setAnswer(PKT_QUERYSESSION, testsupport::makeFrame(PKT_QUERYSESSION, "{\"sessionCount\":0}"));
    ASSERT_EQ(road_->servicePort(), standIn->port());

    int restart = road_->mark();
    ASSERT_TRUE(platform::desktop::postMessage(first, WM_CLEAR_LOG_FAILED, 0, 0));
    ASSERT_TRUE(standIn->waitForCount(PKT_QUERYSESSION, 1, 20s)) << "the window program asked no query";
    EXPECT_TRUE(road_->waitUntil(
        [&] {
            uint32_t w = road_->mainWindow();
            return w != 0 && road_->windowProcess(w) != firstPid;
        },
        60s))
        << "no window program came up after the restart";
    standIn.reset();
    road_->holdService(false);
    EXPECT_TRUE(road_->waitUntil([&] { return !road_->windowProcess(first); }, 30s)) << "the old copy stays";
    EXPECT_TRUE(nextFor(*road_, "register_device_info", restart, 60s)) << "the restarted window program did not log in";
}

TEST_F(RoadTest, NewerVersionOnTheServerIsInstalledAndTheProgramQuits) {
    const uint32_t window = road_->mainWindow();
    ASSERT_NE(window, 0u);
    const int pid = road_->windowProcess(window);
    ASSERT_GT(pid, 0);
    // Published once the program runs, so only its version-check thread (not the start-up check) finds it.
    const std::string folder = road_->env().root() + "/setup";
    std::filesystem::create_directories(folder);
    auto maker = testsupport::SigningAuthority::maker(folder);
    ASSERT_TRUE(maker.ok());
    const std::string setup = folder + "/Brindleway_Setup.exe";
    ASSERT_TRUE(maker.signAsMaker(testsupport::binPath("recordargs"), setup));
    road_->backend().putFile("Brindleway_Setup.exe", QByteArray::fromStdString(testsupport::readFile(setup)));
    road_->backend().putFile("update.ini", QByteArray("[UPDATE]\r\nVersion=99.0.0.1\r\nURL=") +
                                               road_->backendUrl().toUtf8() + "/download/Brindleway_Setup.exe\r\n");

    const std::string recorded = road_->env().appDir() + "/recorded_args.txt";
    ASSERT_TRUE(road_->waitUntil([&] { return std::filesystem::exists(recorded); }, 90s))
        << "the setup program was not started";
    // The command line is "silence" alone, as the setup program's own start takes it.
    EXPECT_EQ(testsupport::readFile(recorded), "silence\n");
    EXPECT_TRUE(road_->waitUntil([&] { return road_->windowProcess(window) != pid; }, 30s))
        << "the window program did not quit for the install";
    EXPECT_TRUE(windowLogHas("detected new version from server : 99.0.0.1"));
    EXPECT_TRUE(windowLogHas("download completed,begin install."));
}

} // namespace

namespace {

// The UDP sockets the process `pid` holds, from its descriptors and the kernel's table: each one's
// port and the datagrams the kernel dropped on their way to it (its queue full, or its filter).
struct UdpSocketRow {
    uint16_t port = 0;
    uint64_t drops = 0;
};
std::vector<UdpSocketRow> udpSocketsOf(pid_t pid) {
    std::set<std::string> inodes;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
        std::error_code lec;
        std::string target = std::filesystem::read_symlink(e.path(), lec).string();
        if (target.rfind("socket:[", 0) == 0)
            inodes.insert(target.substr(8, target.size() - 9));
    }
    std::vector<UdpSocketRow> rows;
    std::istringstream table(testsupport::readFile("/proc/net/udp"));
    std::string line;
    std::getline(table, line); // the heading
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode, ref, pointer;
        uint64_t drops = 0;
        fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode >>
            ref >> pointer >> drops;
        size_t colon = local.find(':');
        if (colon != std::string::npos && inodes.count(inode))
            rows.push_back({static_cast<uint16_t>(std::stoul(local.substr(colon + 1), nullptr, 16)), drops});
    }
    return rows;
}

std::set<uint16_t> udpPortsOf(pid_t pid) {
    std::set<uint16_t> ports;
    for (const UdpSocketRow& r : udpSocketsOf(pid))
        ports.insert(r.port);
    return ports;
}

// The datagrams the kernel dropped on their way to the sockets of `pid`.
uint64_t udpDropsOf(pid_t pid) {
    uint64_t n = 0;
    for (const UdpSocketRow& r : udpSocketsOf(pid))
        n += r.drops;
    return n;
}

// Lines of the window program's own log files (the service's left out) that hold `text`.
size_t windowProgramLogCount(RoadFixture& road, const std::string& text) {
    size_t n = 0;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(road.windowLogFolder(), ec)) {
        if (e.path().filename().string().find("service") != std::string::npos)
            continue;
        const std::string log = testsupport::readFile(e.path().string());
        for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1))
            ++n;
    }
    return n;
}

// The port of the window program's last registration, from the service's log; 0 when none.
uint16_t registeredPort(RoadFixture& road) {
    static const std::string marker = ",recv client reg sync addr : 127.0.0.1:";
    uint16_t port = 0;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(road.windowLogFolder(), ec)) {
        const std::string log = testsupport::readFile(e.path().string());
        size_t at = log.rfind(marker);
        if (at != std::string::npos)
            port = static_cast<uint16_t>(std::strtoul(log.c_str() + at + marker.size(), nullptr, 10));
    }
    return port;
}

// For another user's body: a UDP socket at `port` on `ip` when it can be had ('h' told on
// `control`), else one on 127.0.0.2 at a port the system chooses ('n' told); -1 when neither.
// With `tryFor`, the port is tried again and again for that long and taken the moment it is free:
// a service's port freed here is the first one that a service starting beside us tries.
int strangersSocket(int control, uint32_t ip, uint16_t port, std::chrono::milliseconds tryFor = 0ms) {
    const auto deadline = std::chrono::steady_clock::now() + tryFor;
    int fd = -1;
    while ((fd = testsupport::foreignUdpSocket(ip, port)) < 0 && std::chrono::steady_clock::now() < deadline)
        ::usleep(100);
    const char held = fd >= 0 ? 'h' : 'n';
    if (fd < 0)
        fd = testsupport::foreignUdpSocket(0x7F000002u, 0);
    if (fd >= 0)
        testsupport::foreignTell(control, held);
    return fd;
}

// The bytes in the window program's and the service's log files.
long long logBytes(const RoadFixture& road) {
    long long n = 0;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(road.windowLogFolder(), ec))
        n += static_cast<long long>(e.file_size(ec));
    return n;
}

} // namespace

// Another user forges the service's session report to the window program's registered socket:
// "from 127.0.0.1" at the service's port with a socket bound on 127.0.0.2 (IP_PKTINFO) while the
// service runs, and from a socket of its own at the service's port once the service is gone. The
// service's port cannot be bound on 127.0.0.2, and neither report is taken for the service's: no
// rcbegin for the made-up session goes to the server. The first comes from another port, and the
// kernel drops it before the window program's queue; the second comes from the service's port and
// is refused by its sender's owner, which the window program logs.
TEST_F(RoadTest, ForgedSessionReportsToTheWindowProgramAreRefused) {
    if (!testsupport::ForeignUser::available())
        GTEST_SKIP() << "sending as another user needs root";
    ASSERT_NE(road_->waitForService(30s), 0) << "the service never published its port";
    const int first = requestSessions(); // registers the window program's socket with the service
    ASSERT_GE(first, 0);
    const uint16_t servicePort = static_cast<uint16_t>(road_->servicePort());
    uint16_t registered = 0;
    ASSERT_TRUE(road_->waitUntil([&] { return (registered = registeredPort(*road_)) != 0; }, 20s));
    const pid_t window = road_->windowProcess(road_->mainWindow());
    ASSERT_GT(window, 0);
    const std::string report = testsupport::makeFrame(
        PKT_SESSIONCONNECTED, "{\"method\":\"control_sync\",\"sessionName\":\"forged-session\"}");

    struct Case {
        const char* what;
        bool serviceGone;
    } cases[] = {{"bound on 127.0.0.2 while the service runs", false},
                 {"at the service's port once the service is gone", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const int before = road_->mark();
        const size_t refusedBefore = windowProgramLogCount(*road_, ",drop packet from untrusted sender : 127.0.0.1:");
        const uint64_t droppedBefore = udpDropsOf(window);
        const bool gone = c.serviceGone;
        testsupport::ForeignUser stranger;
        ASSERT_TRUE(stranger.start([&](int control) {
            const int fd = gone ? strangersSocket(control, 0x7F000001u, servicePort, 30s)
                                : strangersSocket(control, 0x7F000002u, servicePort);
            if (fd < 0)
                return 2;
            // Again and again until told to stop: a refusal line is written at most once a period.
            for (;;) {
                if (!(gone ? testsupport::foreignSend(fd, report, registered)
                           : testsupport::foreignForgedSend(fd, report, registered)))
                    return 3;
                pollfd p{control, POLLIN, 0};
                if (::poll(&p, 1, 20) == 1)
                    return 0;
            }
        }));
        if (c.serviceGone) {
            ASSERT_TRUE(road_->killService());
        }
        char held = 0;
        ASSERT_TRUE(stranger.hear(held));
        if (c.serviceGone) {
            ASSERT_EQ(held, 'h') << "the dead service's port was not free";
        } else {
            EXPECT_EQ(held, 'n') << "another user holds the service's port on 127.0.0.2";
        }
        if (c.serviceGone) {
            EXPECT_TRUE(road_->waitUntil(
                [&] {
                    return windowProgramLogCount(*road_, ",drop packet from untrusted sender : 127.0.0.1:") >
                           refusedBefore;
                },
                30s))
                << "the window program logged no refusal";
        } else {
            EXPECT_TRUE(road_->waitUntil([&] { return udpDropsOf(window) > droppedBefore; }, 30s))
                << "the kernel dropped none of the forged reports";
        }
        ASSERT_TRUE(stranger.tell('q'));
        int code = -1;
        ASSERT_TRUE(stranger.wait(code));
        EXPECT_EQ(code, 0);
        // Asked once, now: no supporter joined, so any rcbegin was made up.
        EXPECT_FALSE(road_->backend().waitForMethod("rcbegin", 0ms, before))
            << "a forged report made the window program begin";
    }
}

// Another user answers the window program's session request in the service's name, "from
// 127.0.0.1" at the service's port (bound on 127.0.0.2, IP_PKTINFO), while the service is held
// stopped. The port cannot be bound there, so the forged answer comes from another port and the
// kernel drops it before the request's queue, and the feedback carries the service's own sessions
// once it goes on.
TEST_F(RoadTest, AForgedSessionAnswerIsRefused) {
    if (!testsupport::ForeignUser::available())
        GTEST_SKIP() << "sending as another user needs root";
    ASSERT_NE(road_->waitForService(30s), 0) << "the service never published its port";
    const uint16_t servicePort = static_cast<uint16_t>(road_->servicePort());
    const pid_t window = road_->windowProcess(road_->mainWindow());
    ASSERT_GT(window, 0);
    const std::string answer = testsupport::makeFrame(
        PKT_REQUEST_SESSION,
        "{\"address\":\"forged-link\",\"sessionName\":\"forged-desktop\",\"sessionSound\":\"forged-sound\"}");
    testsupport::ForeignUser stranger;
    ASSERT_TRUE(stranger.start([&](int control) {
        const int fd = strangersSocket(control, 0x7F000002u, servicePort);
        if (fd < 0)
            return 2;
        // Each port it is told (two bytes, 0 ends) gets the forged answer.
        for (;;) {
            const unsigned lo = static_cast<unsigned char>(testsupport::foreignHear(control));
            const unsigned hi = static_cast<unsigned char>(testsupport::foreignHear(control));
            const uint16_t to = static_cast<uint16_t>(lo | (hi << 8));
            if (to == 0)
                return 0;
            if (!testsupport::foreignForgedSend(fd, answer, to))
                return 3;
            testsupport::foreignTell(control, 's');
        }
    }));
    char held = 0;
    ASSERT_TRUE(stranger.hear(held));
    EXPECT_EQ(held, 'n') << "another user holds the service's port on 127.0.0.2";

    const std::set<uint16_t> known = udpPortsOf(window);
    const uint64_t droppedBefore = udpDropsOf(window);
    ASSERT_TRUE(road_->holdService(true));
    const int before = road_->sendRequest();
    ASSERT_GE(before, 0);
    // Every socket the window program opens for the request hears the forged answer.
    std::set<uint16_t> told;
    auto tellNewPorts = [&] {
        for (uint16_t p : udpPortsOf(window)) {
            if (known.count(p) || told.count(p))
                continue;
            told.insert(p);
            char sent = 0;
            if (!stranger.tell(static_cast<char>(p & 0xFF)) || !stranger.tell(static_cast<char>(p >> 8)) ||
                !stranger.hear(sent))
                return false;
        }
        return udpDropsOf(window) > droppedBefore ||
               road_->backend().waitForMethod("feedback_request", 0ms, before).has_value();
    };
    EXPECT_TRUE(road_->waitUntil(tellNewPorts, 20s)) << "no socket of the request was seen";
    EXPECT_GT(udpDropsOf(window), droppedBefore) << "the kernel dropped no forged answer";
    ASSERT_TRUE(road_->holdService(false));
    stranger.tell(0);
    stranger.tell(0);
    int code = -1;
    ASSERT_TRUE(stranger.wait(code));
    EXPECT_EQ(code, 0);

    auto feedback = road_->waitForFeedback(30s, before);
    ASSERT_TRUE(feedback) << "no feedback_request for the request";
    QJsonObject session = feedback->json().value("session_object").toObject();
    EXPECT_NE(session.value("link_address").toString(), "forged-link");
    EXPECT_NE(session.value("desktop_session").toString(), "forged-desktop");
    EXPECT_NE(session.value("sound_session").toString(), "forged-sound");
}

// The service has no descriptor left while the supporter leaves: the lookup of the window
// program's socket cannot be made for that report, which is not sent, and the registration stays.
// The next session's reports reach the live window program.
TEST_F(RoadTest, NoDescriptorLeftInTheServiceKeepsTheWindowProgramRegistered) {
    ASSERT_NO_FATAL_FAILURE(startControlledSession());
    const std::vector<pid_t> services = road_->serviceProcesses();
    ASSERT_EQ(services.size(), 1u);
    const size_t unsentBefore = windowLogCount("send session synccontrol status err : ");
    {
        DescriptorStarvation starved(services[0]);
        ASSERT_TRUE(starved.ok());
        ASSERT_TRUE(road_->supporterLeave());
        EXPECT_TRUE(road_->waitUntil(
            [&] { return windowLogCount("send session synccontrol status err : ") > unsentBefore; }, 20s))
            << "the end report was not tried while the service had no descriptor";
    }
    EXPECT_FALSE(windowLogHas(",drop client reg sync addr")) << "the registration was dropped";
    const int before = requestSessions();
    ASSERT_GE(before, 0);
    ASSERT_NO_FATAL_FAILURE(joinAndExpectBegin(before, 1));
}

// A communication server that floods short-cut commands for another device, 30,000 frames a second:
// each one is answered and logged. Whether the server reads or not, the log grows by no more than
// the logger's limit per statement allows a second; one that reads nothing gets the link dropped
// once the answers pile up (1 MiB), and made again, while the window program's memory stays flat.
// One test for each, as a sanitizer build takes longer for both than one test may run.
namespace {

class RoadFloodTest : public RoadTest, public ::testing::WithParamInterface<testsupport::ServerReadingCase> {};

} // namespace

TEST_P(RoadFloodTest, AFloodOfForeignShortcutsCostsBoundedMemoryAndLog) {
    const int pid = road_->windowProcess(road_->mainWindow());
    ASSERT_GT(pid, 0);
    // The sanitized programs take the frames in several times slower (about 2,300 a second, a few
    // hundred on a loaded machine), so the waits that only catch one that never gets there are
    // nearly as long as one test may run.
    const bool sanitized = testsupport::sanitizedBuild();
    const auto framesWait = sanitized ? 240s : 60s;
    const auto dropWait = sanitized ? 240s : 25s;
    const testsupport::ServerReadingCase& c = GetParam();
    {
        SCOPED_TRACE(c.what);
        const int mark = road_->mark();
        const long long logBefore = logBytes(*road_);
        const long rssBefore = testsupport::residentKb(pid);
        long highest = rssBefore;
        const auto started = std::chrono::steady_clock::now();
        ASSERT_TRUE(road_->backend().flood(30000, c.serverReads));
        auto sample = [&] {
            highest = std::max(highest, testsupport::residentKb(pid));
            return true;
        };
        std::optional<BackendMessage> again;
        if (c.serverReads) {
            // Five seconds' worth of frames taken in, then the link is still the same one.
            EXPECT_TRUE(road_->waitUntil(
                [&] {
                    sample();
                    return road_->backend().tcpState().value("flood").toObject().value("frames").toDouble() >= 150000;
                },
                framesWait))
                << "the window program did not take the frames in";
            EXPECT_FALSE(road_->backend().waitForMethod("register_device_info", 0ms, mark))
                << "the link was made again";
        } else {
            // Within the 25 s (plain build) the flood is measured over, the link is dropped and made
            // again.
            EXPECT_TRUE(road_->waitUntil(
                [&] {
                    sample();
                    again = road_->backend().waitForMethod("register_device_info", 0ms, mark);
                    return again.has_value();
                },
                dropWait))
                << "the link to a server that reads nothing was never made again";
        }
        const QJsonObject flood = road_->backend().stopFlood();
        if (c.serverReads) {
            EXPECT_GT(flood.value("answers").toDouble(), 1000) << "the window program answered (almost) nothing";
        }
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        const long long logGrowth = logBytes(*road_) - logBefore;
        std::fprintf(stderr, "[%s] %.0f frames in %.1f s: log +%lld bytes, resident +%ld KiB (highest)\n", c.what,
                     flood.value("frames").toDouble(), seconds, logGrowth, highest - rssBefore);
        const double logLimit = testsupport::floodLogLimit(seconds);
        EXPECT_LT(static_cast<double>(logGrowth), logLimit)
            << "the log grew by " << logGrowth << " bytes in " << seconds << " s";
        if (!testsupport::sanitizedBuild()) {
            EXPECT_LT(highest - rssBefore, 32L << 10) << "resident size grew by " << (highest - rssBefore) << " KiB";
        }
        // Every line of the answer is there at least once, with the other device's serial.
        EXPECT_TRUE(windowLogHas(",invalid control request,local sn:" + road_->deviceSn().toStdString() +
                                 ",request parse sn is :00000000000000000000000000000000"));
        if (!c.serverReads) {
            ASSERT_TRUE(again);
            EXPECT_TRUE(windowLogHas(",send queue above the limit,disconnect."));
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Flood, RoadFloodTest, ::testing::ValuesIn(testsupport::kServerReadingCases),
                         [](const auto& i) { return std::string(i.param.name); });

namespace {

// Three processes of another user, 128 sockets each, sending 8-byte junk to `port` (and to each
// port added later) as fast as they go: bounded to 15 million datagrams and 40 s each. Started
// once each has sent 50,000, hundreds of times what a socket's queue holds of them.
class StrangersFlood {
public:
    static constexpr uint64_t kWarmup = 50000;
    bool start(uint16_t port) {
        for (auto& f : flooders_) {
            f = std::make_unique<testsupport::ForeignUser>();
            if (!f->start([port](int control) {
                    return testsupport::foreignBoundedFlood(control, std::string(8, '\x5a'), 128, port, 15000000, 40s,
                                                            kWarmup);
                }))
                return false;
        }
        for (auto& f : flooders_) {
            char ready = 0;
            if (!f->hear(ready) || ready != 'r')
                return false;
        }
        started_ = std::chrono::steady_clock::now();
        return true;
    }
    bool add(uint16_t port) {
        for (auto& f : flooders_)
            if (!testsupport::addFloodTarget(*f, port))
                return false;
        return true;
    }
    // Ends the flood; the datagrams sent, and over how long.
    bool stop(uint64_t& sent, double& seconds) {
        sent = 0;
        for (auto& f : flooders_) {
            uint64_t n = 0;
            int code = -1;
            // A flood that reached its bound has told its count already.
            f->tell('q');
            if (!testsupport::floodCount(*f, n) || !f->wait(code) || code != 0)
                return false;
            sent += n;
        }
        seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started_).count();
        return true;
    }

private:
    std::unique_ptr<testsupport::ForeignUser> flooders_[3];
    std::chrono::steady_clock::time_point started_;
};

} // namespace

// Another user reads the window program's ports in /proc/net/udp and floods them with junk from 3 x
// 128 sockets: the registered socket while the supporter joins and leaves, and a request's socket
// while the service answers. The kernel drops the junk before it is queued, so the service's
// reports are not crowded out: rcbegin and rcternimal for the real session reach the server within
// 10 s of the supporter's join and leave, and the request's answer arrives.
TEST_F(RoadTest, AFloodFromAnotherUserCrowdsOutNoReportOfTheService) {
    if (!testsupport::ForeignUser::available())
        GTEST_SKIP() << "sending as another user needs root";
    ASSERT_TRUE(road_->registerGame(1));
    ASSERT_NE(road_->waitForService(30s), 0) << "the service never published its port";
    ASSERT_GE(requestSessions(), 0); // registers the window program's socket with the service
    uint16_t registered = 0;
    ASSERT_TRUE(road_->waitUntil([&] { return (registered = registeredPort(*road_)) != 0; }, 20s));
    const pid_t window = road_->windowProcess(road_->mainWindow());
    ASSERT_GT(window, 0);
    // The figure the session reports are held to; a sanitizer's runtime slows every program down.
    const auto bound = testsupport::sanitizedBuild() ? 30s : 10s;
    auto report = [](const char* what, uint64_t sent, double seconds, double waited) {
        std::fprintf(stderr, "[flood] %s: %.2f s after the event; %llu datagrams in %.1f s\n", what, waited,
                     static_cast<unsigned long long>(sent), seconds);
    };

    {
        SCOPED_TRACE("the registered socket flooded while the supporter joins and leaves");
        StrangersFlood flood;
        ASSERT_TRUE(flood.start(registered));
        const int joining = road_->mark();
        ASSERT_GT(road_->supporterJoin(1), 0) << "the relay did not let the supporter join";
        auto joined = std::chrono::steady_clock::now();
        auto begin = road_->waitForMethod("rcbegin", bound, joining);
        const double beginAfter = std::chrono::duration<double>(std::chrono::steady_clock::now() - joined).count();
        const int leaving = road_->mark();
        ASSERT_TRUE(road_->supporterLeave());
        auto left = std::chrono::steady_clock::now();
        auto end = road_->waitForMethod("rcternimal", bound, leaving);
        const double endAfter = std::chrono::duration<double>(std::chrono::steady_clock::now() - left).count();
        uint64_t sent = 0;
        double seconds = 0;
        ASSERT_TRUE(flood.stop(sent, seconds));
        report("rcbegin", sent, seconds, beginAfter);
        report("rcternimal", sent, seconds, endAfter);
        ASSERT_TRUE(begin) << "no rcbegin within " << bound.count() << " s of the join";
        EXPECT_EQ(begin->json().value("sessionid").toString(), road_->desktopSession());
        EXPECT_EQ(begin->json().value("device_sn").toString(), road_->deviceSn());
        ASSERT_TRUE(end) << "no rcternimal within " << bound.count() << " s of the leave";
        EXPECT_EQ(end->json().value("sessionid").toString(), road_->desktopSession());
    }
    {
        SCOPED_TRACE("a request's socket flooded while the service answers");
        StrangersFlood flood;
        ASSERT_TRUE(flood.start(registered));
        const std::set<uint16_t> known = udpPortsOf(window);
        // Held while the request's socket is found and flooded; the window program waits for the
        // answer meanwhile.
        ASSERT_TRUE(road_->holdService(true));
        const int before = road_->sendRequest();
        ASSERT_GE(before, 0);
        std::set<uint16_t> added;
        const bool found = road_->waitUntil(
            [&] {
                for (uint16_t p : udpPortsOf(window)) {
                    if (!known.count(p) && !added.count(p) && flood.add(p))
                        added.insert(p);
                }
                return !added.empty();
            },
            20s);
        ASSERT_TRUE(road_->holdService(false));
        auto released = std::chrono::steady_clock::now();
        auto feedback = road_->waitForFeedback(bound, before);
        const double after = std::chrono::duration<double>(std::chrono::steady_clock::now() - released).count();
        uint64_t sent = 0;
        double seconds = 0;
        ASSERT_TRUE(flood.stop(sent, seconds));
        report("feedback_request", sent, seconds, after);
        ASSERT_TRUE(found) << "the request's socket was not seen";
        ASSERT_TRUE(feedback) << "the request's answer did not arrive";
        EXPECT_EQ(feedback->json().value("verify").toInt(-1), 0);
    }
}
