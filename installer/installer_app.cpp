/*
 * Starts the setup program: ModeFor reads the command line, and InitInstance refuses to go on
 * while the main program runs. It then pairs a dialog with an engine that reports into it, fixes
 * the product folder and runs the dialog modally until it closes.
 */
#include "installer/installer_app.h"
#include "installer/dialogs.h"
#include "installer/install.h"
#include "installer/installer_texts.h"
#include "installer/misc.h"
#include "platform/environment.h"

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>

namespace {

// Atomic because the refusal reporter may run on a worker thread; it uses this to choose between
// the install and uninstall failure texts and captions.
std::atomic<bool> g_uninstalling{false};

// A refused platform root ends the program where it is first met, on whichever thread; the user
// is told first which work failed, and the folder and the reason.
void showRootRefusal(const std::string& why) {
    const bool uninstalling = g_uninstalling.load();
    showMessageBox(nullptr,
                   QString::fromUtf8(uninstalling ? installer::kUninstallFailed : installer::kInstallFailed) +
                       QStringLiteral("\n") +
                       QString::fromUtf8(installer::kRootRefused).arg(QString::fromStdString(why)),
                   QString::fromUtf8(uninstalling ? installer::kUninstallCaption : installer::kInstallCaption));
}

} // namespace

CInstallerApp::Mode CInstallerApp::ModeFor(int argc, const char* const* argv) {
    // No argument or an empty one installs; exactly "uninst" uninstalls, and any other word gives
    // None.
    if (argc < 2 || !argv[1] || !*argv[1])
        return Mode::Install;
    return std::strcmp(argv[1], installer::kUninstallArgument) == 0 ? Mode::Uninstall : Mode::None;
}

bool CInstallerApp::InitInstance(Mode mode) {
    g_uninstalling = mode == Mode::Uninstall;
    platform::setRootRefusalReporter(&showRootRefusal);
    if (mode == Mode::Install) {
        if (CMisc::IsRunning(installer::kMainExe, installer::kInstanceId) != 0) {
            // The main program gets one more chance to close: after about three seconds, scaled by
            // the platform, it is checked again; uninstall checks only once.
            std::this_thread::sleep_for(platform::scaled(std::chrono::milliseconds(3000)));
            if (CMisc::IsRunning(installer::kMainExe, installer::kInstanceId) != 0) {
                showMessageBox(nullptr, QString::fromUtf8(installer::kRunningInstallText),
                               QString::fromUtf8(installer::kInstallCaption));
                return false;
            }
        }
        CInstallerDlg dlg;
        CInstall engine(&dlg);
        dlg.SetEngine(&engine);
        // The folder must be fixed before exec, as the worker's Install refuses an installation
        // folder that is empty or not absolute.
        engine.PrepareInstallDir();
        dlg.exec();
    } else if (mode == Mode::Uninstall) {
        if (CMisc::IsRunning(installer::kMainExe, installer::kInstanceId) != 0) {
            showMessageBox(nullptr, QString::fromUtf8(installer::kRunningUninstallText),
                           QString::fromUtf8(installer::kUninstallCaption));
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
