// Brindleway_firstgen.exe: the first-generation build, one window program hosting the SDK client.
#include <QApplication>
#include <QCoreApplication>

#include <memory>

#include "app/core/cutils.h"
#include "app/core/qappmanager.h"
#include "app/core/startup.h"
#include "app/firstgen/firstgen_host.h"
#include "app/firstgen/firstgen_log.h"
#include "app/firstgen/firstgen_update.h"
#include "app/ui/qsystemsettingwidget.h"
#include "platform/named_mutex.h"

int main(int argc, char** argv) {
    std::vector<std::string> args(argv, argv + argc);
    int elevated = checkAndElevate(args);
    if (elevated == 2 || elevated == 3)
        return 1;

    auto app = std::make_unique<QApplication>(argc, argv);
    QCoreApplication::setApplicationVersion(QStringLiteral(BRINDLEWAY_VERSION));

    // Held until the process ends.
    bool alreadyRunning = false;
    std::unique_ptr<platform::NamedMutex> mutex = checkSingleInstance(true, alreadyRunning);
    if (alreadyRunning)
        return 0;

    CommonUtils::CUtils::init_config_path();
    firstgen::initLogger(QString());
    Utils::QAppManager::installCrashReport();
    QSystemSettingWidget::setUpdateWindowFactory([](QWidget* parent) { return firstgen::createUpdateWidget(parent); });
    QSystemSettingWidget::setUpdateLabelClickable(true);

    auto frame = std::make_unique<CMainFrame>(nullptr, firstgen::FirstGenHost::programHooks(),
                                              firstgen::createFreshSerialStore());
    frame->show();
    int rc = QApplication::exec();

    // The logger goes first: nothing the window writes while it is destroyed reaches the file.
    firstgen::uninitLogger();
    frame.reset();
    app.reset();
    return rc;
}
