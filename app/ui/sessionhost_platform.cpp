/*
 * Implements the platform side of ISessionHost by forwarding each call to the game tool, the
 * desktop functions, the thread-owner and module lookups, the service singleton or the process
 * starter. Most methods hand back the callee's result unchanged. The window-name queries refuse a
 * zero handle first, and the module query keeps only each module's path. No state is kept between
 * calls, so the methods may be called in any order.
 */
#include "app/ui/sessionhost_platform.h"

#include "app/core/qappmanager.h"
#include "app/service/ckpservice.h"
#include "app/ui/gametool.h"
#include "platform/desktop.h"
#include "platform/process_modules.h"
#include "platform/thread_owner.h"

namespace desktop = platform::desktop;

ISessionHost::WindowHandle PlatformSessionHost::findGameWindow() {
    return CommonUtils::GameTool::findGameWindow();
}

ISessionHost::WindowHandle PlatformSessionHost::findLauncherWindow() {
    return CommonUtils::GameTool::findLauncherWindow();
}

bool PlatformSessionHost::launchLauncher() {
    return CommonUtils::GameTool::launch_launcher();
}

void PlatformSessionHost::notifyControlStatus(uintptr_t status, intptr_t hwnd) {
    CommonUtils::GameTool::notifyControlStatus(status, hwnd);
}

ISessionHost::WindowHandle PlatformSessionHost::foregroundWindow() {
    return desktop::foregroundWindow();
}

bool PlatformSessionHost::setForegroundWindow(WindowHandle h) {
    return desktop::setForegroundWindow(h);
}

bool PlatformSessionHost::isMinimized(WindowHandle h) {
    return desktop::isMinimized(h);
}

bool PlatformSessionHost::restoreWindow(WindowHandle h) {
    return desktop::restoreWindow(h);
}

// A zero handle gives false without calling the desktop, so out is left as it was.
bool PlatformSessionHost::windowClassName(WindowHandle h, std::string& out) {
    return h != 0 && desktop::windowClassName(h, out);
}

bool PlatformSessionHost::windowTitle(WindowHandle h, std::string& out) {
    return h != 0 && desktop::windowTitle(h, out);
}

int PlatformSessionHost::windowThreadId(WindowHandle h) {
    // The second argument is null; the owning process is found separately, through
    // threadProcessId.
    return desktop::windowThreadProcessId(h, nullptr);
}

int PlatformSessionHost::threadProcessId(int tid) {
    return platform::threadOwnerProcess(tid);
}

// Keeps the order processModules gives; a process with no listed modules gives an empty vector.
std::vector<std::string> PlatformSessionHost::processModulePaths(int pid) {
    std::vector<std::string> paths;
    for (const platform::ModuleInfo& m : platform::processModules(pid))
        paths.push_back(m.path);
    return paths;
}

bool PlatformSessionHost::isServiceRunning() {
    // The singleton is fetched first, so it exists before the static query runs.
    CKPService::getInstance();
    return CKPService::isServiceRunning();
}

void PlatformSessionHost::installService(unsigned long pid) {
    CKPService::getInstance();
    CKPService::installService(pid);
}

bool PlatformSessionHost::startProcess(const std::string& program, const std::string& commandLine) {
    return Utils::QAppManager::startProcess(program, commandLine);
}
