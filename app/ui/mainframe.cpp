#include "app/ui/mainframe.h"

#include "app/core/logger.h"
#include "app/core/window_messages.h"

CMainFrame::CMainFrame(QWidget* parent) : QWidget(parent) {
    setWindowTitle(QString::fromUtf8(MAIN_WINDOW_TITLE));
    setWindowFlags(Qt::FramelessWindowHint | Qt::Window);
    resize(480, 560);
    desktopWindow_ = platform::desktop::Window::create(
        MAIN_WINDOW_CLASS, MAIN_WINDOW_TITLE,
        [this](uint32_t msg, uintptr_t wparam, intptr_t lparam) { handleMessage(msg, wparam, lparam); });
}

CMainFrame::~CMainFrame() = default;

void CMainFrame::handleMessage(uint32_t msg, uintptr_t, intptr_t) {
    if (msg == WM_SHOW_MAIN_WINDOW) {
        LOG_INFO(",show main window");
        showNormal();
        raise();
        activateWindow();
    }
}
