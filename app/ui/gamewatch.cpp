#include "app/ui/gamewatch.h"

#include "app/core/logger.h"
#include "app/core/settings.h"
#include "app/core/signtool.h"
#include "app/ui/sessionflow.h"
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
    : m_host(host), m_flow(flow), m_verifySigner(std::move(verifySigner)), m_verifyTrust(std::move(verifyTrust)) {
    if (!m_verifySigner)
        m_verifySigner = [](const QString& path) { return CommonUtils::SignTool::verifySigner(path.toStdString()); };
    if (!m_verifyTrust)
        m_verifyTrust = [](const QString& path) { return CommonUtils::SignTool::verifyTrust(path.toStdString()); };
    m_flow.attachGameWatch(this);
}

CGameWatch::~CGameWatch() {
    m_flow.attachGameWatch(nullptr);
}

bool CGameWatch::checkGameForeground() {
    bool verdict = false;
    ISessionHost::WindowHandle foreground = m_host.foregroundWindow();
    std::string className;
    std::string title;
    // No window in front at all (the game closed, nothing took its place) is a miss; a window
    // whose class cannot be read (gone between the two calls) decides nothing.
    bool decided = foreground == 0 || m_host.windowClassName(foreground, className);
    if (decided) {
        if (foreground != 0) {
            m_host.windowTitle(foreground, title);
            QString cls = QString::fromStdString(className).left(MAX_WINDOW_TEXT);
            qDebug().noquote().nospace() << ",current foreground window class name : " << cls
                                         << ",title : " << QString::fromStdString(title).left(MAX_WINDOW_TEXT);
            // A minimised game is not in front, although the desktop still names it.
            if (isGameClassExact(cls) && !m_host.isMinimized(foreground)) {
                int tid = m_host.windowThreadId(foreground);
                QString path = getGameModulePath(tid);
                verdict = !path.isEmpty() && m_verifySigner(path) && m_verifyTrust(path);
            }
        }
        uint8_t history = static_cast<uint8_t>((m_gameCheckMisses << 1) | (verdict ? 0 : 1));
        m_gameCheckMisses = history;
    }

    if ((m_gameCheckMisses & 0x1F) == 0x1F) {
        m_host.stopGameCheckTimer();
        m_gameCheckMisses = 0;
        LOG_INFO(",game lost active or had exit.");
        m_flow.stopRemoteControl();
        // The control-status thread is stopped before the game windows hear 0, so no late 1 follows.
        m_flow.stopSyncThread();
        m_host.notifyControlStatus(0, static_cast<intptr_t>(m_host.mainWindowHandle()));
    }
    return verdict;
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
