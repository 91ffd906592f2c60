// Brindleway.exe: the window program, the service and the desktop agent in one executable.
#include <QApplication>
#include <QCoreApplication>
#include <QPointer>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <unistd.h>

#include "app/core/cutils.h"
#include "app/core/logger.h"
#include "app/core/qappmanager.h"
#include "app/core/startup.h"
#include "app/service/ckpagent.h"
#include "app/service/ckpservice.h"
#include "app/ui/mainframe_services.h"
#include "app/ui/qsystemsettingwidget.h"
#include "app/ui/qupdatewidget.h"
#include "app/ui/versioncheckthread.h"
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

void runWindowProgram(int argc, char** argv) {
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
        return;
    }
    mutex = checkSingleInstance(true, alreadyRunning);
    if (alreadyRunning)
        return;

    CommonUtils::CUtils::init_config_path();
    Utils::QAppManager::installCrashReport();
    Utils::QAppManager::deleteFile(VersionCheckThread::setupPath());
    QSystemSettingWidget::setUpdateWindowFactory([](QWidget* parent) { return new QUpdateWidget(parent); });

    MainFrameHooks hooks = MainFrameServices::programHooks();
    hooks.releaseSingleInstance = [&mutex] { mutex.reset(); };
    auto frame = std::make_unique<CMainFrame>(nullptr, std::move(hooks));
    frame->show();
    std::thread([] { CKPService::getInstance()->installService(static_cast<unsigned long>(::getpid())); }).detach();
    QApplication::exec();
    stopServiceBounded();
    frame.reset();
}

} // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv, argv + argc);
    int elevated = checkAndElevate(args);
    if (elevated == 2 || elevated == 3)
        return 1;

    CommandLine cl = scanCommandLine(args);
    Utils::QAppManager::initLogger(QString::fromStdString(logFileNameToday(getExeDir(), cl.mode)));

    if (cl.mode == "desktopagent") {
        LOG_INFO_F("start by model desktopagent.");
        CKPAgent::getInstance()->desktop_agent_main(cl.port, cl.agentId);
    } else if (cl.mode == "service") {
        LOG_INFO_F("start by model service,");
        CKPService::getInstance()->launch();
    } else {
        runWindowProgram(argc, argv);
    }
    Utils::QAppManager::uninitLogger();
    return 0;
}
