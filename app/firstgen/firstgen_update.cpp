/*
 * Builds the version dialog in code, reads the current version from the executable and asks
 * whether a newer one exists. The download button starts a download that sends its progress as
 * window messages to a desktop-layer window made with the dialog; its finished callback closes the
 * dialog and hands the setup path to the parent. There are two ways in: checkNewVersion asks first
 * and connects the dialog to the frame, while createUpdateWidget only creates it.
 */
#include "app/firstgen/firstgen_update.h"

#include "app/client/versioncheckthread.h"
#include "app/core/download.h"
#include "app/core/logger.h"
#include "app/core/network.h"
#include "app/core/qappmanager.h"
#include "app/core/signtool.h"
#include "app/core/update_manifest.h"
#include "app/core/window_messages.h"
#include "app/ui/uistyle.h"
#include "platform/environment.h"

#include <QCloseEvent>
#include <QCoreApplication>
#include <QDebug>
#include <QHBoxLayout>
#include <QIcon>
#include <QLabel>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>

namespace firstgen {

namespace {
constexpr const char* kDialogTitle = "Skyhollow远程助手-版本检测&更新";

// An information box with the two buttons "确定" and "取消"; true for "确定".
bool askYes(QWidget* parent, const QString& text) {
    // Closing the box without pressing 确定 also yields false, because clickedButton is then not
    // `yes`.
    QMessageBox box(QMessageBox::Information, QStringLiteral("版本更新"), text, QMessageBox::NoButton, parent);
    QPushButton* yes = box.addButton(QStringLiteral("确定"), QMessageBox::AcceptRole);
    box.addButton(QStringLiteral("取消"), QMessageBox::RejectRole);
    box.exec();
    return box.clickedButton() == yes;
}
} // namespace

QUpdateWidget::QUpdateWidget(QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("QUpdateWidget"));
    setWindowModality(Qt::WindowModal);
    resize(403, 125);
    progressBar = new QProgressBar(this);
    progressBar->setObjectName(QStringLiteral("progressBar"));
    progressBar->setGeometry(20, 60, 381, 23);
    progressBar->setOrientation(Qt::Horizontal);
    auto* row = new QWidget(this);
    row->setObjectName(QStringLiteral("horizontalLayoutWidget"));
    row->setGeometry(0, 0, 401, 51);
    auto* layout = new QHBoxLayout(row);
    layout->setObjectName(QStringLiteral("horizontalLayout"));
    layout->setSpacing(6);
    layout->setContentsMargins(20, 0, 20, 0);
    label = new QLabel(QStringLiteral("当前版本："), row);
    label->setObjectName(QStringLiteral("label"));
    label->setMinimumSize(20, 0);
    label->setMaximumWidth(60);
    label->setBaseSize(20, 20);
    label_2 = new QLabel(row);
    label_2->setObjectName(QStringLiteral("label_2"));
    pushButton = new QPushButton(QStringLiteral("下载更新"), row);
    pushButton->setObjectName(QStringLiteral("pushButton"));
    pushButton->setMaximumWidth(60);
    layout->addWidget(label);
    layout->addWidget(label_2);
    layout->addWidget(pushButton);
    initUI();
}

void QUpdateWidget::initUI() {
    setWindowFlags(Qt::Dialog | Qt::WindowCloseButtonHint);
    setWindowTitle(QString::fromUtf8(kDialogTitle));
    // With WA_DeleteOnClose, every close, by the user or by onDownloadFinished, deletes the
    // dialog, and the destructor then stops a running download.
    setAttribute(Qt::WA_DeleteOnClose);
    setWindowIcon(uistyle::productIcon());
    progressBar->setRange(0, 100);
    progressBar->setValue(0);
    progressBar->setVisible(false);
    pushButton->setVisible(false);
    connect(pushButton, &QPushButton::clicked, this, &QUpdateWidget::onUpdate);

    // This window receives the download's progress messages; desktopHandle is 0 until it exists.
    desktopWindow_ = platform::desktop::Window::create(
        MAIN_WINDOW_CLASS, kDialogTitle,
        [this](uint32_t msg, uintptr_t wparam, intptr_t lparam) { handleMessage(msg, wparam, lparam); });

    QString current = QString::fromStdString(Utils::QAppManager::getFileVersion(platform::exePath()));
    label_2->setText(current);
    QString latest;
    // Only when a newer version exists is the button shown; otherwise it stays hidden from
    // initUI's earlier lines, and the current version is shown as the latest.
    if (Utils::QAppManager::hasNewVersion(latest)) {
        label_2->setText(current + QStringLiteral(" 最新版本：") + latest + QStringLiteral(" 可更新"));
        pushButton->setVisible(true);
    } else {
        label_2->setText(current + QStringLiteral(" 最新版本：") + current + QStringLiteral(" 无更新."));
    }
}

QUpdateWidget::~QUpdateWidget() {
    download_.stop();
}

platform::desktop::WindowHandle QUpdateWidget::desktopHandle() const {
    return desktopWindow_ ? desktopWindow_->handle() : 0;
}

QString QUpdateWidget::versionText() const {
    return label_2->text();
}
bool QUpdateWidget::downloadButtonVisible() const {
    return !pushButton->isHidden();
}

void QUpdateWidget::closeEvent(QCloseEvent* event) {
    event->accept();
}

void QUpdateWidget::onUpdate() {
    if (download_.running())
        return; // one download per dialog: the button is disabled while it runs
    progressBar->setVisible(true);
    pushButton->setEnabled(false);
    Utils::QAppManager::setProgressWindow(desktopHandle());
    Utils::DownloadRequest request;
    request.url = Utils::UpdateManifest::read().url;
    request.targetPath = QString::fromStdString(VersionCheckThread::setupPath());
    // This build's own progress message, to this dialog only.
    request.progress = {desktopHandle(), WM_DOWNLOAD_PROGRESS_FIRSTGEN};
    // setupPath_ keeps the target because `request` is moved into the download on the next line.
    setupPath_ = request.targetPath;
    download_.start(std::move(request));
}

void QUpdateWidget::handleMessage(uint32_t msg, uintptr_t wparam, intptr_t lparam) {
    if (msg == WM_DOWNLOAD_PROGRESS_FIRSTGEN)
        onProgress(static_cast<uint32_t>(wparam), static_cast<int32_t>(lparam));
}

void QUpdateWidget::onProgress(uint32_t done, int32_t total) {
    // Progress messages that arrive after completion are logged and dropped, so a late count
    // cannot pull the bar back below 100.
    if (completed_) {
        qDebug() << "QUpdateWidget::onUpdateProgress" << __LINE__ << completed_;
        return;
    }
    // A total that reads as zero or negative after the signed cast of lparam leaves the bar as it
    // is, which also avoids dividing by zero.
    if (total <= 0)
        return;
    // For example, 512 of 2048 bytes gives 25; the min below holds the bar at 100 should done
    // exceed total.
    auto percent = static_cast<unsigned>(static_cast<double>(done) / static_cast<double>(total) * 100.0);
    qDebug().noquote().nospace() << "QUpdateWidget::onUpdateProgress" << __LINE__ << ",progress : " << percent;
    progressBar->setValue(static_cast<int>(std::min(percent, 100u)));
}

// Completion is taken from the finished download, not from the byte counts meeting: only then is
// the setup program whole on disk and the download thread done with it.
void QUpdateWidget::onDownloadFinished(int result) {
    // A failed download leaves the dialog open with its button still disabled.
    if (completed_ || result != Utils::Network::OK)
        return;
    completed_ = true;
    progressBar->setValue(100);
    // The path is copied before close, which with WA_DeleteOnClose schedules the dialog's
    // deletion.
    const QString path = setupPath_;
    // Without a parent the dialog stays open and never emits updateCompleted.
    if (parentWidget()) {
        close();
        emit updateCompleted(path);
    }
}

namespace {
void connectToFrame(QUpdateWidget* w, QWidget* frame) {
    // These are string-based connects, so the frame must have slots with exactly these signatures,
    // and that is checked only at run time.
    QObject::connect(w, SIGNAL(install()), frame, SLOT(onInstall()));
    QObject::connect(w, SIGNAL(updateCompleted(QString)), frame, SLOT(onUpdateCompleted(QString)));
}
} // namespace

QWidget* createUpdateWidget(QWidget* frame) {
    qDebug().noquote().nospace() << "QSystemSettingWidget::onCheckupdateVersion" << __LINE__
                                 << " check update version.";
    // The settings window connects the dialog to its owner itself.
    return new QUpdateWidget(frame);
}

void checkNewVersion(QWidget* frame) {
    QString version;
    if (!Utils::QAppManager::hasNewVersion(version))
        return;
    // Declining or closing the question ends the check with no dialog.
    if (!askYes(frame, QStringLiteral("发现新版本：") + version + QStringLiteral(",您是否希望下载新版本？")))
        return;
    // The frame parents the dialog and WA_DeleteOnClose frees it when it closes, so no pointer to
    // it is kept.
    auto* w = new QUpdateWidget(frame);
    connectToFrame(w, frame);
    w->show();
}

} // namespace firstgen
