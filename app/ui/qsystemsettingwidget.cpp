/*
 * Builds the frameless, application-modal settings dialog with two start-up check boxes, an update
 * link and a log-out button, and turns the player's actions into signals. Two process-wide
 * settings, set through static functions, shape the dialog: the factory that makes the update
 * window, and whether the update label takes clicks. The constructor reads the current boot-start
 * and auto-login states from a login store once, in initLayout. Only after that are the boxes
 * connected, so that later changes are announced. A left click on the label, caught in
 * eventFilter, opens the update window through the factory and closes this dialog.
 */
#include "app/ui/qsystemsettingwidget.h"

#include "app/client/loginstore.h"
#include "app/ui/uistyle.h"

#include <QCheckBox>
#include <QCoreApplication>
#include <QDebug>
#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QPushButton>
#include <QSpacerItem>
#include <QVBoxLayout>

namespace {
// The factory lives in a function-local static built on first use, so it exists before any setter
// or dialog touches it.
QSystemSettingWidget::UpdateWindowFactory& updateFactory() {
    static QSystemSettingWidget::UpdateWindowFactory f;
    return f;
}
// Read only while a dialog builds its layout, so a change affects dialogs made afterwards, not
// ones already open.
bool g_updateLabelClickable = false;
} // namespace

void QSystemSettingWidget::setUpdateLabelClickable(bool clickable) {
    g_updateLabelClickable = clickable;
}

void QSystemSettingWidget::setUpdateWindowFactory(UpdateWindowFactory factory) {
    // Replaces any earlier factory. With an empty factory, a click on the update label does
    // nothing but close the dialog.
    updateFactory() = std::move(factory);
}

QSystemSettingWidget::QSystemSettingWidget(QWidget* parent, ILoginStore* store) : QWidget(parent) {
    if (objectName().isEmpty())
        setObjectName(QStringLiteral("QSystemSettingWidget"));
    resize(427, 244);
    setWindowTitle(QCoreApplication::translate("QSystemSettingWidget", "QSystemSettingWidget"));
    QMetaObject::connectSlotsByName(this);
    setWindowFlags(Qt::Dialog | Qt::FramelessWindowHint);
    uistyle::makeTranslucent(this);
    setAttribute(Qt::WA_DeleteOnClose);
    setFixedSize(350, 287);
    setWindowModality(Qt::ApplicationModal);
    // A store made here lives only until the constructor returns. That is enough, because
    // initLayout reads from it once and keeps no reference.
    std::unique_ptr<ILoginStore> own;
    if (!store) {
        own = createDefaultLoginStore();
        store = own.get();
    }
    initLayout(*store);
}

QSystemSettingWidget::~QSystemSettingWidget() = default;

void QSystemSettingWidget::initLayout(ILoginStore& store) {
    setStyleSheet(uistyle::loadStyleSheet());
    if (!centralWidget_)
        centralWidget_ = new QWidget(this);
    centralWidget_->setObjectName(QStringLiteral("centralWidget"));
    // The 60-pixel top strip and the 227-pixel body fill this 350 by 287 widget, which matches the
    // dialog's fixed size.
    centralWidget_->setFixedSize(350, 287);
    auto* central = new QVBoxLayout(centralWidget_);
    central->setContentsMargins(0, 0, 0, 0);
    central->setSpacing(0);

    auto* top = new QWidget(centralWidget_);
    top->setObjectName(QStringLiteral("setTopWidget"));
    top->setFixedHeight(60);
    top->setStyleSheet(
        QStringLiteral("QWidget#setTopWidget{background-image:url(:/image/Resource/tipwin-background.png);}"));
    auto* topLayout = new QHBoxLayout(top);
    topLayout->setContentsMargins(15, 16, 22, 16);
    topLayout->setSpacing(0);
    auto* title = new QLabel(QStringLiteral("系统设置"), top);
    title->setObjectName(QStringLiteral("qlabelSetting"));
    title->setStyleSheet(
        QStringLiteral("QLabel#qlabelSetting{font-family:\"Microsoft YaHei UI\";font-size:20px;color:#FFFFFF;}"));
    topLayout->addWidget(title);
    topLayout->addItem(new QSpacerItem(1, 60, QSizePolicy::Expanding, QSizePolicy::Minimum));
    auto* closeBtn = new QPushButton(top);
    closeBtn->setObjectName(QStringLiteral("closePushbutton"));
    closeBtn->setFixedSize(24, 24);
    closeBtn->setStyleSheet(uistyle::borderImages(QStringLiteral("closePushbutton"), QStringLiteral("close")));
    // The close button connects straight to QWidget::close, so closing this way emits no signal.
    connect(closeBtn, &QPushButton::clicked, this, &QWidget::close);
    topLayout->addWidget(closeBtn);
    central->addWidget(top);

    auto* body = new QWidget(centralWidget_);
    body->setObjectName(QStringLiteral("settingWidget"));
    body->setFixedHeight(227);
    // Needed for this plain QWidget to paint the white background and rounded bottom corners from
    // its style sheet.
    body->setAttribute(Qt::WA_StyledBackground);
    body->setStyleSheet(QStringLiteral(
        "QWidget#settingWidget{background-color:#FFFFFF;border-top-left-radius:0px;border-top-right-radius:0px;"
        "border-bottom-left-radius:15px;border-bottom-right-radius:15px;}"));
    auto* bodyLayout = new QVBoxLayout(body);
    bodyLayout->setContentsMargins(0, 0, 0, 0);
    bodyLayout->setSpacing(0);
    bodyLayout->addItem(new QSpacerItem(1, 26, QSizePolicy::Minimum, QSizePolicy::Fixed));

    auto* opt = new QWidget(body);
    opt->setObjectName(QStringLiteral("optWidget"));
    auto* optLayout = new QHBoxLayout(opt);
    optLayout->setContentsMargins(15, 0, 0, 0);
    optLayout->setSpacing(0);
    auto* bootLabel = new QLabel(QStringLiteral("启动设置:"), opt);
    bootLabel->setObjectName(QStringLiteral("startBootLabel"));
    bootLabel->setScaledContents(true);
    bootLabel->setFixedSize(69, 22);
    bootLabel->setStyleSheet(QStringLiteral("font-family:\"Microsoft YaHei UI\";font-size:16px;color:#333333;"));
    optLayout->addWidget(bootLabel);
    optLayout->addItem(new QSpacerItem(24, 1, QSizePolicy::Fixed, QSizePolicy::Minimum));
    auto* boxes = new QWidget(opt);
    boxes->setObjectName(QStringLiteral("checkboxWidget"));
    auto* boxLayout = new QHBoxLayout(boxes);
    boxLayout->setContentsMargins(0, 4, 40, 0);
    auto* bootBox = new QCheckBox(QStringLiteral("开机启动"), boxes);
    bootBox->setObjectName(QStringLiteral("checkBoxbootup"));
    auto* autoBox = new QCheckBox(QStringLiteral("自动登录"), boxes);
    autoBox->setObjectName(QStringLiteral("checkBoxAutoLogin"));
    boxLayout->addWidget(bootBox);
    boxLayout->addWidget(autoBox);
    optLayout->addWidget(boxes);
    bodyLayout->addWidget(opt);
    bodyLayout->addItem(new QSpacerItem(1, 20, QSizePolicy::Minimum, QSizePolicy::Fixed));

    auto* update = new QWidget(body);
    update->setObjectName(QStringLiteral("checkupdateWidget"));
    auto* updateLayout = new QHBoxLayout(update);
    updateLayout->setContentsMargins(0, 0, 0, 0);
    updateLayout->setSpacing(0);
    auto* updateLabel = new QLabel(QStringLiteral("检查更新"), update);
    updateLabel->setObjectName(QStringLiteral("checkUpdateLabel"));
    updateLabel->setFixedSize(70, 20);
    updateLabel->setStyleSheet(
        QStringLiteral("QLabel#checkUpdateLabel{font-family:\"Microsoft YaHei UI\";font-size:14px;color:#3798FF;}"));
    updateLabel->setCursor(Qt::PointingHandCursor);
    updateLabel->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    updateLayout->addWidget(updateLabel);
    // The filter is installed only at build time, so setUpdateLabelClickable must be called before
    // the dialog is made for the label to respond.
    if (g_updateLabelClickable)
        updateLabel->installEventFilter(this);
    updateLayout->addItem(new QSpacerItem(70, 1, QSizePolicy::Fixed, QSizePolicy::Minimum));
    bodyLayout->addWidget(update);
    bodyLayout->addItem(new QSpacerItem(1, 29, QSizePolicy::Minimum, QSizePolicy::Fixed));

    auto* logoutRow = new QWidget(body);
    logoutRow->setObjectName(QStringLiteral("systemSettigLogoutWidget"));
    logoutRow->setFixedHeight(52);
    auto* logoutLayout = new QHBoxLayout(logoutRow);
    logoutLayout->setContentsMargins(0, 0, 0, 0);
    logoutLayout->setSpacing(0);
    auto* logoutBtn = new QPushButton(QStringLiteral("退出账号"), logoutRow);
    logoutBtn->setObjectName(QStringLiteral("logoutBtn"));
    logoutBtn->setFixedSize(260, 52);
    logoutBtn->setStyleSheet(uistyle::borderImages(QStringLiteral("logoutBtn"), QStringLiteral("small")));
    connect(logoutBtn, &QPushButton::clicked, this, &QSystemSettingWidget::onLogoutClicked);
    logoutLayout->addWidget(logoutBtn);
    bodyLayout->addWidget(logoutRow);
    bodyLayout->addItem(new QSpacerItem(1, 48, QSizePolicy::Minimum, QSizePolicy::Fixed));
    central->addWidget(body);

    // The stored states are shown before the boxes are connected, so opening announces nothing.
    bootBox->setChecked(store.is_boot_start(ownProgramPath()));
    autoBox->setChecked(store.get_auto_login());
    connect(bootBox, &QCheckBox::stateChanged, this, &QSystemSettingWidget::onCheckBoxStatechange);
    connect(autoBox, &QCheckBox::stateChanged, this, &QSystemSettingWidget::onCheckBoxStatechange);
}

// stateChanged passes Qt::CheckState as an int: 0 unchecked, 1 partly checked, 2 checked, so any
// non-zero state counts as on. For example, ticking 开机启动 sends 2 and emits bootUp(true). The box
// is told apart by its object name; a direct call with no sender matches neither name and emits
// nothing.
void QSystemSettingWidget::onCheckBoxStatechange(int checked) {
    QString name = sender() ? sender()->objectName() : QString();
    qDebug() << "QSystemSettingWidget::onCheckBoxStatechange" << name << checked;
    if (name == QLatin1String("checkBoxbootup"))
        emit bootUp(checked > 0);
    else if (name == QLatin1String("checkBoxAutoLogin"))
        emit autoLogin(checked > 0);
}

// Only announces the click and closes. confirmLogout comes from onConfirmLogout, which is a
// separate slot.
void QSystemSettingWidget::onLogoutClicked() {
    qDebug() << "QSystemSettingWidget::onLogoutClicked" << (sender() ? sender()->objectName() : QString());
    emit clickLogout();
    qDebug() << "QSystemSettingWidget::onLogoutClicked, clickLogout emitted";
    close();
}

// Emits confirmLogout and closes; WA_DeleteOnClose then deletes the dialog.
void QSystemSettingWidget::onConfirmLogout() {
    emit confirmLogout();
    close();
}

// Only logs; the dialog stays open.
void QSystemSettingWidget::onCancelLogout() {
    qDebug() << "QSystemSettingWidget::onCancelLogout" << (sender() ? sender()->objectName() : QString());
}

// The update window gets this dialog's parent as its own parent, so it outlives the settings
// dialog. The settings dialog closes at the end whether or not a window was made.
void QSystemSettingWidget::onCheckupdateVersion() {
    qDebug() << "QSystemSettingWidget::onCheckupdateVersion";
    QWidget* owner = parentWidget();
    if (updateFactory()) {
        QWidget* update = updateFactory()(owner);
        if (update) {
            // The string-based connections are checked at run time. If the owner lacks these
            // slots, connect returns false with a warning, and the update window still shows.
            if (owner) {
                // Connected by name: the update window and the main window live in other files.
                connect(update, SIGNAL(install()), owner, SLOT(onInstall()));
                connect(update, SIGNAL(updateCompleted(QString)), owner, SLOT(onUpdateCompleted(QString)));
            }
            update->show();
        }
    }
    close();
}

// Only a left press on the update label is consumed, and it opens the update window. Other mouse
// buttons on the label return false, so the label still gets them; every other event goes to the
// default filter.
bool QSystemSettingWidget::eventFilter(QObject* watched, QEvent* event) {
    if (watched->objectName() == QLatin1String("checkUpdateLabel") && event->type() == QEvent::MouseButtonPress) {
        if (static_cast<QMouseEvent*>(event)->button() == Qt::LeftButton) {
            onCheckupdateVersion();
            return true;
        }
        return false;
    }
    return QObject::eventFilter(watched, event);
}
