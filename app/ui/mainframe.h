// The window program's main window.
#pragma once

#include <QWidget>
#include <memory>

#include "platform/desktop.h"

class CMainFrame : public QWidget {
    Q_OBJECT
public:
    explicit CMainFrame(QWidget* parent = nullptr);
    ~CMainFrame() override;

    // Every window message of the program arrives here, on the GUI thread.
    void handleMessage(uint32_t msg, uintptr_t wparam, intptr_t lparam);

private:
    std::unique_ptr<platform::desktop::Window> desktopWindow_;
};
