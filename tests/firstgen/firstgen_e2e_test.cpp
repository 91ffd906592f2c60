// The first-generation program end to end on loopback: the real backend, relay and supporter, the
// program logging in from its saved login, and one remote-control request through to its end.
#include "app/core/cutils.h"
#include "app/core/packet_types.h"
#include "app/core/settings.h"
#include "app/core/window_messages.h"
#include "platform/desktop.h"
#include "tests/firstgen/firstgen_fixture.h"
#include "tests/support/backend_control.h"
#include "tests/support/game_control.h"
#include "tests/support/kprelay_control.h"
#include "tests/support/signing.h"
#include "tests/support/test_env.h"

#include <filesystem>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <QJsonObject>
#include <QRegularExpression>
#include <QString>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>

namespace {

using namespace std::chrono_literals;
using namespace testsupport;

constexpr const char* kAccount = "player01@qq.com";
constexpr const char* kPassword = "Hollow-2026";
constexpr const char* kAccountId = "80012345";
constexpr const char* kRelayKey = "firstgen-relay-key";
constexpr const char* kSupporterKey = "firstgen-supporter-key";

class FirstGenRoad : public firstgentest::FirstGenBackendTest {
protected:
    explicit FirstGenRoad(double timeScale = 0.1)
        : FirstGenBackendTest({kAccount, kPassword, kAccountId, kRelayKey, kSupporterKey}), timeScale_(timeScale) {}

    void SetUp() override {
        startRelayAndBackend(timeScale_);
        if (HasFatalFailure() || IsSkipped())
            return;
        ASSERT_TRUE(supporter_.start(relay_.port(), kSupporterKey, env_->root() + "/supporter.log"));
        settings_ = backendSettings();
        settings_["UPDATE_INI_URL"] = backend_.baseUrl().toStdString() + "/download/update.ini";
        env_->writeSettings(settings_);
        setConfigIniPath(QString::fromStdString(env_->appDir() + "/configure.ini"));
        using CommonUtils::CUtils;
        ASSERT_TRUE(CUtils::set_remember_pwd(true) && CUtils::set_auto_login(true) &&
                    CUtils::set_login_account(kAccount) && CUtils::set_login_password(kPassword));
    }

    void TearDown() override {
        program_.stop();
        supporter_.stop();
        backend_.stop();
        relay_.stop();
    }

    bool startProgram(ChildProcess& child, const std::string& out) {
        return child.start(binPath("Brindleway_firstgen.exe"), {}, env_->childEnvironment(), env_->root() + out);
    }
    const BackendControl& backend() const { return backend_.control(); }
    std::string logPath() const { return env_->appDir() + "/Brindleway_firstgen.log"; }
    int mark() const {
        auto all = backend().messages();
        return all.empty() ? 0 : all.back().index;
    }

    // Requests remote control and waits for its answer; the answer's JSON (empty on time-out).
    QJsonObject requestAndWaitForFeedback() {
        int before = mark();
        if (!backend().requestRemoteControl())
            return QJsonObject();
        auto feedback = backend().waitForMethod("feedback_request", 60s, before);
        return feedback ? feedback->json() : QJsonObject();
    }
    std::vector<BackendMessage> messagesWithMethod(const QString& method, int after) const {
        std::vector<BackendMessage> out;
        for (const BackendMessage& m : backend().messages(after))
            if (m.method == method)
                out.push_back(m);
        return out;
    }

    double timeScale_;
    std::map<std::string, std::string> settings_;
    SupporterProcess supporter_;
    ChildProcess program_;
};

TEST_F(FirstGenRoad, RequestFeedbackJoinStatusAndLeave) {
    ASSERT_TRUE(startProgram(program_, "/firstgen.out"));

    // Registration after the connect: the fixed "ver" and no client version or type.
    auto reg = backend().waitForMethod("register_device_info", 60s);
    ASSERT_TRUE(reg) << readFile(logPath());
    QJsonObject r = reg->json();
    EXPECT_EQ(r.value("ver").toString(), "25");
    EXPECT_EQ(r.value("qvid").toString(), kAccountId);
    EXPECT_FALSE(r.contains("client_version"));
    const QString sn = r.value("device_sn").toString();
    EXPECT_TRUE(QRegularExpression("^[0-9A-F]{32}$").match(sn).hasMatch()) << sn.toStdString();

    // The first request logs the client in to the relay and answers with one desktop session.
    int before = mark();
    ASSERT_TRUE(backend().requestRemoteControl());
    auto feedback = backend().waitForMethod("feedback_request", 60s, before);
    ASSERT_TRUE(feedback) << readFile(logPath());
    QJsonObject f = feedback->json();
    EXPECT_EQ(f.value("verify").toInt(-1), 0);
    EXPECT_EQ(f.value("device_sn").toString(), sn);
    QJsonObject session = f.value("session_object").toObject();
    const QString linkAddress = session.value("link_address").toString();
    const QString desktopSession = session.value("desktop_session").toString();
    ASSERT_FALSE(linkAddress.isEmpty());
    ASSERT_FALSE(desktopSession.isEmpty());
    EXPECT_TRUE(session.contains("sound_session"));
    EXPECT_EQ(session.value("sound_session").toString(), "");

    // The supporter joins: status reports follow with the relay's connection kind, without device_sn.
    before = mark();
    int kind = supporter_.join(linkAddress.toStdString(), desktopSession.toStdString(), 3);
    ASSERT_GT(kind, 0);
    auto first = backend().waitForMethod("rrs", 30s, before);
    ASSERT_TRUE(first) << readFile(logPath());
    auto second = backend().waitForMethod("rrs", 30s, first->index);
    ASSERT_TRUE(second) << "status is reported again while the session stays connected";
    for (const auto& m : {*first, *second}) {
        QJsonObject o = m.json();
        EXPECT_EQ(o.value("sessionid").toString(), desktopSession);
        EXPECT_EQ(o.value("status").toInt(), 1);
        EXPECT_EQ(o.value("connecttype").toInt(), kind);
        EXPECT_FALSE(o.contains("device_sn"));
    }

    // The supporter leaves: the session-end text (no method, UTF-8), then the link is built anew
    // and the device registers again with the same serial.
    before = mark();
    ASSERT_TRUE(supporter_.leave());
    auto end = backend().waitForType(PKT_RCTERNIMAL, 30s, before);
    ASSERT_TRUE(end) << readFile(logPath());
    QJsonObject e = end->json();
    EXPECT_FALSE(e.contains("method"));
    EXPECT_EQ(e.value("device_sn").toString(), sn);
    EXPECT_EQ(e.value("sessionid").toString(), desktopSession);
    auto again = backend().waitForMethod("register_device_info", 30s, end->index);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->json().value("device_sn").toString(), sn);

    // A second request while logged in: another desktop session at once, verify 0.
    before = mark();
    ASSERT_TRUE(backend().requestRemoteControl());
    auto feedback2 = backend().waitForMethod("feedback_request", 60s, before);
    ASSERT_TRUE(feedback2);
    EXPECT_EQ(feedback2->json().value("verify").toInt(-1), 0);
    QString secondSession = feedback2->json().value("session_object").toObject().value("desktop_session").toString();
    EXPECT_FALSE(secondSession.isEmpty());
    EXPECT_NE(secondSession, desktopSession);

    // One log file in the program's folder, lines in this build's style.
    std::string log = readFile(logPath());
    EXPECT_NE(log.find("[" + std::to_string(program_.pid()) + "][INFO]:"), std::string::npos) << log;
    EXPECT_NE(log.find(",client login success."), std::string::npos);
    EXPECT_EQ(log.find(kRelayKey), std::string::npos) << "the relay credential is never logged";
    // The places of this build's window: the session handler and the socket step by their names.
    for (const char* place : {"]:CMainFrame::OnSessionEvent", "]:CMainFrame::createClinetSocket"})
        EXPECT_NE(log.find(place), std::string::npos) << place;
    for (const char* place : {"handleSessionEvent", "createClientSocket"})
        EXPECT_EQ(log.find(place), std::string::npos) << place;
}

TEST_F(FirstGenRoad, RelayDropIsFollowedByAFreshLoginAtTheNextRequest) {
    ASSERT_TRUE(startProgram(program_, "/firstgen.out"));
    ASSERT_TRUE(backend().waitForMethod("register_device_info", 60s)) << readFile(logPath());
    QJsonObject first = requestAndWaitForFeedback();
    ASSERT_EQ(first.value("verify").toInt(-1), 0) << readFile(logPath());
    ASSERT_EQ(relay_.loginAttempts(), 1);
    const std::string client = first.value("session_object").toObject().value("link_address").toString().toStdString();

    // The relay lets go of the client: the program sees the drop and ends its sessions.
    ASSERT_TRUE(relay_.drop(client));
    ASSERT_TRUE(
        waitFor([&] { return readFile(logPath()).find(",disconnect from p2p server.") != std::string::npos; }, 30s))
        << readFile(logPath());

    // The next request is served: a fresh relay login and a new desktop session.
    QJsonObject second = requestAndWaitForFeedback();
    EXPECT_EQ(second.value("verify").toInt(-1), 0) << readFile(logPath());
    EXPECT_FALSE(second.value("session_object").toObject().value("desktop_session").toString().isEmpty());
    EXPECT_EQ(relay_.loginAttempts(), 2);
}

TEST_F(FirstGenRoad, GameAndServiceMessagesChangeNothingOnTheWire) {
    ASSERT_TRUE(startProgram(program_, "/firstgen.out"));
    ASSERT_TRUE(backend().waitForMethod("register_device_info", 60s)) << readFile(logPath());
    int before = mark();

    // A game that registers itself with the main window at start, and the game's two status
    // messages and the install message posted to the window.
    GameControl game(env_->root() + "/game.jsonl", {"--register"});
    ASSERT_TRUE(game.start());
    platform::desktop::WindowHandle main =
        platform::desktop::findWindow(MAIN_WINDOW_CLASS, QString::fromUtf8(MAIN_WINDOW_TITLE).toStdString());
    ASSERT_NE(main, 0u);
    std::string windows = game.command({"windows"});
    ASSERT_EQ(windows.rfind("ok ", 0), 0u) << windows;
    uintptr_t gameWindow = std::stoul(windows.substr(3));
    ASSERT_TRUE(game.ok({"register", std::to_string(gameWindow), "1"}));
    ASSERT_TRUE(platform::desktop::postMessage(main, WM_GAME_UI_CONTROL, 1, 0));
    ASSERT_TRUE(platform::desktop::postMessage(main, WM_GAME_PULL_KEYBOARD, 0, 0));
    ASSERT_TRUE(platform::desktop::postMessage(main, WM_INSTALL_STARTED, 0, 0));

    // Two requests after them are answered, and the program runs on.
    ASSERT_EQ(requestAndWaitForFeedback().value("verify").toInt(-1), 0) << readFile(logPath());
    ASSERT_EQ(requestAndWaitForFeedback().value("verify").toInt(-1), 0) << readFile(logPath());
    EXPECT_TRUE(program_.running());
    for (const char* method : {"update_gl", "uictrl", "pullkb", "rcbegin", "goodbye"})
        EXPECT_TRUE(messagesWithMethod(method, before).empty()) << method;
}

// The foreground watch with the real signed game: a tick is seen as the watch's debugger line on
// the program's standard error, so the test changes the window in front between ticks.
class FirstGenWatch : public FirstGenRoad {
protected:
    size_t ticks() const {
        std::string out = readFile(env_->root() + "/firstgen.out");
        size_t n = 0;
        for (size_t at = out.find(",current foreground window class name"); at != std::string::npos;
             at = out.find(",current foreground window class name", at + 1))
            ++n;
        return n;
    }
    bool waitForTicks(size_t n) const {
        return waitFor([&] { return ticks() >= n; }, 90s);
    }
};

TEST_F(FirstGenWatch, FiveMissesEndTheControlAndAHitResetsTheCount) {
    // The game from a copy signed as the maker, trusted against the test's own CA.
    std::filesystem::create_directories(env_->root() + "/ca");
    std::filesystem::create_directories(env_->root() + "/game");
    SigningAuthority authority(env_->root() + "/ca");
    ASSERT_TRUE(authority.ok());
    const std::string signedGame = env_->root() + "/game/Game.exe";
    ASSERT_TRUE(authority.signAsMaker(binPath("Game.exe"), signedGame));
    ::chmod(signedGame.c_str(), 0755);
    settings_["SIGNER_CA_CERT"] = authority.caCertPath();
    env_->writeSettings(settings_);

    GameControl game(env_->root() + "/game.jsonl");
    ASSERT_TRUE(game.start(signedGame, {}));
    std::string windows = game.command({"windows"});
    ASSERT_EQ(windows.rfind("ok ", 0), 0u) << windows;
    const std::string gameWindow = windows.substr(3, windows.find_first_of(" \t\n", 3) - 3);
    const std::string other = std::to_string(game.openWindow("Other WndClass", "notes"));
    ASSERT_NE(other, "0");

    ASSERT_TRUE(startProgram(program_, "/firstgen.out"));
    ASSERT_TRUE(backend().waitForMethod("register_device_info", 60s)) << readFile(logPath());
    QJsonObject feedback = requestAndWaitForFeedback();
    ASSERT_EQ(feedback.value("verify").toInt(-1), 0) << readFile(logPath());
    QJsonObject session = feedback.value("session_object").toObject();
    const std::string desktopSession = session.value("desktop_session").toString().toStdString();
    ASSERT_TRUE(game.ok({"foreground", gameWindow}));
    ASSERT_GT(supporter_.join(session.value("link_address").toString().toStdString(), desktopSession, 1), 0);
    int start = mark();

    // Tick 1 with the game in front is a hit; ticks 2 to 5 with another window in front are misses.
    ASSERT_TRUE(waitForTicks(1)) << readFile(logPath());
    ASSERT_TRUE(game.ok({"foreground", other}));
    ASSERT_TRUE(waitForTicks(5));
    // Tick 6 with the game in front again is a hit: it resets the count.
    ASSERT_TRUE(game.ok({"foreground", gameWindow}));
    ASSERT_TRUE(waitForTicks(6));
    ASSERT_TRUE(game.ok({"foreground", other}));
    ASSERT_TRUE(waitForTicks(10));
    EXPECT_TRUE(messagesWithMethod("terminal_remote_control", start).empty()) << "four misses since the hit";
    EXPECT_EQ(readFile(logPath()).find("game lost active or had exit."), std::string::npos);

    // Tick 11, the fifth miss in a row: the session is ended and the client logged out of the relay.
    ASSERT_TRUE(waitForTicks(11));
    auto terminal = backend().waitForMethod("terminal_remote_control", 30s, start);
    ASSERT_TRUE(terminal) << readFile(logPath());
    EXPECT_EQ(terminal->json().value("sessionid").toString().toStdString(), desktopSession);
    EXPECT_TRUE(waitFor([&] { return relay_.clients().empty(); }, 30s)) << "logged out of the relay";
    std::string log = readFile(logPath());
    EXPECT_NE(log.find("[INFO]:CMainFrame::checkGameForeground"), std::string::npos) << log;
    EXPECT_NE(log.find(",game lost active or had exit."), std::string::npos) << log;
    // No message went to the game.
    EXPECT_TRUE(game.records("control_status").empty());

    // The next request logs in again.
    EXPECT_EQ(requestAndWaitForFeedback().value("verify").toInt(-1), 0) << readFile(logPath());
    EXPECT_EQ(relay_.loginAttempts(), 2);

    // This build's log over the whole run (longer than the current build's log-cleanup delay):
    // the window's lines under its own name, no log-cleanup job, no error for a connect under way.
    log = readFile(logPath());
    EXPECT_EQ(log.find("start clear log file job."), std::string::npos) << log;
    EXPECT_EQ(log.find("connect to server err"), std::string::npos) << log;
    EXPECT_EQ(log.find("firstgen::"), std::string::npos) << log;
    EXPECT_EQ(log.find("FirstGenHost::"), std::string::npos) << log;
    EXPECT_EQ(log.find("ServerLink::"), std::string::npos) << log;
    EXPECT_NE(log.find("[INFO]:CMainFrame::onConnected"), std::string::npos) << log;
    EXPECT_NE(log.find("[INFO]:CMainFrame::OnClientEvent"), std::string::npos) << log;
}

TEST_F(FirstGenRoad, SecondStartEndsWithCodeZeroBeforeAnyLogLine) {
    ASSERT_TRUE(startProgram(program_, "/firstgen.out"));
    ASSERT_TRUE(backend().waitForMethod("register_device_info", 60s)) << readFile(logPath());

    ChildProcess second;
    ASSERT_TRUE(startProgram(second, "/firstgen-second.out"));
    int code = -1;
    ASSERT_TRUE(second.wait(30s, &code));
    EXPECT_EQ(code, 0);
    EXPECT_TRUE(program_.running());
    std::string log = readFile(logPath());
    EXPECT_EQ(log.find("[" + std::to_string(second.pid()) + "]"), std::string::npos) << log;
}

TEST_F(FirstGenRoad, DeviceSerialChangesAtEveryStart) {
    ASSERT_TRUE(startProgram(program_, "/firstgen.out"));
    auto one = backend().waitForMethod("register_device_info", 60s);
    ASSERT_TRUE(one);
    program_.stop();
    int before = mark();
    ChildProcess again;
    ASSERT_TRUE(startProgram(again, "/firstgen-again.out"));
    auto two = backend().waitForMethod("register_device_info", 60s, before);
    ASSERT_TRUE(two);
    EXPECT_NE(one->json().value("device_sn").toString(), two->json().value("device_sn").toString());
    again.stop();
}

// A communication server that floods remote-control requests for another device, 30,000 frames a
// second, once the program has logged in to the relay: each one is refused, answered and logged.
// Whether the server reads or not, the log grows by no more than the logger's limit per statement
// allows a second; one that reads nothing gets the link dropped once the answers pile up, and made
// again, while the memory stays flat. One test for each, as a sanitizer build takes longer for both
// than one test may run.
class FirstGenFlood : public FirstGenRoad, public ::testing::WithParamInterface<testsupport::ServerReadingCase> {};

TEST_P(FirstGenFlood, AFloodOfForeignRequestsCostsBoundedMemoryAndLog) {
    ASSERT_TRUE(startProgram(program_, "/firstgen.out"));
    auto reg = backend().waitForMethod("register_device_info", 60s);
    ASSERT_TRUE(reg) << readFile(logPath());
    const std::string sn = reg->json().value("device_sn").toString().toStdString();
    // The first request logs in to the relay; from then on every refused request is answered.
    ASSERT_EQ(requestAndWaitForFeedback().value("verify").toInt(-1), 0) << readFile(logPath());
    // The sanitized program takes the frames in several times slower (about 2,300 a second, a few
    // hundred on a loaded machine), so the waits that only catch one that never gets there are
    // nearly as long as one test may run.
    const auto framesWait = sanitizedBuild() ? 240s : 60s;
    const auto dropWait = sanitizedBuild() ? 240s : 25s;
    const testsupport::ServerReadingCase& c = GetParam();
    {
        SCOPED_TRACE(c.what);
        const int before = mark();
        const long long logBefore = static_cast<long long>(readFile(logPath()).size());
        const long rssBefore = residentKb(program_.pid());
        long highest = rssBefore;
        auto sample = [&] { highest = std::max(highest, residentKb(program_.pid())); };
        const auto started = std::chrono::steady_clock::now();
        ASSERT_TRUE(backend().flood(30000, c.serverReads, QStringLiteral("request")));
        std::optional<BackendMessage> again;
        if (c.serverReads) {
            EXPECT_TRUE(waitFor(
                [&] {
                    sample();
                    return backend().tcpState().value("flood").toObject().value("frames").toDouble() >= 150000;
                },
                framesWait))
                << "the program did not take the frames in";
        } else {
            EXPECT_TRUE(waitFor(
                [&] {
                    sample();
                    again = backend().waitForMethod("register_device_info", 0ms, before);
                    return again.has_value();
                },
                dropWait))
                << "the link to a server that reads nothing was never made again";
        }
        const QJsonObject flood = backend().stopFlood();
        const std::string log = readFile(logPath());
        const long long logGrowth = static_cast<long long>(log.size()) - logBefore;
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        std::fprintf(stderr, "[%s] %.0f frames in %.1f s: log +%lld bytes, resident +%ld KiB (highest)\n", c.what,
                     flood.value("frames").toDouble(), seconds, logGrowth, highest - rssBefore);
        const double logLimit = testsupport::floodLogLimit(seconds);
        EXPECT_LT(static_cast<double>(logGrowth), logLimit)
            << "the log grew by " << logGrowth << " bytes in " << seconds << " s";
        if (!sanitizedBuild()) {
            EXPECT_LT(highest - rssBefore, 32L << 10) << "resident size grew by " << (highest - rssBefore) << " KiB";
        }
        EXPECT_NE(log.find(",invalid remote control request,local sn:" + sn +
                           ",request parse sn is :00000000000000000000000000000000"),
                  std::string::npos);
        if (c.serverReads) {
            EXPECT_GT(flood.value("answers").toDouble(), 1000) << "the program answered (almost) nothing";
            EXPECT_FALSE(backend().waitForMethod("register_device_info", 0ms, before)) << "the link was made again";
        } else {
            ASSERT_TRUE(again);
            EXPECT_NE(log.find(",send queue above the limit,disconnect."), std::string::npos);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Flood, FirstGenFlood, ::testing::ValuesIn(testsupport::kServerReadingCases),
                         [](const auto& i) { return std::string(i.param.name); });

} // namespace
