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

struct WindowInfo {
    WindowHandle handle = 0;
    std::string className;
    std::string title;
    int pid = 0;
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

private:
    Window() = default;
    void onReadable();
    void writeRecord();

    WindowHandle handle_ = 0;
    std::string className_;
    std::string title_;
    MessageHandler handler_;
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

} // namespace platform::desktop
