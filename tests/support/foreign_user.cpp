#include "tests/support/foreign_user.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <grp.h>
#include <limits>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace testsupport {

bool ForeignUser::available() {
    return ::geteuid() == 0;
}

ForeignUser::~ForeignUser() {
    if (pid_ > 0) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    if (control_ >= 0)
        ::close(control_);
}

bool ForeignUser::start(const std::function<int(int control)>& body) {
    int pair[2];
    if (!available() || ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0)
        return false;
    pid_t pid = ::fork();
    if (pid < 0) {
        ::close(pair[0]);
        ::close(pair[1]);
        return false;
    }
    if (pid == 0) {
        ::close(pair[0]);
        gid_t gid = kUid;
        if (::setgroups(1, &gid) != 0 || ::setgid(kUid) != 0 || ::setuid(kUid) != 0 || ::geteuid() != kUid)
            ::_exit(120);
        ::_exit(body(pair[1]));
    }
    ::close(pair[1]);
    pid_ = pid;
    control_ = pair[0];
    return true;
}

bool ForeignUser::tell(char c) {
    return control_ >= 0 && ::write(control_, &c, 1) == 1;
}

bool ForeignUser::hear(char& c, std::chrono::milliseconds timeout) {
    pollfd p{control_, POLLIN, 0};
    return control_ >= 0 && ::poll(&p, 1, static_cast<int>(timeout.count())) == 1 && ::read(control_, &c, 1) == 1;
}

bool ForeignUser::wait(int& exitCode, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (pid_ > 0) {
        int status = 0;
        pid_t r = ::waitpid(pid_, &status, WNOHANG);
        if (r == pid_) {
            pid_ = -1;
            exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            return true;
        }
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

int foreignUdpSocket(uint32_t ip, uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(ip);
    a.sin_port = htons(port);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

bool foreignSend(int fd, const std::string& bytes, uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    return ::sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof(a)) ==
           static_cast<ssize_t>(bytes.size());
}

bool foreignDatagramWaiting(int fd) {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, 0) == 1;
}

int foreignFlood(int control, const std::string& bytes, int sockets, uint16_t port, uint64_t warmup,
                 std::chrono::milliseconds limit) {
    return foreignBoundedFlood(control, bytes, sockets, port, std::numeric_limits<uint64_t>::max(), limit, warmup);
}

bool foreignTell(int control, char c) {
    return ::write(control, &c, 1) == 1;
}

char foreignHear(int control) {
    char c = 0;
    while (::read(control, &c, 1) < 0 && errno == EINTR) {
    }
    return c;
}

} // namespace testsupport

namespace testsupport {

bool foreignForgedSend(int fd, const std::string& bytes, uint16_t port) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(port);
    iovec iov{const_cast<char*>(bytes.data()), bytes.size()};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(in_pktinfo))] = {};
    msghdr msg{};
    msg.msg_name = &to;
    msg.msg_namelen = sizeof(to);
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof(control);
    cmsghdr* c = CMSG_FIRSTHDR(&msg);
    c->cmsg_level = IPPROTO_IP;
    c->cmsg_type = IP_PKTINFO;
    c->cmsg_len = CMSG_LEN(sizeof(in_pktinfo));
    in_pktinfo info{};
    info.ipi_spec_dst.s_addr = htonl(INADDR_LOOPBACK);
    std::memcpy(CMSG_DATA(c), &info, sizeof(info));
    return ::sendmsg(fd, &msg, 0) == static_cast<ssize_t>(bytes.size());
}

int foreignHoldSockets(int count) {
    constexpr int kPorts = 100;
    uint16_t ports[kPorts] = {};
    int bound = 0;
    for (int i = 0; i < count; ++i) {
        const int column = i % kPorts;
        const uint32_t ip = 0x7F000002u + static_cast<uint32_t>(i / kPorts);
        if ((ip & 0xFF) == 0xFF || (ip & 0xFF) == 0)
            continue;
        int fd = foreignUdpSocket(ip, i < kPorts ? 0 : ports[column]);
        // A port somebody else holds on every address meanwhile: one the system chooses instead.
        if (fd < 0 && i >= kPorts)
            fd = foreignUdpSocket(ip, 0);
        if (fd < 0)
            continue;
        if (i < kPorts) {
            sockaddr_in a{};
            socklen_t len = sizeof(a);
            ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
            ports[column] = ntohs(a.sin_port);
        }
        ++bound;
    }
    return bound;
}

} // namespace testsupport

namespace testsupport {

int foreignBoundedFlood(int control, const std::string& bytes, int sockets, uint16_t port, uint64_t most,
                        std::chrono::milliseconds limit, uint64_t warmup) {
    constexpr int kMostSockets = 1024;
    constexpr int kMostTargets = 16;
    int fds[kMostSockets];
    if (sockets < 1 || sockets > kMostSockets)
        return 2;
    for (int i = 0; i < sockets; ++i)
        if ((fds[i] = foreignUdpSocket(INADDR_LOOPBACK, 0)) < 0)
            return 3;
    sockaddr_in targets[kMostTargets] = {};
    int targetCount = 0;
    auto addTarget = [&](uint16_t p) {
        if (targetCount == kMostTargets)
            return false;
        sockaddr_in& to = targets[targetCount++];
        to.sin_family = AF_INET;
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        to.sin_port = htons(p);
        return true;
    };
    addTarget(port);
    const auto deadline = std::chrono::steady_clock::now() + limit;
    uint64_t sent = 0;
    while (sent < most) {
        if (sent == warmup)
            foreignTell(control, 'r');
        // The control channel and the clock are looked at now and then, not at every send.
        if (sent % 256 == 0) {
            if (std::chrono::steady_clock::now() >= deadline)
                break;
            if (foreignDatagramWaiting(control)) {
                const char c = foreignHear(control);
                if (c != 'p')
                    break;
                const unsigned lo = static_cast<unsigned char>(foreignHear(control));
                const unsigned hi = static_cast<unsigned char>(foreignHear(control));
                foreignTell(control, addTarget(static_cast<uint16_t>(lo | (hi << 8))) ? 'a' : 'f');
            }
        }
        const sockaddr_in& to = targets[sent % static_cast<uint64_t>(targetCount)];
        ::sendto(fds[sent % static_cast<uint64_t>(sockets)], bytes.data(), bytes.size(), 0,
                 reinterpret_cast<const sockaddr*>(&to), sizeof(to));
        ++sent;
    }
    return ::write(control, &sent, sizeof(sent)) == static_cast<ssize_t>(sizeof(sent)) ? 0 : 4;
}

bool addFloodTarget(ForeignUser& flooder, uint16_t port) {
    char answer = 0;
    return flooder.tell('p') && flooder.tell(static_cast<char>(port & 0xFF)) &&
           flooder.tell(static_cast<char>(port >> 8)) && flooder.hear(answer) && answer == 'a';
}

bool floodCount(ForeignUser& flooder, uint64_t& sent) {
    sent = 0;
    for (size_t b = 0; b < sizeof(sent); ++b) {
        char byte = 0;
        if (!flooder.hear(byte))
            return false;
        reinterpret_cast<char*>(&sent)[b] = byte;
    }
    return true;
}

} // namespace testsupport
