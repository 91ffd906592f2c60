// The version-check thread end to end: the download server, a signed or spoiled setup program,
// a recording "setup" program and a main window of the test's own.
#include <gtest/gtest.h>

#include "app/client/versioncheckthread.h"
#include "app/core/window_messages.h"
#include "tests/update/update_fixture.h"

namespace updatetest {
namespace {

using namespace std::chrono_literals;

class VersionCheckTest : public UpdateTest {
protected:
    size_t manifestChecks() const { return server().count("/download/update.ini"); }
    // Waits until the thread has asked for the manifest `more` more times than now.
    bool waitForMoreChecks(size_t more, std::chrono::milliseconds timeout = 30s) {
        size_t target = manifestChecks() + more;
        return testsupport::pumpUntil([&] { return manifestChecks() >= target; }, timeout);
    }
    // Stops the thread and says how long that took.
    std::chrono::milliseconds timedStop(VersionCheckThread& t) {
        auto begin = std::chrono::steady_clock::now();
        t.stop();
        return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - begin);
    }

    void SetUp() override {
        UpdateTest::SetUp();
        // After the fixture's environment, so the window is registered in this test's platform root.
        // Like the main window, it takes a download's completion from the progress reports.
        sink_ = std::make_unique<testsupport::WindowSink>("Qt5QWindowIcon", "main",
                                                          [this](const testsupport::PostedMessage& m) {
                                                              if (m.msg == WM_DOWNLOAD_PROGRESS && reportsReach_)
                                                                  downloadFinished_.report(m.wparam, m.lparam);
                                                          });
    }
    void TearDown() override {
        sink_.reset();
        UpdateTest::TearDown();
    }

    DownloadFinishedEvent downloadFinished_;
    std::atomic<bool> reportsReach_{true};
    std::unique_ptr<testsupport::WindowSink> sink_;
    testsupport::WindowSink& mainWindow() { return *sink_; }
};

TEST_F(VersionCheckTest, NoNewerVersionChecksEveryPeriodAndDoesNothingElse) {
    server().setManifest("2.0.1.11", server().setupUrl());
    server().setSetup(setupBytes(SetupKind::Valid));
    VersionCheckThread thread(mainWindow().handle(), downloadFinished_);
    thread.start();
    auto begin = std::chrono::steady_clock::now();
    ASSERT_TRUE(waitForMoreChecks(2));
    // Two checks take at least two periods of 180 s (scaled).
    EXPECT_GE(std::chrono::steady_clock::now() - begin, 2 * 1800ms - 50ms);
    EXPECT_NE(thread.threadId(), 0);
    thread.stop();
    EXPECT_EQ(server().count("/download/Brindleway_Setup.exe"), 0u);
    EXPECT_TRUE(mainWindow().messages().empty());
    EXPECT_FALSE(started());
    const std::string log = logText();
    EXPECT_NE(log.find("version check thread is running,tid : "), std::string::npos);
    EXPECT_EQ(log.find("detected new version"), std::string::npos);
    EXPECT_NE(log.find("stop ver check update work thread."), std::string::npos);
}

TEST_F(VersionCheckTest, NewerVersionIsDownloadedCheckedAndStartedWithSilence) {
    server().setManifest("2.0.1.12", server().setupUrl());
    server().setSetup(setupBytes(SetupKind::Valid));
    VersionCheckThread thread(mainWindow().handle(), downloadFinished_);
    thread.start();
    EXPECT_EQ(waitForStart(), "silence\n");
    ASSERT_TRUE(testsupport::pumpUntil([&] { return mainWindow().count(WM_INSTALL_STARTED) == 1; }, 20s));
    auto installed = mainWindow().messages(WM_INSTALL_STARTED);
    EXPECT_EQ(installed[0].wparam, 0u);
    EXPECT_EQ(installed[0].lparam, 0);
    // Progress went to the main window, and its last report is the whole file.
    auto progress = mainWindow().messages(WM_DOWNLOAD_PROGRESS);
    ASSERT_FALSE(progress.empty());
    EXPECT_EQ(progress.back().wparam, setupBytes(SetupKind::Valid).size());
    EXPECT_LT(timedStop(thread), 5s);
    const std::string log = logText();
    EXPECT_NE(log.find("detected new version from server : 2.0.1.12"), std::string::npos);
    EXPECT_NE(log.find("download completed,begin install."), std::string::npos);
}

TEST_F(VersionCheckTest, SpoiledSetupProgramIsNeverStartedAndIsDeleted) {
    const SetupKind spoiled[] = {SetupKind::Unsigned, SetupKind::OtherSigner, SetupKind::UntrustedRoot,
                                 SetupKind::OtherBuild, SetupKind::ChangedByte};
    for (SetupKind kind : spoiled) {
        SCOPED_TRACE(static_cast<int>(kind));
        server().reset();
        server().setManifest("2.0.1.12", server().setupUrl());
        server().setSetup(setupBytes(kind));
        VersionCheckThread thread(mainWindow().handle(), downloadFinished_);
        thread.start();
        ASSERT_TRUE(testsupport::pumpUntil([&] { return server().count("/download/Brindleway_Setup.exe") >= 2; },
                                           30s)); // probe and transfer
        // The thread goes on: the next check comes and finds the same version again.
        ASSERT_TRUE(waitForMoreChecks(1));
        EXPECT_LT(timedStop(thread), 5s);
        EXPECT_FALSE(started());
        EXPECT_TRUE(setupFiles().empty());
        EXPECT_EQ(mainWindow().count(WM_INSTALL_STARTED), 0u);
        EXPECT_NE(logText().find("[ERROR]:"), std::string::npos);
    }
}

TEST_F(VersionCheckTest, FailedDownloadsAreFollowedByLaterChecks) {
    struct Case {
        const char* name;
        SetupMode mode;
    };
    const Case cases[] = {{"404", SetupMode::NotFound}, {"stall", SetupMode::Stall}, {"cut", SetupMode::Cut}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        server().reset();
        server().setManifest("2.0.1.12", server().setupUrl());
        server().setSetup(setupBytes(SetupKind::Valid), c.mode);
        VersionCheckThread thread(mainWindow().handle(), downloadFinished_);
        thread.start();
        ASSERT_TRUE(testsupport::pumpUntil([&] { return server().count("/download/Brindleway_Setup.exe") >= 2; }, 30s));
        ASSERT_TRUE(waitForMoreChecks(1));
        ASSERT_TRUE(testsupport::pumpUntil([&] { return server().count("/download/Brindleway_Setup.exe") >= 4; },
                                           30s)); // the next check downloads again
        EXPECT_LT(timedStop(thread), 5s);
        EXPECT_FALSE(started());
        EXPECT_TRUE(setupFiles().empty());
        EXPECT_EQ(mainWindow().count(WM_INSTALL_STARTED), 0u);
        EXPECT_NE(logText().find("download err : "), std::string::npos);
        server().releaseStalls();
    }
}

TEST_F(VersionCheckTest, NoLengthDownloadStillCompletesAndInstalls) {
    server().setManifest("2.0.1.12", server().setupUrl());
    server().setSetup(setupBytes(SetupKind::Valid), SetupMode::NoLength);
    VersionCheckThread thread(mainWindow().handle(), downloadFinished_);
    thread.start();
    EXPECT_EQ(waitForStart(), "silence\n");
    ASSERT_TRUE(testsupport::pumpUntil([&] { return mainWindow().count(WM_INSTALL_STARTED) == 1; }, 20s));
    EXPECT_EQ(mainWindow().count(WM_DOWNLOAD_PROGRESS), 0u);
    // Checks go on after the start.
    ASSERT_TRUE(waitForMoreChecks(1));
    thread.stop();
}

TEST_F(VersionCheckTest, CompletionTheMainWindowNeverSeesEndsTheRoundAndLaterOnesInstall) {
    server().setManifest("2.0.1.12", server().setupUrl());
    server().setSetup(setupBytes(SetupKind::Valid));
    reportsReach_ = false; // a main window that does not get to its messages
    VersionCheckThread thread(mainWindow().handle(), downloadFinished_);
    thread.start();
    ASSERT_TRUE(testsupport::pumpUntil([&] { return logText().find("download err : 258") != std::string::npos; }, 60s));
    EXPECT_FALSE(started());
    EXPECT_EQ(mainWindow().count(WM_INSTALL_STARTED), 0u);
    // The round logs the failed wait before it removes the file.
    EXPECT_TRUE(testsupport::pumpUntil([&] { return setupFiles().empty(); }, 10s))
        << "the unchecked download was removed";
    // A completion left from that round does not count for the next one's download...
    downloadFinished_.complete();
    reportsReach_ = true;
    // ...which installs once the window takes its own report.
    EXPECT_EQ(waitForStart(), "silence\n");
    ASSERT_TRUE(testsupport::pumpUntil([&] { return mainWindow().count(WM_INSTALL_STARTED) == 1; }, 20s));
    EXPECT_LT(timedStop(thread), 5s);
}

TEST_F(VersionCheckTest, StopIsPromptWhileWaitingForTheCompletion) {
    server().setManifest("2.0.1.12", server().setupUrl());
    server().setSetup(setupBytes(SetupKind::Valid));
    reportsReach_ = false;
    VersionCheckThread thread(mainWindow().handle(), downloadFinished_);
    thread.start();
    ASSERT_TRUE(testsupport::pumpUntil([&] { return mainWindow().count(WM_DOWNLOAD_PROGRESS) > 0; }, 30s));
    ASSERT_TRUE(testsupport::pumpUntil([&] { return server().count("/download/Brindleway_Setup.exe") >= 2; }, 30s));
    EXPECT_LT(timedStop(thread), 3s);
    EXPECT_FALSE(started());
    EXPECT_TRUE(setupFiles().empty());
    EXPECT_EQ(logText().find("download err : 258"), std::string::npos) << "a stop is not a failed wait";
}

TEST_F(VersionCheckTest, StopIsPromptWhileSleepingAndWhileDownloading) {
    server().setManifest("2.0.1.12", server().setupUrl());
    server().setSetup(std::string(400000, 's'), SetupMode::Stall);
    {
        VersionCheckThread thread(mainWindow().handle(), downloadFinished_);
        thread.start();
        ASSERT_TRUE(testsupport::pumpUntil([&] { return thread.threadId() != 0; }, 10s));
        EXPECT_LT(timedStop(thread), 500ms); // well inside its 1.8 s sleep
    }
    VersionCheckThread thread(mainWindow().handle(), downloadFinished_);
    thread.start();
    ASSERT_TRUE(testsupport::pumpUntil([&] { return server().stalling() >= 2; }, 30s)); // probe and transfer stall
    EXPECT_LT(timedStop(thread), 3s);
    EXPECT_TRUE(setupFiles().empty());
}

TEST_F(VersionCheckTest, StopWithoutStartDoesNothing) {
    VersionCheckThread thread(mainWindow().handle(), downloadFinished_);
    thread.stop();
    EXPECT_EQ(thread.threadId(), 0);
    EXPECT_EQ(logText().find("stop ver check update work thread."), std::string::npos);
}

} // namespace
} // namespace updatetest
