// The window program's log-cleanup thread: cleans the program's log folder and, when that worked,
// the SDK's log folder, then again every 2 hours; a failed cleanup is told to the main window
// (WM_CLEAR_LOG_FAILED). The main window starts it 180 s after its own start.
#pragma once

#include <chrono>
#include <functional>
#include <string>

#include "app/core/interruptible_thread.h"
#include "platform/desktop.h"

class LogCleanThread {
public:
    // Cleans a folder; false when a deletion failed (Utils::QAppManager::clearExpiredLogs).
    using Cleanup = std::function<bool(const std::string& folder)>;

    // The folders "<application folder>/log" and "<application folder>/kplog".
    LogCleanThread(platform::desktop::WindowHandle mainWindow, Cleanup cleanup);
    LogCleanThread(std::string logFolder, std::string sdkLogFolder, platform::desktop::WindowHandle mainWindow,
                   Cleanup cleanup);
    ~LogCleanThread();
    LogCleanThread(const LogCleanThread&) = delete;
    LogCleanThread& operator=(const LogCleanThread&) = delete;

    // The first cleanup runs at once.
    void start();
    // Ends the thread; its wait ends at once, a cleanup in progress is finished first.
    // Harmless when it never started.
    void stop();
    long threadId() const { return thread_.threadId(); }
    const std::string& logFolder() const { return logFolder_; }
    const std::string& sdkLogFolder() const { return sdkLogFolder_; }

private:
    void run();

    const std::string logFolder_;
    const std::string sdkLogFolder_;
    const platform::desktop::WindowHandle mainWindow_;
    const Cleanup cleanup_;
    InterruptibleThread thread_;
};
