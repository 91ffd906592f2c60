/*
 * Wraps a POSIX IPv4 datagram socket. open makes the socket, and sendTo and recvFrom each move one
 * datagram. Every call reports through an error out-parameter, which socketError translates into
 * the Windows numbers the header names.
 */
#include "app/ui/session_udp.h"

#include "platform/error_codes.h"

#include <arpa/inet.h>
#include <cerrno>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

namespace sessionnet {

namespace {

sockaddr_in toSockaddr(const Ipv4Address& a) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(a.ip);
    sa.sin_port = htons(a.port);
    return sa;
}

// A receive returns EAGAIN when the SO_RCVTIMEO time-out expires, hence the time-out number; other
// errno values pass through unchanged.
unsigned long socketError(int e) {
    switch (e) {
    case EMSGSIZE:
        return platform::kWsaEMsgSize;
    case EAGAIN:
        return platform::kWsaETimedOut;
    case ECONNREFUSED:
        return platform::kWsaEConnReset;
    default:
        return static_cast<unsigned long>(e);
    }
}

} // namespace

std::unique_ptr<UdpSocket> UdpSocket::open(unsigned long& error) {
    // SOCK_CLOEXEC keeps the descriptor out of programs this process executes.
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        error = socketError(errno);
        return nullptr;
    }
    std::unique_ptr<UdpSocket> s(new UdpSocket());
    s->fd_ = fd;
    error = platform::kErrorSuccess;
    return s;
}

UdpSocket::~UdpSocket() {
    if (fd_ >= 0)
        ::close(fd_);
}

bool UdpSocket::setReceiveTimeout(int ms) {
    timeval tv{};
    // For example, 2,500 ms becomes 2 seconds and 500,000 microseconds; 0 gives a zero timeval,
    // which means no time-out.
    tv.tv_sec = ms / 1000;
    tv.tv_usec = (ms % 1000) * 1000;
    return ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv)) == 0;
}

int UdpSocket::sendTo(const void* data, size_t n, const Ipv4Address& to, unsigned long& error) {
    sockaddr_in sa = toSockaddr(to);
    ssize_t r;
    // Retried on EINTR, so a signal does not turn into a failure; MSG_NOSIGNAL keeps a send from
    // raising SIGPIPE.
    while ((r = ::sendto(fd_, data, n, MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&sa), sizeof(sa))) < 0 &&
           errno == EINTR) {
    }
    if (r < 0) {
        error = socketError(errno);
        return -1;
    }
    error = platform::kErrorSuccess;
    return static_cast<int>(r);
}

int UdpSocket::recvFrom(void* buf, size_t capacity, Ipv4Address& from, unsigned long& error) {
    sockaddr_in sa{};
    iovec iov{buf, capacity};
    msghdr msg{};
    msg.msg_name = &sa;
    msg.msg_namelen = sizeof(sa);
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    ssize_t r;
    // MSG_TRUNC makes the kernel return the datagram's real length, so an oversized one is seen.
    while ((r = ::recvmsg(fd_, &msg, MSG_TRUNC)) < 0 && errno == EINTR) {
    }
    if (r < 0) {
        error = socketError(errno);
        return -1;
    }
    // The sender is filled in before the size check, so it is known even for a discarded datagram.
    // For example, with capacity 512, a 600-byte datagram returns -1 with 10040.
    from = {ntohl(sa.sin_addr.s_addr), ntohs(sa.sin_port)};
    if (static_cast<size_t>(r) > capacity || (msg.msg_flags & MSG_TRUNC)) {
        error = platform::kWsaEMsgSize;
        return -1;
    }
    error = platform::kErrorSuccess;
    return static_cast<int>(r);
}

} // namespace sessionnet
