// The main window and game control against the real testbed game (Game.exe) on this machine.
#include "app/client/gamecontrol.h"
#include "app/client/gametool.h"
#include "app/core/packet_types.h"
#include "app/core/registry_keys.h"
#include "app/core/window_messages.h"
#include "app/ui/mainframe.h"
#include "platform/process_modules.h"
#include "platform/registry.h"
#include "tests/support/game_control.h"
#include "tests/ui/ui_fakes.h"

#include <QJsonArray>
#include <QUdpSocket>

#include "app/core/packet.h"

#include <csignal>
#include <filesystem>
#include <functional>
#include <gtest/gtest.h>

namespace {

using testsupport::GameControl;
using uitest::pumpUntil;

class GameIntegrationTest : public ::testing::Test {
protected:
    GameIntegrationTest() : env(uitest::kTimeScale) {}

    void SetUp() override {
        MainFrameHooks hooks;
        hooks.criticalBox = [](const QString&, const QString&) {};
        hooks.servicePort = [] { return 0; };
        uitest::FakeLoginStore::State* s = &state;
        frame = std::make_unique<CMainFrame>(nullptr, hooks, std::make_unique<uitest::FakeLoginStore>(s));
        frame->setServerSender(&sender);
        game = std::make_unique<GameControl>(env.root() + "/game.jsonl",
                                             std::vector<std::string>{"--title", "Skyhollow 一", "--state", "1"});
        ASSERT_TRUE(game->start());
        ASSERT_TRUE(game->waitForRecords("opened", 1, std::chrono::seconds(10)));
        gameWindow = static_cast<uint32_t>(game->records("opened").at(0).value("hwnd").toVariant().toLongLong());
    }

    void shortkey(int cmd, int mode) {
        QByteArray json = QStringLiteral("{\"device_sn\":\"%1\",\"cmd\":%2,\"duration\":%3}")
                              .arg(frame->deviceSn())
                              .arg(cmd)
                              .arg(mode)
                              .toUtf8();
        frame->onTriggerShortkeyCommand(json.constData(), json.size());
    }
    bool waitForKeys(size_t n) {
        return testsupport::waitFor([&] { return game->keyStrokes().size() >= n; }, std::chrono::seconds(10));
    }

    testsupport::ScopedEnvironment env;
    uitest::FakeLoginStore::State state;
    uitest::RecordingSender sender;
    std::unique_ptr<CMainFrame> frame;
    std::unique_ptr<GameControl> game;
    uint32_t gameWindow = 0;
};

TEST_F(GameIntegrationTest, RegistrationReachesTheServer) {
    ASSERT_TRUE(game->ok({"register", std::to_string(gameWindow), "1"}));
    ASSERT_TRUE(pumpUntil([&] { return sender.sent.size() >= 2; }));
    ASSERT_EQ(sender.sent[0].type, static_cast<uint32_t>(PKT_UPDATE_GL));
    QJsonObject gl = sender.sent[0].json();
    EXPECT_EQ(gl.value("device_sn").toString(), frame->deviceSn());
    QJsonArray games = gl.value("games").toArray();
    ASSERT_EQ(games.size(), 1);
    EXPECT_EQ(games.at(0).toObject().value("gid").toVariant().toLongLong(), static_cast<int32_t>(gameWindow));
    EXPECT_EQ(games.at(0).toObject().value("gn").toString(), QStringLiteral("Skyhollow 一"));
    EXPECT_EQ(games.at(0).toObject().value("stat").toInt(), 1);
    EXPECT_EQ(sender.sent[1].type, static_cast<uint32_t>(PKT_UICTRL));
    EXPECT_EQ(sender.sent[1].json().value("cmd").toInt(), 1);
    ASSERT_EQ(frame->gameControl().gameList().size(), 1u);

    // A window of another class may not register.
    uint32_t dialog = game->openWindow("Notepad", "x");
    ASSERT_TRUE(game->ok({"register", std::to_string(dialog), "1"}));
    ASSERT_TRUE(game->ok({"register", std::to_string(gameWindow), "2"}));
    ASSERT_TRUE(pumpUntil([&] { return sender.sent.size() >= 3; }));
    uitest::pumpFor(std::chrono::milliseconds(100));
    ASSERT_EQ(sender.sent.size(), 3u);
    EXPECT_EQ(sender.sent[2].json().value("cmd").toInt(), 2);
    EXPECT_EQ(frame->gameControl().gameList().size(), 1u);
}

TEST_F(GameIntegrationTest, ShortkeyCommandsBecomeKeyStrokesAtTheGame) {
    uint32_t other = game->openWindow("Notepad", "other");
    ASSERT_TRUE(game->ok({"foreground", std::to_string(other)}));
    ASSERT_TRUE(game->ok({"register", std::to_string(gameWindow), "1"}));
    ASSERT_TRUE(pumpUntil([&] { return frame->gameControl().gameList().size() == 1; }));

    shortkey(24, 0); // W, D tapped
    EXPECT_EQ(platform::desktop::foregroundWindow(), gameWindow);
    shortkey(5, 0);  // F5
    shortkey(24, 1); // W, D held
    shortkey(13, 0); // W tapped: D stays held
    std::vector<std::string> expected{"+57", "+44", "-44", "-57", "+74", "-74", "+57", "+44", "+57", "-57"};
    ASSERT_TRUE(waitForKeys(expected.size()));
    EXPECT_EQ(game->keyStrokes(), expected);
    for (const QJsonObject& k : game->records("key"))
        EXPECT_EQ(static_cast<uint32_t>(k.value("hwnd").toVariant().toLongLong()), gameWindow);
}

TEST_F(GameIntegrationTest, HeldKeysAreReleasedWhenTheSessionCanNoLongerLetGo) {
    ASSERT_TRUE(game->ok({"register", std::to_string(gameWindow), "2"}));
    ASSERT_TRUE(pumpUntil([&] { return frame->gameControl().gameList().size() == 1; }));
    const std::pair<const char*, std::function<void()>> events[] = {
        {"logout", [&] { frame->onConfirmLogoutCurrentAccount(); }},
        {"link closed", [&] { frame->handleMessage(WM_SERVER_SOCKET, 7, 0x20); }},
        {"link error", [&] { frame->handleMessage(WM_SERVER_SOCKET, 7, (10054 << 16) | 0x01); }},
        {"quit", [&] { frame->onQuit(); }},
    };
    std::vector<std::string> expected;
    for (const auto& [name, event] : events) {
        shortkey(25, 1);
        event();
        expected.insert(expected.end(), {"+53", "+41", "-41", "-53"});
        ASSERT_TRUE(waitForKeys(expected.size())) << name;
        EXPECT_EQ(game->keyStrokes(), expected) << name;
        EXPECT_EQ(frame->gameControl().heldKey1(), 0) << name;
    }
    // A plain read notification keeps held keys down.
    shortkey(13, 1);
    frame->handleMessage(WM_SERVER_SOCKET, 7, 0x01);
    EXPECT_EQ(frame->gameControl().heldKey1(), 0x57);
}

// A hold of W after a hold of W and D keeps D held: the game sees no release of D until the
// control ends, and then every key still down goes up.
TEST_F(GameIntegrationTest, KeysStillDownGoUpAtTheEndOfTheControl) {
    ASSERT_TRUE(game->ok({"register", std::to_string(gameWindow), "2"}));
    ASSERT_TRUE(pumpUntil([&] { return frame->gameControl().gameList().size() == 1; }));
    shortkey(24, 1);
    shortkey(13, 1);
    std::vector<std::string> expected{"+57", "+44", "+57"};
    ASSERT_TRUE(waitForKeys(expected.size()));
    EXPECT_EQ(game->keyStrokes(), expected);
    EXPECT_EQ(frame->gameControl().heldKey1(), 0x57);
    EXPECT_EQ(frame->gameControl().heldKey2(), 0x44);
    // A release of W clears the first held key; D is still down.
    shortkey(13, 2);
    frame->onQuit();
    expected.insert(expected.end(), {"-57", "-44"});
    ASSERT_TRUE(waitForKeys(expected.size()));
    EXPECT_EQ(game->keyStrokes(), expected);
}

TEST_F(GameIntegrationTest, ControlStatusReachesEveryGameWindow) {
    uint32_t second = game->openWindow("quelvo", "classic");
    game->openWindow("Notepad", "not a game");
    CommonUtils::GameTool::notifyControlStatus(1, static_cast<intptr_t>(frame->windowHandle32()));
    ASSERT_TRUE(game->waitForRecords("control_status", 2, std::chrono::seconds(10)));
    uitest::pumpFor(std::chrono::milliseconds(100));
    std::vector<QJsonObject> status = game->records("control_status");
    ASSERT_EQ(status.size(), 2u);
    std::set<uint32_t> windows;
    for (const QJsonObject& s : status) {
        EXPECT_EQ(s.value("status").toInt(), 1);
        EXPECT_EQ(static_cast<uint32_t>(s.value("main").toVariant().toLongLong()), frame->windowHandle32());
        windows.insert(static_cast<uint32_t>(s.value("hwnd").toVariant().toLongLong()));
    }
    EXPECT_EQ(windows, (std::set<uint32_t>{gameWindow, second}));
}

TEST_F(GameIntegrationTest, MinimiseRestoreAndModules) {
    ASSERT_TRUE(game->ok({"minimize", std::to_string(gameWindow)}));
    EXPECT_TRUE(platform::desktop::isMinimized(gameWindow));
    ASSERT_TRUE(platform::desktop::restoreWindow(gameWindow));
    ASSERT_TRUE(game->waitForRecords("restore", 1, std::chrono::seconds(10)));
    EXPECT_FALSE(platform::desktop::isMinimized(gameWindow));

    int pid = 0;
    EXPECT_NE(platform::desktop::windowThreadProcessId(gameWindow, &pid), 0);
    std::vector<platform::ModuleInfo> modules = platform::processModules(pid);
    ASSERT_FALSE(modules.empty());
    EXPECT_EQ(modules.front().name, "Game.exe");
    EXPECT_EQ(std::filesystem::canonical(modules.front().path),
              std::filesystem::canonical(testsupport::binPath("Game.exe")));
    bool qtCore = false;
    for (const platform::ModuleInfo& m : modules)
        qtCore = qtCore || m.name.find("libQt5Core") != std::string::npos;
    EXPECT_TRUE(qtCore);

    ASSERT_TRUE(game->ok({"close", std::to_string(gameWindow)}));
    EXPECT_FALSE(platform::desktop::isWindow(gameWindow));
}

TEST(GameLauncherTest, StartedFromTheRegistry) {
    testsupport::ScopedEnvironment env(uitest::kTimeScale);
    EXPECT_FALSE(CommonUtils::GameTool::launch_launcher()) << "no RunPath yet";
    std::string folder = env.root() + "/launcher";
    std::filesystem::create_directories(folder);
    std::filesystem::create_symlink(testsupport::binPath("Game.exe"), folder + "/Launcher.exe");
    std::string record = env.root() + "/launcher.jsonl";
    testsupport::writeFile(folder + "/testbed_game.ini", "[General]\nmode=launcher\nrecord=" + record + "\n");
    ASSERT_EQ(platform::registry::setString(platform::registry::Hive::CurrentUser, GAME_KEY_CLASSIC, "RunPath",
                                            folder + "/Launcher.exe"),
              0u);
    // The classic edition's record is read first; a path that does not fit its 260 characters
    // reads as missing, and the other record is used.
    ASSERT_EQ(platform::registry::setString(platform::registry::Hive::CurrentUser, GAME_KEY_QUELVO, "RunPath",
                                            folder + "/" + std::string(300, 'x') + ".exe"),
              0u);
    ASSERT_TRUE(CommonUtils::GameTool::launch_launcher());
    ASSERT_TRUE(testsupport::waitFor([&] { return CommonUtils::GameTool::findLauncherWindow() != 0; },
                                     std::chrono::seconds(10)));
    std::vector<QJsonObject> started = testsupport::readJsonLines(record);
    ASSERT_FALSE(started.empty());
    EXPECT_EQ(started[0].value("event").toString(), QStringLiteral("launcher_started"));
    EXPECT_EQ(std::filesystem::canonical(started[0].value("cwd").toString().toStdString()),
              std::filesystem::canonical(folder));
    ::kill(started[0].value("pid").toInt(), SIGTERM);
    EXPECT_TRUE(testsupport::waitFor([&] { return CommonUtils::GameTool::findLauncherWindow() == 0; },
                                     std::chrono::seconds(10)));
}

} // namespace

namespace {

// The game's two status messages to the service, with the token the service checks.
TEST(GameServiceMessages, SyncStatusAndPullKeyboardCarryTheToken) {
    testsupport::ScopedEnvironment env(uitest::kTimeScale);
    QUdpSocket service;
    ASSERT_TRUE(service.bind(QHostAddress(QHostAddress::LocalHost), 0));
    GameControl game(env.root() + "/game.jsonl", {"--no-window"});
    ASSERT_TRUE(game.start());
    ASSERT_TRUE(game.ok({"serviceport", std::to_string(service.localPort())}));
    ASSERT_TRUE(game.ok({"sync", "2"}));
    ASSERT_TRUE(game.ok({"pullkb"}));
    ASSERT_TRUE(game.ok({"sync", "1", "wrong-token"}));
    std::vector<std::pair<uint32_t, QJsonObject>> got;
    ASSERT_TRUE(pumpUntil([&] {
        while (service.hasPendingDatagrams()) {
            QByteArray d(static_cast<int>(service.pendingDatagramSize()), 0);
            service.readDatagram(d.data(), d.size());
            PacketPtr p(CPacket::Parse(d.constData(), static_cast<uint32_t>(d.size())));
            if (p)
                got.emplace_back(p->GetType(),
                                 QJsonDocument::fromJson(QByteArray(p->GetBody(), p->GetBodyLength())).object());
        }
        return got.size() >= 3;
    }));
    QString prefix = QString::fromStdString(settings().GAME_TOKEN_PREFIX);
    EXPECT_EQ(got[0].first, static_cast<uint32_t>(PKT_GAME_SYNC_STATUS));
    EXPECT_EQ(got[0].second.value("status").toInt(), 2);
    EXPECT_EQ(got[0].second.value("token").toString(), prefix + got[0].second.value("date").toString());
    EXPECT_EQ(got[1].first, static_cast<uint32_t>(PKT_GAME_PULL_KEYBOARD));
    EXPECT_TRUE(got[1].second.contains("method"));
    EXPECT_EQ(got[1].second.value("token").toString(), prefix + got[1].second.value("date").toString());
    EXPECT_EQ(got[2].second.value("token").toString(), QStringLiteral("wrong-token"));
}

} // namespace
