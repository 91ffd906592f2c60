// The main window's two background threads in one owner: the version check (started with the
// window) and the log cleanup (started by the window's first CLEARLOG_TIMER tick). Both reach the
// window only by messages posted to its handle.
#pragma once

#include <memory>

#include "app/client/logcleanthread.h"
#include "app/client/versioncheckthread.h"

class BackgroundThreads {
public:
    // `cleanup` is the log-folder cleanup, Utils::QAppManager::clearExpiredLogs in the program.
    explicit BackgroundThreads(LogCleanThread::Cleanup cleanup);
    ~BackgroundThreads();
    BackgroundThreads(const BackgroundThreads&) = delete;
    BackgroundThreads& operator=(const BackgroundThreads&) = delete;

    void startVersionCheckThread(platform::desktop::WindowHandle mainWindow, DownloadFinishedEvent& downloadFinished);
    // Cleans "<application folder>/log" and "<application folder>/kplog".
    void startClearLogThread(platform::desktop::WindowHandle mainWindow);
    // The version check first, then the log cleanup; a thread never started is passed over.
    void stop();

private:
    LogCleanThread::Cleanup cleanup_;
    std::unique_ptr<VersionCheckThread> versionCheck_;
    std::unique_ptr<LogCleanThread> clearLog_;
};
