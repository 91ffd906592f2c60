/*
 * Wraps a POSIX IPv4 stream socket that is opened non-blocking and close-on-exec, and turns every
 * errno into a WinSock-style number through socketErrorNumber. open makes the descriptor, and the
 * destructor closes it. The connect that takes a name resolves it, then hands the first address to
 * the connect that takes an address. send and recv retry on EINTR and never wait.
 */
#include "platform/tcp_socket.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <climits>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

namespace platform {

namespace {

// Every failure path goes through here, so each errno gets the stream-specific mapping rather than
// the datagram one.
unsigned long streamError(int e) {
    return socketErrorNumber(e, SocketKind::Stream);
}

bool setIntOption(int fd, int level, int name, int value, unsigned long& error) {
    // Linux takes these options as an int; a one-byte value is refused with EINVAL.
    if (::setsockopt(fd, level, name, &value, sizeof(value)) != 0) {
        error = streamError(errno);
        return false;
    }
    error = kErrorSuccess;
    return true;
}

} // namespace

std::unique_ptr<TcpSocket> TcpSocket::open(unsigned long& error) {
    // With SOCK_NONBLOCK, connect returns EINPROGRESS at once instead of waiting. SOCK_CLOEXEC
    // keeps the descriptor out of programs started by exec.
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        error = streamError(errno);
        return nullptr;
    }
    // The constructor is private, so std::make_unique cannot reach it.
    std::unique_ptr<TcpSocket> s(new TcpSocket());
    s->fd_ = fd;
    error = kErrorSuccess;
    return s;
}

TcpSocket::~TcpSocket() {
    if (fd_ >= 0)
        ::close(fd_);
}

bool TcpSocket::keepAlive(int& value, unsigned long& error) const {
    socklen_t len = sizeof(value);
    if (::getsockopt(fd_, SOL_SOCKET, SO_KEEPALIVE, &value, &len) != 0) {
        error = streamError(errno);
        return false;
    }
    error = kErrorSuccess;
    return true;
}

bool TcpSocket::setKeepAlive(bool on, unsigned long& error) {
    return setIntOption(fd_, SOL_SOCKET, SO_KEEPALIVE, on ? 1 : 0, error);
}

bool TcpSocket::setNoDelay(bool on, unsigned long& error) {
    return setIntOption(fd_, IPPROTO_TCP, TCP_NODELAY, on ? 1 : 0, error);
}

bool TcpSocket::connect(const std::string& host, uint16_t port, unsigned long& error) {
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    // An empty name and any resolver failure both become kWsaHostNotFound; the resolver's own code
    // is dropped.
    if (host.empty() || ::getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0 || !found) {
        if (found)
            ::freeaddrinfo(found);
        error = kWsaHostNotFound;
        return false;
    }
    // Only the first address found is tried. It is turned to host order because Ipv4Address keeps
    // host order, and the other connect turns it back with htonl.
    uint32_t ip = ntohl(reinterpret_cast<const sockaddr_in*>(found->ai_addr)->sin_addr.s_addr);
    ::freeaddrinfo(found);
    return connect(Ipv4Address{ip, port}, error);
}

bool TcpSocket::connect(const Ipv4Address& to, unsigned long& error) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(to.ip);
    sa.sin_port = htons(to.port);
    // Not retried on EINTR: the connect goes on in the background and is finished as any other.
    if (::connect(fd_, reinterpret_cast<const sockaddr*>(&sa), sizeof(sa)) != 0) {
        // An interrupted connect keeps going in the kernel. Reporting it as would-block sends the
        // caller down the same wait-for-writable path as EINPROGRESS.
        error = errno == EINTR ? kWsaEWouldBlock : streamError(errno);
        return false;
    }
    error = kErrorSuccess;
    return true;
}

unsigned long TcpSocket::pendingError() const {
    int err = 0;
    socklen_t len = sizeof(err);
    // If reading SO_ERROR itself fails, that failure is what gets returned.
    if (::getsockopt(fd_, SOL_SOCKET, SO_ERROR, &err, &len) != 0)
        return streamError(errno);
    return streamError(err);
}

int TcpSocket::send(const void* data, size_t n, unsigned long& error) {
    n = std::min<size_t>(n, INT_MAX); // the count is returned as an int
    ssize_t r;
    // MSG_NOSIGNAL makes a vanished peer an error return instead of a process-killing SIGPIPE. The
    // loop repeats only for EINTR.
    while ((r = ::send(fd_, data, n, MSG_NOSIGNAL | MSG_DONTWAIT)) < 0 && errno == EINTR) {
    }
    if (r < 0) {
        error = streamError(errno);
        return -1;
    }
    error = kErrorSuccess;
    return static_cast<int>(r);
}

int TcpSocket::recv(void* buf, size_t capacity, unsigned long& error, bool peek) {
    // Capping the request keeps the byte count within int; a 3 GiB buffer reads at most INT_MAX
    // bytes.
    capacity = std::min<size_t>(capacity, INT_MAX);
    ssize_t r;
    while ((r = ::recv(fd_, buf, capacity, MSG_DONTWAIT | (peek ? MSG_PEEK : 0))) < 0 && errno == EINTR) {
    }
    if (r < 0) {
        error = streamError(errno);
        return -1;
    }
    error = kErrorSuccess;
    // A result of 0 means the peer closed in order. It passes through with success, not as an
    // error.
    return static_cast<int>(r);
}

bool TcpSocket::shutdownSend(unsigned long& error) {
    // Only the sending side is closed, so the socket can still receive.
    if (::shutdown(fd_, SHUT_WR) != 0) {
        error = streamError(errno);
        return false;
    }
    error = kErrorSuccess;
    return true;
}

} // namespace platform
