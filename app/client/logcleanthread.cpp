#include "app/client/logcleanthread.h"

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
    if (cleanup_)
        thread_.start([this] { run(); });
}

void LogCleanThread::stop() {
    if (thread_.stop())
        LOG_INFO_F("stop clear log file work thread.");
}

void LogCleanThread::run() {
    do {
        // The SDK's folder is cleaned only when the program's own folder was.
        bool ok = cleanup_(logFolder_) && cleanup_(sdkLogFolder_);
        if (!ok)
            platform::desktop::postMessage(mainWindow_, WM_CLEAR_LOG_FAILED, 0, 0);
    } while (thread_.sleepFor(platform::scaled(kCleanPeriod)));
}
