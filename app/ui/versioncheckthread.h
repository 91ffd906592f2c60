// The window program's version-check thread: every 180 s it asks the download server for a newer
// version; when there is one it downloads the setup program, checks its signer and trust, starts
// that same checked file with "silence" and tells the main window (WM_INSTALL_STARTED).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "platform/desktop.h"

class VersionCheckThread {
public:
    explicit VersionCheckThread(platform::desktop::WindowHandle mainWindow);
    ~VersionCheckThread();
    VersionCheckThread(const VersionCheckThread&) = delete;
    VersionCheckThread& operator=(const VersionCheckThread&) = delete;

    void start();
    // Ends the thread: its sleep and any transfer end at once (a transfer within about a second).
    // Harmless when it never started.
    void stop();
    // The thread's system id once it runs, else 0.
    long threadId() const { return threadId_.load(); }

    // "<application folder>/Brindleway_Setup.exe".
    static std::string setupPath();

private:
    void run();
    // One round after the sleep: check, download, verify, start.
    void checkOnce();
    // False when asked to stop during the wait.
    bool sleepFor(std::chrono::milliseconds period);

    const platform::desktop::WindowHandle mainWindow_;
    std::thread thread_;
    std::atomic<bool> stopping_{false};
    std::atomic<long> threadId_{0};
    std::mutex mutex_;
    std::condition_variable wake_;
};
