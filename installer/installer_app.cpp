#include "installer/installer_app.h"
#include "installer/dialogs.h"
#include "installer/install.h"
#include "installer/installer_texts.h"
#include "installer/misc.h"
#include "platform/environment.h"

#include <chrono>
#include <cstring>
#include <thread>

CInstallerApp::Mode CInstallerApp::ModeFor(int argc, const char* const* argv) {
    if (argc < 2 || !argv[1] || !*argv[1])
        return Mode::Install;
    return std::strcmp(argv[1], installer::kUninstallArgument) == 0 ? Mode::Uninstall : Mode::None;
}

bool CInstallerApp::InitInstance(Mode mode) {
    if (mode == Mode::Install) {
        if (CMisc::IsRunning(installer::kMainExe, installer::kInstanceId) != 0) {
            std::this_thread::sleep_for(platform::scaled(std::chrono::milliseconds(3000)));
            if (CMisc::IsRunning(installer::kMainExe, installer::kInstanceId) != 0) {
                showMessageBox(nullptr, QString::fromUtf8(installer::kRunningInstallText),
                               QString::fromUtf8(installer::kRunningInstallCaption));
                return false;
            }
        }
        CInstallerDlg dlg;
        CInstall engine(&dlg);
        dlg.SetEngine(&engine);
        engine.PrepareInstallDir();
        dlg.exec();
    } else if (mode == Mode::Uninstall) {
        if (CMisc::IsRunning(installer::kMainExe, installer::kInstanceId) != 0) {
            showMessageBox(nullptr, QString::fromUtf8(installer::kRunningUninstallText),
                           QString::fromUtf8(installer::kRunningUninstallCaption));
            return false;
        }
        CUnInstallerDlg dlg;
        CInstall engine(&dlg);
        dlg.SetEngine(&engine);
        engine.PrepareUninstallDir();
        dlg.exec();
    }
    return false;
}
