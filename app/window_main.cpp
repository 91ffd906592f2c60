// The window program, built as bw_window.so beside Brindleway.exe: main opens it only in the
// window mode, so that the service and the desktop agent never map the widget and GUI libraries.
// Everything else it uses (core, service, platform) comes from the executable, which exports it.
#include <QApplication>
#include <QCoreApplication>
#include <QPointer>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <unistd.h>

#include "app/client/versioncheckthread.h"
#include "app/core/cutils.h"
#include "app/core/qappmanager.h"
#include "app/core/startup.h"
#include "app/service/ckpservice.h"
#include "app/ui/mainframe_services.h"
#include "app/ui/qsystemsettingwidget.h"
#include "app/ui/qupdatewidget.h"
#include "app/window_entry.h"
#include "platform/named_mutex.h"

namespace {

// Runs the service-stop request on its own thread, as the window program's shut-down does,
// but waits for it at most 5 s so the request really leaves before the process ends.
void stopServiceBounded() {
    struct Shared {
        std::mutex m;
        std::condition_variable cv;
        bool done = false;
    };
    auto shared = std::make_shared<Shared>();
    std::thread([shared] {
        CKPService::getInstance()->stopService();
        std::lock_guard<std::mutex> lock(shared->m);
        shared->done = true;
        shared->cv.notify_all();
    }).detach();
    std::unique_lock<std::mutex> lock(shared->m);
    shared->cv.wait_for(lock, std::chrono::seconds(5), [&] { return shared->done; });
}

} // namespace

extern "C" int BW_WINDOW_ENTRY(int argc, char** argv) {
    QApplication app(argc, argv);
    QCoreApplication::setApplicationVersion(QStringLiteral(BRINDLEWAY_VERSION));

    QString newVersion;
    bool alreadyRunning = false;
    std::unique_ptr<platform::NamedMutex> mutex;
    if (Utils::QAppManager::hasNewVersion(newVersion)) {
        // Only the update window runs; it downloads and starts the new setup program.
        mutex = checkSingleInstance(false, alreadyRunning);
        if (!alreadyRunning) {
            QPointer<QUpdateWidget> update = new QUpdateWidget(); // deletes itself on close
            update->show();
            QApplication::exec();
            delete update.data();
        }
        return 0;
    }
    mutex = checkSingleInstance(true, alreadyRunning);
    if (alreadyRunning)
        return 0;

    CommonUtils::CUtils::init_config_path();
    Utils::QAppManager::installCrashReport();
    removeSetupLeftovers(VersionCheckThread::setupPath());
    QSystemSettingWidget::setUpdateWindowFactory([](QWidget* parent) { return new QUpdateWidget(parent); });

    MainFrameHooks hooks = MainFrameServices::programHooks();
    hooks.releaseSingleInstance = [&mutex] { mutex.reset(); };
    auto frame = std::make_unique<CMainFrame>(nullptr, std::move(hooks));
    frame->show();
    std::thread([] { CKPService::getInstance()->installService(static_cast<unsigned long>(::getpid())); }).detach();
    QApplication::exec();
    stopServiceBounded();
    frame.reset();
    return 0;
}
