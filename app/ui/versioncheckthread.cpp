#include "app/ui/versioncheckthread.h"

#include <cerrno>
#include <unistd.h>

#include "app/core/logger.h"
#include "app/core/network.h"
#include "app/core/qappmanager.h"
#include "app/core/signtool.h"
#include "app/core/update_manifest.h"
#include "app/core/window_messages.h"
#include "platform/environment.h"

namespace {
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
    if (thread_.joinable())
        return;
    stopping_ = false;
    thread_ = std::thread([this] { run(); });
}

void VersionCheckThread::stop() {
    if (!thread_.joinable())
        return;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    thread_.join();
    threadId_ = 0;
    LOG_INFO_F("stop ver check update work thread.");
}

bool VersionCheckThread::sleepFor(std::chrono::milliseconds period) {
    std::unique_lock<std::mutex> lock(mutex_);
    return !wake_.wait_for(lock, period, [this] { return stopping_.load(); });
}

void VersionCheckThread::run() {
    threadId_ = static_cast<long>(::gettid());
    LOG_INFO_F("version check thread is running,tid : ", threadId_.load());
    while (sleepFor(platform::scaled(kCheckPeriod)))
        checkOnce();
}

void VersionCheckThread::checkOnce() {
    Utils::TransferControl control;
    control.cancel = &stopping_;

    QString version;
    if (!Utils::UpdateManifest::checkForNewVersion(version, control))
        return;
    LOG_INFO_F("detected new version from server : ", version);
    Utils::QAppManager::setProgressWindow(mainWindow_);

    const std::string path = setupPath();
    // Completion is the download's own result: the file is complete and closed when it returns 0.
    int result =
        Utils::Network::downloadFile(Utils::UpdateManifest::value("URL"), QString::fromStdString(path), control);
    if (result != Utils::Network::OK) {
        if (!stopping_)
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
