/*
 * Runs a background loop that, after each wait, asks whether a newer version exists. If one does,
 * it downloads the setup program into the application folder, verifies the signer and trust of
 * that one opened file, and starts it with "silence". The thread's stop flag is shared by the wait
 * and the transfer, so stop ends both, and the destructor calls stop. On success the main window
 * gets WM_INSTALL_STARTED. A failure is logged and ends only that round, and the next round tries
 * again.
 */
#include "app/ui/versioncheckthread.h"

#include <cerrno>

#include "app/core/logger.h"
#include "app/core/network.h"
#include "app/core/qappmanager.h"
#include "app/core/signtool.h"
#include "app/core/update_manifest.h"
#include "app/core/window_messages.h"
#include "platform/environment.h"

namespace {
// This is the base interval; run passes it through platform::scaled before each wait.
constexpr std::chrono::seconds kCheckPeriod{180};
} // namespace

VersionCheckThread::VersionCheckThread(platform::desktop::WindowHandle mainWindow) : mainWindow_(mainWindow) {}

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
    // The first check comes after a full wait, not at start. When stop is requested, sleepFor
    // returns false and the loop ends.
    while (thread_.sleepFor(platform::scaled(kCheckPeriod)))
        checkOnce();
}

void VersionCheckThread::checkOnce() {
    Utils::TransferControl control;
    // Lets stop cancel both the version request and the download while they are under way.
    control.cancel = &thread_.stopFlag();

    QString version;
    Utils::UpdateManifest::Manifest manifest; // the address comes from the reading that named the version
    if (!Utils::UpdateManifest::checkForNewVersion(version, control, &manifest))
        return;
    LOG_INFO_F("detected new version from server : ", version);
    Utils::QAppManager::setProgressWindow(mainWindow_);

    const std::string path = setupPath();
    // Completion is the download's own result: the file is complete and closed when it returns 0.
    int result = Utils::Network::downloadFile(manifest.url, QString::fromStdString(path), control);
    if (result != Utils::Network::OK) {
        // A failure caused by stop is expected, so it is not logged.
        if (!thread_.stopFlag())
            LOG_ERROR_F("download err : ", result);
        return;
    }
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
