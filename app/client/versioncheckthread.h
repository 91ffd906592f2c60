// The window program's version-check thread: every 180 s it asks the download server for a newer
// version; when there is one it downloads the setup program, waits until the main window has seen
// the download complete, checks the file's signer and trust, starts that same checked file with
// "silence" and tells the main window (WM_INSTALL_STARTED).
#pragma once

#include <chrono>
#include <string>

#include "app/client/downloadevent.h"
#include "app/core/interruptible_thread.h"
#include "platform/desktop.h"

class VersionCheckThread {
public:
    // `downloadFinished` is the main window's, set by its handler of the progress reports.
    VersionCheckThread(platform::desktop::WindowHandle mainWindow, DownloadFinishedEvent& downloadFinished);
    ~VersionCheckThread();
    VersionCheckThread(const VersionCheckThread&) = delete;
    VersionCheckThread& operator=(const VersionCheckThread&) = delete;

    void start();
    // Ends the thread: its sleep and any transfer end at once (a transfer within about a second).
    // Harmless when it never started.
    void stop();
    // The thread's system id once it runs, else 0.
    long threadId() const { return thread_.threadId(); }

    // "<application folder>/Brindleway_Setup.exe".
    static std::string setupPath();

private:
    void run();
    // One round after the sleep: check, download, verify, start.
    void checkOnce();

    // After a download: true when the main window saw it complete (or no report could tell it).
    bool waitForCompletion(const std::atomic<bool>& completionReported);

    const platform::desktop::WindowHandle mainWindow_;
    DownloadFinishedEvent& downloadFinished_;
    InterruptibleThread thread_;
};
