// The small dialog that asks the player to confirm logging out of the account.
#pragma once

#include <QWidget>

class QLogoutWidget : public QWidget {
    Q_OBJECT
public:
    explicit QLogoutWidget(QWidget* parent = nullptr);
    ~QLogoutWidget() override;

signals:
    void logout();
    void cancelLogout();

public slots:
    void onLogout();
    void onCancel();

private:
    void initLayout();

    QWidget* centralWidget_ = nullptr;
};
