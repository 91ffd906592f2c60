// The setup program's two dialogs. Each starts one worker thread per run; the worker reaches the
// dialog only through queued calls that the dialog's thread performs while the worker waits.
#pragma once
#include "installer/install_progress.h"

#include <QDialog>
#include <atomic>
#include <functional>
#include <thread>

class CInstall;
class QCheckBox;
class QFrame;
class QLabel;
class QProgressBar;
class QPushButton;
class QTextEdit;

// Shows a message box owned by `owner` (null: the desktop); replaceable so tests can answer it.
using MessageBoxHandler = std::function<void(QWidget* owner, const QString& text, const QString& caption)>;
void setMessageBoxHandler(MessageBoxHandler handler);
void showMessageBox(QWidget* owner, const QString& text, const QString& caption);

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
    QTextEdit* richEdit_;
    QFrame* line_;
    QPushButton* accept_;
    QPushButton* quit_;
    QLabel* progressLabel_;
    QProgressBar* progress_;
    QCheckBox* startCheck_;
    QPushButton* finish_;
    std::thread worker_;
    std::atomic<bool> workerRunning_{false};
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
    QProgressBar* progressBar() const { return progress_; }

protected:
    void showEvent(QShowEvent* event) override;
    void reject() override;

private:
    static void UninstallThreadProc(CUnInstallerDlg* dlg);

    CInstall* engine_ = nullptr;
    QLabel* label_;
    QProgressBar* progress_;
    std::thread worker_;
    std::atomic<bool> workerRunning_{false};
    bool started_ = false;
};
