#include "app/client/gamewatch.h"
#include "session_fixture.h"

#include <future>
#include <map>
#include <mutex>
#include <thread>

namespace sessiontest {
namespace {

using testsupport::makeFrame;

constexpr ISessionHost::WindowHandle kGame = 0x501;
constexpr ISessionHost::WindowHandle kOther = 0x502;
constexpr ISessionHost::WindowHandle kQuelvo = 0x503;
constexpr ISessionHost::WindowHandle kVanishing = 0x504;
constexpr int kGameTid = 4101;
constexpr int kGamePid = 4100;
const std::string kGamePath = "/opt/skyhollow/bin/Game.exe";

// What one tick sees.
enum class Tick {
    Genuine,       // the game in front, its module signed by the maker and trusted
    QuelvoGenuine, // the classic edition's window in front, genuine
    OtherProgram,  // another program in front
    NoWindow,      // nothing in front (the game closed)
    Minimised,     // the game window, minimised
    ClassCase,     // a window whose class differs from the game's only in letter case
    NoModule,      // the game's process holds no Game.exe
    ModuleUpper,   // the module is named GAME.EXE
    WrongSigner,   // signed by someone else
    Untrusted,     // signer right, trust refused
    Undecided,     // the window in front cannot be read
};

class GameWatchTest : public SessionTest {
protected:
    void SetUp() override {
        SessionTest::SetUp();
        startPeer();
        makeFlow();
        watch = std::make_unique<GameWatch>(
            host, *flow,
            [this](const QString& path) {
                std::lock_guard<std::mutex> lock(callsMutex);
                checkThreads.push_back(std::this_thread::get_id());
                signerCalls.push_back(path.toStdString());
                return signerOk.load();
            },
            [this](const QString& path) {
                {
                    std::lock_guard<std::mutex> lock(callsMutex);
                    trustCalls.push_back(path.toStdString());
                }
                if (holdTrust)
                    trustReleased.get_future().wait();
                return trustOk.load();
            });
        host.windows[kGame] = {"Skyhollow WndClass", "Skyhollow", true, false, kGameTid};
        host.windows[kQuelvo] = {"SkyhollowQuelvo WndClass", "Skyhollow classic", true, false, kGameTid};
        host.windows[kOther] = {"Notepad", "notes", true, false, 77};
        host.windows[kVanishing] = {"Skyhollow WndClass", "", false, false, kGameTid};
        host.threadToProcess[kGameTid] = kGamePid;
        host.threadToProcess[77] = 70;
        host.modules[70] = {"/usr/bin/notepad"};
    }
    void TearDown() override {
        release();
        watch.reset();
        SessionTest::TearDown();
    }

    void arrange(Tick t) {
        signerOk = true;
        trustOk = true;
        host.windows[kGame].minimized = false;
        host.windows[kGame].className = "Skyhollow WndClass";
        host.modules[kGamePid] = {"/opt/skyhollow/bin/launcher-helper", kGamePath, "/usr/lib/libc.so.6"};
        host.foreground = kGame;
        switch (t) {
        case Tick::Genuine:
            break;
        case Tick::QuelvoGenuine:
            host.foreground = kQuelvo;
            break;
        case Tick::OtherProgram:
            host.foreground = kOther;
            break;
        case Tick::NoWindow:
            host.foreground = 0;
            break;
        case Tick::Minimised:
            host.windows[kGame].minimized = true;
            break;
        case Tick::ClassCase:
            host.windows[kGame].className = "skyhollow WndClass";
            break;
        case Tick::NoModule:
            host.modules[kGamePid] = {"/opt/skyhollow/bin/Game.exe.bak", "/usr/lib/libc.so.6"};
            break;
        case Tick::ModuleUpper:
            host.modules[kGamePid] = {"/opt/skyhollow/bin/GAME.EXE"};
            break;
        case Tick::WrongSigner:
            signerOk = false;
            break;
        case Tick::Untrusted:
            trustOk = false;
            break;
        case Tick::Undecided:
            host.foreground = kVanishing;
            break;
        }
    }
    // One tick, through to its verdict when the file check went to the worker.
    bool tick(Tick t) {
        arrange(t);
        watch->checkGameForeground();
        EXPECT_TRUE(pumpUntil([&] { return !watch->checkPending(); }));
        return watch->lastVerdict();
    }
    bool controlEnded() const { return peer->count(PKT_STOP_REMOTECONTROL) > 0; }

    std::unique_ptr<GameWatch> watch;
    std::atomic<bool> signerOk{true};
    std::atomic<bool> trustOk{true};
    bool holdTrust = false; // the trust check waits for trustReleased
    std::promise<void> trustReleased;
    bool released = false;
    void release() {
        if (!released)
            trustReleased.set_value();
        released = true;
    }
    // Written by the checks on the worker thread: read through seen(), under the same lock.
    std::mutex callsMutex;
    std::vector<std::thread::id> checkThreads;
    std::vector<std::string> signerCalls;
    std::vector<std::string> trustCalls;
    template <class T> T seen(const T& calls) {
        std::lock_guard<std::mutex> lock(callsMutex);
        return calls;
    }
};

struct TickCase {
    const char* name;
    Tick tick;
    bool verdict;
};

class OneTick : public GameWatchTest, public ::testing::WithParamInterface<TickCase> {};

TEST_P(OneTick, HitsAndMisses) {
    const TickCase& c = GetParam();
    EXPECT_EQ(tick(c.tick), c.verdict);
    uint8_t expected = c.tick == Tick::Undecided ? 0 : (c.verdict ? 0 : 1);
    EXPECT_EQ(watch->gameCheckMisses(), expected);
}

INSTANTIATE_TEST_SUITE_P(
    Ticks, OneTick,
    ::testing::Values(TickCase{"Genuine", Tick::Genuine, true}, TickCase{"QuelvoGenuine", Tick::QuelvoGenuine, true},
                      TickCase{"ModuleUpper", Tick::ModuleUpper, true},
                      TickCase{"OtherProgram", Tick::OtherProgram, false}, TickCase{"NoWindow", Tick::NoWindow, false},
                      TickCase{"Minimised", Tick::Minimised, false}, TickCase{"ClassCase", Tick::ClassCase, false},
                      TickCase{"NoModule", Tick::NoModule, false}, TickCase{"WrongSigner", Tick::WrongSigner, false},
                      TickCase{"Untrusted", Tick::Untrusted, false}, TickCase{"Undecided", Tick::Undecided, false}),
    [](const ::testing::TestParamInfo<TickCase>& i) { return std::string(i.param.name); });

TEST_F(GameWatchTest, SignatureChecksSeeTheGameModuleAndTrustOnlyAfterTheSigner) {
    EXPECT_TRUE(tick(Tick::Genuine));
    EXPECT_EQ(seen(signerCalls), std::vector<std::string>{kGamePath});
    EXPECT_EQ(seen(trustCalls), std::vector<std::string>{kGamePath});
    EXPECT_FALSE(tick(Tick::WrongSigner));
    EXPECT_EQ(seen(signerCalls).size(), 2u);
    EXPECT_EQ(seen(trustCalls).size(), 1u);
    EXPECT_FALSE(tick(Tick::NoModule));
    EXPECT_EQ(seen(signerCalls).size(), 2u);
}

struct SequenceCase {
    const char* name;
    std::vector<Tick> ticks;
    bool ends; // the control ends on the last tick, and not before
};

class TickSequence : public GameWatchTest, public ::testing::WithParamInterface<SequenceCase> {};

TEST_P(TickSequence, EndsAfterFiveDecidingMisses) {
    const SequenceCase& c = GetParam();
    for (size_t i = 0; i + 1 < c.ticks.size(); ++i) {
        tick(c.ticks[i]);
        ASSERT_FALSE(controlEnded()) << "ended at tick " << i;
    }
    tick(c.ticks.back());
    EXPECT_EQ(peer->waitForCount(PKT_STOP_REMOTECONTROL, 1, c.ends ? kWait : 300ms), c.ends);
}

const Tick G = Tick::Genuine, M = Tick::OtherProgram, U = Tick::Undecided;

INSTANTIATE_TEST_SUITE_P(
    Sequences, TickSequence,
    ::testing::Values(SequenceCase{"AllHits", {G, G, G, G, G, G, G}, false},
                      SequenceCase{
                          "FiveMisses", {M, Tick::Minimised, Tick::ClassCase, Tick::NoModule, Tick::WrongSigner}, true},
                      SequenceCase{"FourMissesThenHit", {M, M, M, M, G}, false},
                      SequenceCase{"FourMissesHitFourMisses", {M, M, M, M, G, M, M, M, M}, false},
                      SequenceCase{"FourMissesHitFiveMisses", {M, M, M, M, G, M, M, M, M, M}, true},
                      SequenceCase{"UndecidedInBetween", {M, M, M, M, U, M}, true},
                      SequenceCase{"OnlyUndecided", {U, U, U, U, U, U}, false}),
    [](const ::testing::TestParamInfo<SequenceCase>& i) { return std::string(i.param.name); });

TEST_F(GameWatchTest, FiveMissesEndTheControl) {
    // A running session: timer on, control-status thread on.
    std::string started = "{\"sessionName\":\"desk-1\"}";
    flow->syncControlStatus(started.data(), static_cast<int>(started.size()), PKT_SESSIONCONNECTED);
    ASSERT_TRUE(host.waitForNotices(1, 1, kWait));
    ASSERT_TRUE(host.timerRunning);
    const int releasesBefore = host.keyReleases;

    for (int i = 0; i < 5; ++i)
        EXPECT_FALSE(tick(Tick::OtherProgram));
    EXPECT_FALSE(host.timerRunning);
    EXPECT_EQ(host.keyReleases, releasesBefore + 1) << "a key a command held stays down in the game";
    EXPECT_EQ(watch->gameCheckMisses(), 0);
    EXPECT_FALSE(flow->syncRunning());
    EXPECT_FALSE(flow->syncThreadJoinable());
    ASSERT_TRUE(peer->waitForCount(PKT_STOP_REMOTECONTROL, 1, kWait));
    EXPECT_EQ(peer->received().back().payload, "{\"method\":\"stop_remotecontrol\"}");
    ASSERT_FALSE(host.notices().empty());
    EXPECT_EQ(host.notices().back().status, 0u);
    EXPECT_EQ(host.notices().back().hwnd, static_cast<intptr_t>(host.mainWindow));
    std::string text = log();
    EXPECT_NE(text.find(",game lost active or had exit."), std::string::npos);
    EXPECT_NE(text.find(",control status sync thread had eixt."), std::string::npos);
    // The session-relay state is left alone.
    EXPECT_EQ(flow->lastConnKind(), -1);

    // The history starts over: four more misses do not end it again.
    for (int i = 0; i < 4; ++i)
        tick(Tick::OtherProgram);
    EXPECT_EQ(peer->count(PKT_STOP_REMOTECONTROL), 1u);
}

// A stop the watch decided while it could not be sent (no port to send it to) is sent again a watch
// period later, until it goes out; the end of the last session, a new session or a new request
// meanwhile makes it moot, and the new request's session is not ended before its supporter joins.
TEST_F(GameWatchTest, AnUnsentStopIsSentAgainUntilItGoesOut) {
    enum class Meanwhile { Nothing, LastSessionEnds, NewSessionStarts, NewRequest };
    struct Case {
        const char* what;
        Meanwhile meanwhile;
        bool sent;
    };
    const Case cases[] = {{"nothing else happens", Meanwhile::Nothing, true},
                          {"the last session ends", Meanwhile::LastSessionEnds, false},
                          {"a new session starts", Meanwhile::NewSessionStarts, false},
                          {"a new request is under way", Meanwhile::NewRequest, false}};
    const std::string started = "{\"sessionName\":\"desk-1\"}";
    const std::string ended = "{\"sessionName\":\"desk-1\",\"active_session\":0}";
    peer->setAnswer(
        PKT_REQUEST_SESSION,
        makeFrame(PKT_REQUEST_SESSION,
                  "{\"address\":\"relay-client-8\",\"sessionName\":\"desk-2\",\"sessionSound\":\"snd-2\"}"));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const size_t stopsBefore = peer->count(PKT_STOP_REMOTECONTROL);
        flow->syncControlStatus(started.data(), static_cast<int>(started.size()), PKT_SESSIONCONNECTED);
        peer->unpublish();
        for (int i = 0; i < 5; ++i)
            tick(Tick::OtherProgram);
        EXPECT_FALSE(host.timerRunning);
        EXPECT_TRUE(watch->stopPending());
        peer->publishPort();
        switch (c.meanwhile) {
        case Meanwhile::Nothing:
            break;
        case Meanwhile::LastSessionEnds:
            flow->syncControlStatus(ended.data(), static_cast<int>(ended.size()), PKT_SESSIONDISCONNECTED);
            break;
        case Meanwhile::NewSessionStarts:
            flow->syncControlStatus(started.data(), static_cast<int>(started.size()), PKT_SESSIONCONNECTED);
            break;
        case Meanwhile::NewRequest: {
            const size_t feedbackBefore = host.sentTexts(PKT_FEEDBACK_REQUEST).size();
            deliver(request(host.sn.toStdString(), host.account.toStdString()));
            ASSERT_EQ(host.sentTexts(PKT_FEEDBACK_REQUEST).size(), feedbackBefore + 1);
            EXPECT_NE(host.sentTexts(PKT_FEEDBACK_REQUEST).back().find("\"desktop_session\":\"desk-2\""),
                      std::string::npos);
            break;
        }
        }
        // A stop still pending now would go out before the new request's supporter joins.
        EXPECT_TRUE(pumpUntil([&] { return !watch->stopPending(); }));
        if (c.meanwhile == Meanwhile::NewRequest) {
            const size_t sentBefore = host.sent.size();
            ASSERT_TRUE(serviceEvent(PKT_SESSIONCONNECTED, "{\"sessionName\":\"desk-2\"}", sentBefore + 1));
            EXPECT_TRUE(flow->syncRunning());
        }
        if (c.sent) {
            ASSERT_TRUE(peer->waitForCount(PKT_STOP_REMOTECONTROL, stopsBefore + 1, kWait));
            EXPECT_EQ(peer->received().back().payload, "{\"method\":\"stop_remotecontrol\"}");
        } else {
            // A stop sent meanwhile may still be on its way to the peer.
            EXPECT_FALSE(peer->waitForCount(PKT_STOP_REMOTECONTROL, stopsBefore + 1, 300ms));
        }
        EXPECT_EQ(peer->count(PKT_STOP_REMOTECONTROL), stopsBefore + (c.sent ? 1 : 0));
        flow->stopSyncThread();
    }
    EXPECT_NE(log().find("notify server to stop all remote control failed,error : "), std::string::npos);
}

// The end after five misses is the tick's work, whether the fifth verdict was decided at once or
// came back from the file check; its lines carry the tick's method.
TEST_F(GameWatchTest, TheEndAfterFiveMissesIsLoggedByTheTick) {
    for (Tick fifth : {Tick::OtherProgram, Tick::WrongSigner}) {
        std::string started = "{\"sessionName\":\"desk-1\"}";
        flow->syncControlStatus(started.data(), static_cast<int>(started.size()), PKT_SESSIONCONNECTED);
        const int releasesBefore = host.keyReleases;
        for (int i = 0; i < 4; ++i)
            tick(Tick::OtherProgram);
        tick(fifth);
        EXPECT_FALSE(host.timerRunning);
        EXPECT_FALSE(flow->syncThreadJoinable());
        EXPECT_EQ(host.keyReleases, releasesBefore + 1);
    }
    for (const char* text : {",game lost active or had exit.", ",wait for control status sync thread eixt.",
                             ",control status sync thread had eixt."}) {
        std::vector<std::string> places = placesOf(text);
        ASSERT_EQ(places.size(), 2u) << text;
        for (const std::string& place : places)
            EXPECT_EQ(place, "CMainFrame::checkGameForeground") << text;
    }
}

TEST_F(GameWatchTest, SessionEndWithoutActiveSessionsClearsTheHistory) {
    for (int i = 0; i < 4; ++i)
        tick(Tick::OtherProgram);
    EXPECT_EQ(watch->gameCheckMisses(), 0x0F);
    std::string ended = "{\"sessionName\":\"desk-1\",\"active_session\":1}";
    flow->syncControlStatus(ended.data(), static_cast<int>(ended.size()), PKT_SESSIONDISCONNECTED);
    EXPECT_EQ(watch->gameCheckMisses(), 0x0F);
    ended = "{\"sessionName\":\"desk-1\",\"active_session\":0}";
    flow->syncControlStatus(ended.data(), static_cast<int>(ended.size()), PKT_SESSIONDISCONNECTED);
    EXPECT_EQ(watch->gameCheckMisses(), 0);
}

TEST_F(GameWatchTest, HistoryKeepsEightBits) {
    for (int i = 0; i < 4; ++i)
        tick(Tick::OtherProgram);
    for (int i = 0; i < 6; ++i)
        tick(Tick::Genuine);
    // 0b1111 shifted six places: the two top misses are lost past bit 7.
    EXPECT_EQ(watch->gameCheckMisses(), 0xC0);
}

TEST_F(GameWatchTest, TheFileIsCheckedOffTheMainThreadAndTheVerdictAppliedOnIt) {
    arrange(Tick::Untrusted);
    holdTrust = true;
    // The tick hands the check over and returns at once, deciding nothing yet.
    EXPECT_FALSE(watch->checkGameForeground());
    EXPECT_TRUE(watch->checkPending());
    EXPECT_EQ(watch->gameCheckMisses(), 0);
    // A tick while the check runs decides nothing and starts no second check.
    arrange(Tick::OtherProgram);
    trustOk = false; // still the answer of the check that runs
    EXPECT_FALSE(watch->checkGameForeground());
    EXPECT_EQ(watch->gameCheckMisses(), 0);
    release();
    ASSERT_TRUE(pumpUntil([&] { return !watch->checkPending(); }));
    EXPECT_EQ(watch->gameCheckMisses(), 1);
    const std::vector<std::thread::id> threads = seen(checkThreads);
    ASSERT_EQ(threads.size(), 1u);
    EXPECT_NE(threads[0], std::this_thread::get_id());
}

TEST_F(GameWatchTest, AVerdictThatArrivesAfterTheHistoryWasClearedIsDropped) {
    arrange(Tick::WrongSigner);
    holdTrust = true;
    for (int i = 0; i < 4; ++i)
        tick(Tick::OtherProgram);
    arrange(Tick::Untrusted);
    watch->checkGameForeground();
    ASSERT_TRUE(watch->checkPending());
    // The session ends while the check runs.
    std::string ended = "{\"sessionName\":\"desk-1\",\"active_session\":0}";
    flow->syncControlStatus(ended.data(), static_cast<int>(ended.size()), PKT_SESSIONDISCONNECTED);
    EXPECT_EQ(watch->gameCheckMisses(), 0);
    release();
    ASSERT_TRUE(pumpUntil([&] { return !watch->checkPending(); }));
    EXPECT_EQ(watch->gameCheckMisses(), 0);
    EXPECT_FALSE(controlEnded());
}

TEST_F(GameWatchTest, ModulePathOfAThread) {
    host.modules[kGamePid] = {"/opt/skyhollow/bin/helper", "/opt/skyhollow/bin/game.EXE", kGamePath};
    EXPECT_EQ(watch->getGameModulePath(kGameTid).toStdString(), "/opt/skyhollow/bin/game.EXE");
    EXPECT_TRUE(watch->getGameModulePath(9999).isEmpty());
    host.modules[kGamePid] = {};
    EXPECT_TRUE(watch->getGameModulePath(kGameTid).isEmpty());
    EXPECT_NE(log().find("call CreateToolhelp32Snapshot (of modules) failed,error code : "), std::string::npos);
    EXPECT_EQ(watch->enableDebugPrivilege(), 1);
}

} // namespace
} // namespace sessiontest
