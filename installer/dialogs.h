// The setup program's two dialogs. Each starts one worker thread per run; the worker reaches the
// dialog only through queued calls that the dialog's thread performs while the worker waits.
#pragma once
#include "app/core/interruptible_thread.h"
#include "installer/install_progress.h"

#include <QDialog>
#include <atomic>
#include <functional>

class CInstall;
class QCheckBox;
class QMenu;
class QFrame;
class QLabel;
class QProgressBar;
class QPushButton;
class QTextEdit;

// Shows a message box owned by `owner` (null: the desktop) on the application's thread, waiting for
// it from any other; replaceable so tests can answer it.
using MessageBoxHandler = std::function<void(QWidget* owner, const QString& text, const QString& caption)>;
void setMessageBoxHandler(MessageBoxHandler handler);
void showMessageBox(QWidget* owner, const QString& text, const QString& caption);

// The about box: the icon, the program's name and version and a one-line notice.
class CAboutDlg : public QDialog {
    Q_OBJECT
public:
    explicit CAboutDlg(QWidget* parent = nullptr);
};

// The system command of the about item, and its text.
constexpr int IDM_ABOUTBOX = 0x0010;
constexpr const char* kAboutMenuText = "&About Installer...";

// What both dialogs do as windows: the window menu with the about item (opened by a right click,
// as the title bar's menu is not ours to extend here), and dragging by any free spot of the body.
class DialogWindowBehaviour : public QObject {
    Q_OBJECT
public:
    // Installs itself on `dialog`; `onSysCommand` receives the menu's commands.
    DialogWindowBehaviour(QDialog* dialog, std::function<void(int)> onSysCommand);
    QMenu* systemMenu() const { return menu_; }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    QDialog* dialog_;
    QMenu* menu_;
    bool dragging_ = false;
    QPoint dragOffset_;
};

class CInstallerDlg : public QDialog, public IInstallProgress {
    Q_OBJECT
public:
    explicit CInstallerDlg(QWidget* parent = nullptr);
    ~CInstallerDlg() override;
    void SetEngine(CInstall* engine) { engine_ = engine; }
    void OnProgress(int percent, const char* text) override;

    void OnBnClickedAccept();
    void OnBnClickedQuit();
    void OnBnClickedFinish();
    // IDM_ABOUTBOX (and the other commands of its group of 16) opens the about box.
    void OnSysCommand(int command);
    QMenu* systemMenu() const { return window_->systemMenu(); }

    QPushButton* acceptButton() const { return accept_; }
    QPushButton* quitButton() const { return quit_; }
    QPushButton* finishButton() const { return finish_; }
    QCheckBox* startCheck() const { return startCheck_; }
    QProgressBar* progressBar() const { return progress_; }
    QTextEdit* richEdit() const { return richEdit_; }
    bool workerRunning() const { return workerRunning_; }

protected:
    void reject() override;

private:
    static void InstallThreadProc(CInstallerDlg* dlg);
    void ShowFinishPage();
    void onGuiThread(const std::function<void()>& f);

    CInstall* engine_ = nullptr;
    DialogWindowBehaviour* window_;
    QTextEdit* richEdit_;
    QFrame* line_;
    QPushButton* accept_;
    QPushButton* quit_;
    QLabel* progressLabel_;
    QProgressBar* progress_;
    QCheckBox* startCheck_;
    QPushButton* finish_;
    InterruptibleThread worker_;
    std::atomic<bool> workerRunning_{false};
    std::atomic<bool> installed_{false};
};

class CUnInstallerDlg : public QDialog, public IInstallProgress {
    Q_OBJECT
public:
    explicit CUnInstallerDlg(QWidget* parent = nullptr);
    ~CUnInstallerDlg() override;
    void SetEngine(CInstall* engine) { engine_ = engine; }
    void OnProgress(int percent, const char* text) override;
    // Starts the worker; called once the dialog is up.
    void Start();
    void OnSysCommand(int command);
    QMenu* systemMenu() const { return window_->systemMenu(); }
    QProgressBar* progressBar() const { return progress_; }

protected:
    void showEvent(QShowEvent* event) override;
    void reject() override;

private:
    static void UninstallThreadProc(CUnInstallerDlg* dlg);

    CInstall* engine_ = nullptr;
    DialogWindowBehaviour* window_;
    QLabel* label_;
    QProgressBar* progress_;
    InterruptibleThread worker_;
    std::atomic<bool> workerRunning_{false};
    bool started_ = false;
};
