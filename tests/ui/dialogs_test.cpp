/*
 * GoogleTest cases for the settings and logout dialogs. Each test builds a dialog under a
 * stack-owned parent, checks its object names, sizes, flags and texts, then drives clicks and
 * slots and checks the signals emitted and that the dialog deletes itself. Settings tests read
 * their stored states through a FakeLoginStore over a State the test sets first, inside a
 * ScopedEnvironment with the UI time scale. Deletion is seen through QPointer and pumpUntil,
 * because deletion on close waits for a deferred-delete pass.
 */
#include "app/ui/qlogoutwidget.h"
#include "app/ui/qsystemsettingwidget.h"
#include "tests/support/test_env.h"
#include "tests/ui/ui_fakes.h"

#include <QCheckBox>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>

#include <gtest/gtest.h>

namespace {

using uitest::FakeLoginStore;
using uitest::pumpUntil;

bool deleted(const QPointer<QWidget>& w) {
    // QPointer turns null when the widget is destroyed, and pumping flushes deferred deletes;
    // false if that has not happened within 5 s.
    return pumpUntil([&] { return w.isNull(); }, std::chrono::seconds(5));
}

class SettingsDialogTest : public ::testing::Test {
protected:
    // Members are built in declaration order, so the environment exists before the store and
    // dialogs. They are destroyed in reverse, so `owner` deletes any dialog still open before the
    // store and state go away.
    SettingsDialogTest() : env(uitest::kTimeScale) {}
    QSystemSettingWidget* open() {
        auto* w = new QSystemSettingWidget(&owner, &store);
        w->show();
        return w;
    }
    testsupport::ScopedEnvironment env;
    FakeLoginStore::State state;
    FakeLoginStore store{&state};
    QWidget owner;
};

TEST_F(SettingsDialogTest, TreeTextsAndSizes) {
    // QPointer lets the test check for deletion after the click without keeping a dangling
    // pointer.
    QPointer<QSystemSettingWidget> w = open();
    EXPECT_EQ(w->objectName(), QStringLiteral("QSystemSettingWidget"));
    EXPECT_EQ(w->size(), QSize(350, 287));
    EXPECT_TRUE(w->windowFlags() & Qt::FramelessWindowHint);
    EXPECT_TRUE(w->testAttribute(Qt::WA_DeleteOnClose));
    EXPECT_EQ(w->windowModality(), Qt::ApplicationModal);
    EXPECT_EQ(w->findChild<QWidget*>("centralWidget")->size(), QSize(350, 287));
    EXPECT_EQ(w->findChild<QWidget*>("setTopWidget")->height(), 60);
    EXPECT_EQ(w->findChild<QWidget*>("settingWidget")->height(), 227);
    EXPECT_EQ(w->findChild<QLabel*>("qlabelSetting")->text(), QStringLiteral("系统设置"));
    EXPECT_EQ(w->findChild<QLabel*>("startBootLabel")->text(), QStringLiteral("启动设置:"));
    EXPECT_EQ(w->findChild<QCheckBox*>("checkBoxbootup")->text(), QStringLiteral("开机启动"));
    EXPECT_EQ(w->findChild<QCheckBox*>("checkBoxAutoLogin")->text(), QStringLiteral("自动登录"));
    auto* update = w->findChild<QLabel*>("checkUpdateLabel");
    EXPECT_EQ(update->text(), QStringLiteral("检查更新"));
    EXPECT_EQ(update->cursor().shape(), Qt::PointingHandCursor);
    auto* logout = w->findChild<QPushButton*>("logoutBtn");
    EXPECT_EQ(logout->text(), QStringLiteral("退出账号"));
    EXPECT_EQ(logout->size(), QSize(260, 52));
    EXPECT_EQ(w->findChild<QPushButton*>("closePushbutton")->size(), QSize(24, 24));
    // These panels are only checked for presence.
    for (const char* name : {"optWidget", "checkboxWidget", "checkupdateWidget", "systemSettigLogoutWidget"})
        EXPECT_NE(w->findChild<QWidget*>(name), nullptr) << name;
    QTest::mouseClick(w->findChild<QPushButton*>("closePushbutton"), Qt::LeftButton);
    EXPECT_TRUE(deleted(w.data()));
}

TEST_F(SettingsDialogTest, BoxesShowTheStoredStatesWithoutAnnouncingThem) {
    // Set before open(), since the dialog is expected to show these stored states when built.
    state.bootStart = true;
    state.autoLogin = false;
    auto* w = open();
    QSignalSpy boot(w, &QSystemSettingWidget::bootUp), autoLogin(w, &QSystemSettingWidget::autoLogin);
    EXPECT_TRUE(w->findChild<QCheckBox*>("checkBoxbootup")->isChecked());
    EXPECT_FALSE(w->findChild<QCheckBox*>("checkBoxAutoLogin")->isChecked());
    EXPECT_EQ(boot.count(), 0);
    EXPECT_EQ(autoLogin.count(), 0);
    w->close();
}

TEST_F(SettingsDialogTest, EachBoxAnnouncesItsChanges) {
    auto* w = open();
    QSignalSpy boot(w, &QSystemSettingWidget::bootUp), autoLogin(w, &QSystemSettingWidget::autoLogin);
    auto* autoBox = w->findChild<QCheckBox*>("checkBoxAutoLogin");
    // Two programmatic changes must give two announcements, true then false, in that order.
    autoBox->setChecked(true);
    autoBox->setChecked(false);
    ASSERT_EQ(autoLogin.count(), 2);
    EXPECT_TRUE(autoLogin.at(0).at(0).toBool());
    EXPECT_FALSE(autoLogin.at(1).at(0).toBool());
    w->findChild<QCheckBox*>("checkBoxbootup")->setChecked(true);
    ASSERT_EQ(boot.count(), 1);
    EXPECT_TRUE(boot.at(0).at(0).toBool());
    // Only the signals carry the change; the fake's state stays as the test left it.
    EXPECT_FALSE(state.autoLogin) << "the dialog itself stores nothing";
    w->close();
}

TEST_F(SettingsDialogTest, LogoutButtonAnnouncesAndCloses) {
    QPointer<QSystemSettingWidget> w = open();
    QSignalSpy click(w.data(), &QSystemSettingWidget::clickLogout);
    QTest::mouseClick(w->findChild<QPushButton*>("logoutBtn"), Qt::LeftButton);
    EXPECT_EQ(click.count(), 1);
    EXPECT_TRUE(deleted(w.data()));
}

TEST_F(SettingsDialogTest, UpdateLabelHandler) {
    int made = 0;
    // The factory is static and outlives the test, so it is cleared at the end. The expected
    // parent is the dialog's owner, not the dialog itself.
    QSystemSettingWidget::setUpdateWindowFactory([&](QWidget* parent) {
        ++made;
        EXPECT_EQ(parent, &owner);
        auto* update = new QWidget(parent, Qt::Window);
        update->setAttribute(Qt::WA_DeleteOnClose);
        return update;
    });
    QPointer<QSystemSettingWidget> w = open();
    auto* label = w->findChild<QLabel*>("checkUpdateLabel");
    // The dialog filters the label's events: a right press must do nothing, and a left press must
    // make exactly one update window and delete the dialog.
    label->installEventFilter(w);
    QTest::mousePress(label, Qt::RightButton);
    EXPECT_EQ(made, 0);
    EXPECT_TRUE(w->isVisible());
    QTest::mousePress(label, Qt::LeftButton);
    EXPECT_EQ(made, 1);
    EXPECT_TRUE(deleted(w.data()));
    QSystemSettingWidget::setUpdateWindowFactory(nullptr);
}

TEST_F(SettingsDialogTest, ConfirmLogoutSlotAnnouncesAndCloses) {
    QPointer<QSystemSettingWidget> w = open();
    QSignalSpy confirm(w.data(), &QSystemSettingWidget::confirmLogout);
    // Cancel leaves the dialog open, while confirm emits once and then deletes it.
    w->onCancelLogout();
    EXPECT_TRUE(w->isVisible());
    w->onConfirmLogout();
    EXPECT_EQ(confirm.count(), 1);
    EXPECT_TRUE(deleted(w.data()));
}

// The logout dialog takes only a parent, so this fixture needs no environment or store.
class LogoutDialogTest : public ::testing::Test {
protected:
    QWidget owner;
};

TEST_F(LogoutDialogTest, TreeAndTexts) {
    // Never shown or closed, so it is deleted directly at the end.
    auto* w = new QLogoutWidget(&owner);
    EXPECT_EQ(w->objectName(), QStringLiteral("QLogoutWidget"));
    EXPECT_EQ(w->size(), QSize(350, 287));
    EXPECT_TRUE(w->testAttribute(Qt::WA_DeleteOnClose));
    EXPECT_EQ(w->windowModality(), Qt::ApplicationModal);
    EXPECT_EQ(w->findChild<QWidget*>("centralLogoutWidget")->size(), QSize(350, 287));
    EXPECT_EQ(w->findChild<QWidget*>("setLogoutTopWidget")->height(), 60);
    EXPECT_EQ(w->findChild<QWidget*>("confirmWidget")->height(), 227);
    EXPECT_EQ(w->findChild<QLabel*>("logoutTip")->text(), QStringLiteral("退出登录账号"));
    EXPECT_EQ(w->findChild<QLabel*>("logoutTip_2")->text(), QStringLiteral("退出后此主机将与通行证账号解绑"));
    EXPECT_EQ(w->findChild<QPushButton*>("logoutPushButton")->text(), QStringLiteral("退出"));
    EXPECT_EQ(w->findChild<QPushButton*>("cancelPushButton")->text(), QStringLiteral("取消"));
    EXPECT_EQ(w->findChild<QPushButton*>("cancelPushButton")->size(), QSize(130, 40));
    delete w;
}

TEST_F(LogoutDialogTest, ButtonsEmitOnceThenClose) {
    // Each button gets a fresh dialog: only logoutPushButton emits logout, and the other two emit
    // cancelLogout.
    for (const char* button : {"logoutPushButton", "cancelPushButton", "closeLogoutPushbutton"}) {
        QPointer<QLogoutWidget> w = new QLogoutWidget(&owner);
        w->show();
        int logouts = 0, cancels = 0;
        bool aliveDuringHandler = false;
        // The handlers record whether the dialog is still alive and visible while the signal is
        // delivered, so the signal must come before the close.
        QObject::connect(w.data(), &QLogoutWidget::logout, [&] {
            ++logouts;
            aliveDuringHandler = !w.isNull() && w->isVisible();
        });
        QObject::connect(w.data(), &QLogoutWidget::cancelLogout, [&] {
            ++cancels;
            aliveDuringHandler = !w.isNull() && w->isVisible();
        });
        QTest::mouseClick(w->findChild<QPushButton*>(button), Qt::LeftButton);
        bool isLogout = std::string(button) == "logoutPushButton";
        EXPECT_EQ(logouts, isLogout ? 1 : 0) << button;
        EXPECT_EQ(cancels, isLogout ? 0 : 1) << button;
        EXPECT_TRUE(aliveDuringHandler) << button;
        EXPECT_TRUE(deleted(w.data())) << button;
    }
}

} // namespace
