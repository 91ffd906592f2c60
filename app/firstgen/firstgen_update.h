// The first-generation version dialog: the current and the latest version, a download button only
// when a newer version exists, a progress bar fed by the download's progress messages, and
// updateCompleted once the setup program is complete on disk. Plus the main window's prompt and
// its install question, which open the checked setup program without arguments.
#pragma once

#include <QString>
#include <QWidget>

#include <functional>
#include <memory>

#include "app/core/download.h"
#include "platform/desktop.h"

class QLabel;
class QProgressBar;
class QPushButton;

namespace firstgen {

class QUpdateWidget : public QWidget {
    Q_OBJECT
public:
    explicit QUpdateWidget(QWidget* parent = nullptr);
    // Ends a download that still runs before the dialog goes.
    ~QUpdateWidget() override;

    platform::desktop::WindowHandle desktopHandle() const;
    // Window messages from the desktop layer, on the GUI thread.
    void handleMessage(uint32_t msg, uintptr_t wparam, intptr_t lparam);

    QString versionText() const;
    bool downloadButtonVisible() const;

signals:
    void install();
    void updateCompleted(QString filePath);

public slots:
    void onUpdate();

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    void initUI();
    void onProgress(uint32_t done, int32_t total);
    void onDownloadFinished(int result);

    QProgressBar* progressBar = nullptr;
    QLabel* label = nullptr;
    QLabel* label_2 = nullptr;
    QPushButton* pushButton = nullptr;
    std::unique_ptr<platform::desktop::Window> desktopWindow_;
    QString setupPath_;
    // Declared last: it ends before the members its result reaches.
    Utils::Download download_{[this](int result) { onDownloadFinished(result); }};
    bool completed_ = false;
};

// The prompt 5 s after start: asks, when a newer version exists, whether to download it, and opens
// the dialog over `frame` with its signals connected to the frame's onInstall and onUpdateCompleted.
void checkNewVersion(QWidget* frame);
// The dialog for the settings window's "检查更新", connected like the prompt's.
QWidget* createUpdateWidget(QWidget* frame);

} // namespace firstgen
