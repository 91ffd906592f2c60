#include "app/ui/mainframe_services.h"

#include "app/client/gametool.h"
#include "app/core/packet.h"
#include "app/core/qappmanager.h"
#include "app/core/window_messages.h"
#include "app/service/ckpservice.h"
#include "platform/desktop.h"
#include "platform/environment.h"
#include "platform/process_modules.h"

namespace desktop = platform::desktop;

MainFrameHooks MainFrameServices::programHooks() {
    auto services = std::make_shared<MainFrameServices>();
    MainFrameHooks h = services->hooks();
    h.services = services;
    return h;
}

MainFrameServices::MainFrameServices()
    : login_(link_, http_), session_(*this), watch_(*this, session_), threads_(&Utils::QAppManager::clearExpiredLogs) {
    // The seventh reconnect attempt ends every session, and the service reports none of the ends.
    link_.stopRemoteControl = [this] { return session_.stopAllSessions(); };
}

MainFrameServices::~MainFrameServices() {
    stopBackgroundThreads();
}

MainFrameHooks MainFrameServices::hooks() {
    MainFrameHooks h;
    h.attach = [this](CMainFrame& frame) { attach(frame); };
    h.login = [this](const QString& account, const QString& password) { return login_.Login(account, password); };
    h.requestCommunicationServerInfo = [this] { return login_.requestCommunicationServerInfo(); };
    h.startCommunication = [this] { return startCommunication(); };
    h.sendGoodbye = [this] { return link_.sendGoodbye(); };
    h.onSocketNotify = [this](uintptr_t socket, intptr_t event) {
        return link_.OnSocketNotify(static_cast<intptr_t>(socket), event);
    };
    // The logout's stop: the same, the service reports no end.
    h.stopRemoteControl = [this] { return session_.stopAllSessions(); };
    h.onLocalSocketNotify = [this](uintptr_t socket, intptr_t event) {
        return session_.OnLocalSocketNotify(socket, event);
    };
    h.closeLocalSocket = [this] { session_.closeLocalSocket(); };
    h.querySessionAndRestart = [this] { session_.querySessionAndRestart(); };
    h.requestRemoteControl = [this](const char* data, int len) { session_.onRequestRemotecontrol(data, len); };
    h.checkGameForeground = [this] { return watch_.checkGameForeground(); };
    h.startVersionCheckThread = [this] {
        threads_.startVersionCheckThread(frame_->windowHandle32(), frame_->downloadFinished());
    };
    h.startClearLogThread = [this] { threads_.startClearLogThread(frame_->windowHandle32()); };
    h.stopBackgroundThreads = [this] { stopBackgroundThreads(); };
    return h;
}

void MainFrameServices::attach(CMainFrame& frame) {
    frame_ = &frame;
    frame.setServerSender(this);
    // The login and registration boxes appear over the main window.
    login_.showCritical = [this](const QString& title, const QString& text) { frame_->showCriticalBox(title, text); };
    link_.showRegistrationFailed = [this] {
        frame_->showCriticalBox(QStringLiteral("系统提示"), QStringLiteral("设备注册失败！"));
    };
    // Socket notifications pass through the window's message handler, as WM_SERVER_SOCKET and
    // WM_LOCAL_SOCKET do, so the window sees a dropped link.
    link_.notify = [this](intptr_t socket, intptr_t lparam) {
        frame_->handleMessage(WM_SERVER_SOCKET, static_cast<uintptr_t>(socket), lparam);
    };
    session_.notify = [this](uintptr_t socket, intptr_t lparam) {
        frame_->handleMessage(WM_LOCAL_SOCKET, socket, lparam);
    };
    link_.onRequestRemotecontrol = [this](const char* body, int length) {
        frame_->onRequestRemotecontrol(body, length);
    };
    link_.onTriggerShortkeyCommand = [this](const char* body, int length) {
        frame_->onTriggerShortkeyCommand(body, length);
    };
}

int MainFrameServices::startCommunication() {
    link_.setDeviceSerial(frame_->deviceSn().toUtf8());
    link_.setAccountId(login_.accountId());
    link_.setClientVersion(QString::fromStdString(Utils::QAppManager::getFileVersion(platform::exePath())));
    return link_.startCommunication();
}

void MainFrameServices::stopBackgroundThreads() {
    // The window's destruction stops them, and the services' own end finds them stopped.
    if (threadsStopped_)
        return;
    threadsStopped_ = true;
    threads_.stop();
    session_.stopSyncThread();
}

void MainFrameServices::sendServerText(uint32_t packetType, const QString& text) {
    link_.sendText(packetType, text);
}

void MainFrameServices::feedbackRequest(int verify, const QString& linkAddr, const QString& desktopSession,
                                        const QString& soundSession) {
    session_.feedbackRequest(verify, linkAddr, desktopSession, soundSession);
}

QByteArray MainFrameServices::deviceSn() const {
    return frame_ ? frame_->deviceSn().toUtf8() : QByteArray();
}
QByteArray MainFrameServices::accountId() const {
    return login_.accountId();
}
bool MainFrameServices::linkConnected() const {
    return link_.connected();
}
void MainFrameServices::SendPacket(CPacket* packet) {
    link_.SendPacket(packet);
}
void MainFrameServices::startGameCheckTimer(int periodMs) {
    frame_->SetTimer(GAMECHECK_TIMER, periodMs);
}
void MainFrameServices::stopGameCheckTimer() {
    frame_->KillTimer(GAMECHECK_TIMER);
}
void MainFrameServices::onQuit() {
    frame_->onQuit();
}
ISessionHost::WindowHandle MainFrameServices::mainWindowHandle() const {
    return frame_ ? frame_->windowHandle32() : 0;
}
ISessionHost::WindowHandle MainFrameServices::findGameWindow() {
    return CommonUtils::GameTool::findGameWindow();
}
ISessionHost::WindowHandle MainFrameServices::findLauncherWindow() {
    return CommonUtils::GameTool::findLauncherWindow();
}
bool MainFrameServices::launchLauncher() {
    return CommonUtils::GameTool::launch_launcher();
}
void MainFrameServices::notifyControlStatus(uintptr_t status, intptr_t hwnd) {
    CommonUtils::GameTool::notifyControlStatus(status, hwnd);
}
void MainFrameServices::releaseHeldKeys() {
    if (frame_)
        frame_->releaseHeldKeys();
}
ISessionHost::WindowHandle MainFrameServices::foregroundWindow() {
    return desktop::foregroundWindow();
}
bool MainFrameServices::setForegroundWindow(WindowHandle h) {
    return desktop::setForegroundWindow(h);
}
bool MainFrameServices::isMinimized(WindowHandle h) {
    return desktop::isMinimized(h);
}
bool MainFrameServices::restoreWindow(WindowHandle h) {
    return desktop::restoreWindow(h);
}
bool MainFrameServices::windowClassName(WindowHandle h, std::string& out) {
    return desktop::windowClassName(h, out);
}
bool MainFrameServices::windowTitle(WindowHandle h, std::string& out) {
    return desktop::windowTitle(h, out);
}
int MainFrameServices::windowThreadId(WindowHandle h) {
    return desktop::windowThreadProcessId(h, nullptr);
}
int MainFrameServices::threadProcessId(int tid) {
    return platform::threadProcessId(tid);
}

std::vector<std::string> MainFrameServices::processModulePaths(int pid) {
    std::vector<std::string> paths;
    for (const platform::ModuleInfo& m : platform::processModules(pid))
        paths.push_back(m.path);
    return paths;
}

bool MainFrameServices::isServiceRunning() {
    return CKPService::isServiceRunning();
}

ISessionHost::ServiceRead MainFrameServices::readServiceState() {
    bool failed = false;
    if (CKPService::isServiceRunning(&failed))
        return ServiceRead::Running;
    return failed ? ServiceRead::Failed : ServiceRead::NotRunning;
}
void MainFrameServices::installService(unsigned long pid) {
    CKPService::installService(pid);
}
bool MainFrameServices::startProcess(const std::string& program, const std::string& commandLine) {
    return Utils::QAppManager::startProcess(program, commandLine);
}
