// What the remote-control session flow and the game foreground watch need of the main window and
// of the other collaborators: identity, the server link, the game-check timer, quitting, the game
// windows, the desktop and the service. The main window implements it; tests put a fake in.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <QByteArray>

class CPacket;

class ISessionHost {
public:
    using WindowHandle = uint32_t;

    virtual ~ISessionHost() = default;

    // The own device serial and the account id of the login (cnMaster), as UTF-8 bytes.
    virtual QByteArray deviceSn() const = 0;
    virtual QByteArray accountId() const = 0;

    // The server link: its connected flag, and one frame to the communication server (dropped
    // while the link is down).
    virtual bool linkConnected() const = 0;
    virtual void SendPacket(CPacket* packet) = 0;

    // GAMECHECK_TIMER on the main window; the window's timers apply the time scale to `periodMs`.
    virtual void startGameCheckTimer(int periodMs) = 0;
    virtual void stopGameCheckTimer() = 0;

    // The main window's quit: stopserv to the service, goodbye to the server, the event loop ends.
    virtual void onQuit() = 0;
    virtual WindowHandle mainWindowHandle() const = 0;

    // Game windows. notifyControlStatus is also called from the control-status thread.
    virtual WindowHandle findGameWindow() = 0;
    virtual WindowHandle findLauncherWindow() = 0;
    virtual bool launchLauncher() = 0;
    virtual void notifyControlStatus(uintptr_t status, intptr_t hwnd) = 0;
    // No key of a short-cut command stays down once the session is over.
    virtual void releaseHeldKeys() {}

    // The desktop.
    virtual WindowHandle foregroundWindow() = 0;
    virtual bool setForegroundWindow(WindowHandle h) = 0;
    virtual bool isMinimized(WindowHandle h) = 0;
    // Posts WM_SYSCOMMAND with SC_RESTORE to the window.
    virtual bool restoreWindow(WindowHandle h) = 0;
    // False when the window does not exist (the text is left as it was).
    virtual bool windowClassName(WindowHandle h, std::string& out) = 0;
    virtual bool windowTitle(WindowHandle h, std::string& out) = 0;
    // The thread that created the window, 0 when it does not exist.
    virtual int windowThreadId(WindowHandle h) = 0;
    // The process that a thread belongs to, 0 when the thread does not exist.
    virtual int threadProcessId(int tid) = 0;
    // Full paths of the files mapped into the process (the program's own first); empty when the
    // process cannot be read.
    virtual std::vector<std::string> processModulePaths(int pid) = 0;

    // The service BrindlewayService.
    virtual bool isServiceRunning() = 0;
    // What one status read tells: Failed when the read itself did not work (no descriptor left),
    // which says nothing about the service either way.
    enum class ServiceRead { Running, NotRunning, Failed };
    virtual ServiceRead readServiceState() {
        return isServiceRunning() ? ServiceRead::Running : ServiceRead::NotRunning;
    }
    // Installs the service when it is missing and starts it when it is stopped.
    virtual void installService(unsigned long pid) = 0;

    // Starts a program with a command-line text; the program is not waited for.
    virtual bool startProcess(const std::string& program, const std::string& commandLine) = 0;
};
