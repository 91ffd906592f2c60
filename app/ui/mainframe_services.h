// The window program's collaborators behind the main window: the server link, the login requests,
// the session flow with the game watch, and the two background threads. It fills the main
// window's hooks, speaks to the server for game control, and is the session flow's host.
#pragma once

#include <memory>

#include "app/client/backgroundthreads.h"
#include "app/client/gamewatch.h"
#include "app/client/loginflow.h"
#include "app/client/serverlink.h"
#include "app/client/serversender.h"
#include "app/client/sessionflow.h"
#include "app/client/sessionhost.h"
#include "app/ui/mainframe.h"

class MainFrameServices : public ISessionHost, public IServerSender {
public:
    // The hooks of the program's main window; they keep the services alive as long as they live.
    static MainFrameHooks programHooks();

    MainFrameServices();
    ~MainFrameServices() override;
    MainFrameServices(const MainFrameServices&) = delete;
    MainFrameServices& operator=(const MainFrameServices&) = delete;

    // IServerSender (game control's texts and the feedback answer).
    void sendServerText(uint32_t packetType, const QString& text) override;
    void feedbackRequest(int verify, const QString& linkAddr, const QString& desktopSession,
                         const QString& soundSession) override;

    // ISessionHost.
    QByteArray deviceSn() const override;
    QByteArray accountId() const override;
    bool linkConnected() const override;
    void SendPacket(CPacket* packet) override;
    void startGameCheckTimer(int periodMs) override;
    void stopGameCheckTimer() override;
    void onQuit() override;
    WindowHandle mainWindowHandle() const override;
    WindowHandle findGameWindow() override;
    WindowHandle findLauncherWindow() override;
    bool launchLauncher() override;
    void notifyControlStatus(uintptr_t status, intptr_t hwnd) override;
    void releaseHeldKeys() override;
    WindowHandle foregroundWindow() override;
    bool setForegroundWindow(WindowHandle h) override;
    bool isMinimized(WindowHandle h) override;
    bool restoreWindow(WindowHandle h) override;
    bool windowClassName(WindowHandle h, std::string& out) override;
    bool windowTitle(WindowHandle h, std::string& out) override;
    int windowThreadId(WindowHandle h) override;
    int threadProcessId(int tid) override;
    std::vector<std::string> processModulePaths(int pid) override;
    bool isServiceRunning() override;
    ServiceRead readServiceState() override;
    void installService(unsigned long pid) override;
    bool startProcess(const std::string& program, const std::string& commandLine) override;

private:
    MainFrameHooks hooks();
    void attach(CMainFrame& frame);
    int startCommunication();
    void stopBackgroundThreads();

    CMainFrame* frame_ = nullptr;
    HttpClientPoster http_;
    ServerLink link_;
    LoginFlow login_;
    SessionFlow session_;
    GameWatch watch_;
    BackgroundThreads threads_;
    bool threadsStopped_ = false;
};
