#include "app/client/gamewatch.h"

#include "app/client/sessionflow.h"
#include "app/core/logger.h"
#include "app/core/settings.h"
#include "app/core/signtool.h"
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

CGameWatch::CGameWatch(ISessionHost& host, CSessionFlow& flow, FileCheck verifySigner, FileCheck verifyTrust)
    : CGameWatch(host, std::function<void()>(), std::move(verifySigner), std::move(verifyTrust)) {
    m_flow = &flow;
    m_flow->onNoActiveSession = [this] { clearMisses(); };
}

CGameWatch::CGameWatch(ISessionHost& host, std::function<void()> endControl, FileCheck verifySigner,
                       FileCheck verifyTrust)
    : m_host(host), m_endControl(std::move(endControl)), m_verifySigner(std::move(verifySigner)),
      m_verifyTrust(std::move(verifyTrust)) {}

CGameWatch::~CGameWatch() {
    // A check still running is waited for; its verdict is dropped with m_mainThread.
    m_worker.stop();
    if (m_flow)
        m_flow->onNoActiveSession = nullptr;
}

void CGameWatch::clearMisses() {
    m_gameCheckMisses = 0;
    ++m_generation;
}

bool CGameWatch::checkGameForeground() {
    // The end of a tick, now or when the worker's verdict is back: a deciding tick enters its
    // verdict into the history; five deciding misses in a row end the remote control.
    auto finish = [this](bool decides, bool verdict) {
        m_lastVerdict = verdict;
        if (decides)
            m_gameCheckMisses = static_cast<uint8_t>((m_gameCheckMisses << 1) | (verdict ? 0 : 1));
        if ((m_gameCheckMisses & 0x1F) == 0x1F) {
            m_host.stopGameCheckTimer();
            clearMisses();
            LOG_INFO(",game lost active or had exit.");
            if (m_endControl) {
                m_endControl();
            } else if (m_flow) {
                m_flow->stopRemoteControl();
                // The control-status thread is stopped before the game windows hear 0, so no late 1 follows.
                m_flow->stopSyncThread();
                m_host.notifyControlStatus(0, static_cast<intptr_t>(m_host.mainWindowHandle()));
            }
        }
    };

    ISessionHost::WindowHandle foreground = m_host.foregroundWindow();
    std::string className;
    std::string title;
    // No window in front at all (the game closed, nothing took its place) is a miss; a window
    // whose class cannot be read (gone between the two calls) decides nothing, and so does a tick
    // while the previous file check still runs.
    if (m_pending || (foreground != 0 && !m_host.windowClassName(foreground, className))) {
        finish(false, false);
        return false;
    }
    if (foreground != 0) {
        m_host.windowTitle(foreground, title);
        QString cls = QString::fromStdString(className).left(MAX_WINDOW_TEXT);
        qDebug().noquote().nospace() << ",current foreground window class name : " << cls
                                     << ",title : " << QString::fromStdString(title).left(MAX_WINDOW_TEXT);
        // A minimised game is not in front, although the desktop still names it.
        if (isGameClassExact(cls) && !m_host.isMinimized(foreground)) {
            int tid = m_host.windowThreadId(foreground);
            QString path = getGameModulePath(tid);
            if (!path.isEmpty()) {
                // Reading and verifying a large file takes long: never on the main thread.
                m_worker.stop(); // the previous check has ended; this only joins it
                m_pending = true;
                const unsigned generation = m_generation;
                m_worker.start([this, path, generation, finish] {
                    bool verdict = isGenuine(path);
                    QMetaObject::invokeMethod(
                        &m_mainThread,
                        [this, verdict, generation, finish] {
                            m_pending = false;
                            // A session end in between cleared the history: this verdict is stale.
                            if (generation == m_generation)
                                finish(true, verdict);
                        },
                        Qt::QueuedConnection);
                });
                return false;
            }
        }
    }
    finish(true, false);
    return false;
}

bool CGameWatch::isGenuine(const QString& path) {
    if (m_verifySigner || m_verifyTrust)
        return m_verifySigner && m_verifyTrust && m_verifySigner(path) && m_verifyTrust(path);
    return m_verdicts.check(path.toStdString(), settings().SIGNER_CA_CERT.toStdString()).genuine();
}

QString CGameWatch::getGameModulePath(int threadId) {
    enableDebugPrivilege();
    int pid = threadId > 0 ? m_host.threadProcessId(threadId) : 0;
    if (pid <= 0)
        return QString();
    std::vector<std::string> modules = m_host.processModulePaths(pid);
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

int CGameWatch::enableDebugPrivilege() {
    return 1;
}
