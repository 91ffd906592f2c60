#include "app/client/backgroundthreads.h"

BackgroundThreads::BackgroundThreads(LogCleanThread::Cleanup cleanup) : cleanup_(std::move(cleanup)) {}

BackgroundThreads::~BackgroundThreads() {
    stop();
}

void BackgroundThreads::startVersionCheckThread(platform::desktop::WindowHandle mainWindow,
                                                DownloadFinishedEvent& downloadFinished) {
    if (versionCheck_)
        return;
    versionCheck_ = std::make_unique<VersionCheckThread>(mainWindow, downloadFinished);
    versionCheck_->start();
}

void BackgroundThreads::startClearLogThread(platform::desktop::WindowHandle mainWindow) {
    if (clearLog_)
        return;
    clearLog_ = std::make_unique<LogCleanThread>(mainWindow, cleanup_);
    clearLog_->start();
}

void BackgroundThreads::stop() {
    if (versionCheck_)
        versionCheck_->stop();
    if (clearLog_)
        clearLog_->stop();
}
