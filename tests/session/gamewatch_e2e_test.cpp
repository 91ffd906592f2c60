// The session flow and the foreground watch on the real desktop layer, game-window functions and
// module list, against the testbed game started from a copy signed as the maker.
#include "app/client/gametool.h"
#include "app/client/gamewatch.h"
#include "app/core/signtool.h"
#include "platform/desktop.h"
#include "platform/process_modules.h"
#include "session_fixture.h"
#include "tests/support/game_control.h"
#include "tests/support/signing.h"

#include <QJsonObject>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <sys/stat.h>

namespace sessiontest {
namespace {

// The platform half for real; the window half records what the flow asks of it.
class RealDesktopHost : public ISessionHost {
public:
    // Game lookups and control notices go to GameTool and the desktop layer, so the watch sees the
    // testbed game's real windows.
    WindowHandle findGameWindow() override { return CommonUtils::GameTool::findGameWindow(); }
    WindowHandle findLauncherWindow() override { return CommonUtils::GameTool::findLauncherWindow(); }
    bool launchLauncher() override { return CommonUtils::GameTool::launch_launcher(); }
    void notifyControlStatus(uintptr_t status, intptr_t hwnd) override {
        CommonUtils::GameTool::notifyControlStatus(status, hwnd);
    }
    WindowHandle foregroundWindow() override { return platform::desktop::foregroundWindow(); }
    bool setForegroundWindow(WindowHandle h) override { return platform::desktop::setForegroundWindow(h); }
    bool isMinimized(WindowHandle h) override { return platform::desktop::isMinimized(h); }
    bool restoreWindow(WindowHandle h) override { return platform::desktop::restoreWindow(h); }
    bool windowClassName(WindowHandle h, std::string& out) override {
        return platform::desktop::windowClassName(h, out);
    }
    bool windowTitle(WindowHandle h, std::string& out) override { return platform::desktop::windowTitle(h, out); }
    int windowThreadId(WindowHandle h) override { return platform::desktop::windowThreadProcessId(h, nullptr); }
    int threadProcessId(int tid) override { return platform::threadProcessId(tid); }
    // Only each module's path is kept, in the order processModules lists them.
    std::vector<std::string> processModulePaths(int pid) override {
        std::vector<std::string> paths;
        for (const platform::ModuleInfo& m : platform::processModules(pid))
            paths.push_back(m.path);
        return paths;
    }
    // The service is the scripted peer; nothing is installed or started.
    bool isServiceRunning() override { return true; }
    void installService(unsigned long) override {}
    bool startProcess(const std::string&, const std::string&) override { return false; }

    // Fixed answers; the main window 0x4242 is what controlStatus matches in the game's records.
    QByteArray deviceSn() const override { return "0123456789ABCDEF0123456789ABCDEF"; }
    QByteArray accountId() const override { return "10001"; }
    bool linkConnected() const override { return true; }
    void SendPacket(CPacket*) override {}
    // The timer is only a flag here, read after the fifth miss to see that the watch stopped it.
    void startGameCheckTimer(int) override { timerRunning = true; }
    void stopGameCheckTimer() override { timerRunning = false; }
    void onQuit() override {}
    WindowHandle mainWindowHandle() const override { return 0x4242; }

    bool timerRunning = false;
};

class GameWatchOnDesktop : public ::testing::Test {
protected:
    // The CA must load before it signs anything, and the signed copy lands in root/bin so that
    // startGame can run either it or the unsigned build in binDir; chmod makes the copy
    // executable.
    void SetUp() override {
        ensureApp();
        Logger::instance(env.root() + "/session.log", false);
        std::filesystem::create_directories(env.root() + "/ca");
        std::filesystem::create_directories(env.root() + "/bin");
        authority = std::make_unique<testsupport::SigningAuthority>(env.root() + "/ca");
        ASSERT_TRUE(authority->ok());
        signedGame = env.root() + "/bin/Game.exe";
        ASSERT_TRUE(authority->signAsMaker(testsupport::binPath("Game.exe"), signedGame));
        ::chmod(signedGame.c_str(), 0755);
        peer = std::make_unique<testsupport::UdpServicePeer>(mappingName());
        flow = std::make_unique<SessionFlow>(host);
    }
    // The watch was built from *flow, so it is reset first; the game stops before the logger is
    // destroyed.
    void TearDown() override {
        watch.reset();
        flow.reset();
        if (game)
            game->stop();
        Logger::destroyInstance();
    }

    // Starts the game from `folder`; its first window is a game window.
    void startGame(const std::string& folder) {
        // The variable is changed only around start, then restored or removed before the ASSERT,
        // so a failed start that returns early still leaves the environment as it was.
        const char* old = std::getenv("BRINDLEWAY_BIN_DIR");
        std::string saved = old ? old : "";
        ::setenv("BRINDLEWAY_BIN_DIR", folder.c_str(), 1);
        game = std::make_unique<testsupport::GameControl>(env.root() + "/game.jsonl");
        bool started = game->start();
        if (saved.empty())
            ::unsetenv("BRINDLEWAY_BIN_DIR");
        else
            ::setenv("BRINDLEWAY_BIN_DIR", saved.c_str(), 1);
        ASSERT_TRUE(started);
        // The reply must begin with "ok ", and std::stoul reads the decimal handle after it,
        // stopping at the first non-digit: "ok 4660" gives 4660.
        std::string windows = game->command({"windows"});
        ASSERT_EQ(windows.rfind("ok ", 0), 0u) << windows;
        gameWindow = static_cast<ISessionHost::WindowHandle>(std::stoul(windows.substr(3)));
        // The maker's checks, trust against the test's own CA in place of the shipped one.
        watch = std::make_unique<GameWatch>(
            host, *flow, [](const QString& path) { return CommonUtils::SignTool::verifySigner(path.toStdString()); },
            [this](const QString& path) {
                // Trust is judged against the test's own CA file; a file that fails to open counts
                // as untrusted.
                auto file = CommonUtils::SignedFile::open(path.toStdString());
                return file && file->verifyTrust(authority->caCertPath());
            });
    }
    size_t controlStatus(int status) const {
        size_t n = 0;
        for (const QJsonObject& o : game->records("control_status"))
            n += o.value("status").toInt() == status && o.value("main").toInt() == 0x4242 ? 1 : 0;
        return n;
    }

    testsupport::ScopedEnvironment env{kTimeScale};
    // Declared before flow and watch, so it is destroyed after them.
    RealDesktopHost host;
    std::unique_ptr<testsupport::UdpServicePeer> peer;
    std::unique_ptr<SessionFlow> flow;
    std::unique_ptr<testsupport::SigningAuthority> authority;
    std::unique_ptr<testsupport::GameControl> game;
    std::unique_ptr<GameWatch> watch;
    std::string signedGame;
    ISessionHost::WindowHandle gameWindow = 0;
};

TEST_F(GameWatchOnDesktop, SignedGameInFrontIsAHitAndFiveMissesEndTheControl) {
    startGame(env.root() + "/bin");
    // Minimised first, so that the session start has to restore it.
    ASSERT_TRUE(game->ok({"minimize", std::to_string(gameWindow)}));

    // A session starts: the game comes to the front and hears the control status at once.
    std::string started = "{\"sessionName\":\"desk-1\"}";
    // A session start brings the game to the front and restores it, which is checked here on the
    // real desktop and in the game's own records.
    flow->syncControlStatus(started.data(), static_cast<int>(started.size()), PKT_SESSIONCONNECTED);
    EXPECT_EQ(platform::desktop::foregroundWindow(), gameWindow);
    EXPECT_TRUE(game->waitForRecords("restore", 1, kWait));
    ASSERT_TRUE(testsupport::waitFor([&] { return controlStatus(1) >= 1; }, kWait));
    ASSERT_TRUE(testsupport::waitFor([&] { return !platform::desktop::isMinimized(gameWindow); }, kWait));

    EXPECT_EQ(watch->getGameModulePath(host.windowThreadId(gameWindow)).toStdString(), signedGame);
    watch->checkGameForeground();
    // The file check runs off this thread; pumping until nothing is pending lets its verdict be
    // applied.
    ASSERT_TRUE(pumpUntil([&] { return !watch->checkPending(); }, kWait));
    EXPECT_TRUE(watch->lastVerdict());
    EXPECT_EQ(watch->gameCheckMisses(), 0);

    // Another window in front: misses, and the fifth ends the control.
    uint32_t other = game->openWindow("Other WndClass", "notes");
    ASSERT_NE(other, 0u);
    ASSERT_TRUE(game->ok({"foreground", std::to_string(other)}));
    // With another window in front, each tick is a miss decided on the spot; the fifth sends the
    // stop, stops the timer and ends the sync thread.
    for (int i = 0; i < 5; ++i)
        EXPECT_FALSE(watch->checkGameForeground());
    EXPECT_TRUE(peer->waitForCount(PKT_STOP_REMOTECONTROL, 1, kWait));
    EXPECT_FALSE(host.timerRunning);
    EXPECT_FALSE(flow->syncThreadJoinable());
    EXPECT_TRUE(testsupport::waitFor([&] { return controlStatus(0) >= 1; }, kWait));
    std::vector<QJsonObject> statuses = game->records("control_status");
    ASSERT_FALSE(statuses.empty());
    // The last status the game heard is 0, so nothing raised control again after the end.
    EXPECT_EQ(statuses.back().value("status").toInt(), 0);
}

TEST_F(GameWatchOnDesktop, UnsignedGameIsAMiss) {
    // binDir holds the unsigned build, so its module path is that file and the check is a single
    // miss.
    startGame(testsupport::binDir());
    ASSERT_TRUE(game->ok({"foreground", std::to_string(gameWindow)}));
    EXPECT_EQ(watch->getGameModulePath(host.windowThreadId(gameWindow)).toStdString(),
              testsupport::binPath("Game.exe"));
    watch->checkGameForeground();
    ASSERT_TRUE(pumpUntil([&] { return !watch->checkPending(); }, kWait));
    EXPECT_FALSE(watch->lastVerdict());
    EXPECT_EQ(watch->gameCheckMisses(), 1);
}

// The maker's own checks as the window program makes them, against the CA the settings name: a
// tick while that CA is away for a moment is a miss, and the next one, with the CA back, judges
// the unchanged genuine game genuine again.
TEST_F(GameWatchOnDesktop, ACaAwayForAMomentLeavesNoLastingMiss) {
    const std::string ca = env.root() + "/maker_ca.pem";
    // The settings point at a copy of the CA, and the watch is rebuilt with its default checks,
    // which read that setting.
    ASSERT_TRUE(std::filesystem::copy_file(authority->caCertPath(), ca));
    env.writeSettings({{"SIGNER_CA_CERT", ca}});
    startGame(env.root() + "/bin");
    watch.reset();
    watch = std::make_unique<GameWatch>(host, *flow);
    ASSERT_TRUE(game->ok({"foreground", std::to_string(gameWindow)}));
    // Long enough unchanged that a verdict on the game's file would be kept.
    struct stat st {};
    ASSERT_EQ(::stat(signedGame.c_str(), &st), 0);
    // ctime is compared in whole seconds: a ctime of 100 waits until time() reads 104.
    ASSERT_TRUE(testsupport::waitFor([&] { return ::time(nullptr) > st.st_ctim.tv_sec + 3; }, kWait));

    // With the CA moved away, the trust check fails, leaving a single miss in bit 0.
    ASSERT_EQ(::rename(ca.c_str(), (ca + ".new").c_str()), 0);
    watch->checkGameForeground();
    ASSERT_TRUE(pumpUntil([&] { return !watch->checkPending(); }, kWait));
    EXPECT_FALSE(watch->lastVerdict());
    EXPECT_EQ(watch->gameCheckMisses(), 0b1);

    ASSERT_EQ(::rename((ca + ".new").c_str(), ca.c_str()), 0);
    // Each hit shifts the history left with a 0 coming in: 0b1 becomes 0b10, then 0b100, so the
    // old miss only moves up and no new miss is added once the CA is back.
    for (uint8_t history : {0b10, 0b100}) {
        watch->checkGameForeground();
        ASSERT_TRUE(pumpUntil([&] { return !watch->checkPending(); }, kWait));
        EXPECT_TRUE(watch->lastVerdict());
        EXPECT_EQ(watch->gameCheckMisses(), history);
    }
}

} // namespace
} // namespace sessiontest
