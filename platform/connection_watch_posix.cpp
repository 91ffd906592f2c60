#include "platform/connection_watch.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace platform {

namespace {

// Calls `visit(fd, inode)` for every socket descriptor of this process.
template <typename Visit> void eachSocket(Visit visit) {
    DIR* dir = ::opendir("/proc/self/fd");
    if (!dir)
        return;
    const int own = ::dirfd(dir);
    while (dirent* e = ::readdir(dir)) {
        char* end = nullptr;
        long fd = std::strtol(e->d_name, &end, 10);
        if (end == e->d_name || *end != '\0' || fd == own)
            continue;
        struct stat st {};
        if (::fstat(static_cast<int>(fd), &st) == 0 && S_ISSOCK(st.st_mode) &&
            !visit(static_cast<int>(fd), static_cast<uint64_t>(st.st_ino)))
            break;
    }
    ::closedir(dir);
}

// Whether `fd` is a TCP stream connected to `port` at `address` (any address when empty).
bool connectedTo(int fd, uint16_t port, const std::string& address) {
    int type = 0;
    socklen_t len = sizeof type;
    if (::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &len) != 0 || type != SOCK_STREAM)
        return false;
    sockaddr_storage peer{};
    len = sizeof peer;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) != 0)
        return false;
    char text[INET6_ADDRSTRLEN] = {};
    uint16_t peerPort = 0;
    if (peer.ss_family == AF_INET) {
        const auto* a = reinterpret_cast<const sockaddr_in*>(&peer);
        peerPort = ntohs(a->sin_port);
        ::inet_ntop(AF_INET, &a->sin_addr, text, sizeof text);
    } else if (peer.ss_family == AF_INET6) {
        const auto* a = reinterpret_cast<const sockaddr_in6*>(&peer);
        peerPort = ntohs(a->sin6_port);
        ::inet_ntop(AF_INET6, &a->sin6_addr, text, sizeof text);
    } else {
        return false;
    }
    if (peerPort != port)
        return false;
    if (address.empty() || address == text)
        return true;
    // An IPv4 peer reached over an IPv6 socket is named in its mapped form.
    return std::string("::ffff:") + address == text;
}

} // namespace

NewTcpConnection::NewTcpConnection(uint16_t port, std::string address) : port_(port), address_(std::move(address)) {
    eachSocket([this](int, uint64_t inode) {
        before_.push_back(inode);
        return true;
    });
    std::sort(before_.begin(), before_.end());
}

bool NewTcpConnection::stillHeld() const {
    struct stat st {};
    return fd_ >= 0 && ::fstat(fd_, &st) == 0 && S_ISSOCK(st.st_mode) && static_cast<uint64_t>(st.st_ino) == inode_;
}

bool NewTcpConnection::find() {
    if (fd_ >= 0 && stillHeld())
        return true;
    if (fd_ >= 0) {
        // Closed (one of two tries at a name's addresses, say): another may still be the one.
        before_.insert(std::upper_bound(before_.begin(), before_.end(), inode_), inode_);
        fd_ = -1;
    }
    eachSocket([this](int fd, uint64_t inode) {
        if (std::binary_search(before_.begin(), before_.end(), inode) || !connectedTo(fd, port_, address_))
            return true;
        fd_ = fd;
        inode_ = inode;
        return false;
    });
    return fd_ >= 0;
}

int64_t NewTcpConnection::received() {
    if (!find())
        return -1;
    tcp_info info{};
    socklen_t len = sizeof info;
    if (::getsockopt(fd_, IPPROTO_TCP, TCP_INFO, &info, &len) != 0 ||
        len < offsetof(tcp_info, tcpi_bytes_received) + sizeof info.tcpi_bytes_received)
        return -1;
    return static_cast<int64_t>(info.tcpi_bytes_received);
}

void NewTcpConnection::cut() {
    if (!find())
        return;
    // After a shutdown, reads that free the receive window no longer announce it, so a sender
    // that had filled it hears of a graceful close only at its next probe of the window, which
    // after a few probes comes many seconds later. The owner's close resets the connection instead.
    const linger reset{1, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    ::shutdown(fd_, SHUT_RDWR);
}

} // namespace platform
