#include "app/client/gamewatch.h"

#include "app/client/sessionflow.h"
#include "app/core/logger.h"
#include "app/core/settings.h"
#include "app/core/signtool.h"
#include "platform/environment.h"
#include "platform/error_codes.h"

#include <QDebug>

namespace {

QString fileNameOf(const std::string& path) {
    auto pos = path.rfind('/');
    return QString::fromStdString(pos == std::string::npos ? path : path.substr(pos + 1));
}

bool isGameClassExact(const QString& className) {
    for (const QString& c : settings().GAME_WINDOW_CLASSES) {
        if (className == c)
            return true;
    }
    return false;
}

} // namespace

GameWatch::GameWatch(ISessionHost& host, SessionFlow& flow, FileCheck verifySigner, FileCheck verifyTrust)
    : GameWatch(host, std::function<void()>(), std::move(verifySigner), std::move(verifyTrust)) {
    flow_ = &flow;
    flow_->onNoActiveSession = [this] { onNoActiveSession(); };
    flow_->onNewSession = [this] { dropPendingStop(); };
    stopRetry_.setInterval(platform::scaled(std::chrono::milliseconds(SessionFlow::GAMECHECK_PERIOD_MS)));
    QObject::connect(&stopRetry_, &QTimer::timeout, [this] { retryStop(); });
}

GameWatch::GameWatch(ISessionHost& host, std::function<void()> endControl, FileCheck verifySigner,
                     FileCheck verifyTrust)
    : host_(host), endControl_(std::move(endControl)), verifySigner_(std::move(verifySigner)),
      verifyTrust_(std::move(verifyTrust)) {}

GameWatch::~GameWatch() {
    // A check still running is waited for; its verdict is dropped with mainThread_.
    worker_.stop();
    if (flow_) {
        flow_->onNoActiveSession = nullptr;
        flow_->onNewSession = nullptr;
    }
}

void GameWatch::clearMisses() {
    m_gameCheckMisses = 0;
    ++generation_;
}

void GameWatch::onNoActiveSession() {
    clearMisses();
    dropPendingStop();
}

void GameWatch::retryStop() {
    // No count: however long the shortage lasts, giving up would leave the supporter in control.
    if (SessionFlow::stopRemoteControl() >= 0)
        dropPendingStop();
}

void GameWatch::dropPendingStop() {
    stopRetry_.stop();
}

void GameWatch::checkGameForeground(bool decides, bool verdict) {
    lastVerdict_ = verdict;
    if (decides)
        m_gameCheckMisses = static_cast<uint8_t>((m_gameCheckMisses << 1) | (verdict ? 0 : 1));
    if ((m_gameCheckMisses & 0x1F) != 0x1F)
        return;
    host_.stopGameCheckTimer();
    clearMisses();
    LOG_INFO(",game lost active or had exit.");
    if (endControl_) {
        endControl_();
        return;
    }
    if (!flow_)
        return;
    // Unsent (no descriptor or no port for it), it would leave the supporter in the session.
    if (SessionFlow::stopRemoteControl() < 0)
        stopRetry_.start();
    // The control-status thread is stopped before the game windows hear 0, so no late 1 follows.
    LOG_INFO(",wait for control status sync thread eixt.");
    flow_->stopSyncThread();
    LOG_INFO(",control status sync thread had eixt.");
    host_.notifyControlStatus(0, static_cast<intptr_t>(host_.mainWindowHandle()));
    host_.releaseHeldKeys();
}

bool GameWatch::checkGameForeground() {
    ISessionHost::WindowHandle foreground = host_.foregroundWindow();
    std::string className;
    std::string title;
    // No window in front at all (the game closed, nothing took its place) is a miss; a window
    // whose class cannot be read (gone between the two calls) decides nothing, and so does a tick
    // while the previous file check still runs.
    if (pending_ || (foreground != 0 && !host_.windowClassName(foreground, className))) {
        checkGameForeground(false, false);
        return false;
    }
    if (foreground != 0) {
        host_.windowTitle(foreground, title);
        QString cls = QString::fromStdString(className).left(MAX_WINDOW_TEXT);
        qDebug().noquote().nospace() << ",current foreground window class name : " << cls
                                     << ",title : " << QString::fromStdString(title).left(MAX_WINDOW_TEXT);
        // A minimised game is not in front, although the desktop still names it.
        if (isGameClassExact(cls) && !host_.isMinimized(foreground)) {
            int tid = host_.windowThreadId(foreground);
            QString path = getGameModulePath(tid);
            if (!path.isEmpty()) {
                // Reading and verifying a large file takes long: never on the main thread.
                worker_.stop(); // the previous check has ended; this only joins it
                pending_ = true;
                const unsigned generation = generation_;
                worker_.start([this, path, generation] {
                    bool verdict = isGenuine(path);
                    QMetaObject::invokeMethod(
                        &mainThread_,
                        [this, verdict, generation] {
                            pending_ = false;
                            // A session end in between cleared the history: this verdict is stale.
                            if (generation == generation_)
                                checkGameForeground(true, verdict);
                        },
                        Qt::QueuedConnection);
                });
                return false;
            }
        }
    }
    checkGameForeground(true, false);
    return false;
}

bool GameWatch::isGenuine(const QString& path) {
    if (verifySigner_ || verifyTrust_)
        return verifySigner_ && verifyTrust_ && verifySigner_(path) && verifyTrust_(path);
    return verdicts_.check(path.toStdString(), settings().SIGNER_CA_CERT.toStdString()).genuine();
}

QString GameWatch::getGameModulePath(int threadId) {
    enableDebugPrivilege();
    int pid = threadId > 0 ? host_.threadProcessId(threadId) : 0;
    if (pid <= 0)
        return QString();
    std::vector<std::string> modules = host_.processModulePaths(pid);
    // The program's own file is always listed, so an empty list means the process could not be read.
    if (modules.empty()) {
        LOG_ERROR_F("call CreateToolhelp32Snapshot (of modules) failed,error code : ",
                    static_cast<unsigned long>(platform::kErrorAccessDenied));
        return QString();
    }
    for (const std::string& path : modules) {
        if (fileNameOf(path).compare(QLatin1String(GAME_MODULE_NAME), Qt::CaseInsensitive) == 0) {
            qDebug() << "had found the target moudle.";
            return QString::fromStdString(path);
        }
    }
    return QString();
}

int GameWatch::enableDebugPrivilege() {
    return 1;
}
