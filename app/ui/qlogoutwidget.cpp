/*
 * Builds a frameless, application-modal dialog that asks the player to confirm logging out, and
 * reports the choice through two signals. The constructor sets the window flags, the size and
 * deletion on close, then initLayout builds every child widget under one central widget. The 退出
 * button leads to onLogout. The 取消 button and the corner close button both lead to onCancel. Each
 * handler emits its signal first and then closes, which also deletes the dialog.
 */
#include "app/ui/qlogoutwidget.h"

#include "app/ui/uistyle.h"

#include <QCoreApplication>
#include <QDebug>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QSpacerItem>
#include <QVBoxLayout>

QLogoutWidget::QLogoutWidget(QWidget* parent) : QWidget(parent) {
    if (objectName().isEmpty())
        setObjectName(QStringLiteral("QLogoutWidget"));
    resize(365, 173);
    setWindowTitle(QCoreApplication::translate("QLogoutWidget", "LogoutConfirmWidget"));
    QMetaObject::connectSlotsByName(this);
    setWindowFlags(Qt::Dialog | Qt::FramelessWindowHint);
    uistyle::makeTranslucent(this);
    // With WA_DeleteOnClose each close() ends in the dialog's deletion, so whoever holds the
    // pointer must not use it after either signal.
    setAttribute(Qt::WA_DeleteOnClose);
    setWindowModality(Qt::ApplicationModal);
    // The 350 by 287 fixed size matches the central widget, whose 60-pixel top strip and 227-pixel
    // body add up to 287.
    setFixedSize(350, 287);
    initLayout();
}

QLogoutWidget::~QLogoutWidget() {
    qDebug().noquote().nospace() << "QLogoutWidget::~QLogoutWidget" << __LINE__ << " destruct logutWidget Object.";
}

void QLogoutWidget::initLayout() {
    setStyleSheet(uistyle::loadStyleSheet());
    if (!centralWidget_)
        centralWidget_ = new QWidget(this);
    centralWidget_->setObjectName(QStringLiteral("centralLogoutWidget"));
    centralWidget_->setFixedSize(350, 287);
    // The dialog itself has no layout, so the central widget sits at the dialog's top left corner
    // and its fixed size sets the painted area.
    auto* central = new QVBoxLayout(centralWidget_);
    central->setContentsMargins(0, 0, 0, 0);
    central->setSpacing(0);

    auto* top = new QWidget(centralWidget_);
    top->setObjectName(QStringLiteral("setLogoutTopWidget"));
    top->setFixedHeight(60);
    top->setStyleSheet(
        QStringLiteral("QWidget#setLogoutTopWidget{background-image:url(:/image/Resource/tipwin-background.png);}"));
    auto* topLayout = new QHBoxLayout(top);
    topLayout->setContentsMargins(0, 16, 22, 16);
    topLayout->setSpacing(0);
    // The expanding spacer pushes the close button to the right edge, 22 pixels in from the right.
    topLayout->addItem(new QSpacerItem(1, 60, QSizePolicy::Expanding, QSizePolicy::Minimum));
    auto* closeBtn = new QPushButton(top);
    closeBtn->setObjectName(QStringLiteral("closeLogoutPushbutton"));
    closeBtn->setFixedSize(24, 24);
    closeBtn->setStyleSheet(uistyle::borderImages(QStringLiteral("closeLogoutPushbutton"), QStringLiteral("close")));
    // The corner button is wired to onCancel, so closing from the corner counts as cancelling, not
    // as logging out.
    connect(closeBtn, &QPushButton::clicked, this, &QLogoutWidget::onCancel);
    topLayout->addWidget(closeBtn);
    central->addWidget(top);

    auto* body = new QWidget(centralWidget_);
    body->setObjectName(QStringLiteral("confirmWidget"));
    body->setFixedHeight(227);
    // WA_StyledBackground makes this plain QWidget paint its style-sheet background, which gives
    // the white body with rounded bottom corners under the translucent window.
    body->setAttribute(Qt::WA_StyledBackground);
    body->setStyleSheet(QStringLiteral(
        "QWidget#confirmWidget{background-color:#FFFFFF;border-top-left-radius:0px;border-top-right-radius:0px;"
        "border-bottom-left-radius:15px;border-bottom-right-radius:15px;}"));
    auto* bodyLayout = new QVBoxLayout(body);
    bodyLayout->setContentsMargins(0, 0, 0, 0);
    bodyLayout->setSpacing(0);
    // The fixed spacers set the vertical spacing: 22 pixels above the first text, 17 between the
    // texts, 50 above the buttons and 48 below them.
    bodyLayout->addItem(new QSpacerItem(1, 22, QSizePolicy::Minimum, QSizePolicy::Fixed));
    auto* tip = new QLabel(QStringLiteral("退出登录账号"), body);
    tip->setObjectName(QStringLiteral("logoutTip"));
    tip->setStyleSheet(QStringLiteral("font-family:\"Microsoft YaHei UI\";font-size:20px;color:#333333;"));
    tip->setAlignment(Qt::AlignCenter);
    bodyLayout->addWidget(tip);
    bodyLayout->addItem(new QSpacerItem(1, 17, QSizePolicy::Minimum, QSizePolicy::Fixed));
    auto* tip2 = new QLabel(QStringLiteral("退出后此主机将与通行证账号解绑"), body);
    tip2->setObjectName(QStringLiteral("logoutTip_2"));
    tip2->setStyleSheet(QStringLiteral("font-family:\"Microsoft YaHei UI\";font-size:16px;color:#333333;"));
    tip2->setAlignment(Qt::AlignCenter);
    bodyLayout->addWidget(tip2);
    bodyLayout->addItem(new QSpacerItem(1, 50, QSizePolicy::Minimum, QSizePolicy::Fixed));

    auto* actions = new QWidget(body);
    actions->setObjectName(QStringLiteral("actionWidget"));
    auto* actionLayout = new QHBoxLayout(actions);
    // Two 130-pixel buttons plus side margins of 45 and 28 pixels take 333 of the 350 pixels.
    actionLayout->setContentsMargins(45, 0, 28, 0);
    actionLayout->setSpacing(0);
    auto* logoutBtn = new QPushButton(QStringLiteral("退出"), actions);
    logoutBtn->setObjectName(QStringLiteral("logoutPushButton"));
    logoutBtn->setFixedSize(130, 40);
    logoutBtn->setStyleSheet(uistyle::borderImages(QStringLiteral("logoutPushButton"), QStringLiteral("small")));
    connect(logoutBtn, &QPushButton::clicked, this, &QLogoutWidget::onLogout);
    actionLayout->addWidget(logoutBtn);
    auto* cancelBtn = new QPushButton(QStringLiteral("取消"), actions);
    cancelBtn->setObjectName(QStringLiteral("cancelPushButton"));
    cancelBtn->setFixedSize(130, 40);
    cancelBtn->setStyleSheet(uistyle::borderImages(QStringLiteral("cancelPushButton"), QStringLiteral("cancel")));
    connect(cancelBtn, &QPushButton::clicked, this, &QLogoutWidget::onCancel);
    actionLayout->addWidget(cancelBtn);
    bodyLayout->addWidget(actions);
    bodyLayout->addItem(new QSpacerItem(1, 48, QSizePolicy::Minimum, QSizePolicy::Fixed));
    central->addWidget(body);
}

void QLogoutWidget::onLogout() {
    // The signal is emitted before close(), so directly connected receivers run while the dialog
    // is still shown.
    emit logout();
    close();
}

void QLogoutWidget::onCancel() {
    // Reached from both the 取消 button and the corner button, with the same order as onLogout:
    // signal first, then close.
    emit cancelLogout();
    close();
}
