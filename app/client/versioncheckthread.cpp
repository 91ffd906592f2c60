#include "app/client/versioncheckthread.h"

#include <cerrno>

#include "app/core/logger.h"
#include "app/core/network.h"
#include "app/core/qappmanager.h"
#include "app/core/signtool.h"
#include "app/core/update_manifest.h"
#include "app/core/window_messages.h"
#include "platform/environment.h"

namespace {
constexpr std::chrono::seconds kCheckPeriod{180};
// The last progress report is posted before the download returns; the main window takes it within
// moments unless it is stuck, and then this round gives up.
constexpr std::chrono::seconds kCompletionWait{60};
constexpr long kWaitTimeout = 258; // what a wait that ran out answers
} // namespace

VersionCheckThread::VersionCheckThread(platform::desktop::WindowHandle mainWindow,
                                       DownloadFinishedEvent& downloadFinished)
    : mainWindow_(mainWindow), downloadFinished_(downloadFinished) {}

VersionCheckThread::~VersionCheckThread() {
    stop();
}

std::string VersionCheckThread::setupPath() {
    return platform::appDir() + "/Brindleway_Setup.exe";
}

void VersionCheckThread::start() {
    thread_.start([this] { run(); });
}

void VersionCheckThread::stop() {
    if (thread_.stop())
        LOG_INFO_F("stop ver check update work thread.");
}

void VersionCheckThread::run() {
    LOG_INFO_F("version check thread is running,tid : ", thread_.threadId());
    while (thread_.sleepFor(platform::scaled(kCheckPeriod)))
        checkOnce();
}

void VersionCheckThread::checkOnce() {
    std::atomic<bool> completionReported{false};
    Utils::TransferControl control;
    control.cancel = &thread_.stopFlag();
    control.completionReported = &completionReported;

    QString version;
    Utils::UpdateManifest::Manifest manifest; // the address comes from the reading that named the version
    if (!Utils::UpdateManifest::checkForNewVersion(version, control, &manifest))
        return;
    LOG_INFO_F("detected new version from server : ", version);
    Utils::QAppManager::setProgressWindow(mainWindow_);

    const std::string path = setupPath();
    // A completion left over from an earlier round (a repeated last report) is not this download's.
    downloadFinished_.reset();
    int result = Utils::Network::downloadFile(manifest.url, QString::fromStdString(path), control);
    if (result != Utils::Network::OK) {
        if (!thread_.stopFlag())
            LOG_ERROR_F("download err : ", result);
        return;
    }
    if (!waitForCompletion(completionReported))
        return;
    LOG_INFO_F("download completed,begin install.");

    // One open file is checked and then started, so what runs is what was checked.
    auto setup = CommonUtils::SignedFile::open(path);
    if (!setup) {
        LOG_ERROR_F("open setup program failed,err : ", errno);
        return;
    }
    if (!setup->verifySigner()) {
        LOG_ERROR_F("verify signer of setup program failed.");
        setup->discard();
        return;
    }
    if (!setup->verifyTrust()) {
        LOG_ERROR_F("verify trust of setup program failed.");
        setup->discard();
        return;
    }
    int error = 0;
    if (!setup->start({"silence"}, error)) {
        LOG_ERROR_F("install failed,err : ", error);
        return;
    }
    platform::desktop::postMessage(mainWindow_, WM_INSTALL_STARTED, 0, 0);
}

bool VersionCheckThread::waitForCompletion(const std::atomic<bool>& completionReported) {
    // Without an announced length no report carries the whole file, so nothing will set the
    // event: the download's own result, a complete and closed file, stands for it.
    if (completionReported.load()) {
        if (!downloadFinished_.wait(platform::scaledTimeout(kCompletionWait), thread_.stopFlag())) {
            if (!thread_.stopFlag())
                LOG_ERROR_F("download err : ", kWaitTimeout);
            return false;
        }
    }
    downloadFinished_.clearFlag();
    return true;
}
