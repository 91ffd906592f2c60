#include "platform/udp_socket.h"

#include "platform/error_codes.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

namespace platform {

namespace {

sockaddr_in toSockaddr(const Ipv4Address& a) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(a.ip);
    sa.sin_port = htons(a.port);
    return sa;
}

unsigned long socketError(int e) {
    switch (e) {
    case EMSGSIZE:
        return kWsaEMsgSize;
    case EAGAIN:
        return kWsaETimedOut;
    case ECONNREFUSED:
        return kWsaEConnReset; // an ICMP port-unreachable on a datagram socket, as WinSock names it
    default:
        return static_cast<unsigned long>(e);
    }
}

// One line of /proc/net/udp*: "sl local_address rem_address st tx:rx tr:tm retrnsmt uid timeout inode".
bool scanTable(const char* path, uint16_t port, bool v6, UdpPeer& out) {
    FILE* f = std::fopen(path, "re");
    if (!f)
        return false;
    char line[512];
    bool found = false;
    if (!std::fgets(line, sizeof(line), f)) { // header
        std::fclose(f);
        return false;
    }
    while (!found && std::fgets(line, sizeof(line), f)) {
        char local[64];
        unsigned localPort = 0;
        unsigned uid = 0;
        unsigned long inode = 0;
        if (std::sscanf(line, " %*d: %63[0-9A-Fa-f]:%x %*s %*s %*s %*s %*s %u %*s %lu", local, &localPort, &uid,
                        &inode) != 4)
            continue;
        if (localPort != port || inode == 0)
            continue;
        std::string addr(local);
        bool loopbackOrAny;
        if (!v6)
            loopbackOrAny = addr == "0100007F" || addr == "00000000";
        else // :: , ::1, ::ffff:127.0.0.1 and ::ffff:0.0.0.0 as the kernel prints them
            loopbackOrAny = addr == "00000000000000000000000000000000" || addr == "00000000000000000000000001000000" ||
                            addr == "0000000000000000FFFF00000100007F" || addr == "0000000000000000FFFF000000000000";
        if (!loopbackOrAny)
            continue;
        out.uid = uid;
        out.inode = inode;
        found = true;
    }
    std::fclose(f);
    return found;
}

} // namespace

std::string Ipv4Address::dotted() const {
    in_addr a{};
    a.s_addr = htonl(ip);
    char buf[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &a, buf, sizeof(buf));
    return buf;
}

std::unique_ptr<UdpSocket> UdpSocket::open(unsigned long& error) {
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        error = socketError(errno);
        return nullptr;
    }
    std::unique_ptr<UdpSocket> s(new UdpSocket());
    s->fd_ = fd;
    error = kErrorSuccess;
    return s;
}

UdpSocket::~UdpSocket() {
    if (fd_ >= 0)
        ::close(fd_);
}

bool UdpSocket::bind(const Ipv4Address& local, unsigned long& error) {
    sockaddr_in sa = toSockaddr(local);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0) {
        error = errno == EADDRINUSE ? 10048ul : socketError(errno);
        return false;
    }
    error = kErrorSuccess;
    return true;
}

Ipv4Address UdpSocket::localAddress() const {
    sockaddr_in sa{};
    socklen_t len = sizeof(sa);
    if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len) != 0)
        return {};
    return {ntohl(sa.sin_addr.s_addr), ntohs(sa.sin_port)};
}

bool UdpSocket::connect(const Ipv4Address& to, unsigned long& error) {
    sockaddr_in sa = toSockaddr(to);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0) {
        error = socketError(errno);
        return false;
    }
    error = kErrorSuccess;
    return true;
}

bool UdpSocket::setReceiveTimeout(int ms) {
    timeval tv{};
    tv.tv_sec = ms / 1000;
    tv.tv_usec = (ms % 1000) * 1000;
    return ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv)) == 0;
}

int UdpSocket::sendTo(const void* data, size_t n, const Ipv4Address& to, unsigned long& error) {
    sockaddr_in sa = toSockaddr(to);
    ssize_t r;
    while ((r = ::sendto(fd_, data, n, MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&sa), sizeof(sa))) < 0 &&
           errno == EINTR) {
    }
    if (r < 0) {
        error = socketError(errno);
        return -1;
    }
    error = kErrorSuccess;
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
    from = {ntohl(sa.sin_addr.s_addr), ntohs(sa.sin_port)};
    if (static_cast<size_t>(r) > capacity || (msg.msg_flags & MSG_TRUNC)) {
        error = kWsaEMsgSize;
        return -1;
    }
    error = kErrorSuccess;
    return static_cast<int>(r);
}

bool findLocalUdpPeer(uint16_t port, UdpPeer& out) {
    return scanTable("/proc/net/udp", port, false, out) || scanTable("/proc/net/udp6", port, true, out);
}

bool socketInodeIsOurs(unsigned long inode) {
    DIR* d = ::opendir("/proc/self/fd");
    if (!d)
        return false;
    std::string want = "socket:[" + std::to_string(inode) + "]";
    bool found = false;
    while (dirent* e = ::readdir(d)) {
        if (e->d_name[0] == '.')
            continue;
        char target[64];
        std::string link = std::string("/proc/self/fd/") + e->d_name;
        ssize_t n = ::readlink(link.c_str(), target, sizeof(target) - 1);
        if (n <= 0)
            continue;
        target[n] = '\0';
        if (want == target) {
            found = true;
            break;
        }
    }
    ::closedir(d);
    return found;
}

} // namespace platform
