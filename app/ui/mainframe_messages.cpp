// CMainFrame: the message dispatcher, the timers, the tray, quitting and destruction.
#include "app/client/sessionflow.h"
#include "app/ui/mainframe.h"

#include "app/client/gamecontrol.h"
#include "app/client/loginstore.h"
#include "app/client/wintimers.h"
#include "app/core/logger.h"
#include "app/core/packet.h"
#include "app/core/packet_types.h"
#include "app/core/settings.h"
#include "app/core/signtool.h"
#include "app/core/window_messages.h"
#include "platform/named_mapping.h"

#include <QApplication>
#include <QCloseEvent>
#include <QDebug>
#include <QMessageBox>
#include <QPushButton>

#include <cstring>

namespace {

constexpr uint32_t kWmNcHitTest = 0x84;
constexpr uint32_t kWmTimer = 0x113;
constexpr intptr_t kFdClose = 0x20; // the close event of a socket notification (low 16 bits)

} // namespace

CMainFrame::~CMainFrame() {
    KillTimer(GAMECHECK_TIMER);
    releaseHeldKeys();
    closeServerLink();
    if (hooks_.stopBackgroundThreads)
        hooks_.stopBackgroundThreads();
    // No message may reach a half-destroyed window.
    desktopWindow_.reset();
    timers_.reset();
    gameControl_.reset();
}

platform::desktop::WindowHandle CMainFrame::windowHandle32() const {
    return desktopWindow_ ? desktopWindow_->handle() : 0;
}

bool CMainFrame::nativeEvent(const QByteArray& eventType, void* message, long* result) {
    // Our window messages come through the desktop layer (handleMessage); native events of the
    // windowing system go on to Qt.
    return QWidget::nativeEvent(eventType, message, result);
}

void CMainFrame::handleMessage(uint32_t msg, uintptr_t wparam, intptr_t lparam) {
    if (hooks_.handlesMessage && !hooks_.handlesMessage(msg))
        return;
    switch (msg) {
    case kWmNcHitTest:
        break;
    case kWmTimer:
        onTimer(static_cast<int>(wparam));
        break;
    case WM_DOWNLOAD_PROGRESS:
        onDownloadProgress(wparam, lparam);
        break;
    case WM_SHOW_MAIN_WINDOW:
        LOG_INFO(",show main window");
        showMainWindow();
        break;
    case WM_SERVER_SOCKET:
        if (hooks_.onSocketNotify)
            hooks_.onSocketNotify(wparam, lparam);
        // A dropped link (close or error) lets go of the keys a short-cut command held.
        if ((lparam & kFdClose) != 0 || ((lparam >> 16) & 0xFFFF) != 0)
            releaseHeldKeys();
        break;
    case WM_LOCAL_SOCKET:
        if (hooks_.onLocalSocketNotify)
            hooks_.onLocalSocketNotify(wparam, lparam);
        break;
    case WM_INSTALL_STARTED:
        onQuit();
        break;
    case WM_CLEAR_LOG_FAILED:
        if (hooks_.querySessionAndRestart)
            hooks_.querySessionAndRestart();
        break;
    case WM_GAME_UI_CONTROL:
        sendUiControl(static_cast<int>(wparam));
        break;
    case WM_GAME_PULL_KEYBOARD:
        sendPullKeyboard();
        break;
    case WM_GAME_REGISTER:
        OnGameMsg(wparam, lparam);
        break;
    case platform::desktop::SYSCOMMAND_MESSAGE:
        if (wparam == platform::desktop::SC_MINIMIZE_COMMAND) {
            showMinimized();
            if (desktopWindow_)
                desktopWindow_->setMinimized(true);
        } else if (wparam == platform::desktop::SC_RESTORE_COMMAND) {
            showMainWindow();
        }
        break;
    default:
        break;
    }
}

void CMainFrame::onTimer(int id) {
    switch (id) {
    case GAMECHECK_TIMER:
        if (hooks_.checkGameForeground)
            hooks_.checkGameForeground();
        break;
    case CLEARLOG_TIMER:
        LOG_INFO_F("start clear log file job.");
        KillTimer(CLEARLOG_TIMER);
        if (hooks_.startClearLogThread)
            hooks_.startClearLogThread();
        break;
    default:
        break;
    }
}

void CMainFrame::SetTimer(int id, int periodMs) {
    timers_->setTimer(id, periodMs);
}
void CMainFrame::KillTimer(int id) {
    if (timers_)
        timers_->killTimer(id);
}
bool CMainFrame::isTimerActive(int id) const {
    return timers_->isActive(id);
}

void CMainFrame::onDownloadProgress(uintptr_t done, intptr_t total) {
    static unsigned lastPercent = 0;
    // A total of 0 (or below) gives no percentage; the message is ignored.
    if (total <= 0)
        return;
    auto percent = static_cast<unsigned>(static_cast<double>(done) / static_cast<double>(total) * 100.0);
    if (percent != lastPercent) {
        lastPercent = percent;
        qDebug().noquote().nospace() << ",progress : " << percent;
    }
    if (downloadFinished_.report(done, total))
        lastPercent = 0;
}

void CMainFrame::showMainWindow() {
    showNormal();
    raise();
    activateWindow();
    if (desktopWindow_ && desktopWindow_->minimized())
        desktopWindow_->setMinimized(false);
}

void CMainFrame::hideToTray() {
    hide();
    if (trayIcon_)
        trayIcon_->setVisible(true);
}

void CMainFrame::closeEvent(QCloseEvent* event) {
    // Quitting closes the window for good; every other close hides it to the tray.
    if (quitting_) {
        event->accept();
        return;
    }
    hideToTray();
    event->ignore();
}

void CMainFrame::onWinClose() {
    hideToTray();
}
void CMainFrame::onClosebtnClicked() {
    hideToTray();
}

void CMainFrame::onMinbtnClicked() {
    platform::desktop::postMessage(windowHandle32(), platform::desktop::SYSCOMMAND_MESSAGE,
                                   platform::desktop::SC_MINIMIZE_COMMAND, 0);
}

void CMainFrame::iconIsActived(QSystemTrayIcon::ActivationReason reason) {
    if (reason == QSystemTrayIcon::DoubleClick)
        showMainWindow();
}

void CMainFrame::sendStopService() {
    int port = hooks_.servicePort ? hooks_.servicePort() : SessionFlow::getLocalServerPort();
    if (port <= 0)
        return;
    static const char kStop[] = "{\"method\":\"stopserv\"}";
    unsigned long error = 0;
    SessionFlow::sendUnanswered(static_cast<uint16_t>(port), PKT_STOPSERV, kStop, sizeof(kStop) - 1, error);
}

void CMainFrame::closeServerLink() {
    if (hooks_.sendGoodbye)
        hooks_.sendGoodbye();
}

void CMainFrame::onQuit() {
    releaseHeldKeys();
    sendStopService();
    if (hooks_.closeLocalSocket)
        hooks_.closeLocalSocket();
    closeServerLink();
    quitting_ = true;
    close();
    if (hooks_.releaseSingleInstance)
        hooks_.releaseSingleInstance();
    QCoreApplication::quit();
}

void CMainFrame::onInstall() {
    qDebug() << "CMainFrame::onInstall" << (sender() ? sender()->objectName() : QString());
    QCoreApplication::quit();
}

void CMainFrame::onUpdateCompleted(QString filePath) {
    if (!askQuestion(QStringLiteral("版本更新"),
                     QStringLiteral("成功下载最新版本，您是否希望现在关闭远程助手并安装最新版本？")))
        return;
    qDebug() << "CMainFrame::onUpdateCompleted" << (sender() ? sender()->objectName() : QString());
    QCoreApplication::quit();
    // What is opened is the file that passed both checks; it gets no arguments.
    auto setup = CommonUtils::SignedFile::open(filePath.toStdString());
    if (!setup || !setup->verifySigner() || !setup->verifyTrust()) {
        LOG_ERROR("verify setup program failed,file : ", filePath);
        return;
    }
    int error = 0;
    if (!setup->start({filePath.toStdString()}, error))
        LOG_ERROR("open setup program failed,err : ", error);
}

bool CMainFrame::askQuestion(const QString& title, const QString& text) {
    if (hooks_.questionBox)
        return hooks_.questionBox(title, text);
    QMessageBox box(QMessageBox::Information, title, text, QMessageBox::NoButton, this);
    QPushButton* yes = box.addButton(QStringLiteral("确定"), QMessageBox::AcceptRole);
    box.addButton(QStringLiteral("取消"), QMessageBox::RejectRole);
    box.exec();
    return box.clickedButton() == yes;
}

void CMainFrame::onConnectFailed() {
    qDebug() << "CMainFrame::onConnectFailed";
}

void CMainFrame::onConnected() {
    if (hooks_.onConnected)
        hooks_.onConnected();
}

void CMainFrame::onRequestRemotecontrol(const char* requestData, int dataLen) {
    if (hooks_.requestRemoteControl)
        hooks_.requestRemoteControl(requestData, dataLen);
}

void CMainFrame::onSwitchGameCommand(const char*, int) {}

void CMainFrame::onTriggerShortkeyCommand(const char* requestData, int dataLen) {
    gameControl_->onTriggerShortkeyCommand(requestData, dataLen);
}

int CMainFrame::OnGameMsg(uintptr_t wparam, intptr_t lparam) {
    return gameControl_->OnGameMsg(wparam, lparam);
}
void CMainFrame::sendUiControl(int cmd) {
    gameControl_->sendUiControl(cmd);
}
void CMainFrame::sendPullKeyboard() {
    gameControl_->sendPullKeyboard();
}
void CMainFrame::updateGameList() {
    gameControl_->updateGameList();
}
void CMainFrame::handleShortkeyEvent(int cmd, int mode) {
    gameControl_->handleShortkeyEvent(cmd, mode);
}

void CMainFrame::releaseHeldKeys() {
    if (gameControl_)
        gameControl_->releaseHeldKeys();
}

void CMainFrame::sendServerText(uint32_t packetType, const QString& text) {
    if (serverLink_)
        serverLink_->sendServerText(packetType, text);
}

void CMainFrame::feedbackRequest(int verify, const QString& linkAddr, const QString& desktopSession,
                                 const QString& soundSession) {
    if (serverLink_)
        serverLink_->feedbackRequest(verify, linkAddr, desktopSession, soundSession);
}
