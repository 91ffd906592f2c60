/*
 * Runs one update window. It owns a desktop-layer window that receives progress messages, starts a
 * download of the setup program as soon as it is built, and fills a bar from 0 to 100. Progress
 * arrives through handleMessage and the result through onDownloadFinished. Once a successful
 * result arrives, installing_ stops further reports, the setup program's signature is checked and
 * the program is started, and the window closes and deletes itself.
 */
#include "app/ui/qupdatewidget.h"

#include <QCloseEvent>
#include <QDebug>
#include <QHBoxLayout>
#include <QIcon>
#include <QProgressBar>

#include "app/client/versioncheckthread.h"
#include "app/core/download.h"
#include "app/core/logger.h"
#include "app/core/network.h"
#include "app/core/qappmanager.h"
#include "app/core/signtool.h"
#include "app/core/update_manifest.h"
#include "app/core/window_messages.h"
#include "app/ui/uistyle.h"

namespace {
// The last percentage written to the debugger output, for this window only.
std::atomic<unsigned> g_lastPercent{0};
} // namespace

QUpdateWidget::QUpdateWidget(QWidget* parent) : QWidget(parent) {
    if (objectName().isEmpty())
        setObjectName(QStringLiteral("QUpdateWidget"));
    setWindowFlags(Qt::Dialog | Qt::WindowCloseButtonHint);
    setWindowModality(Qt::WindowModal);
    setWindowTitle(QString::fromUtf8(UPDATE_WINDOW_TITLE));
    setWindowIcon(uistyle::productIcon());
    setAttribute(Qt::WA_DeleteOnClose);

    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(3, 0, 3, 0);
    layout->setSpacing(0);
    progressBar_ = new QProgressBar(this);
    progressBar_->setObjectName(QStringLiteral("progressBar"));
    progressBar_->setRange(0, 100);
    progressBar_->setValue(0);
    layout->addWidget(progressBar_);
    setFixedSize(400, 52);

    // The desktop window must exist before its handle is registered and the download starts, since
    // both use that handle; without it the handle is 0.
    desktopWindow_ = platform::desktop::Window::create(
        MAIN_WINDOW_CLASS, UPDATE_WINDOW_TITLE,
        [this](uint32_t msg, uintptr_t wparam, intptr_t lparam) { handleMessage(msg, wparam, lparam); });
    Utils::QAppManager::setProgressWindow(desktopHandle());
    startDownload();
}

QUpdateWidget::~QUpdateWidget() {
    qDebug() << "QUpdateWidget::~QUpdateWidget";
    // Clearing here, in the body, destroys the downloads, whose callbacks point at this window,
    // before the rest of the window goes.
    downloads_.clear();
}

platform::desktop::WindowHandle QUpdateWidget::desktopHandle() const {
    return desktopWindow_ ? desktopWindow_->handle() : 0;
}

// Earlier downloads stay in downloads_; setupPath_ now names the newest target.
void QUpdateWidget::onUpdate() {
    Utils::QAppManager::setProgressWindow(desktopHandle());
    startDownload();
}

void QUpdateWidget::closeEvent(QCloseEvent* event) {
    event->accept();
}

void QUpdateWidget::startDownload() {
    Utils::DownloadRequest request;
    // The manifest is read again for each download, so a changed address is used by the next one.
    request.url = Utils::UpdateManifest::read().url;
    request.targetPath = QString::fromStdString(VersionCheckThread::setupPath());
    // This download's reports come here, whatever window another download reports to.
    request.progress.window = desktopHandle();
    setupPath_ = request.targetPath;
    auto download = std::make_unique<Utils::Download>([this](int result) { onDownloadFinished(result); });
    download->start(std::move(request));
    downloads_.push_back(std::move(download));
}

void QUpdateWidget::handleMessage(uint32_t msg, uintptr_t wparam, intptr_t lparam) {
    if (msg == WM_DOWNLOAD_PROGRESS) {
        // wparam carries the bytes received and lparam the total.
        onProgress(static_cast<uint32_t>(wparam), static_cast<int32_t>(lparam));
    } else if (msg == WM_SHOW_MAIN_WINDOW) {
        showNormal();
        raise();
        activateWindow();
    }
}

void QUpdateWidget::onProgress(uint32_t received, int32_t total) {
    if (installing_) {
        qDebug() << "download progress after completion :" << received << "/" << total;
        return;
    }
    // Without a total there is no percentage; completion comes from the download itself.
    if (total <= 0)
        return;
    // For example, 1,500 of 3,000 bytes gives 50, and 2,999 of 3,000 truncates to 99; a received
    // count above the total is held at 100.
    unsigned percent = static_cast<unsigned>(static_cast<double>(received) / static_cast<double>(total) * 100.0);
    if (percent > 100)
        percent = 100;
    // Logs only when the percentage differs from the last one stored.
    if (g_lastPercent.exchange(percent) != percent)
        qDebug() << "download progress :" << percent;
    progressBar_->setValue(static_cast<int>(percent));
}

void QUpdateWidget::onDownloadFinished(int result) {
    if (installing_)
        return;
    if (result != Utils::Network::OK) {
        // The window stays open with its bar where it stopped; the player closes it.
        LOG_ERROR(",download setup program failed,code : ", result);
        return;
    }
    // Set first, so progress or a second result that arrives during installation is ignored.
    installing_ = true;
    progressBar_->setValue(100);
    installSetup();
    close();
}

void QUpdateWidget::installSetup() {
    const QString path = setupPath_;
    auto setup = CommonUtils::SignedFile::open(path.toStdString());
    if (!setup) {
        LOG_ERROR(",open setup program failed : ", path);
        return;
    }
    // Both the signer check and the trust check must pass; otherwise the file is discarded and
    // nothing starts.
    if (!setup->verifySigner() || !setup->verifyTrust()) {
        LOG_ERROR(",verify setup program failed : ", path);
        setup->discard();
        return;
    }
    int error = 0;
    if (!setup->start({"silence"}, error))
        qDebug().noquote().nospace() << "install failed,err : " << error;
}
