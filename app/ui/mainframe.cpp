// CMainFrame: construction, the pages and the login page's controls.
#include "app/ui/mainframe.h"

#include "app/client/gamecontrol.h"
#include "app/client/loginstore.h"
#include "app/client/wintimers.h"
#include "app/core/cutils.h"
#include "app/core/logger.h"
#include "app/core/settings.h"
#include "app/core/window_messages.h"
#include "app/ui/qlogoutwidget.h"
#include "app/ui/qsystemsettingwidget.h"
#include "app/ui/uistyle.h"

#include <QAction>
#include <QCheckBox>
#include <QCompleter>
#include <QCoreApplication>
#include <QDebug>
#include <QDesktopServices>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QMouseEvent>
#include <QPushButton>
#include <QStandardItemModel>
#include <QUrl>
#include <QUuid>
#include <QVBoxLayout>
#include <QWindow>

namespace {

// Prefixed to the style text of the labels and buttons below, so every caption uses the same font
// family and only size and colour differ per widget.
const QString kFont = QStringLiteral("font-family:\"Microsoft YaHei UI\";");

// Builds a 24 x 24 title-bar button with a pointing-hand cursor and the three-state border images
// that uistyle::borderImages3 derives from the object name and image stem; callers may replace the
// style sheet afterwards, as initTopWidget does for two of them.
QPushButton* titleButton(QWidget* parent, const QString& objectName, const QString& tip, const QString& image) {
    auto* b = new QPushButton(parent);
    b->setObjectName(objectName);
    b->setFixedSize(24, 24);
    b->setToolTip(tip);
    b->setCursor(Qt::PointingHandCursor);
    b->setStyleSheet(uistyle::borderImages3(objectName, image));
    return b;
}

} // namespace

// The steps run in order: the attach hook sees the window before anything is built, a missing
// store is replaced by the default one, the helpers get callbacks into this window, the desktop
// window is created, and only then are the pages built and the background work started.
CMainFrame::CMainFrame(QWidget* parent, MainFrameHooks hooks, std::unique_ptr<ILoginStore> store)
    : QWidget(parent), hooks_(std::move(hooks)), store_(std::move(store)) {
    if (hooks_.attach)
        hooks_.attach(*this);
    if (!store_)
        store_ = createDefaultLoginStore();
    if (objectName().isEmpty())
        setObjectName(QStringLiteral("CMainFrameWnd"));
    // The lambda reads device_sn when it is called, not now, so GameControl sees the id that
    // initDeviceSn fills in a few steps later.
    gameControl_ = std::make_unique<GameControl>(*this, [this] { return device_sn; });
    // Each WinTimers tick goes into handleMessage with the timer id as wparam, the same entry the
    // desktop window's messages use, so timers and window messages share one handler.
    timers_ = std::make_unique<WinTimers>([this](int id) { handleMessage(0x113, static_cast<uintptr_t>(id), 0); });

    setWindowFlags(Qt::FramelessWindowHint | Qt::WindowMinimizeButtonHint | Qt::Window);
    uistyle::makeTranslucent(this);
    setWindowIcon(uistyle::productIcon());
    setWindowTitle(QString::fromUtf8(MAIN_WINDOW_TITLE));
    setFixedSize(480, 560);

    // The window's handle exists from here on, as the threads started below need it. Messages
    // reach it only from the event loop (or a login request's nested loop).
    desktopWindow_ = platform::desktop::Window::create(
        MAIN_WINDOW_CLASS, MAIN_WINDOW_TITLE,
        [this](uint32_t msg, uintptr_t wparam, intptr_t lparam) { handleMessage(msg, wparam, lparam); });

    // Must come before initUI, because initLoginedWidget shows device_sn and sets it only once.
    initDeviceSn();
    initCentralWidget();
    initUI();
    uistyle::attachShadow(this);
    initTrayIcon();
    if (hooks_.startVersionCheckThread)
        hooks_.startVersionCheckThread();
    // Without a clear-log hook no CLEARLOG_TIMER is set at all; with one, the timer fires after
    // CLEARLOG_DELAY_MS.
    if (hooks_.startClearLogThread)
        SetTimer(CLEARLOG_TIMER, CLEARLOG_DELAY_MS);
}

// Keeps one device id per user: the stored GUID is reused, and only when it is empty is a new UUID
// made and stored. QUuid::Id128 gives 32 hex digits with no braces or hyphens, which toUpper turns
// to capitals.
void CMainFrame::initDeviceSn() {
    device_sn = store_->get_client_guid();
    if (device_sn.isEmpty()) {
        device_sn = QUuid::createUuid().toString(QUuid::Id128).toUpper();
        store_->set_client_guid(device_sn);
    }
}

// The widget covers the whole fixed 480 x 560 window, and its zero-margin, zero-spacing column
// stacks the top bar over whichever page is visible. The completer model starts with one column
// and no rows; onTextChanged fills it.
void CMainFrame::initCentralWidget() {
    centralWidget_ = new QWidget(this);
    centralWidget_->setObjectName(QStringLiteral("centralWidget"));
    centralWidget_->setGeometry(0, 0, 480, 560);
    auto* layout = new QVBoxLayout(centralWidget_);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    completerModel_ = new QStandardItemModel(0, 1, this);
    completer_ = new QCompleter(completerModel_, this);
    completer_->setCaseSensitivity(Qt::CaseInsensitive);
    setStyleSheet(uistyle::loadStyleSheet());
}

// Decides the starting page. An automatic login with the stored credentials runs before any page
// exists, and its result picks which of the login page and the logged-in page is shown and whether
// the settings button appears.
void CMainFrame::initUI() {
    bool loggedIn = false;
    if (store_->get_auto_login()) {
        QString account = store_->get_login_account().trimmed();
        QString password = store_->get_login_password().trimmed();
        // Nothing to log in with: skip the request instead of sending empty credentials.
        if (account.isEmpty() || password.isEmpty())
            LOG_INFO(",auto login skipped,saved account or password is empty.");
        else
            loggedIn = Login(account, password);
    }
    loggedIn_ = loggedIn;
    initTopWidget(loggedIn);
    initLoginWidget(!loggedIn);
    initLoginedWidget(loggedIn);
    if (loggedIn) {
        setMaskedAccount(store_->get_login_account().trimmed());
        // A missing server-info hook counts as success (0), so startCommunication still runs when
        // it is set; a non-zero code is only logged and the link is not started.
        int rc = hooks_.requestCommunicationServerInfo ? hooks_.requestCommunicationServerInfo() : 0;
        if (rc != 0)
            LOG_ERROR("call request getServerinfo.action failed,error code : ", rc);
        else if (hooks_.startCommunication)
            hooks_.startCommunication();
    }
}

// Builds the 60 px title bar; hitTest uses the same 60 px as the caption's height, so the two must
// change together.
void CMainFrame::initTopWidget(bool visible) {
    topWidget_ = new QWidget(centralWidget_);
    topWidget_->setObjectName(QStringLiteral("topWidget"));
    topWidget_->setFixedHeight(60);
    topWidget_->setAttribute(Qt::WA_StyledBackground);
    topWidget_->setStyleSheet(
        QStringLiteral("QWidget#topWidget{background-image:url(:/image/Resource/top-background.png);"
                       "border-top-left-radius:15px;border-top-right-radius:15px;}"));
    auto* layout = new QHBoxLayout(topWidget_);
    layout->setContentsMargins(15, 0, 15, 0);

    auto* logo = new QLabel(QString::fromUtf8(MAIN_WINDOW_TITLE), topWidget_);
    logo->setObjectName(QStringLiteral("app_logo"));
    // 120 x 28 at the least; the title is wider than that at 20 px, and is never cut.
    logo->setMinimumSize(120, 28);
    logo->setFixedHeight(28);
    logo->setStyleSheet(kFont + QStringLiteral("font-size:20px;color:#FFFFFF;"));
    layout->addWidget(logo);
    QString version = QCoreApplication::applicationVersion();
    if (version.isEmpty())
        version = QStringLiteral(BRINDLEWAY_VERSION);
    auto* versionLabel = new QLabel(QStringLiteral("V") + version, topWidget_);
    versionLabel->setObjectName(QStringLiteral("app_version"));
    versionLabel->setStyleSheet(kFont + QStringLiteral("font-size:12px;color:#E6F0FF;"));
    layout->addWidget(versionLabel);
    layout->addStretch();

    // hitTest finds this widget by its object name. Renaming it makes hitTest return HitNone
    // everywhere, so the bar would no longer move the window.
    auto* controls = new QWidget(topWidget_);
    controls->setObjectName(QStringLiteral("controlWidget"));
    auto* controlLayout = new QHBoxLayout(controls);
    controlLayout->setContentsMargins(0, 0, 0, 0);
    controlLayout->setSpacing(0);
    // The settings button shares its object name with the minimise button.
    setBtn_ = titleButton(controls, QStringLiteral("minBtn"), QStringLiteral("设置"), QStringLiteral("setting"));
    minBtn_ = titleButton(controls, QStringLiteral("minBtn"), QStringLiteral("最小化"), QStringLiteral("min"));
    closeBtn_ = titleButton(controls, QStringLiteral("closeBtn"), QStringLiteral("关闭"), QStringLiteral("close"));
    // Plain QPushButton selectors replace the sheets titleButton set, so these images no longer
    // depend on the object name the two buttons share.
    setBtn_->setStyleSheet(QStringLiteral("QPushButton{border-image:url(:/image/Resource/setting-normal.png);}"
                                          "QPushButton:hover{border-image:url(:/image/Resource/setting-hover.png);}"
                                          "QPushButton:pressed{border-image:url(:/image/Resource/"
                                          "setting-pressed.png);}"));
    minBtn_->setStyleSheet(QStringLiteral("QPushButton{border-image:url(:/image/Resource/min-normal.png);}"
                                          "QPushButton:hover{border-image:url(:/image/Resource/min-hover.png);}"
                                          "QPushButton:pressed{border-image:url(:/image/Resource/min-pressed.png);}"));
    controlLayout->addWidget(setBtn_);
    controlLayout->addWidget(minBtn_);
    controlLayout->addWidget(closeBtn_);
    setBtn_->setVisible(visible);
    connect(setBtn_, &QPushButton::clicked, this, &CMainFrame::onSetbtnClicked);
    connect(minBtn_, &QPushButton::clicked, this, &CMainFrame::onMinbtnClicked);
    connect(closeBtn_, &QPushButton::clicked, this, &CMainFrame::onClosebtnClicked);
    layout->addWidget(controls);
    // Lets eventFilter turn a left press on the bar into a system window move, since the frameless
    // window has no native caption.
    topWidget_->installEventFilter(this);
    centralWidget_->layout()->addWidget(topWidget_);
}

// Builds the login page. The edits start with the stored account and password, and the three
// option boxes take their states from the store, or from first-start defaults that are written
// back.
void CMainFrame::initLoginWidget(bool visible) {
    loginWidget_ = new QWidget(centralWidget_);
    loginWidget_->setObjectName(QStringLiteral("loginWidget"));
    loginWidget_->setAttribute(Qt::WA_StyledBackground);
    loginWidget_->setStyleSheet(
        QStringLiteral("QWidget#loginWidget{background-color:#FFFFFF;border-bottom-left-radius:15px;"
                       "border-bottom-right-radius:15px;}"));
    auto* layout = new QVBoxLayout(loginWidget_);
    layout->setContentsMargins(0, 24, 0, 24);
    layout->setSpacing(12);

    auto* tip = new QLabel(QStringLiteral("账号登录"), loginWidget_);
    tip->setObjectName(QStringLiteral("loginTip"));
    tip->setFixedSize(112, 40);
    tip->setStyleSheet(kFont + QStringLiteral("font-size:28px;color:#333333;"));
    layout->addWidget(tip, 0, Qt::AlignHCenter);

    loginAcount_ = new QLineEdit(loginWidget_);
    loginAcount_->setObjectName(QStringLiteral("loginAcount"));
    loginAcount_->setFixedSize(330, 66);
    loginAcount_->setPlaceholderText(QStringLiteral("输入通行证账号"));
    loginAcount_->setCompleter(completer_);
    loginAcount_->setText(store_->get_login_account());
    connect(completer_, QOverload<const QString&>::of(&QCompleter::activated), this, &CMainFrame::onEmailChoosed);
    connect(loginAcount_, &QLineEdit::textChanged, this, &CMainFrame::onTextChanged);
    connect(loginAcount_, &QLineEdit::returnPressed, this, &CMainFrame::onReturnPressed);
    layout->addWidget(loginAcount_, 0, Qt::AlignHCenter);

    loginPassword_ = new QLineEdit(loginWidget_);
    loginPassword_->setObjectName(QStringLiteral("loginPassword"));
    loginPassword_->setFixedSize(330, 66);
    loginPassword_->setPlaceholderText(QStringLiteral("输入通行证密码"));
    loginPassword_->setEchoMode(QLineEdit::Password);
    loginPassword_->setText(store_->get_login_password());
    connect(loginPassword_, &QLineEdit::returnPressed, this, &CMainFrame::onReturnPressed);
    layout->addWidget(loginPassword_, 0, Qt::AlignHCenter);

    auto* forgotRow = new QHBoxLayout();
    forgotRow->setContentsMargins(280, 0, 0, 0);
    forgotPassword_ = new QLabel(QStringLiteral("忘记密码?"), loginWidget_);
    forgotPassword_->setObjectName(QStringLiteral("forgotPassword"));
    forgotPassword_->setFixedSize(70, 20);
    forgotPassword_->setStyleSheet(kFont + QStringLiteral("font-size:14px;color:#3798FF;"));
    forgotPassword_->setCursor(Qt::PointingHandCursor);
    // A QLabel has no click signal; eventFilter turns a left press on it into
    // onForgotPasswordClicked.
    forgotPassword_->installEventFilter(this);
    forgotRow->addWidget(forgotPassword_);
    forgotRow->addStretch();
    layout->addLayout(forgotRow);

    loginBtn_ = new QPushButton(QStringLiteral("登录"), loginWidget_);
    loginBtn_->setObjectName(QStringLiteral("loginBtn"));
    loginBtn_->setFixedSize(330, 66);
    loginBtn_->setStyleSheet(uistyle::borderImages3(QStringLiteral("loginBtn"), QStringLiteral("login")) +
                             QStringLiteral("QPushButton#loginBtn{") + kFont +
                             QStringLiteral("font-size:20px;color:#FFFFFF;}"));
    connect(loginBtn_, &QPushButton::clicked, this, &CMainFrame::onClickLogin);
    layout->addWidget(loginBtn_, 0, Qt::AlignHCenter);

    auto* options = new QHBoxLayout();
    options->setObjectName(QStringLiteral("optionLayout"));
    options->setContentsMargins(81, 0, 81, 0);
    options->setSpacing(48);
    startBoot_ = new QCheckBox(QStringLiteral("开机启动"), loginWidget_);
    startBoot_->setObjectName(QStringLiteral("startBoot"));
    autoLogin_ = new QCheckBox(QStringLiteral("自动登录"), loginWidget_);
    autoLogin_->setObjectName(QStringLiteral("autoLogin"));
    savePassword_ = new QCheckBox(QStringLiteral("记住密码"), loginWidget_);
    savePassword_->setObjectName(QStringLiteral("savePassword"));
    options->addWidget(startBoot_);
    options->addWidget(autoLogin_);
    options->addWidget(savePassword_);
    layout->addLayout(options);

    // On first start the boot-start box shows whether the registry write succeeded, and the two
    // INI writes store the flags that later starts read in the other branch.
    if (!store_->configExists()) {
        // First start: every option on, and stored so.
        startBoot_->setChecked(store_->set_boot_start(ownProgramPath(), true));
        autoLogin_->setChecked(true);
        savePassword_->setChecked(true);
        store_->set_auto_login(true);
        store_->set_remember_pwd(true);
    } else {
        // The boot-start state is read from the registry on each start, not from the INI file, so
        // it follows changes made outside the program.
        startBoot_->setChecked(store_->is_boot_start(ownProgramPath()));
        autoLogin_->setChecked(store_->get_auto_login());
        savePassword_->setChecked(store_->get_remember_pwd());
    }
    // Connected only after the initial states are set, so loading them does not run
    // onCheckBoxStatechange.
    for (QCheckBox* box : {startBoot_, autoLogin_, savePassword_})
        connect(box, &QCheckBox::stateChanged, this, &CMainFrame::onCheckBoxStatechange);
    loginWidget_->setVisible(visible);
    centralWidget_->layout()->addWidget(loginWidget_);
}

void CMainFrame::initLoginedWidget(bool visible) {
    loginedWidget_ = new QWidget(centralWidget_);
    loginedWidget_->setObjectName(QStringLiteral("loginedWidget"));
    loginedWidget_->setAttribute(Qt::WA_StyledBackground);
    loginedWidget_->setStyleSheet(
        QStringLiteral("QWidget#loginedWidget{background-color:#FFFFFF;border-bottom-left-radius:15px;"
                       "border-bottom-right-radius:15px;}"));
    auto* layout = new QVBoxLayout(loginedWidget_);
    layout->setContentsMargins(15, 30, 15, 30);
    layout->setSpacing(16);
    auto* heading = new QLabel(QStringLiteral("当前设备"), loginedWidget_);
    heading->setObjectName(QStringLiteral("loginedTip"));
    heading->setFixedHeight(40);
    heading->setStyleSheet(kFont + QStringLiteral("font-size:28px;color:#333333;"));
    layout->addWidget(heading, 0, Qt::AlignHCenter);

    // Builds one 450 x 100 rounded row with a grey caption over a borderless read-only edit, adds
    // it to the page and returns the edit. It captures by reference and is only called while this
    // function runs.
    auto row = [&](const QString& frameName, const QString& caption, const QString& fieldName) {
        auto* frame = new QWidget(loginedWidget_);
        frame->setObjectName(frameName);
        frame->setFixedSize(450, 100);
        frame->setAttribute(Qt::WA_StyledBackground);
        // The selector names the frame's own object, so the background and radius do not spread to
        // the label and the edit inside it.
        frame->setStyleSheet(QStringLiteral("QWidget#%1{background-color:#F5F8FC;border-radius:10px;}").arg(frameName));
        auto* v = new QVBoxLayout(frame);
        v->setContentsMargins(20, 12, 20, 12);
        auto* label = new QLabel(caption, frame);
        label->setStyleSheet(kFont + QStringLiteral("font-size:18px;color:#999999;"));
        v->addWidget(label);
        auto* field = new QLineEdit(frame);
        field->setObjectName(fieldName);
        field->setReadOnly(true);
        field->setMaximumWidth(400);
        field->setFrame(false);
        field->setStyleSheet(QStringLiteral("QLineEdit#%1{").arg(fieldName) + kFont +
                             QStringLiteral("font-size:18px;color:#333333;background:transparent;border:none;}"));
        v->addWidget(field);
        layout->addWidget(frame, 0, Qt::AlignHCenter);
        return field;
    };
    qlineEditAcount_ =
        row(QStringLiteral("frameWidget_1"), QStringLiteral("登录通行证"), QStringLiteral("qlineEditAcount"));
    qlineEditDevicesn_ =
        row(QStringLiteral("frameWidget_2"), QStringLiteral("设备号"), QStringLiteral("qlineEditDevicesn"));
    qlineEditDevicesn_->setText(device_sn);
    layout->addStretch();
    loginedWidget_->setVisible(visible);
    centralWidget_->layout()->addWidget(loginedWidget_);
}

void CMainFrame::initTrayIcon() {
    trayIcon_ = new QSystemTrayIcon(this);
    trayIcon_->setIcon(uistyle::productIcon());
    trayIcon_->setToolTip(QString::fromUtf8(MAIN_WINDOW_TITLE));
    trayMenu_ = new QMenu(this);
    quitAction_ = new QAction(QStringLiteral("退出"), trayMenu_);
    connect(quitAction_, &QAction::triggered, this, &CMainFrame::onQuit);
    trayMenu_->addAction(quitAction_);
    trayIcon_->setContextMenu(trayMenu_);
    connect(trayIcon_, &QSystemTrayIcon::activated, this, &CMainFrame::iconIsActived);
}

// A recognised mobile number keeps its first three and last two characters: 12345678901 becomes
// 123***01. For a recognised e-mail, a local part abcde gives at 5 and keep 2, so ab***de followed
// by the @ and the unchanged domain. Anything else is shown as it is.
QString CMainFrame::maskedAccount(const QString& account) {
    using CommonUtils::CUtils;
    if (CUtils::is_mobile_number(account.toStdString()))
        return account.left(3) + QStringLiteral("***") + account.right(2);
    if (CUtils::is_email(account.toStdString())) {
        int at = account.indexOf(QLatin1Char('@'));
        // A local part shorter than two characters shows what it has on both sides ("a***a@...").
        int keep = std::min(2, at);
        return account.left(keep) + QStringLiteral("***") + account.mid(at - keep, keep) + account.mid(at);
    }
    return account;
}

void CMainFrame::setMaskedAccount(const QString& account) {
    qlineEditAcount_->setText(maskedAccount(account));
    qlineEditAcount_->setReadOnly(true);
    qlineEditAcount_->setMaximumWidth(400);
}

// Without a login hook every login fails, so neither the page switch nor the storing of the
// options runs.
bool CMainFrame::Login(const QString& account, const QString& password) {
    return hooks_.login ? hooks_.login(account, password) : false;
}

void CMainFrame::showCritical(const QString& text) {
    showCriticalBox(QStringLiteral("系统提示"), text);
}

// A criticalBox hook replaces the dialog entirely; otherwise a modal critical box blocks in its
// own event loop until it is closed.
void CMainFrame::showCriticalBox(const QString& title, const QString& text) {
    if (hooks_.criticalBox) {
        hooks_.criticalBox(title, text);
        return;
    }
    QMessageBox box(QMessageBox::Critical, title, text, QMessageBox::NoButton, this);
    box.addButton(QStringLiteral("确认"), QMessageBox::AcceptRole);
    box.exec();
}

void CMainFrame::onClickLogin() {
    loginFlow();
}

// Runs the whole login: the field check, the login request, the page switch, storing the options,
// then the server information and the link.
void CMainFrame::loginFlow() {
    // The requests wait in a nested event loop, where a second Enter or click would start another login.
    if (loginRunning_)
        return;
    loginRunning_ = true;
    // The guard's destructor runs on every return, including the early ones for empty fields or a
    // failed login, so the flag is cleared and the button enabled again whichever path is taken.
    struct Done {
        CMainFrame* f;
        ~Done() {
            f->loginRunning_ = false;
            f->loginBtn_->setEnabled(true);
        }
    } done{this};
    loginBtn_->setEnabled(false);
    QString account = loginAcount_->text().trimmed();
    QString password = loginPassword_->text().trimmed();
    if (account.isEmpty() || password.isEmpty()) {
        showCritical(QStringLiteral("账号或密码不能为空！"));
        return;
    }
    if (!Login(account, password))
        return;
    loggedIn_ = true;
    setBtn_->setVisible(true);
    loginWidget_->setVisible(false);
    loginedWidget_->setVisible(true);
    setMaskedAccount(account);

    // The registry is brought to the box's state. When that write fails the box is flipped, so it
    // does not claim a state that was not written: a checked box with a failing write ends
    // unchecked.
    QString path = ownProgramPath();
    if (startBoot_->isChecked()) {
        if (!store_->set_boot_start(path, true))
            startBoot_->setChecked(false);
    } else if (!store_->set_boot_start(path, false)) {
        startBoot_->setChecked(true);
    }
    // Each box keeps its own state; the password is kept while either asks for it.
    store_->set_auto_login(autoLogin_->isChecked());
    store_->set_remember_pwd(savePassword_->isChecked());
    // The credentials are written only when either box is checked; with both unchecked, the values
    // stored earlier are left as they were.
    if (autoLogin_->isChecked() || savePassword_->isChecked()) {
        store_->set_login_account(account);
        store_->set_login_password(password);
    }
    // The same rule as at start-up: a missing hook counts as 0, and the link starts only on 0.
    int rc = hooks_.requestCommunicationServerInfo ? hooks_.requestCommunicationServerInfo() : 0;
    if (rc != 0)
        LOG_ERROR(",call requestCommunicationServerInfo failed,error code : ", rc);
    else if (hooks_.startCommunication)
        hooks_.startCommunication();
}

// Enter in the account edit does nothing on an empty account, moves the focus on an empty
// password, and otherwise logs in. Enter in the password edit needs only a password; an empty
// account then reaches loginFlow's empty-fields message.
void CMainFrame::onReturnPressed() {
    QString account = loginAcount_->text().trimmed();
    QString password = loginPassword_->text().trimmed();
    if (sender() == loginAcount_) {
        if (account.isEmpty())
            return;
        if (password.isEmpty()) {
            loginPassword_->setFocus();
            return;
        }
        loginFlow();
    } else if (sender() == loginPassword_) {
        if (password.isEmpty())
            return;
        loginFlow();
    }
}

// Keeps one rule: a checked automatic login implies a checked remember-password box. Checking
// auto-login checks the other box, and unchecking remember password while auto-login is on checks
// it back. The re-check emits stateChanged as Checked, which matches neither branch, so it does
// not recurse.
void CMainFrame::onCheckBoxStatechange(int state) {
    if (sender() == autoLogin_ && state == Qt::Checked) {
        savePassword_->setChecked(true);
    } else if (sender() == savePassword_ && state != Qt::Checked && autoLogin_->isChecked()) {
        // Automatic login needs the saved password.
        savePassword_->setChecked(true);
    }
}

// Comes from the settings window. The box changes only when the INI write succeeds, so it mirrors
// the file. Turning it on also stores the edits' current account and password, and checking the
// box then checks remember password through onCheckBoxStatechange.
void CMainFrame::onAutoLogin(bool autologin) {
    if (autologin) {
        if (store_->set_auto_login(true)) {
            autoLogin_->setChecked(true);
            store_->set_login_account(loginAcount_->text().trimmed());
            store_->set_login_password(loginPassword_->text().trimmed());
        }
    } else if (store_->set_auto_login(false)) {
        autoLogin_->setChecked(false);
    }
}

void CMainFrame::onBootup(bool bootup) {
    if (store_->set_boot_start(ownProgramPath(), bootup))
        startBoot_->setChecked(bootup);
}

// Clears the logged-in state and shows the login page again; the stored options and credentials
// are left untouched.
void CMainFrame::onConfirmLogoutCurrentAccount() {
    releaseHeldKeys();
    if (hooks_.sendGoodbye)
        hooks_.sendGoodbye();
    if (hooks_.stopRemoteControl)
        hooks_.stopRemoteControl();
    loggedIn_ = false;
    loginedWidget_->setVisible(false);
    loginWidget_->setVisible(true);
}

// Rebuilds the suggestions as the text plus each configured domain until an '@' is typed; from
// then on the list stays as built and the completer filters it.
void CMainFrame::onTextChanged(QString text) {
    if (text.contains(QLatin1Char('@')))
        return;
    completerModel_->removeRows(0, completerModel_->rowCount());
    // Each row goes in at the top, so the list is walked from its end to show it in its own order.
    const QStringList& domains = settings().EMAIL_DOMAINS;
    for (auto it = domains.crbegin(); it != domains.crend(); ++it) {
        // With domains d1 and d2, d2's row goes in first and d1's row above it, giving text+d1
        // then text+d2.
        completerModel_->insertRow(0);
        completerModel_->setData(completerModel_->index(0, 0), text + *it);
    }
}

void CMainFrame::onEmailChoosed(QString) {}

// Each click makes a new settings window, parented to this frame so it is deleted with it, and
// hands it the store's pointer, which this frame keeps owning.
void CMainFrame::onSetbtnClicked() {
    auto* w = new QSystemSettingWidget(this, store_.get());
    connect(w, &QSystemSettingWidget::confirmLogout, this, &CMainFrame::onConfirmLogoutCurrentAccount);
    connect(w, &QSystemSettingWidget::clickLogout, this, &CMainFrame::onConfirmLogout);
    connect(w, &QSystemSettingWidget::bootUp, this, &CMainFrame::onBootup);
    connect(w, &QSystemSettingWidget::autoLogin, this, &CMainFrame::onAutoLogin);
    w->show();
    uistyle::attachShadow(w);
}

void CMainFrame::onConfirmLogout() {
    auto* w = new QLogoutWidget(this);
    connect(w, &QLogoutWidget::logout, this, &CMainFrame::onConfirmLogoutCurrentAccount);
    connect(w, &QLogoutWidget::cancelLogout, w, &QWidget::close);
    w->show();
    uistyle::attachShadow(w);
}

void CMainFrame::onForgotPasswordClicked() {
    if (hooks_.openUrl)
        hooks_.openUrl(settings().ACCOUNT_PAGE_URL);
    else
        QDesktopServices::openUrl(QUrl(settings().ACCOUNT_PAGE_URL));
}

// A left press on the forgot-password label is consumed after opening the page, and other buttons
// return false so the label still gets them. A left press on the bar's caption area starts a
// system move; presses over the control buttons fall to the base filter, so the buttons keep their
// clicks.
bool CMainFrame::eventFilter(QObject* watched, QEvent* event) {
    if (watched == forgotPassword_ && event->type() == QEvent::MouseButtonPress) {
        if (static_cast<QMouseEvent*>(event)->button() != Qt::LeftButton)
            return false;
        onForgotPasswordClicked();
        return true;
    }
    if (watched == topWidget_ && event->type() == QEvent::MouseButtonPress) {
        auto* me = static_cast<QMouseEvent*>(event);
        if (me->button() == Qt::LeftButton && hitTest(me->globalPos().x(), me->globalPos().y()) == HitCaption &&
            QWidget::windowHandle()) {
            QWidget::windowHandle()->startSystemMove();
            return true;
        }
    }
    return QWidget::eventFilter(watched, event);
}

// Classifies a screen point. Below the 60 px bar it is HitClient; inside the control buttons'
// rectangle, or when that widget is missing, it is HitNone; anything else is HitCaption. With the
// window at 100,100, a press at 150,130 maps to 50,30, left of the buttons, so HitCaption.
int CMainFrame::hitTest(int screenX, int screenY) const {
    QPoint p = mapFromGlobal(QPoint(screenX, screenY));
    if (p.y() > 60)
        return HitClient;
    auto* controls = findChild<QWidget*>(QStringLiteral("controlWidget"));
    if (!controls)
        return HitNone;
    QRect area(controls->mapTo(this, QPoint(0, 0)), controls->size());
    if (area.contains(p))
        return HitNone;
    return HitCaption;
}
