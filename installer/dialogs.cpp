/*
 * Builds the installer's and uninstaller's Qt dialogs and the helpers they share. The installer
 * shows a first rich text; the first Accept press switches to a second page with a progress bar,
 * and the next press starts a worker that runs the engine's Install and then has the finish page
 * built on the dialog's thread. The uninstaller starts its worker when first shown, reports the
 * result in a message box and then accepts. Both refuse to close while workerRunning_ is set, and
 * OnProgress calls from the worker are carried over to the dialog's thread by runOn.
 * DialogWindowBehaviour adds a context menu with an About entry and lets a left drag on a free
 * spot move the window.
 */
#include "installer/dialogs.h"
#include "installer/install.h"
#include "installer/installer_texts.h"
#include "installer/misc.h"

#include <QCheckBox>
#include <QCoreApplication>
#include <QFile>
#include <QFrame>
#include <QLabel>
#include <QMenu>
#include <QMessageBox>
#include <QMetaObject>
#include <QMouseEvent>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollBar>
#include <QTextCursor>
#include <QTextEdit>
#include <QThread>
#include <QVBoxLayout>
#include <cstdio>

namespace {

// A function-local static built on first use; an empty handler means showMessageBox falls back to
// QMessageBox.
MessageBoxHandler& messageBoxHandler() {
    static MessageBoxHandler handler;
    return handler;
}

// Dialog units of an 8-point dialog font, in pixels.
QRect dlu(int x, int y, int w, int h) {
    // Integer division truncates. For example, 337 by 203 units gives 2359/4 = 589 by 2639/8 = 329
    // pixels.
    return QRect(x * 7 / 4, y * 13 / 8, w * 7 / 4, h * 13 / 8);
}

// The rich texts 135 to 137 (Qt's rich text in place of the Windows rich-edit format).
QString resourceText(int id) {
    // Each id names a file in the resources; a missing one yields an empty string, so the edit
    // shows nothing.
    QFile f(QStringLiteral(":/installer/%1.html").arg(id));
    if (!f.open(QIODevice::ReadOnly))
        return QString();
    return QString::fromUtf8(f.readAll());
}

QIcon productIcon() {
    return QIcon(QStringLiteral(":/installer/128.ico"));
}

void replaceText(QTextEdit* edit, const QString& richText) {
    edit->clear();
    edit->moveCursor(QTextCursor::End);
    edit->insertHtml(richText);
}

void openAbout(QWidget* owner, int command) {
    // Only the bits above the lowest four are compared, so a command differing from IDM_ABOUTBOX
    // in those low bits still opens the box.
    if ((command & 0xFFF0) != IDM_ABOUTBOX)
        return;
    auto* about = new CAboutDlg(owner);
    // The box deletes itself when closed, and open() does not block, so this returns at once.
    about->setAttribute(Qt::WA_DeleteOnClose);
    about->open();
}

// Runs `f` on `target`'s thread and waits for it, as a message sent to a window does.
void runOn(QObject* target, const std::function<void()>& f) {
    // The target's thread must be running its event loop, because the blocking queued call waits
    // until f has run there.
    if (QThread::currentThread() == target->thread())
        f();
    else
        QMetaObject::invokeMethod(target, f, Qt::BlockingQueuedConnection);
}

// What a refused installation folder made the engine leave undone, with the folder's name.
QString refusedFolderText(const char* text, const QString& folder) {
    // The text carries a placeholder for the folder; an empty folder name is replaced by the
    // kFolderNotFixed text.
    return QString::fromUtf8(text).arg(folder.isEmpty() ? QString::fromUtf8(installer::kFolderNotFixed) : folder);
}

} // namespace

void setMessageBoxHandler(MessageBoxHandler handler) {
    // Applies to every later showMessageBox call.
    messageBoxHandler() = std::move(handler);
}

void showMessageBox(QWidget* owner, const QString& text, const QString& caption) {
    QCoreApplication* app = QCoreApplication::instance();
    // From another thread, the call runs itself again on the application's thread and waits until
    // the box is closed. Without an application object, this step is skipped.
    if (app && QThread::currentThread() != app->thread()) {
        runOn(app, [owner, text, caption] { showMessageBox(owner, text, caption); });
        return;
    }
    // An installed handler takes the place of the standard box.
    if (messageBoxHandler()) {
        messageBoxHandler()(owner, text, caption);
        return;
    }
    QMessageBox::information(owner, caption, text, QMessageBox::Ok);
}

CAboutDlg::CAboutDlg(QWidget* parent) : QDialog(parent) {
    setWindowTitle(QStringLiteral("About Installer"));
    // 170 by 62 units gives 297 by 100 pixels.
    setFixedSize(dlu(0, 0, 170, 62).size());
    auto* layout = new QVBoxLayout(this);
    auto* icon = new QLabel(this);
    icon->setObjectName(QStringLiteral("aboutIcon"));
    icon->setPixmap(productIcon().pixmap(32, 32));
    layout->addWidget(icon);
    layout->addWidget(new QLabel(QStringLiteral("Installer, Version 1.0"), this));
    layout->addWidget(new QLabel(QStringLiteral("Copyright (C) 2026"), this));
    auto* ok = new QPushButton(QStringLiteral("OK"), this);
    ok->setDefault(true);
    connect(ok, &QPushButton::clicked, this, &QDialog::accept);
    layout->addWidget(ok, 0, Qt::AlignRight);
}

DialogWindowBehaviour::DialogWindowBehaviour(QDialog* dialog, std::function<void(int)> onSysCommand)
    : QObject(dialog), dialog_(dialog), menu_(new QMenu(dialog)) {
    menu_->addSeparator();
    QAction* about = menu_->addAction(QString::fromUtf8(kAboutMenuText));
    // The About entry sends IDM_ABOUTBOX, which passes openAbout's mask check.
    connect(about, &QAction::triggered, this, [onSysCommand] { onSysCommand(IDM_ABOUTBOX); });
    dialog->installEventFilter(this);
}

bool DialogWindowBehaviour::eventFilter(QObject* watched, QEvent* event) {
    if (watched != dialog_)
        return QObject::eventFilter(watched, event);
    switch (event->type()) {
    case QEvent::ContextMenu:
        // Returning true consumes the event, so no other context menu appears.
        menu_->popup(static_cast<QContextMenuEvent*>(event)->globalPos());
        return true;
    case QEvent::MouseButtonPress: {
        // A press the controls did not take landed on a free spot: it holds the window as a caption would.
        auto* e = static_cast<QMouseEvent*>(event);
        if (e->button() != Qt::LeftButton)
            break;
        dragging_ = true;
        // The distance from the press to the frame's corner is kept, so moving keeps the same
        // frame point under the cursor.
        dragOffset_ = e->globalPos() - dialog_->frameGeometry().topLeft();
        return true;
    }
    case QEvent::MouseMove: {
        auto* e = static_cast<QMouseEvent*>(event);
        // Moves without a left button held, or not begun by a left press, are passed on.
        if (!dragging_ || !(e->buttons() & Qt::LeftButton))
            break;
        dialog_->move(e->globalPos() - dragOffset_);
        return true;
    }
    case QEvent::MouseButtonRelease:
        // The release is not consumed; it goes on to the default handling.
        dragging_ = false;
        break;
    default:
        break;
    }
    return QObject::eventFilter(watched, event);
}

CInstallerDlg::CInstallerDlg(QWidget* parent) : QDialog(parent) {
    // Registers the resource bundles so the ":/installer" paths used by resourceText and
    // productIcon resolve.
    Q_INIT_RESOURCE(installer);
    Q_INIT_RESOURCE(icon);
    window_ = new DialogWindowBehaviour(this, [this](int command) { OnSysCommand(command); });
    setWindowFlags(Qt::Window | Qt::WindowTitleHint | Qt::WindowSystemMenuHint | Qt::WindowMinimizeButtonHint |
                   Qt::WindowCloseButtonHint);
    // 337 by 203 units gives 589 by 329 pixels.
    setFixedSize(dlu(0, 0, 337, 203).size());
    setWindowIcon(productIcon());
    setWindowTitle(QString::fromUtf8(installer::kInstallTitle)
                       .arg(QString::fromStdString(CMisc::GetFileVersionString(CMisc::OwnImagePath()))));

    richEdit_ = new QTextEdit(this);
    richEdit_->setReadOnly(true);
    richEdit_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    richEdit_->setGeometry(dlu(1, 0, 336, 179));
    line_ = new QFrame(this);
    line_->setFrameShape(QFrame::HLine);
    line_->setFrameShadow(QFrame::Sunken);
    line_->setGeometry(dlu(0, 180, 337, 1));
    accept_ = new QPushButton(QString::fromUtf8(installer::kAccept), this);
    accept_->setGeometry(dlu(185, 184, 61, 14));
    quit_ = new QPushButton(QString::fromUtf8(installer::kReject), this);
    quit_->setGeometry(dlu(261, 184, 61, 14));
    progressLabel_ = new QLabel(QString::fromUtf8(installer::kProgressLabel), this);
    progressLabel_->setGeometry(dlu(39, 18, 33, 8));
    progressLabel_->hide();
    progress_ = new QProgressBar(this);
    progress_->setGeometry(dlu(147, 146, 177, 14));
    progress_->setRange(0, 100);
    progress_->setValue(0);
    progress_->setTextVisible(false);
    progress_->hide();
    startCheck_ = new QCheckBox(QString::fromUtf8(installer::kStartAfterInstall), this);
    startCheck_->setGeometry(dlu(68, 104, 104, 10));
    startCheck_->hide();
    finish_ = new QPushButton(QString::fromUtf8(installer::kFinish), this);
    finish_->setGeometry(dlu(181, 111, 50, 14));
    finish_->hide();

    connect(accept_, &QPushButton::clicked, this, [this] { OnBnClickedAccept(); });
    connect(quit_, &QPushButton::clicked, this, [this] { OnBnClickedQuit(); });
    connect(finish_, &QPushButton::clicked, this, [this] { OnBnClickedFinish(); });

    // The first page is text 135, and the cursor is put back at the start so it shows from the
    // top.
    replaceText(richEdit_, resourceText(135));
    richEdit_->moveCursor(QTextCursor::Start);
}

CInstallerDlg::~CInstallerDlg() {
    // The worker's closure holds this, so it is stopped while the dialog's members still exist.
    worker_.stop();
}

void CInstallerDlg::reject() {
    // Closing while the worker runs would cut an installation off half-way.
    if (workerRunning_)
        return;
    QDialog::reject();
}

void CInstallerDlg::OnBnClickedAccept() {
    // The button's own text picks the step. kAccept means the first page, and after this branch
    // the text is kInstall, so the next press takes the install path.
    if (accept_->text() == QString::fromUtf8(installer::kAccept)) {
        richEdit_->textCursor().clearSelection();
        replaceText(richEdit_, resourceText(136));
        QRect r = richEdit_->geometry();
        // The edit loses 50 pixels. The label goes 10 pixels below it and the bar 3 pixels below
        // the label; bottom() + 1 is the first row under a rectangle.
        r.setHeight(r.height() - 50);
        richEdit_->setGeometry(r);
        progressLabel_->setGeometry(r.left(), r.bottom() + 1 + 10, r.width(), progressLabel_->height());
        progressLabel_->show();
        progress_->setGeometry(r.left(), progressLabel_->geometry().bottom() + 1 + 3, r.width(), progress_->height());
        progress_->show();
        accept_->setText(QString::fromUtf8(installer::kInstall));
        quit_->setText(QString::fromUtf8(installer::kCancel));
        return;
    }
    richEdit_->setAlignment(Qt::AlignLeft);
    richEdit_->clear();
    // Both buttons are disabled so neither a second start nor a quit can be pressed during the
    // installation.
    accept_->setEnabled(false);
    quit_->setEnabled(false);
    if (worker_.running())
        return;
    // Set before the worker starts, so reject refuses from the moment the thread may run.
    workerRunning_ = true;
    worker_.start([this] { InstallThreadProc(this); });
}

void CInstallerDlg::OnSysCommand(int command) {
    openAbout(this, command);
}

void CUnInstallerDlg::OnSysCommand(int command) {
    openAbout(this, command);
}

void CInstallerDlg::OnBnClickedQuit() {
    QDialog::reject();
}

void CInstallerDlg::OnBnClickedFinish() {
    // The program is opened only when the box is checked, an engine exists and the installation
    // succeeded.
    if (startCheck_->isChecked() && engine_ && installed_)
        CMisc::ShellOpen(engine_->InstalledProgramPath());
    QDialog::accept();
}

void CInstallerDlg::InstallThreadProc(CInstallerDlg* dlg) {
    // A refused installation has no program to start at the finish.
    dlg->installed_ = dlg->engine_ && dlg->engine_->Install();
    // The page is built on the dialog's thread while the worker waits; the flag is cleared only
    // afterwards, so closing stays refused until the page is shown.
    runOn(dlg, [dlg] { dlg->ShowFinishPage(); });
    dlg->workerRunning_ = false;
}

void CInstallerDlg::ShowFinishPage() {
    progressLabel_->hide();
    progress_->hide();
    // On failure, three paragraphs are built, each HTML-escaped so that characters such as "<" in
    // a folder name appear as written.
    if (installed_) {
        replaceText(richEdit_, resourceText(137));
    } else {
        // The engine installs nothing into a folder that is not named from "/".
        const QString folder = engine_ ? QString::fromStdString(engine_->InstallFolder()) : QString();
        replaceText(richEdit_, QStringLiteral("<p><b>%1</b></p><p>%2</p><p>%3</p>")
                                   .arg(QString::fromUtf8(installer::kInstallFailed).toHtmlEscaped(),
                                        refusedFolderText(installer::kInstallFolderRefused, folder).toHtmlEscaped(),
                                        QString::fromUtf8(installer::kFinishEndsSetup).toHtmlEscaped()));
    }
    accept_->hide();
    quit_->hide();
    QRect r = richEdit_->geometry();
    // The check box sits 10 pixels under the edit's bottom edge.
    startCheck_->move(r.left() + 10, r.bottom() + 1 + 10);
    // Nothing was installed that could be started.
    startCheck_->setChecked(installed_);
    startCheck_->setVisible(installed_);
    QRect line = line_->geometry();
    // The button's right edge is 10 pixels inside the line's right end, and its top is 5 pixels
    // below the line.
    finish_->move(line.right() + 1 - 10 - finish_->width(), line.bottom() + 1 + 5);
    finish_->show();
    finish_->setFocus();
}

void CInstallerDlg::OnProgress(int percent, const char* text) {
    std::fprintf(stderr, "当前安装进度：%d。\n", percent);
    // Values above 100 are logged but not shown.
    if (percent > 100)
        return;
    // Converted here so that the closure captures a QString by value.
    QString line = text ? QString::fromUtf8(text) : QString();
    runOn(this, [this, percent, line] {
        progress_->setValue(percent);
        richEdit_->moveCursor(QTextCursor::End);
        if (!line.isEmpty())
            richEdit_->insertPlainText(line);
        // The edit scrolls to the end only while it lacks focus, so a user reading back is not
        // moved.
        if (!richEdit_->hasFocus())
            richEdit_->verticalScrollBar()->setValue(richEdit_->verticalScrollBar()->maximum());
        richEdit_->moveCursor(QTextCursor::End);
    });
}

CUnInstallerDlg::CUnInstallerDlg(QWidget* parent) : QDialog(parent) {
    Q_INIT_RESOURCE(installer);
    Q_INIT_RESOURCE(icon);
    window_ = new DialogWindowBehaviour(this, [this](int command) { OnSysCommand(command); });
    setWindowFlags(Qt::Window | Qt::WindowTitleHint | Qt::WindowSystemMenuHint | Qt::WindowMinimizeButtonHint |
                   Qt::WindowCloseButtonHint);
    // 303 by 70 units gives 2121/4 = 530 by 910/8 = 113 pixels.
    setFixedSize(dlu(0, 0, 303, 70).size());
    setWindowIcon(productIcon());
    setWindowTitle(QString::fromUtf8(installer::kUninstallTitle));
    label_ = new QLabel(QString::fromUtf8(installer::kUninstalling), this);
    label_->setGeometry(dlu(7, 11, 41, 8));
    progress_ = new QProgressBar(this);
    progress_->setGeometry(dlu(6, 23, 291, 14));
    progress_->setRange(0, 100);
    progress_->setValue(0);
    progress_->setTextVisible(false);
}

CUnInstallerDlg::~CUnInstallerDlg() {
    worker_.stop();
}

void CUnInstallerDlg::showEvent(QShowEvent* event) {
    QDialog::showEvent(event);
    // Runs on every show; started_ lets only the first one start a worker.
    Start();
}

void CUnInstallerDlg::reject() {
    if (workerRunning_)
        return;
    QDialog::reject();
}

void CUnInstallerDlg::Start() {
    if (started_)
        return;
    started_ = true;
    workerRunning_ = true;
    worker_.start([this] { UninstallThreadProc(this); });
}

void CUnInstallerDlg::UninstallThreadProc(CUnInstallerDlg* dlg) {
    // Without an engine, no message is shown and the dialog stays open; the flag is cleared so it
    // can be closed.
    if (!dlg->engine_) {
        dlg->workerRunning_ = false;
        return;
    }
    const bool done = dlg->engine_->Uninstall();
    // The engine removes nothing from a folder that is not named from "/".
    const QString text = done ? QString::fromUtf8(installer::kUninstallDoneText)
                              : QString::fromUtf8(installer::kUninstallFailed) + QStringLiteral("\n") +
                                    refusedFolderText(installer::kUninstallFolderRefused,
                                                      QString::fromStdString(dlg->engine_->InstallFolder()));
    runOn(dlg, [dlg, text] {
        // The dialog is hidden before the box appears; runOn holds the worker until the box is
        // closed.
        dlg->hide();
        showMessageBox(dlg, text, QString::fromUtf8(installer::kUninstallDoneCaption));
    });
    dlg->workerRunning_ = false;
    // Queued so that accept runs from the dialog's event loop, after the flag is cleared, rather
    // than on the worker's thread.
    QMetaObject::invokeMethod(
        dlg, [dlg] { dlg->QDialog::accept(); }, Qt::QueuedConnection);
}

void CUnInstallerDlg::OnProgress(int percent, const char*) {
    std::fprintf(stderr, "当前卸载进度：%d。\n", percent);
    if (percent > 100)
        return;
    // Only the percentage reaches the bar; the text argument is not used.
    runOn(this, [this, percent] { progress_->setValue(percent); });
}
