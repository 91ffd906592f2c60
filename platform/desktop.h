// The desktop: our top-level windows and the messages between them. Each window registers a
// record (handle, class, title, process) and a Unix datagram socket in the platform root's
// desktop/ folder; other processes of the same user find it there and post it messages, which
// reach the window's handler on its GUI thread. A message from another user is dropped.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

class QObject;
class QSocketNotifier;

namespace platform::desktop {

using WindowHandle = uint32_t; // 32-bit, as window handles are sent to the server
using MessageHandler = std::function<void(uint32_t msg, uintptr_t wparam, intptr_t lparam)>;

// Message numbers the layer itself delivers. A key stroke reaches the foreground window as
// KEY_DOWN_MESSAGE or KEY_UP_MESSAGE with the virtual-key code as first parameter; a restore
// request as SYSCOMMAND_MESSAGE with SC_RESTORE_COMMAND (the window's record is no longer
// minimised when its handler sees it).
constexpr uint32_t KEY_DOWN_MESSAGE = 0x0100;
constexpr uint32_t KEY_UP_MESSAGE = 0x0101;
constexpr uint32_t SYSCOMMAND_MESSAGE = 0x0112;
constexpr uintptr_t SC_MINIMIZE_COMMAND = 0xF020;
constexpr uintptr_t SC_RESTORE_COMMAND = 0xF120;

struct WindowInfo {
    WindowHandle handle = 0;
    std::string className;
    std::string title;
    int pid = 0;
    int tid = 0; // the thread that created the window
    bool minimized = false;
};

// A registered top-level window. Messages are delivered on the thread that created it (a Qt
// thread with an event loop); the record goes away with the object or with the process.
class Window {
public:
    static std::unique_ptr<Window> create(const std::string& className, const std::string& title,
                                          MessageHandler handler);
    ~Window();
    Window(const Window&) = delete;
    Window& operator=(const Window&) = delete;

    WindowHandle handle() const { return handle_; }
    const std::string& className() const { return className_; }
    const std::string& title() const { return title_; }
    void setTitle(const std::string& title);
    bool minimized() const { return minimized_; }
    // The owner minimises its window; a restore request (restoreWindow) clears it again.
    void setMinimized(bool minimized);

private:
    Window() = default;
    void onReadable();
    void writeRecord();

    WindowHandle handle_ = 0;
    std::string className_;
    std::string title_;
    MessageHandler handler_;
    bool minimized_ = false;
    int tid_ = 0;
    int fd_ = -1;
    std::unique_ptr<QSocketNotifier> notifier_;
};

// First window (lowest handle) of this class and title whose process is alive; 0 when none.
WindowHandle findWindow(const std::string& className, const std::string& title);
// Every live top-level window, in a stable order (by handle).
std::vector<WindowInfo> enumWindows();
bool windowInfo(WindowHandle h, WindowInfo& out);
bool isWindow(WindowHandle h);
// Queues a message for the window; false when it does not exist or cannot be reached.
bool postMessage(WindowHandle h, uint32_t msg, uintptr_t wparam, intptr_t lparam);

// First live window of this class, any title (class compared exactly); 0 when none.
WindowHandle findWindowByClass(const std::string& className);
// Class and title of a live window; false (and the text untouched) when it does not exist.
bool windowClassName(WindowHandle h, std::string& out);
bool windowTitle(WindowHandle h, std::string& out);
bool isMinimized(WindowHandle h);
// Asks the window's owner to restore it (a SYSCOMMAND_MESSAGE with SC_RESTORE_COMMAND).
bool restoreWindow(WindowHandle h);
// The thread that created the window, 0 when it does not exist; its process in *pid when given.
int windowThreadProcessId(WindowHandle h, int* pid);

// The desktop's one foreground window: 0 when none is set or it no longer exists.
WindowHandle foregroundWindow();
// Makes a live window the foreground window; false when it does not exist.
bool setForegroundWindow(WindowHandle h);

// One synthesised key event (virtual-key code, down or up), delivered to the foreground window.
// False when there is no foreground window to take it.
bool sendKeyInput(uint8_t virtualKey, bool keyUp);

} // namespace platform::desktop
