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

const QString kFont = QStringLiteral("font-family:\"Microsoft YaHei UI\";");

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

CMainFrame::CMainFrame(QWidget* parent, MainFrameHooks hooks, std::unique_ptr<ILoginStore> store)
    : QWidget(parent), m_hooks(std::move(hooks)), m_store(std::move(store)) {
    if (m_hooks.attach)
        m_hooks.attach(*this);
    if (!m_store)
        m_store = createDefaultLoginStore();
    if (objectName().isEmpty())
        setObjectName(QStringLiteral("CMainFrameWnd"));
    m_gameControl = std::make_unique<GameControl>(*this, [this] { return device_sn; });
    m_timers = std::make_unique<WinTimers>([this](int id) { handleMessage(0x113, static_cast<uintptr_t>(id), 0); });

    setWindowFlags(Qt::FramelessWindowHint | Qt::WindowMinimizeButtonHint | Qt::Window);
    setAttribute(Qt::WA_TranslucentBackground);
    setWindowIcon(QIcon(QStringLiteral(":/image/Resource/logo.ico")));
    setWindowTitle(QString::fromUtf8(MAIN_WINDOW_TITLE));
    setFixedSize(480, 560);

    // The window's handle exists from here on, as the threads started below need it. Messages
    // reach it only from the event loop (or a login request's nested loop).
    m_desktopWindow = platform::desktop::Window::create(
        MAIN_WINDOW_CLASS, MAIN_WINDOW_TITLE,
        [this](uint32_t msg, uintptr_t wparam, intptr_t lparam) { handleMessage(msg, wparam, lparam); });

    initDeviceSn();
    initCentralWidget();
    initUI();
    uistyle::attachShadow(this);
    initTrayIcon();
    if (m_hooks.startVersionCheckThread)
        m_hooks.startVersionCheckThread();
    if (m_hooks.startClearLogThread)
        SetTimer(CLEARLOG_TIMER, CLEARLOG_DELAY_MS);
}

void CMainFrame::initDeviceSn() {
    device_sn = m_store->get_client_guid();
    if (device_sn.isEmpty()) {
        device_sn = QUuid::createUuid().toString(QUuid::Id128).toUpper();
        m_store->set_client_guid(device_sn);
    }
}

void CMainFrame::initCentralWidget() {
    m_centralWidget = new QWidget(this);
    m_centralWidget->setObjectName(QStringLiteral("centralWidget"));
    m_centralWidget->setGeometry(0, 0, 480, 560);
    auto* layout = new QVBoxLayout(m_centralWidget);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    m_completerModel = new QStandardItemModel(0, 1, this);
    m_completer = new QCompleter(m_completerModel, this);
    m_completer->setCaseSensitivity(Qt::CaseInsensitive);
    setStyleSheet(uistyle::loadStyleSheet());
}

void CMainFrame::initUI() {
    bool loggedIn = false;
    if (m_store->get_auto_login()) {
        QString account = m_store->get_login_account().trimmed();
        QString password = m_store->get_login_password().trimmed();
        // Nothing to log in with: skip the request instead of sending empty credentials.
        if (account.isEmpty() || password.isEmpty())
            LOG_INFO(",auto login skipped,saved account or password is empty.");
        else
            loggedIn = Login(account, password);
    }
    m_loggedIn = loggedIn;
    initTopWidget(loggedIn);
    initLoginWidget(!loggedIn);
    initLoginedWidget(loggedIn);
    if (loggedIn) {
        setMaskedAccount(m_store->get_login_account().trimmed());
        int rc = m_hooks.requestCommunicationServerInfo ? m_hooks.requestCommunicationServerInfo() : 0;
        if (rc != 0)
            LOG_ERROR("call request getServerinfo.action failed,error code : ", rc);
        else if (m_hooks.startCommunication)
            m_hooks.startCommunication();
    }
}

void CMainFrame::initTopWidget(bool visible) {
    m_topWidget = new QWidget(m_centralWidget);
    m_topWidget->setObjectName(QStringLiteral("topWidget"));
    m_topWidget->setFixedHeight(60);
    m_topWidget->setAttribute(Qt::WA_StyledBackground);
    m_topWidget->setStyleSheet(
        QStringLiteral("QWidget#topWidget{background-image:url(:/image/Resource/top-background.png);"
                       "border-top-left-radius:15px;border-top-right-radius:15px;}"));
    auto* layout = new QHBoxLayout(m_topWidget);
    layout->setContentsMargins(15, 0, 15, 0);

    auto* logo = new QLabel(QString::fromUtf8(MAIN_WINDOW_TITLE), m_topWidget);
    logo->setObjectName(QStringLiteral("app_logo"));
    // 120 x 28 at the least; the title is wider than that at 20 px, and is never cut.
    logo->setMinimumSize(120, 28);
    logo->setFixedHeight(28);
    logo->setStyleSheet(kFont + QStringLiteral("font-size:20px;color:#FFFFFF;"));
    layout->addWidget(logo);
    QString version = QCoreApplication::applicationVersion();
    if (version.isEmpty())
        version = QStringLiteral(BRINDLEWAY_VERSION);
    auto* versionLabel = new QLabel(QStringLiteral("V") + version, m_topWidget);
    versionLabel->setObjectName(QStringLiteral("app_version"));
    versionLabel->setStyleSheet(kFont + QStringLiteral("font-size:12px;color:#E6F0FF;"));
    layout->addWidget(versionLabel);
    layout->addStretch();

    auto* controls = new QWidget(m_topWidget);
    controls->setObjectName(QStringLiteral("controlWidget"));
    auto* controlLayout = new QHBoxLayout(controls);
    controlLayout->setContentsMargins(0, 0, 0, 0);
    controlLayout->setSpacing(0);
    // The settings button shares its object name with the minimise button.
    m_setBtn = titleButton(controls, QStringLiteral("minBtn"), QStringLiteral("设置"), QStringLiteral("setting"));
    m_minBtn = titleButton(controls, QStringLiteral("minBtn"), QStringLiteral("最小化"), QStringLiteral("min"));
    m_closeBtn = titleButton(controls, QStringLiteral("closeBtn"), QStringLiteral("关闭"), QStringLiteral("close"));
    m_setBtn->setStyleSheet(QStringLiteral("QPushButton{border-image:url(:/image/Resource/setting-normal.png);}"
                                           "QPushButton:hover{border-image:url(:/image/Resource/setting-hover.png);}"
                                           "QPushButton:pressed{border-image:url(:/image/Resource/"
                                           "setting-pressed.png);}"));
    m_minBtn->setStyleSheet(QStringLiteral("QPushButton{border-image:url(:/image/Resource/min-normal.png);}"
                                           "QPushButton:hover{border-image:url(:/image/Resource/min-hover.png);}"
                                           "QPushButton:pressed{border-image:url(:/image/Resource/min-pressed.png);}"));
    controlLayout->addWidget(m_setBtn);
    controlLayout->addWidget(m_minBtn);
    controlLayout->addWidget(m_closeBtn);
    m_setBtn->setVisible(visible);
    connect(m_setBtn, &QPushButton::clicked, this, &CMainFrame::onSetbtnClicked);
    connect(m_minBtn, &QPushButton::clicked, this, &CMainFrame::onMinbtnClicked);
    connect(m_closeBtn, &QPushButton::clicked, this, &CMainFrame::onClosebtnClicked);
    layout->addWidget(controls);
    m_topWidget->installEventFilter(this);
    m_centralWidget->layout()->addWidget(m_topWidget);
}

void CMainFrame::initLoginWidget(bool visible) {
    m_loginWidget = new QWidget(m_centralWidget);
    m_loginWidget->setObjectName(QStringLiteral("loginWidget"));
    m_loginWidget->setAttribute(Qt::WA_StyledBackground);
    m_loginWidget->setStyleSheet(
        QStringLiteral("QWidget#loginWidget{background-color:#FFFFFF;border-bottom-left-radius:15px;"
                       "border-bottom-right-radius:15px;}"));
    auto* layout = new QVBoxLayout(m_loginWidget);
    layout->setContentsMargins(0, 24, 0, 24);
    layout->setSpacing(12);

    auto* tip = new QLabel(QStringLiteral("账号登录"), m_loginWidget);
    tip->setObjectName(QStringLiteral("loginTip"));
    tip->setFixedSize(112, 40);
    tip->setStyleSheet(kFont + QStringLiteral("font-size:28px;color:#333333;"));
    layout->addWidget(tip, 0, Qt::AlignHCenter);

    m_loginAcount = new QLineEdit(m_loginWidget);
    m_loginAcount->setObjectName(QStringLiteral("loginAcount"));
    m_loginAcount->setFixedSize(330, 66);
    m_loginAcount->setPlaceholderText(QStringLiteral("输入通行证账号"));
    m_loginAcount->setCompleter(m_completer);
    m_loginAcount->setText(m_store->get_login_account());
    connect(m_completer, QOverload<const QString&>::of(&QCompleter::activated), this, &CMainFrame::onEmailChoosed);
    connect(m_loginAcount, &QLineEdit::textChanged, this, &CMainFrame::onTextChanged);
    connect(m_loginAcount, &QLineEdit::returnPressed, this, &CMainFrame::onReturnPressed);
    layout->addWidget(m_loginAcount, 0, Qt::AlignHCenter);

    m_loginPassword = new QLineEdit(m_loginWidget);
    m_loginPassword->setObjectName(QStringLiteral("loginPassword"));
    m_loginPassword->setFixedSize(330, 66);
    m_loginPassword->setPlaceholderText(QStringLiteral("输入通行证密码"));
    m_loginPassword->setEchoMode(QLineEdit::Password);
    m_loginPassword->setText(m_store->get_login_password());
    connect(m_loginPassword, &QLineEdit::returnPressed, this, &CMainFrame::onReturnPressed);
    layout->addWidget(m_loginPassword, 0, Qt::AlignHCenter);

    auto* forgotRow = new QHBoxLayout();
    forgotRow->setContentsMargins(280, 0, 0, 0);
    m_forgotPassword = new QLabel(QStringLiteral("忘记密码?"), m_loginWidget);
    m_forgotPassword->setObjectName(QStringLiteral("forgotPassword"));
    m_forgotPassword->setFixedSize(70, 20);
    m_forgotPassword->setStyleSheet(kFont + QStringLiteral("font-size:14px;color:#3798FF;"));
    m_forgotPassword->setCursor(Qt::PointingHandCursor);
    m_forgotPassword->installEventFilter(this);
    forgotRow->addWidget(m_forgotPassword);
    forgotRow->addStretch();
    layout->addLayout(forgotRow);

    m_loginBtn = new QPushButton(QStringLiteral("登录"), m_loginWidget);
    m_loginBtn->setObjectName(QStringLiteral("loginBtn"));
    m_loginBtn->setFixedSize(330, 66);
    m_loginBtn->setStyleSheet(uistyle::borderImages3(QStringLiteral("loginBtn"), QStringLiteral("login")) +
                              QStringLiteral("QPushButton#loginBtn{") + kFont +
                              QStringLiteral("font-size:20px;color:#FFFFFF;}"));
    connect(m_loginBtn, &QPushButton::clicked, this, &CMainFrame::onClickLogin);
    layout->addWidget(m_loginBtn, 0, Qt::AlignHCenter);

    auto* options = new QHBoxLayout();
    options->setObjectName(QStringLiteral("optionLayout"));
    options->setContentsMargins(81, 0, 81, 0);
    options->setSpacing(48);
    m_startBoot = new QCheckBox(QStringLiteral("开机启动"), m_loginWidget);
    m_startBoot->setObjectName(QStringLiteral("startBoot"));
    m_autoLogin = new QCheckBox(QStringLiteral("自动登录"), m_loginWidget);
    m_autoLogin->setObjectName(QStringLiteral("autoLogin"));
    m_savePassword = new QCheckBox(QStringLiteral("记住密码"), m_loginWidget);
    m_savePassword->setObjectName(QStringLiteral("savePassword"));
    options->addWidget(m_startBoot);
    options->addWidget(m_autoLogin);
    options->addWidget(m_savePassword);
    layout->addLayout(options);

    if (!m_store->configExists()) {
        // First start: every option on, and stored so.
        m_startBoot->setChecked(m_store->set_boot_start(ownProgramPath(), true));
        m_autoLogin->setChecked(true);
        m_savePassword->setChecked(true);
        m_store->set_auto_login(true);
        m_store->set_remember_pwd(true);
    } else {
        m_startBoot->setChecked(m_store->is_boot_start(ownProgramPath()));
        m_autoLogin->setChecked(m_store->get_auto_login());
        m_savePassword->setChecked(m_store->get_remember_pwd());
    }
    for (QCheckBox* box : {m_startBoot, m_autoLogin, m_savePassword})
        connect(box, &QCheckBox::stateChanged, this, &CMainFrame::onCheckBoxStatechange);
    m_loginWidget->setVisible(visible);
    m_centralWidget->layout()->addWidget(m_loginWidget);
}

void CMainFrame::initLoginedWidget(bool visible) {
    m_loginedWidget = new QWidget(m_centralWidget);
    m_loginedWidget->setObjectName(QStringLiteral("loginedWidget"));
    m_loginedWidget->setAttribute(Qt::WA_StyledBackground);
    m_loginedWidget->setStyleSheet(
        QStringLiteral("QWidget#loginedWidget{background-color:#FFFFFF;border-bottom-left-radius:15px;"
                       "border-bottom-right-radius:15px;}"));
    auto* layout = new QVBoxLayout(m_loginedWidget);
    layout->setContentsMargins(15, 30, 15, 30);
    layout->setSpacing(16);
    auto* heading = new QLabel(QStringLiteral("当前设备"), m_loginedWidget);
    heading->setObjectName(QStringLiteral("loginedTip"));
    heading->setFixedHeight(40);
    heading->setStyleSheet(kFont + QStringLiteral("font-size:28px;color:#333333;"));
    layout->addWidget(heading, 0, Qt::AlignHCenter);

    auto row = [&](const QString& frameName, const QString& caption, const QString& fieldName) {
        auto* frame = new QWidget(m_loginedWidget);
        frame->setObjectName(frameName);
        frame->setFixedSize(450, 100);
        frame->setAttribute(Qt::WA_StyledBackground);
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
    m_qlineEditAcount =
        row(QStringLiteral("frameWidget_1"), QStringLiteral("登录通行证"), QStringLiteral("qlineEditAcount"));
    m_qlineEditDevicesn =
        row(QStringLiteral("frameWidget_2"), QStringLiteral("设备号"), QStringLiteral("qlineEditDevicesn"));
    m_qlineEditDevicesn->setText(device_sn);
    layout->addStretch();
    m_loginedWidget->setVisible(visible);
    m_centralWidget->layout()->addWidget(m_loginedWidget);
}

void CMainFrame::initTrayIcon() {
    m_trayIcon = new QSystemTrayIcon(this);
    m_trayIcon->setIcon(QIcon(QStringLiteral(":/image/Resource/logo.ico")));
    m_trayIcon->setToolTip(QString::fromUtf8(MAIN_WINDOW_TITLE));
    m_trayMenu = new QMenu(this);
    m_quitAction = new QAction(QStringLiteral("退出"), m_trayMenu);
    connect(m_quitAction, &QAction::triggered, this, &CMainFrame::onQuit);
    m_trayMenu->addAction(m_quitAction);
    m_trayIcon->setContextMenu(m_trayMenu);
    connect(m_trayIcon, &QSystemTrayIcon::activated, this, &CMainFrame::iconIsActived);
}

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
    m_qlineEditAcount->setText(maskedAccount(account));
    m_qlineEditAcount->setReadOnly(true);
    m_qlineEditAcount->setMaximumWidth(400);
}

bool CMainFrame::Login(const QString& account, const QString& password) {
    return m_hooks.login ? m_hooks.login(account, password) : false;
}

void CMainFrame::showCritical(const QString& text) {
    showCriticalBox(QStringLiteral("系统提示"), text);
}

void CMainFrame::showCriticalBox(const QString& title, const QString& text) {
    if (m_hooks.criticalBox) {
        m_hooks.criticalBox(title, text);
        return;
    }
    QMessageBox box(QMessageBox::Critical, title, text, QMessageBox::NoButton, this);
    box.addButton(QStringLiteral("确认"), QMessageBox::AcceptRole);
    box.exec();
}

void CMainFrame::onClickLogin() {
    loginFlow();
}

void CMainFrame::loginFlow() {
    // The requests wait in a nested event loop, where a second Enter or click would start another login.
    if (m_loginRunning)
        return;
    m_loginRunning = true;
    struct Done {
        CMainFrame* f;
        ~Done() {
            f->m_loginRunning = false;
            f->m_loginBtn->setEnabled(true);
        }
    } done{this};
    m_loginBtn->setEnabled(false);
    QString account = m_loginAcount->text().trimmed();
    QString password = m_loginPassword->text().trimmed();
    if (account.isEmpty() || password.isEmpty()) {
        showCritical(QStringLiteral("账号或密码不能为空！"));
        return;
    }
    if (!Login(account, password))
        return;
    m_loggedIn = true;
    m_setBtn->setVisible(true);
    m_loginWidget->setVisible(false);
    m_loginedWidget->setVisible(true);
    setMaskedAccount(account);

    QString path = ownProgramPath();
    if (m_startBoot->isChecked()) {
        if (!m_store->set_boot_start(path, true))
            m_startBoot->setChecked(false);
    } else if (!m_store->set_boot_start(path, false)) {
        m_startBoot->setChecked(true);
    }
    // Each box keeps its own state; the password is kept while either asks for it.
    m_store->set_auto_login(m_autoLogin->isChecked());
    m_store->set_remember_pwd(m_savePassword->isChecked());
    if (m_autoLogin->isChecked() || m_savePassword->isChecked()) {
        m_store->set_login_account(account);
        m_store->set_login_password(password);
    }
    int rc = m_hooks.requestCommunicationServerInfo ? m_hooks.requestCommunicationServerInfo() : 0;
    if (rc != 0)
        LOG_ERROR(",call requestCommunicationServerInfo failed,error code : ", rc);
    else if (m_hooks.startCommunication)
        m_hooks.startCommunication();
}

void CMainFrame::onReturnPressed() {
    QString account = m_loginAcount->text().trimmed();
    QString password = m_loginPassword->text().trimmed();
    if (sender() == m_loginAcount) {
        if (account.isEmpty())
            return;
        if (password.isEmpty()) {
            m_loginPassword->setFocus();
            return;
        }
        loginFlow();
    } else if (sender() == m_loginPassword) {
        if (password.isEmpty())
            return;
        loginFlow();
    }
}

void CMainFrame::onCheckBoxStatechange(int state) {
    if (sender() == m_autoLogin && state == Qt::Checked) {
        m_savePassword->setChecked(true);
    } else if (sender() == m_savePassword && state != Qt::Checked && m_autoLogin->isChecked()) {
        // Automatic login needs the saved password.
        m_savePassword->setChecked(true);
    }
}

void CMainFrame::onAutoLogin(bool autologin) {
    if (autologin) {
        if (m_store->set_auto_login(true)) {
            m_autoLogin->setChecked(true);
            m_store->set_login_account(m_loginAcount->text().trimmed());
            m_store->set_login_password(m_loginPassword->text().trimmed());
        }
    } else if (m_store->set_auto_login(false)) {
        m_autoLogin->setChecked(false);
    }
}

void CMainFrame::onBootup(bool bootup) {
    if (m_store->set_boot_start(ownProgramPath(), bootup))
        m_startBoot->setChecked(bootup);
}

void CMainFrame::onConfirmLogoutCurrentAccount() {
    releaseHeldKeys();
    if (m_hooks.sendGoodbye)
        m_hooks.sendGoodbye();
    if (m_hooks.stopRemoteControl)
        m_hooks.stopRemoteControl();
    m_loggedIn = false;
    m_loginedWidget->setVisible(false);
    m_loginWidget->setVisible(true);
}

void CMainFrame::onTextChanged(QString text) {
    if (text.contains(QLatin1Char('@')))
        return;
    m_completerModel->removeRows(0, m_completerModel->rowCount());
    // Each row goes in at the top, so the list is walked from its end to show it in its own order.
    const QStringList& domains = settings().EMAIL_DOMAINS;
    for (auto it = domains.crbegin(); it != domains.crend(); ++it) {
        m_completerModel->insertRow(0);
        m_completerModel->setData(m_completerModel->index(0, 0), text + *it);
    }
}

void CMainFrame::onEmailChoosed(QString) {}

void CMainFrame::onSetbtnClicked() {
    auto* w = new QSystemSettingWidget(this, m_store.get());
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
    if (m_hooks.openUrl)
        m_hooks.openUrl(settings().ACCOUNT_PAGE_URL);
    else
        QDesktopServices::openUrl(QUrl(settings().ACCOUNT_PAGE_URL));
}

bool CMainFrame::eventFilter(QObject* watched, QEvent* event) {
    if (watched == m_forgotPassword && event->type() == QEvent::MouseButtonPress) {
        if (static_cast<QMouseEvent*>(event)->button() != Qt::LeftButton)
            return false;
        onForgotPasswordClicked();
        return true;
    }
    if (watched == m_topWidget && event->type() == QEvent::MouseButtonPress) {
        auto* me = static_cast<QMouseEvent*>(event);
        if (me->button() == Qt::LeftButton && hitTest(me->globalPos().x(), me->globalPos().y()) == HitCaption &&
            QWidget::windowHandle()) {
            QWidget::windowHandle()->startSystemMove();
            return true;
        }
    }
    return QWidget::eventFilter(watched, event);
}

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
