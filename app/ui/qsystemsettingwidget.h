// The settings dialog: boot start and automatic login (announced through signals, applied by the
// main window), the update check and the log-out button.
#pragma once

#include <QWidget>
#include <functional>

class ILoginStore;

class QSystemSettingWidget : public QWidget {
    Q_OBJECT
public:
    // The boxes show the states of `store` (the program's own store when null).
    explicit QSystemSettingWidget(QWidget* parent = nullptr, ILoginStore* store = nullptr);
    ~QSystemSettingWidget() override;

    // Makes the update window for a parent; set by the program where the update window lives.
    using UpdateWindowFactory = std::function<QWidget*(QWidget* parent)>;
    static void setUpdateWindowFactory(UpdateWindowFactory factory);
    // Whether "检查更新" reacts to a click (the window filters the label's events); off unless set.
    static void setUpdateLabelClickable(bool clickable);

signals:
    void confirmLogout();
    void clickLogout();
    void bootUp(bool bootup);
    void autoLogin(bool autologin);

public slots:
    void onCheckBoxStatechange(int checked);
    void onLogoutClicked();
    void onConfirmLogout();
    void onCancelLogout();
    void onCheckupdateVersion();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void initLayout(ILoginStore& store);

    QWidget* centralWidget_ = nullptr;
};
