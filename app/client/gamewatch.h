// The game foreground watch: once a minute while a remote-control session runs, checks that the
// foreground window is the game's and that the game's executable is signed by the game's maker;
// five deciding misses in a row end the remote control. The tick runs on the main thread; the file
// check runs on a worker, and its verdict is applied back on the main thread.
#pragma once

#include <QObject>
#include <QString>
#include <QTimer>
#include <atomic>
#include <cstdint>
#include <functional>

#include "app/client/sessionhost.h"
#include "app/core/interruptible_thread.h"
#include "app/core/signtool.h"

class SessionFlow;

class GameWatch {
public:
    // The watch is the main window's work; its lines carry the window's name.
    static constexpr const char* kLogPlaceClass = "CMainFrame";

    // A check of the file at a path: the signer's name, or the trust of its signature.
    using FileCheck = std::function<bool(const QString& path)>;

    // The module looked for in the game's process (without regard to case).
    static constexpr const char* GAME_MODULE_NAME = "Game.exe";
    static constexpr int MAX_WINDOW_TEXT = 259;

    // Without checks given, the maker's signer and trust checks of the signed-file layer are used,
    // in one pass over the file, and their verdict is kept while the file stays unchanged.
    GameWatch(ISessionHost& host, SessionFlow& flow, FileCheck verifySigner = FileCheck(),
              FileCheck verifyTrust = FileCheck());
    // A build without the service and the session flow: five misses stop the timer, log and call
    // `endControl`, and nothing else (no message to the game).
    GameWatch(ISessionHost& host, std::function<void()> endControl, FileCheck verifySigner = FileCheck(),
              FileCheck verifyTrust = FileCheck());
    ~GameWatch();
    GameWatch(const GameWatch&) = delete;
    GameWatch& operator=(const GameWatch&) = delete;

    // One GAMECHECK_TIMER tick; the verdict of this tick when it is decided at once. A game window
    // in front is judged by its file on the worker: the tick then answers false, and the verdict
    // enters the history when the check is done. A tick while a check still runs decides nothing.
    bool checkGameForeground();
    // Whether a file check handed to the worker has not been applied yet.
    bool checkPending() const { return pending_; }
    // The verdict of the latest decided tick.
    bool lastVerdict() const { return lastVerdict_; }
    // Full path of the module Game.exe in the process that owns the thread, or empty.
    QString getGameModulePath(int threadId);
    // 1: reading the modules of our own user's processes needs no privilege here.
    int enableDebugPrivilege();

    uint8_t gameCheckMisses() const { return m_gameCheckMisses; }
    void clearMisses();
    // Whether the stop the watch decided has not gone out yet. Until it does, the service keeps the
    // sessions, so it is sent again once a watch period for as long as the control it was decided
    // for lasts: a new request, a new session or the end of the last session makes it moot.
    bool stopPending() const { return stopRetry_.isActive(); }

private:
    // The end of a tick, at once or when the worker's verdict is back (it keeps the tick's name in
    // the log): a deciding tick enters its verdict into the history, and five deciding misses in a
    // row end the remote control.
    void checkGameForeground(bool decides, bool verdict);
    // The signer check and, only when it holds, the trust check. Runs on the worker.
    bool isGenuine(const QString& path);
    // No session is left at the service: the history starts over and a pending stop is moot.
    void onNoActiveSession();
    void retryStop();
    void dropPendingStop();

    ISessionHost& host_;
    SessionFlow* flow_ = nullptr;
    std::function<void()> endControl_;
    FileCheck verifySigner_;
    FileCheck verifyTrust_;
    CommonUtils::SignatureVerdictCache verdicts_;
    std::atomic<uint8_t> m_gameCheckMisses{0};
    bool pending_ = false;
    bool lastVerdict_ = false;
    // Verdicts of checks started before the history was last cleared are dropped.
    unsigned generation_ = 0;
    QTimer stopRetry_;
    QObject mainThread_; // receives the worker's verdicts on the main thread
    InterruptibleThread worker_;
};
