/*
 * Implements the desktop with files and sockets in one shared folder. A Window takes a handle from
 * a locked counter file, binds a datagram socket named after that handle, and writes a key=value
 * record beside it. The record is rewritten whole, through a temporary file and a rename, each
 * time the title or minimised state changes. Lookups read records and count a window as live only
 * while its socket accepts a connection; otherwise they delete the record and the socket.
 * postMessage sends one fixed-size WireMessage datagram, and the window's notifier drains the
 * socket on the creating thread, checks the sender's user and calls the handler.
 */
#include "platform/desktop.h"

#include "platform/environment.h"
#include "platform/thread.h"

#include <QSocketNotifier>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace platform::desktop {

namespace {

// Records name our windows and processes: created for their owner alone.
void createOwnerOnly(const std::string& path) {
    // O_TRUNC empties a temporary file left behind earlier. The mode given to open applies only
    // when the file is created, so fchmod also resets an existing file to 0600.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd >= 0) {
        ::fchmod(fd, 0600);
        ::close(fd);
    }
}

// One datagram per message; fixed layout, host order (both ends are on this machine).
struct WireMessage {
    uint32_t msg;
    // Fills the gap before wparam so the struct has no padding; it is 24 bytes, and the receiver
    // drops any datagram of another size.
    uint32_t reserved;
    uint64_t wparam;
    int64_t lparam;
};

std::string desktopDir() {
    return platformPath("desktop");
}

std::string handleName(WindowHandle h) {
    char buf[16];
    // Eight upper-case hex digits: handle 0x10010 becomes "00010010", so every record name is 12
    // characters long ("00010010.win"), which enumWindows relies on.
    std::snprintf(buf, sizeof(buf), "%08X", h);
    return buf;
}

std::string recordPath(WindowHandle h) {
    return desktopDir() + "/" + handleName(h) + ".win";
}
std::string socketPath(WindowHandle h) {
    return desktopDir() + "/" + handleName(h) + ".sock";
}

// The exclusive flock, held until close, serialises processes that allocate at the same time. The
// file holds the next handle in decimal, and each allocation advances it by 4. Example: an empty
// file reads as 0, which is out of range, so 0x10010 (65552) is returned and "65556" is stored.
// Returns 0 when the counter cannot be opened.
WindowHandle allocateHandle() {
    std::string counter = desktopDir() + "/next_handle";
    int fd = ::open(counter.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0)
        return 0;
    ::flock(fd, LOCK_EX);
    char buf[32] = {0};
    // Reads one byte fewer than the buffer holds, so the zeroed buffer stays terminated for
    // strtoul.
    ssize_t n = ::pread(fd, buf, sizeof(buf) - 1, 0);
    unsigned long next = n > 0 ? std::strtoul(buf, nullptr, 10) : 0;
    if (next < 0x10010 || next > 0x7FFFFFF0)
        next = 0x10010;
    std::string out = std::to_string(next + 4);
    ::ftruncate(fd, 0);
    ::pwrite(fd, out.data(), out.size(), 0);
    ::close(fd);
    return static_cast<WindowHandle>(next);
}

// A window lives as long as its owner's socket: a crashed owner's socket is closed with the
// process (a zombie holds no files), and a reused process id owns no socket of that name.
bool socketAlive(WindowHandle h) {
    // A fresh unbound socket is used only to probe.
    int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return true; // cannot tell: keep the record
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::string sp = socketPath(h);
    std::strncpy(addr.sun_path, sp.c_str(), sizeof(addr.sun_path) - 1);
    // connect on a datagram socket succeeds only while a socket is bound at the path. A leftover
    // file with no owner fails with ECONNREFUSED, and a missing one with ENOENT. EAGAIN is also
    // counted as alive.
    bool alive = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0 || errno == EAGAIN;
    ::close(fd);
    return alive;
}

// Lines without '=' and unknown keys are ignored, and a repeated key overwrites the earlier value.
// The value is everything after the first '=', so titles may contain '='. Absent keys leave info
// as it was, so callers pass a fresh WindowInfo.
bool readRecord(const std::string& path, WindowInfo& info) {
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return false;
    std::string line;
    while (std::getline(in, line)) {
        auto eq = line.find('=');
        if (eq == std::string::npos)
            continue;
        std::string k = line.substr(0, eq), v = line.substr(eq + 1);
        if (k == "handle")
            info.handle = static_cast<WindowHandle>(std::strtoul(v.c_str(), nullptr, 10));
        else if (k == "class")
            info.className = v;
        else if (k == "title")
            info.title = v;
        else if (k == "pid")
            info.pid = std::atoi(v.c_str());
        else if (k == "tid")
            info.tid = std::atoi(v.c_str());
        else if (k == "minimized")
            info.minimized = v == "1";
    }
    return info.handle != 0;
}

// Reads the record of a live window; the record and socket of a dead one are removed.
bool readLiveRecord(const std::string& path, WindowInfo& info) {
    if (!readRecord(path, info))
        return false;
    // Any reader that meets a dead window deletes its record and socket file, so stale entries are
    // removed lazily.
    if (socketAlive(info.handle))
        return true;
    ::unlink(path.c_str());
    ::unlink(socketPath(info.handle).c_str());
    return false;
}

// Keeps a title from adding a line: "a\nminimized=1" is written as "a minimized=1".
std::string oneLine(const std::string& s) {
    std::string r = s;
    std::replace(r.begin(), r.end(), '\n', ' ');
    return r;
}

} // namespace

// Each step that fails returns null. Destroying w then closes the socket and unlinks both paths.
// The record is written last, after the socket is bound, so a reader that finds the record also
// finds the window live.
std::unique_ptr<Window> Window::create(const std::string& className, const std::string& title, MessageHandler handler) {
    std::unique_ptr<Window> w(new Window());
    w->className_ = className;
    w->title_ = title;
    w->handler_ = std::move(handler);
    // The notifier below is created on this same thread, so Qt delivers its activations, and
    // therefore the messages, on the thread recorded here.
    w->tid_ = static_cast<int>(currentThreadId());
    w->handle_ = allocateHandle();
    if (w->handle_ == 0)
        return nullptr;
    w->fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (w->fd_ < 0)
        return nullptr;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::string sp = socketPath(w->handle_);
    std::strncpy(addr.sun_path, sp.c_str(), sizeof(addr.sun_path) - 1);
    ::unlink(sp.c_str());
    if (::bind(w->fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0)
        return nullptr;
    ::chmod(sp.c_str(), 0600);
    int on = 1;
    ::setsockopt(w->fd_, SOL_SOCKET, SO_PASSCRED, &on, sizeof(on));
    w->notifier_ = std::make_unique<QSocketNotifier>(w->fd_, QSocketNotifier::Read);
    Window* self = w.get();
    // Capturing the raw pointer is fine here: the notifier is owned by the window and destroyed
    // first in its destructor.
    QObject::connect(w->notifier_.get(), &QSocketNotifier::activated, [self] { self->onReadable(); });
    w->writeRecord();
    return w;
}

Window::~Window() {
    // The notifier stops watching the descriptor before the descriptor is closed.
    notifier_.reset();
    if (fd_ >= 0)
        ::close(fd_);
    if (handle_ != 0) {
        ::unlink(recordPath(handle_).c_str());
        ::unlink(socketPath(handle_).c_str());
    }
}

void Window::setTitle(const std::string& title) {
    title_ = title;
    writeRecord();
}

void Window::setMinimized(bool minimized) {
    minimized_ = minimized;
    writeRecord();
}

// The record is written to a temporary file and renamed over the old one, so readers see either
// the old record or the new one whole. The pid is taken fresh on each write.
void Window::writeRecord() {
    std::string path = recordPath(handle_);
    std::string tmp = path + ".tmp";
    createOwnerOnly(tmp);
    {
        std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
        out << "handle=" << handle_ << "\nclass=" << oneLine(className_) << "\ntitle=" << oneLine(title_)
            << "\npid=" << ::getpid() << "\ntid=" << tid_ << "\nminimized=" << (minimized_ ? 1 : 0) << "\n";
    }
    ::rename(tmp.c_str(), path.c_str());
}

// Reads until recvmsg fails (EAGAIN once the queue is empty), so one activation handles every
// queued datagram. Datagrams of the wrong size are skipped like those from another user.
void Window::onReadable() {
    while (true) {
        WireMessage m{};
        iovec iov{&m, sizeof(m)};
        // Room for exactly one ucred control message.
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(ucred))];
        msghdr mh{};
        mh.msg_iov = &iov;
        mh.msg_iovlen = 1;
        mh.msg_control = control;
        mh.msg_controllen = sizeof(control);
        ssize_t n = ::recvmsg(fd_, &mh, MSG_DONTWAIT);
        if (n < 0)
            return;
        bool sameUser = false;
        for (cmsghdr* c = CMSG_FIRSTHDR(&mh); c; c = CMSG_NXTHDR(&mh, c)) {
            if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_CREDENTIALS) {
                ucred cred{};
                std::memcpy(&cred, CMSG_DATA(c), sizeof(cred));
                // The sender passes when its uid equals either this process's real or its
                // effective uid.
                sameUser = cred.uid == ::getuid() || cred.uid == ::geteuid();
            }
        }
        // Messages from another user's process are dropped.
        if (!sameUser || n != static_cast<ssize_t>(sizeof(m)))
            continue;
        // The record is cleared and rewritten before the handler runs, so the handler already sees
        // the window restored.
        if (m.msg == SYSCOMMAND_MESSAGE && m.wparam == SC_RESTORE_COMMAND && minimized_)
            setMinimized(false);
        if (handler_)
            handler_(m.msg, static_cast<uintptr_t>(m.wparam), static_cast<intptr_t>(m.lparam));
    }
}

std::vector<WindowInfo> enumWindows() {
    std::vector<WindowInfo> out;
    std::string dir = desktopDir();
    DIR* d = ::opendir(dir.c_str());
    if (!d)
        return out;
    while (dirent* e = ::readdir(d)) {
        std::string name = e->d_name;
        // Skips ".sock", ".tmp", "next_handle" and "foreground"; "00010010.win.tmp" is 16
        // characters long and fails the length test.
        if (name.size() != 12 || name.compare(8, 4, ".win") != 0)
            continue;
        WindowInfo info;
        if (readLiveRecord(dir + "/" + name, info))
            out.push_back(info);
    }
    ::closedir(d);
    // readdir order is arbitrary. Sorting by handle makes findWindow's "first" match the lowest
    // handle.
    std::sort(out.begin(), out.end(), [](const WindowInfo& a, const WindowInfo& b) { return a.handle < b.handle; });
    return out;
}

bool windowInfo(WindowHandle h, WindowInfo& out) {
    if (h == 0)
        return false;
    WindowInfo info;
    // Rejects a record whose handle field disagrees with its file name.
    if (!readLiveRecord(recordPath(h), info) || info.handle != h)
        return false;
    out = info;
    return true;
}

bool isWindow(WindowHandle h) {
    WindowInfo info;
    return windowInfo(h, info);
}

WindowHandle findWindow(const std::string& className, const std::string& title) {
    for (const WindowInfo& w : enumWindows()) {
        if (w.className == className && w.title == title)
            return w.handle;
    }
    return 0;
}

bool postMessage(WindowHandle h, uint32_t msg, uintptr_t wparam, intptr_t lparam) {
    if (!isWindow(h))
        return false;
    int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::string sp = socketPath(h);
    std::strncpy(addr.sun_path, sp.c_str(), sizeof(addr.sun_path) - 1);
    WireMessage m{msg, 0, static_cast<uint64_t>(wparam), static_cast<int64_t>(lparam)};
    // MSG_DONTWAIT makes a full receive queue fail the call instead of blocking, and the caller
    // then gets false.
    ssize_t n = ::sendto(fd, &m, sizeof(m), MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
    ::close(fd);
    return n == static_cast<ssize_t>(sizeof(m));
}

WindowHandle findWindowByClass(const std::string& className) {
    for (const WindowInfo& w : enumWindows()) {
        if (w.className == className)
            return w.handle;
    }
    return 0;
}

bool windowClassName(WindowHandle h, std::string& out) {
    WindowInfo info;
    if (!windowInfo(h, info))
        return false;
    out = info.className;
    return true;
}

bool windowTitle(WindowHandle h, std::string& out) {
    WindowInfo info;
    if (!windowInfo(h, info))
        return false;
    out = info.title;
    return true;
}

bool isMinimized(WindowHandle h) {
    WindowInfo info;
    return windowInfo(h, info) && info.minimized;
}

bool restoreWindow(WindowHandle h) {
    return postMessage(h, SYSCOMMAND_MESSAGE, SC_RESTORE_COMMAND, 0);
}

int windowThreadProcessId(WindowHandle h, int* pid) {
    WindowInfo info;
    if (!windowInfo(h, info))
        return 0;
    if (pid)
        *pid = info.pid;
    return info.tid;
}

namespace {
std::string foregroundPath() {
    return desktopDir() + "/foreground";
}
} // namespace

WindowHandle foregroundWindow() {
    std::ifstream in(foregroundPath());
    unsigned long h = 0;
    if (!(in >> h))
        return 0;
    WindowHandle handle = static_cast<WindowHandle>(h);
    // A foreground file naming a dead window reads as 0; the file itself is left in place.
    return isWindow(handle) ? handle : 0;
}

bool setForegroundWindow(WindowHandle h) {
    if (!isWindow(h))
        return false;
    // Written whole and renamed, so a reader never sees half a number.
    std::string path = foregroundPath();
    // The pid in the name keeps concurrent setters from writing the same temporary file.
    std::string tmp = path + "." + std::to_string(::getpid()) + ".tmp";
    createOwnerOnly(tmp);
    {
        std::ofstream out(tmp, std::ios::trunc);
        out << h << "\n";
        if (!out)
            return false;
    }
    return ::rename(tmp.c_str(), path.c_str()) == 0;
}

bool sendKeyInput(uint8_t virtualKey, bool keyUp) {
    WindowHandle fg = foregroundWindow();
    if (fg == 0)
        return false;
    // The virtual-key code travels as wparam.
    return postMessage(fg, keyUp ? KEY_UP_MESSAGE : KEY_DOWN_MESSAGE, virtualKey, 0);
}

} // namespace platform::desktop
