// The update window: downloads the setup program of a newer version in front of the player, shows
// the progress in a bar and, when the download is complete, closes itself and starts the checked
// setup program with "silence".
#pragma once

#include <QString>
#include <QWidget>
#include <memory>
#include <vector>

#include "app/core/download.h"
#include "platform/desktop.h"

class QProgressBar;

class QUpdateWidget : public QWidget {
    Q_OBJECT
public:
    explicit QUpdateWidget(QWidget* parent = nullptr);
    // Ends a download that still runs (its transfer and file are closed) before the window goes.
    ~QUpdateWidget() override;

    platform::desktop::WindowHandle desktopHandle() const;
    // Window messages from the desktop layer, on the GUI thread.
    void handleMessage(uint32_t msg, uintptr_t wparam, intptr_t lparam);

signals:
    void install();
    void updateCompleted(QString filePath);

public slots:
    // Makes this window the progress window again and starts a further download.
    void onUpdate();

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    void startDownload();
    // The download's result, delivered on the GUI thread.
    void onDownloadFinished(int result);
    void onProgress(uint32_t received, int32_t total);
    void installSetup();

    QProgressBar* progressBar_ = nullptr;
    std::unique_ptr<platform::desktop::Window> desktopWindow_;
    QString setupPath_;
    std::vector<std::unique_ptr<Utils::Download>> downloads_;
    bool installing_ = false;
};
