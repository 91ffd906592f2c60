/*
 * Runs a background thread that applies the cleanup callback to the program's log folder and the
 * SDK log folder, posts a failure message to the main window, then sleeps for the scaled period.
 * start() launches the thread once and only when a callback exists; stop() sets the flag under the
 * mutex, notifies, then joins, and the destructor calls it.
 */
#include "app/ui/logcleanthread.h"

#include <unistd.h>

#include "app/core/logger.h"
#include "app/core/window_messages.h"
#include "platform/environment.h"

namespace {
constexpr std::chrono::hours kCleanPeriod{2};
} // namespace

LogCleanThread::LogCleanThread(platform::desktop::WindowHandle mainWindow, Cleanup cleanup)
    : LogCleanThread(platform::appDir() + "/log", platform::appDir() + "/kplog", mainWindow, std::move(cleanup)) {}

LogCleanThread::LogCleanThread(std::string logFolder, std::string sdkLogFolder,
                               platform::desktop::WindowHandle mainWindow, Cleanup cleanup)
    : logFolder_(std::move(logFolder)), sdkLogFolder_(std::move(sdkLogFolder)), mainWindow_(mainWindow),
      cleanup_(std::move(cleanup)) {}

LogCleanThread::~LogCleanThread() {
    stop();
}

void LogCleanThread::start() {
    if (thread_.joinable() || !cleanup_)
        return;
    stopping_ = false;
    thread_ = std::thread([this] { run(); });
}

void LogCleanThread::stop() {
    if (!thread_.joinable())
        return;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    thread_.join();
    threadId_ = 0;
    LOG_INFO_F("stop clear log file work thread.");
}

void LogCleanThread::run() {
    threadId_ = static_cast<long>(::gettid());
    while (true) {
        // The SDK's folder is cleaned only when the program's own folder was.
        bool ok = cleanup_(logFolder_) && cleanup_(sdkLogFolder_);
        if (!ok)
            platform::desktop::postMessage(mainWindow_, WM_CLEAR_LOG_FAILED, 0, 0);
        std::unique_lock<std::mutex> lock(mutex_);
        // The predicate is checked before sleeping, so a stop() that set the flag earlier returns
        // here at once instead of waiting out the whole period.
        if (wake_.wait_for(lock, platform::scaled(kCleanPeriod), [this] { return stopping_.load(); }))
            return;
    }
}
