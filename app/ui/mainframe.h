// The window program's main window and hub: a frameless 480 x 560 window with its own title bar,
// the login page, the logged-in page and the tray icon. Every window message of the program (from
// the game, the service, the program's own threads and the desktop layer) reaches handleMessage
// on the GUI thread and is dispatched from there. The work lives in collaborators: game control,
// the timers, the login store, and the server link and session flow plugged in through the hooks.
#pragma once

#include <QString>
#include <QSystemTrayIcon>
#include <QWidget>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <thread>

#include "app/client/downloadevent.h"
#include "app/client/loginstore.h"
#include "app/client/serversender.h"
#include "platform/desktop.h"

class GameControl;

class QCheckBox;
class QCompleter;
class QLabel;
class QLineEdit;
class QMenu;
class QAction;
class QPushButton;
class QStandardItemModel;
class WinTimers;

// What the main window calls in the server link, the login requests, the session flow and the
// background threads. Each hook left empty is a no-op (or answers failure), so the window runs
// on its own until those parts are plugged in.
struct MainFrameHooks {
    // Called first in the window's constructor, so the collaborators know their window.
    std::function<void(class CMainFrame& frame)> attach;
    // Login flow (HTTP).
    std::function<bool(const QString& account, const QString& password)> login;
    std::function<int()> requestCommunicationServerInfo;
    // Server link.
    std::function<int()> startCommunication;
    std::function<bool()> sendGoodbye;
    std::function<int(uintptr_t socket, intptr_t event)> onSocketNotify;
    // Session flow and the local link to the service.
    std::function<int()> stopRemoteControl;
    std::function<int(uintptr_t socket, intptr_t event)> onLocalSocketNotify;
    std::function<void()> closeLocalSocket;
    std::function<void()> querySessionAndRestart;
    std::function<void(const char* data, int len)> requestRemoteControl;
    std::function<void()> onConnected;
    std::function<bool()> checkGameForeground;
    // The window messages this build handles; empty: every one of the dispatcher.
    std::function<bool(uint32_t msg)> handlesMessage;
    // Background threads. Without a log-cleanup thread there is no log-cleanup timer either.
    std::function<void()> startVersionCheckThread;
    std::function<void()> startClearLogThread;
    std::function<void()> stopBackgroundThreads;
    // The player-facing side effects, replaced in tests.
    std::function<void(const QString& title, const QString& text)> criticalBox;
    // An information box with "确定" and "取消"; true for "确定".
    std::function<bool(const QString& title, const QString& text)> questionBox;
    std::function<void(const QString& url)> openUrl;
    // Lets go of the single-instance lock: quitting does so before the slow teardown, so that a
    // copy started meanwhile (the restart after a failed log cleanup) comes up.
    std::function<void()> releaseSingleInstance;
    // Where quit sends stopserv; the service's published port when empty.
    std::function<int()> servicePort;
    // What the hooks call into; kept alive as long as the window holds its hooks.
    std::shared_ptr<void> services;
};

class CMainFrame : public QWidget, public IServerSender {
    Q_OBJECT
public:
    // The hit-test answers of the title bar.
    enum HitTest { HitNone = 0, HitClient = 1, HitCaption = 2 };

    // `store` null: the program's own login store.
    explicit CMainFrame(QWidget* parent = nullptr, MainFrameHooks hooks = MainFrameHooks(),
                        std::unique_ptr<ILoginStore> store = nullptr);
    ~CMainFrame() override;

    // The dispatcher of every window message (the desktop layer delivers them here).
    void handleMessage(uint32_t msg, uintptr_t wparam, intptr_t lparam);
    int hitTest(int screenX, int screenY) const;

    // The server link plugs in here; until then server texts are dropped as while the link is down.
    void setServerSender(IServerSender* sender) { serverLink_ = sender; }
    void sendServerText(uint32_t packetType, const QString& text) override;
    void feedbackRequest(int verify, const QString& linkAddr, const QString& desktopSession,
                         const QString& soundSession) override;

    // Game control (WM_GAME_REGISTER, WM_GAME_UI_CONTROL, WM_GAME_PULL_KEYBOARD).
    int OnGameMsg(uintptr_t wparam, intptr_t lparam);
    void sendUiControl(int cmd);
    void sendPullKeyboard();
    void updateGameList();
    void handleShortkeyEvent(int cmd, int mode);
    // No key stays down: called at session end, link drop, logout and quit.
    void releaseHeldKeys();
    GameControl& gameControl() { return *gameControl_; }

    // Timers by Windows id (the server link runs KEEPALIVE_TIMER and RECONNECT_TIMER itself).
    void SetTimer(int id, int periodMs);
    void KillTimer(int id);
    bool isTimerActive(int id) const;
    WinTimers& timers() { return *timers_; }

    // A critical box with the one button "确认", over this window (its collaborators' boxes too).
    void showCriticalBox(const QString& title, const QString& text);

    void setMaskedAccount(const QString& account);
    static QString maskedAccount(const QString& account);

    platform::desktop::WindowHandle windowHandle32() const;
    const QString& deviceSn() const { return device_sn; }
    bool isLoggedIn() const { return loggedIn_; }
    DownloadFinishedEvent& downloadFinished() { return downloadFinished_; }
    QSystemTrayIcon* trayIcon() const { return trayIcon_; }

public slots:
    void onRequestRemotecontrol(const char* requestData, int dataLen);
    void onTriggerShortkeyCommand(const char* requestData, int dataLen);
    void onSwitchGameCommand(const char* requestData, int dataLen);
    void onConnectFailed();
    void onConnected();
    void onClickLogin();
    void onCheckBoxStatechange(int state);
    void onReturnPressed();
    void onWinClose();
    void onEmailChoosed(QString email);
    void onTextChanged(QString text);
    void iconIsActived(QSystemTrayIcon::ActivationReason reason);
    void onMinbtnClicked();
    void onClosebtnClicked();
    void onSetbtnClicked();
    void onForgotPasswordClicked();
    void onConfirmLogoutCurrentAccount();
    void onInstall();
    void onUpdateCompleted(QString filePath);
    void onConfirmLogout();
    void onBootup(bool bootup);
    void onAutoLogin(bool autologin);
    void onQuit();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void closeEvent(QCloseEvent* event) override;
    bool nativeEvent(const QByteArray& eventType, void* message, long* result) override;

private:
    void initDeviceSn();
    void initCentralWidget();
    void initUI();
    void initTopWidget(bool visible);
    void initLoginWidget(bool visible);
    void initLoginedWidget(bool visible);
    void initTrayIcon();
    void onTimer(int id);
    void onDownloadProgress(uintptr_t done, intptr_t total);
    void hideToTray();
    void showMainWindow();
    void showCritical(const QString& text);
    bool askQuestion(const QString& title, const QString& text);
    void loginFlow();
    void sendStopService();
    void closeServerLink();
    bool Login(const QString& account, const QString& password);

    MainFrameHooks hooks_;
    std::unique_ptr<ILoginStore> store_;
    IServerSender* serverLink_ = nullptr;
    std::unique_ptr<GameControl> gameControl_;
    std::unique_ptr<WinTimers> timers_;
    std::unique_ptr<platform::desktop::Window> desktopWindow_;
    DownloadFinishedEvent downloadFinished_;

    QString device_sn;
    bool loggedIn_ = false;
    bool quitting_ = false;
    bool loginRunning_ = false;

    QWidget* centralWidget_ = nullptr;
    QWidget* topWidget_ = nullptr;
    QWidget* loginWidget_ = nullptr;
    QWidget* loginedWidget_ = nullptr;
    QPushButton* setBtn_ = nullptr;
    QPushButton* minBtn_ = nullptr;
    QPushButton* closeBtn_ = nullptr;
    QPushButton* loginBtn_ = nullptr;
    QLineEdit* loginAcount_ = nullptr;
    QLineEdit* loginPassword_ = nullptr;
    QLabel* forgotPassword_ = nullptr;
    QCheckBox* startBoot_ = nullptr;
    QCheckBox* autoLogin_ = nullptr;
    QCheckBox* savePassword_ = nullptr;
    QLineEdit* qlineEditAcount_ = nullptr;
    QLineEdit* qlineEditDevicesn_ = nullptr;
    QCompleter* completer_ = nullptr;
    QStandardItemModel* completerModel_ = nullptr;
    QSystemTrayIcon* trayIcon_ = nullptr;
    QMenu* trayMenu_ = nullptr;
    QAction* quitAction_ = nullptr;
};
