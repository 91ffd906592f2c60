// Brindleway_Setup.exe: the product's installer and, started with `uninst`, its uninstaller.
#include "installer/installer_app.h"

#include <QApplication>

int main(int argc, char** argv) {
    auto mode = CInstallerApp::ModeFor(argc, argv);
    // Any other argument ends here, before a window or a display is needed.
    if (mode == CInstallerApp::Mode::None)
        return 0;
    QApplication app(argc, argv);
    QApplication::setApplicationVersion(QStringLiteral(BRINDLEWAY_INSTALLER_VERSION));
    CInstallerApp installerApp;
    installerApp.InitInstance(mode);
    return 0;
}
