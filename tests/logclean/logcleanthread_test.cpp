// The log-cleanup thread: what it cleans, when, and what it tells the main window.
#include <gtest/gtest.h>

#include <mutex>
#include <set>

#include "app/client/backgroundthreads.h"
#include "app/client/logcleanthread.h"
#include "app/core/qappmanager.h"
#include "app/core/window_messages.h"
#include "platform/environment.h"
#include "tests/support/test_env.h"
#include "tests/support/window_sink.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// 2 hours become 1.44 s.
constexpr double kTimeScale = 0.0002;

// A cleanup that records each call and answers as told per folder.
class FakeCleanup {
public:
    // One entry per invocation of the cleanup: the folder it was given and when it ran, so tests
    // can check both the order of folders and the spacing between rounds.
    struct Call {
        std::string folder;
        Clock::time_point at;
    };
    // The lambda captures this, so the FakeCleanup must outlive any thread using it. It locks
    // because it runs on the cleanup thread while the test thread reads calls(). It returns false
    // only for folders passed to fail().
    LogCleanThread::Cleanup function() {
        return [this](const std::string& folder) {
            std::lock_guard<std::mutex> lock(mutex_);
            calls_.push_back(Call{folder, Clock::now()});
            return failing_.count(folder) == 0;
        };
    }
    // Call before start() so that the very first round already sees the failure.
    void fail(const std::string& folder) {
        std::lock_guard<std::mutex> lock(mutex_);
        failing_.insert(folder);
    }
    // Returns a copy taken under the lock, so the test can inspect it while the thread keeps
    // appending.
    std::vector<Call> calls() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return calls_;
    }

private:
    mutable std::mutex mutex_;
    std::vector<Call> calls_;
    std::set<std::string> failing_;
};

class LogCleanThreadTest : public ::testing::Test {
protected:
    // The logger writes to logPath_, so tests can search that file for the thread's stop message.
    // TearDown undoes these steps in reverse order.
    void SetUp() override {
        env_ = std::make_unique<testsupport::ScopedEnvironment>(kTimeScale);
        sink_ = std::make_unique<testsupport::WindowSink>("Qt5QWindowIcon", "main");
        logPath_ = env_->appDir() + "/test.log";
        Utils::QAppManager::initLogger(QString::fromStdString(logPath_));
    }
    void TearDown() override {
        Utils::QAppManager::uninitLogger();
        sink_.reset();
        env_.reset();
    }
    std::string logFolder() const { return env_->appDir() + "/log"; }
    std::string sdkFolder() const { return env_->appDir() + "/kplog"; }
    // The expected wait between rounds, built with the same platform::scaled call on two hours.
    std::chrono::milliseconds period() const { return platform::scaled(std::chrono::hours(2)); }
    // Polls through pumpUntil until at least n cleanups are recorded. It returns false on timeout,
    // so callers ASSERT on it before indexing calls.
    bool waitCalls(const FakeCleanup& f, size_t n, std::chrono::milliseconds timeout = 30s) {
        return testsupport::pumpUntil([&] { return f.calls().size() >= n; }, timeout);
    }

    std::unique_ptr<testsupport::ScopedEnvironment> env_;
    std::unique_ptr<testsupport::WindowSink> sink_;
    std::string logPath_;
};

TEST_F(LogCleanThreadTest, CleansBothFoldersAtOnceAndThenEveryPeriod) {
    FakeCleanup cleanup;
    LogCleanThread thread(sink_->handle(), cleanup.function());
    EXPECT_EQ(thread.logFolder(), logFolder());
    EXPECT_EQ(thread.sdkLogFolder(), sdkFolder());
    auto begin = Clock::now();
    thread.start();
    // Four calls make two rounds, each cleaning the log folder and then the SDK folder.
    ASSERT_TRUE(waitCalls(cleanup, 4));
    thread.stop();
    auto calls = cleanup.calls();
    EXPECT_EQ(calls[0].folder, logFolder());
    EXPECT_EQ(calls[1].folder, sdkFolder());
    EXPECT_EQ(calls[2].folder, logFolder());
    EXPECT_EQ(calls[3].folder, sdkFolder());
    EXPECT_LT(calls[0].at - begin, 1s); // the first round does not wait
    // The second round starts a full period after the first round ended; 5 ms of slack absorbs
    // timer rounding.
    EXPECT_GE(calls[2].at - calls[1].at, period() - 5ms);
    EXPECT_EQ(sink_->count(WM_CLEAR_LOG_FAILED), 0u);
}

TEST_F(LogCleanThreadTest, AFailedLogFolderIsReportedEveryRoundAndSkipsTheSdkFolder) {
    FakeCleanup cleanup;
    cleanup.fail(logFolder());
    LogCleanThread thread(sink_->handle(), cleanup.function());
    thread.start();
    // Two failure messages prove two rounds ran. Because the log folder fails, no recorded call
    // may name the SDK folder.
    ASSERT_TRUE(testsupport::pumpUntil([&] { return sink_->count(WM_CLEAR_LOG_FAILED) >= 2; }, 30s));
    thread.stop();
    for (const auto& c : cleanup.calls())
        EXPECT_EQ(c.folder, logFolder());
    auto failed = sink_->messages(WM_CLEAR_LOG_FAILED);
    // The failure message carries no payload: both parameters are zero.
    EXPECT_EQ(failed[0].wparam, 0u);
    EXPECT_EQ(failed[0].lparam, 0);
}

TEST_F(LogCleanThreadTest, AFailedSdkFolderIsReportedToo) {
    FakeCleanup cleanup;
    cleanup.fail(sdkFolder());
    LogCleanThread thread(sink_->handle(), cleanup.function());
    thread.start();
    // The SDK folder is second in the round, so it is reached only after the log folder succeeded.
    ASSERT_TRUE(testsupport::pumpUntil([&] { return sink_->count(WM_CLEAR_LOG_FAILED) >= 1; }, 30s));
    thread.stop();
    auto calls = cleanup.calls();
    ASSERT_GE(calls.size(), 2u);
    EXPECT_EQ(calls[1].folder, sdkFolder());
}

TEST_F(LogCleanThreadTest, StopEndsTheWaitAtOnce) {
    FakeCleanup cleanup;
    LogCleanThread thread(sink_->handle(), cleanup.function());
    thread.start();
    ASSERT_TRUE(waitCalls(cleanup, 2));
    auto begin = Clock::now();
    thread.stop();
    // Stopping takes far less than a period, so the wait between rounds is interrupted instead of
    // being slept out.
    EXPECT_LT(Clock::now() - begin, period() / 3);
    EXPECT_NE(testsupport::readFile(logPath_).find("stop clear log file work thread."), std::string::npos);
    // No round after the stop.
    size_t n = cleanup.calls().size();
    // Pumping for longer than a period would reveal any round that still ran after stop().
    testsupport::pumpFor(period() + 200ms);
    EXPECT_EQ(cleanup.calls().size(), n);
}

TEST_F(LogCleanThreadTest, StopWithoutStartDoesNothing) {
    FakeCleanup cleanup;
    {
        // The thread is destroyed inside this scope, so its destructor on an unstarted thread is
        // covered as well.
        LogCleanThread thread(sink_->handle(), cleanup.function());
        thread.stop();
    }
    EXPECT_TRUE(cleanup.calls().empty());
    // With no start, stop() writes no stop line to the log.
    EXPECT_EQ(testsupport::readFile(logPath_).find("stop clear log file work thread."), std::string::npos);
}

TEST_F(LogCleanThreadTest, BackgroundThreadsStopTheVersionCheckFirst) {
    // Nothing answers the manifest request here; the version check just keeps trying.
    env_->writeSettings({{"UPDATE_INI_URL", "http://127.0.0.1:" + std::to_string(testsupport::freePort()) + "/u.ini"}});
    FakeCleanup cleanup;
    // This is declared outside the block so that it outlives the threads that were given it.
    DownloadFinishedEvent downloadFinished;
    {
        BackgroundThreads threads(cleanup.function());
        threads.startVersionCheckThread(sink_->handle(), downloadFinished);
        threads.startClearLogThread(sink_->handle());
        ASSERT_TRUE(waitCalls(cleanup, 2));
        threads.stop();
        threads.stop(); // a second stop finds nothing running
    }
    const std::string log = testsupport::readFile(logPath_);
    size_t ver = log.find("stop ver check update work thread.");
    size_t clear = log.find("stop clear log file work thread.");
    ASSERT_NE(ver, std::string::npos);
    ASSERT_NE(clear, std::string::npos);
    // The version-check thread is stopped, and logs its stop line, before the log-cleanup thread.
    EXPECT_LT(ver, clear);
    // A search from just past the first match finds no second stop line, so the repeated stop()
    // found nothing left to stop.
    EXPECT_EQ(log.find("stop ver check update work thread.", ver + 1), std::string::npos);
}

} // namespace
