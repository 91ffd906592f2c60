// The platform half of ISessionHost: game windows, the desktop, threads and modules, the service
// and process start, each through the real call. The main window derives from it and adds its own
// half (identity, the server link, the game-check timer, quit, its handle).
#pragma once

#include "app/ui/sessionhost.h"

class PlatformSessionHost : public ISessionHost {
public:
    WindowHandle findGameWindow() override;
    WindowHandle findLauncherWindow() override;
    bool launchLauncher() override;
    void notifyControlStatus(uintptr_t status, intptr_t hwnd) override;

    WindowHandle foregroundWindow() override;
    bool setForegroundWindow(WindowHandle h) override;
    bool isMinimized(WindowHandle h) override;
    bool restoreWindow(WindowHandle h) override;
    bool windowClassName(WindowHandle h, std::string& out) override;
    bool windowTitle(WindowHandle h, std::string& out) override;
    int windowThreadId(WindowHandle h) override;
    int threadProcessId(int tid) override;
    std::vector<std::string> processModulePaths(int pid) override;

    bool isServiceRunning() override;
    void installService(unsigned long pid) override;
    bool startProcess(const std::string& program, const std::string& commandLine) override;
};
