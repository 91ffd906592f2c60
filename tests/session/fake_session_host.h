// A main window stand-in for the session flow and the game watch: it records what they send and
// call, and answers desktop, game-window and service questions as the test sets them.
#pragma once

#include "app/client/sessionhost.h"

#include <QByteArray>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// Public fields that the test sets before the code under test runs supply the answers, and public
// vectors hold what was asked; the notice list is private because other threads append to it.
class FakeSessionHost : public ISessionHost {
public:
    struct Sent {
        uint32_t type = 0;
        QByteArray payload;
    };
    struct Notice {
        uintptr_t status = 0;
        intptr_t hwnd = 0;
        int thread = 0; // a tag unique to each thread that ever notified
    };
    // tid links a window to threadToProcess, whose process id keys modules: the chain that
    // windowThreadId, threadProcessId and processModulePaths follow.
    struct FakeWindow {
        std::string className;
        std::string title;
        // False makes windowClassName fail for this window while windowTitle still answers.
        bool classReadable = true;
        bool minimized = false;
        int tid = 0;
    };

    QByteArray sn = "0123456789ABCDEF0123456789ABCDEF";
    QByteArray account = "10001";
    // False makes linkConnected report down and SendPacket drop every packet.
    bool connected = true;
    WindowHandle mainWindow = 0x10203;

    // Desktop and games.
    WindowHandle foreground = 0;
    WindowHandle game = 0;
    WindowHandle launcher = 0;
    std::map<WindowHandle, FakeWindow> windows;
    std::map<int, int> threadToProcess;
    std::map<int, std::vector<std::string>> modules;

    // Service.
    std::atomic<bool> serviceRunning{true};
    // A status read that fails (no descriptor left): the real reader then answers "not running".
    std::atomic<bool> serviceReadFails{false};
    int keyReleases = 0;             // main thread only
    std::function<void()> onInstall; // runs inside installService

    // Records.
    std::vector<Sent> sent;
    std::vector<std::string> calls; // "startTimer:<ms>", "stopTimer", "onQuit", "launch", "restore:<h>", ...
    std::vector<unsigned long> installPids;
    std::vector<std::pair<std::string, std::string>> started;
    // Set by startGameCheckTimer and cleared by stopGameCheckTimer; timerPeriod keeps the last
    // period after a stop.
    bool timerRunning = false;
    int timerPeriod = 0;

    // A number per calling thread, from 1 upward, that stays distinct from the numbers of threads
    // that have already ended.
    static int currentThreadTag();
    std::vector<Notice> notices() const;
    size_t noticeCount(uintptr_t status) const;
    // Blocks until at least n notices carry the status or the timeout runs out, and returns
    // whether the count was reached.
    bool waitForNotices(uintptr_t status, size_t n, std::chrono::milliseconds timeout) const;
    std::vector<std::string> sentTexts(uint32_t type) const;

    QByteArray deviceSn() const override { return sn; }
    QByteArray accountId() const override { return account; }
    bool linkConnected() const override { return connected; }
    void SendPacket(CPacket* packet) override;
    void startGameCheckTimer(int periodMs) override;
    void stopGameCheckTimer() override;
    void onQuit() override { calls.push_back("onQuit"); }
    WindowHandle mainWindowHandle() const override { return mainWindow; }
    WindowHandle findGameWindow() override { return game; }
    WindowHandle findLauncherWindow() override { return launcher; }
    bool launchLauncher() override;
    void notifyControlStatus(uintptr_t status, intptr_t hwnd) override;
    WindowHandle foregroundWindow() override { return foreground; }
    bool setForegroundWindow(WindowHandle h) override;
    bool isMinimized(WindowHandle h) override;
    bool restoreWindow(WindowHandle h) override;
    bool windowClassName(WindowHandle h, std::string& out) override;
    bool windowTitle(WindowHandle h, std::string& out) override;
    int windowThreadId(WindowHandle h) override;
    int threadProcessId(int tid) override;
    std::vector<std::string> processModulePaths(int pid) override;
    // A failing read wins over serviceRunning: isServiceRunning answers false and readServiceState
    // answers Failed, whatever serviceRunning holds.
    bool isServiceRunning() override { return serviceRunning && !serviceReadFails; }
    ServiceRead readServiceState() override {
        if (serviceReadFails)
            return ServiceRead::Failed;
        return serviceRunning ? ServiceRead::Running : ServiceRead::NotRunning;
    }
    void releaseHeldKeys() override { ++keyReleases; }
    void installService(unsigned long pid) override;
    bool startProcess(const std::string& program, const std::string& commandLine) override;

private:
    // Mutable so that the const readers notices() and waitForNotices can lock and wait; it guards
    // notices_ alone.
    mutable std::mutex noticeMutex_;
    mutable std::condition_variable noticeChanged_;
    std::vector<Notice> notices_;
};
