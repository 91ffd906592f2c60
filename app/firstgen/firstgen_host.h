// The first-generation build's hub behind the shared main window: it hosts the SDK client itself
// (initialise, create, relay login at the first request, one desktop session per request), answers
// the communication server, reports every connected session every 3 s and ends all sessions with
// the relay logout. SDK callbacks arrive on the SDK's threads; everything but the login signal is
// carried over to the main thread.
#pragma once

#include <QObject>
#include <QString>
#include <QTimer>

#include <atomic>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>

#include "app/client/gamewatch.h"
#include "app/client/loginflow.h"
#include "app/client/loginstore.h"
#include "app/client/serverlink.h"
#include "app/client/serversender.h"
#include "app/client/sessionhost.h"
#include "app/ui/mainframe.h"
#include "sdk/kpsdk.h"

namespace firstgen {

class FirstGenHost;

// The login store of this build: the saved login as in the current build, but no kept device
// serial, so the window makes a new one at every start.
std::unique_ptr<ILoginStore> createFreshSerialStore();

// The server link of this build: its own registration text, sent only while the SDK client exists.
class FirstGenServerLink : public ServerLink {
public:
    static constexpr const char* kLogPlaceClass = "CMainFrame";
    // This build does not log a failed connect call; the notification tells the outcome.
    // Its socket step is CMainFrame::createClinetSocket, and its lines say so.
    explicit FirstGenServerLink(FirstGenHost& host) : host_(host) {
        logConnectErrors_ = false;
        socketStepPlace_ = "CMainFrame::createClinetSocket";
    }
    void registerDeviceInfo() override;

private:
    FirstGenHost& host_;
};

// What the foreground watch needs of this build: the desktop, the module list and the window's
// GAMECHECK_TIMER. There is no service and no message to the game here.
class FirstGenWatchHost : public ISessionHost {
public:
    void setFrame(CMainFrame* frame) { frame_ = frame; }

    QByteArray deviceSn() const override;
    QByteArray accountId() const override { return QByteArray(); }
    bool linkConnected() const override { return false; }
    void SendPacket(CPacket*) override {}
    void startGameCheckTimer(int periodMs) override;
    void stopGameCheckTimer() override;
    void onQuit() override {}
    WindowHandle mainWindowHandle() const override;
    WindowHandle findGameWindow() override { return 0; }
    WindowHandle findLauncherWindow() override { return 0; }
    bool launchLauncher() override { return false; }
    void notifyControlStatus(uintptr_t, intptr_t) override {}
    WindowHandle foregroundWindow() override;
    bool setForegroundWindow(WindowHandle) override { return false; }
    bool isMinimized(WindowHandle h) override;
    bool restoreWindow(WindowHandle) override { return false; }
    bool windowClassName(WindowHandle h, std::string& out) override;
    bool windowTitle(WindowHandle h, std::string& out) override;
    int windowThreadId(WindowHandle h) override;
    int threadProcessId(int tid) override;
    std::vector<std::string> processModulePaths(int pid) override;
    bool isServiceRunning() override { return false; }
    void installService(unsigned long) override {}
    bool startProcess(const std::string&, const std::string&) override { return false; }

private:
    CMainFrame* frame_ = nullptr;
};

class FirstGenHost : public QObject, public IServerSender {
    Q_OBJECT
public:
    // This host is the first generation's main window in all but the widget; its lines carry the name.
    static constexpr const char* kLogPlaceClass = "CMainFrame";

    static constexpr int kLoginWaitMs = 60000;
    static constexpr int kStatusPeriodMs = 3000;
    static constexpr int kUpdateCheckDelayMs = 5000;

    // The hooks of the shared main window, keeping a new host alive.
    static MainFrameHooks programHooks();

    FirstGenHost();
    ~FirstGenHost() override;

    MainFrameHooks hooks();

    void initSdk();
    bool createSdkClient();
    bool loginP2PServer();
    bool logoutP2PServer();
    int OnClientEvent(int event, int client);
    int OnSessionEvent(int event, int session);
    void onRequestRemotecontrol(const char* requestData, int dataLen);
    void genSessionAndFeedbackRequest();
    void reportSessionStatus(int session);
    void registerDeviceInfo();
    bool checkGameForeground();

    // IServerSender.
    void sendServerText(uint32_t packetType, const QString& text) override;
    void feedbackRequest(int verify, const QString& linkAddr, const QString& desktopSession,
                         const QString& soundSession) override;

    QByteArray deviceSn() const;
    bool sdkClientExists() const { return m_sdkClient != 0 && m_sdkInitialized; }
    const QString& relayAddress() const { return relayAddress_; }
    int activeSessions() const { return m_activeSessions; }

private:
    void attach(CMainFrame& frame);
    int startCommunication();
    void closeLink();
    void rebuildLink();
    void sendUtf8(uint32_t type, const QByteArray& bytes);
    void stopStatusTimer(int session);
    // The main thread's part of a session event; its lines carry the handler's name.
    struct OnMainThread {};
    void OnSessionEvent(OnMainThread, int event, int session);
    // The main thread's part of a relay disconnection that came after `loginsBefore` logins.
    void onRelayDisconnected(uint64_t loginsBefore);

    CMainFrame* frame_ = nullptr;
    HttpClientPoster http_;
    FirstGenServerLink link_;
    LoginFlow login_;
    FirstGenWatchHost watchHost_;
    GameWatch watch_;

    KPHANDLE m_sdkClient = 0;
    bool m_sdkInitialized = false;
    bool m_p2pLoginRequested = false;
    std::atomic<bool> m_p2pLoggedIn{false};
    // Successful relay logins so far, counted on the SDK's event thread, which reports a
    // disconnection before the next login's success.
    std::atomic<uint64_t> loginsSucceeded_{0};
    // m_p2pLoginEvent: auto-reset, signalled by client event 2 on an SDK thread.
    std::mutex loginMutex_;
    std::condition_variable loginCv_;
    bool loginSignalled_ = false;
    QString relayAddress_;
    int m_activeSessions = 0;
    // One status timer per connected session, apart from the window's fixed timers.
    std::map<int, std::unique_ptr<QTimer>> statusTimers_;
    QTimer updateCheckTimer_;
};

} // namespace firstgen
