#include "platform/udp_socket.h"

#include "platform/error_codes.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/sock_diag.h>
#include <mutex>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>
#include <vector>

namespace platform {

namespace {

sockaddr_in toSockaddr(const Ipv4Address& a) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(a.ip);
    sa.sin_port = htons(a.port);
    return sa;
}

int openSockDiag() {
    return ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
}

// Whether the inet_diag message is the socket asked for: the sender's port, bound to loopback or to
// any address (an IPv6 socket that sends to a mapped IPv4 address answers as AF_INET6).
bool isSenderSocket(const inet_diag_msg& m, const Ipv4Address& sender) {
    bool boundLoopbackOrAny;
    if (m.idiag_family == AF_INET) {
        uint32_t local = ntohl(m.id.idiag_src[0]);
        boundLoopbackOrAny = local == 0 || local == sender.ip;
    } else {
        const auto* w = m.id.idiag_src;
        bool any = w[0] == 0 && w[1] == 0 && w[2] == 0 && w[3] == 0;
        bool mapped = w[0] == 0 && w[1] == 0 && w[2] == htonl(0xFFFF) && (w[3] == 0 || ntohl(w[3]) == sender.ip);
        boundLoopbackOrAny = m.idiag_family == AF_INET6 && (any || mapped);
    }
    return boundLoopbackOrAny && ntohs(m.id.idiag_sport) == sender.port && m.idiag_inode != 0;
}

// Sends one sock_diag request numbered `seq` to the kernel over `fd`; false when it did not go
// out whole.
bool sendSockDiag(int fd, uint32_t seq, uint16_t flags, const inet_diag_req_v2& request) {
    struct {
        nlmsghdr header;
        inet_diag_req_v2 body;
    } message{};
    message.header.nlmsg_len = sizeof(message);
    message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    message.header.nlmsg_flags = flags;
    message.header.nlmsg_seq = seq;
    message.body = request;
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    return ::sendto(fd, &message, sizeof(message), 0, reinterpret_cast<sockaddr*>(&kernel), sizeof(kernel)) ==
           static_cast<ssize_t>(sizeof(message));
}

// The reply to one exact request over the netlink socket `fd`: the inet_diag message of the
// socket, or nothing. False with `broken` set when the socket can no longer be trusted to pair
// requests with replies.
bool askSockDiag(int fd, uint32_t seq, const inet_diag_req_v2& request, const Ipv4Address& sender, UdpPeer& out,
                 bool& broken) {
    broken = false;
    if (!sendSockDiag(fd, seq, NLM_F_REQUEST, request)) {
        broken = true;
        return false;
    }
    // The kernel answers every request with exactly one message (the socket, or an error), queued
    // before the send returns; an answer to an older request is passed over by its number.
    for (;;) {
        alignas(nlmsghdr) char reply[1024];
        ssize_t n;
        while ((n = ::recv(fd, reply, sizeof(reply), MSG_DONTWAIT)) < 0 && errno == EINTR) {
        }
        if (n <= 0) {
            broken = true;
            return false;
        }
        const auto* h = reinterpret_cast<const nlmsghdr*>(reply);
        if (!NLMSG_OK(h, static_cast<unsigned>(n))) {
            broken = true;
            return false;
        }
        if (h->nlmsg_seq != seq)
            continue;
        if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY || h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg)))
            return false;
        const auto* m = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
        if (!isSenderSocket(*m, sender))
            return false;
        out.uid = m->idiag_uid;
        out.inode = m->idiag_inode;
        return true;
    }
}

// The exact request: the kernel finds the socket as it would deliver a datagram from `receiver`
// to `sender`, so "source" in the request is the receiver's side.
inet_diag_req_v2 exactRequest(const Ipv4Address& sender, const Ipv4Address& receiver) {
    inet_diag_req_v2 request{};
    request.sdiag_family = AF_INET;
    request.sdiag_protocol = IPPROTO_UDP;
    request.idiag_states = ~0u;
    request.id.idiag_src[0] = htonl(receiver.ip);
    request.id.idiag_sport = htons(receiver.port);
    request.id.idiag_dst[0] = htonl(sender.ip);
    request.id.idiag_dport = htons(sender.port);
    request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
    return request;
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
        error = socketErrorNumber(errno);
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
        error = socketErrorNumber(errno);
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
        error = socketErrorNumber(errno);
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

UdpSocket* UdpSocket::processSender(unsigned long& error) {
    static std::mutex lock;
    static UdpSocket* sender = nullptr; // never closed: it must outlive every datagram it sent
    std::lock_guard<std::mutex> guard(lock);
    if (!sender) {
        std::unique_ptr<UdpSocket> s = open(error);
        if (!s)
            return nullptr;
        sender = s.release();
    }
    error = kErrorSuccess;
    return sender;
}

int UdpSocket::sendTo(const void* data, size_t n, const Ipv4Address& to, unsigned long& error) {
    if (to.ip == 0 || to.port == 0) {
        error = kWsaEAddrNotAvail;
        return -1;
    }
    sockaddr_in sa = toSockaddr(to);
    ssize_t r;
    while ((r = ::sendto(fd_, data, n, MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&sa), sizeof(sa))) < 0 &&
           errno == EINTR) {
    }
    if (r < 0) {
        error = socketErrorNumber(errno);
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
        error = socketErrorNumber(errno);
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

bool findLocalUdpPeer(const Ipv4Address& sender, const Ipv4Address& receiver, UdpPeer& out) {
    int fd = openSockDiag();
    if (fd < 0)
        return false;
    bool broken = false;
    bool found = askSockDiag(fd, 1, exactRequest(sender, receiver), sender, out, broken);
    ::close(fd);
    return found;
}

UdpPeerFinder::UdpPeerFinder() = default;

UdpPeerFinder::~UdpPeerFinder() {
    if (fd_ >= 0)
        ::close(fd_);
}

bool UdpPeerFinder::find(const Ipv4Address& sender, const Ipv4Address& receiver, UdpPeer& out) {
    if (fd_ < 0 && (fd_ = openSockDiag()) < 0)
        return false;
    bool broken = false;
    bool found = askSockDiag(fd_, ++seq_, exactRequest(sender, receiver), sender, out, broken);
    if (broken) {
        // Asked again on a fresh socket, so that one lost reply cannot shift every later one.
        ::close(fd_);
        fd_ = -1;
    }
    return found;
}

namespace {

// One socket of a dump of the UDP socket table, with what decides whether the kernel would deliver
// a datagram from the receiver to it.
struct DumpedSocket {
    inet_diag_msg msg{};
    int v6only = -1; // -1 when the dump did not say
};

// Every UDP socket of one family on this machine's network, from one dump over `fd`. False when
// the dump did not complete.
bool dumpUdpSockets(int fd, uint32_t seq, uint8_t family, std::vector<DumpedSocket>& out) {
    inet_diag_req_v2 request{};
    request.sdiag_family = family;
    request.sdiag_protocol = IPPROTO_UDP;
    request.idiag_states = ~0u;
    if (!sendSockDiag(fd, seq, NLM_F_REQUEST | NLM_F_DUMP, request))
        return false;
    alignas(nlmsghdr) static thread_local char reply[64 * 1024];
    for (;;) {
        ssize_t n;
        // A dump comes in parts as the reader makes room; each part waits at most a moment.
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 1000) != 1)
            return false;
        while ((n = ::recv(fd, reply, sizeof(reply), MSG_DONTWAIT)) < 0 && errno == EINTR) {
        }
        if (n <= 0)
            return false;
        unsigned left = static_cast<unsigned>(n);
        for (const auto* h = reinterpret_cast<const nlmsghdr*>(reply); NLMSG_OK(h, left); h = NLMSG_NEXT(h, left)) {
            if (h->nlmsg_seq != seq)
                continue;
            if (h->nlmsg_type == NLMSG_DONE)
                return true;
            if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY || h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg)))
                return false;
            DumpedSocket d;
            d.msg = *static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
            const auto* a = reinterpret_cast<const rtattr*>(static_cast<const char*>(NLMSG_DATA(h)) +
                                                            NLMSG_ALIGN(sizeof(inet_diag_msg)));
            int attrs = static_cast<int>(h->nlmsg_len) - static_cast<int>(NLMSG_LENGTH(sizeof(inet_diag_msg)));
            for (; RTA_OK(a, attrs); a = RTA_NEXT(a, attrs))
                if (a->rta_type == INET_DIAG_SKV6ONLY && RTA_PAYLOAD(a) >= 1)
                    d.v6only = *static_cast<const unsigned char*>(RTA_DATA(a));
            out.push_back(d);
        }
    }
}

// Whether the dumped socket, the only one on the sender's port, is the one a datagram from
// `receiver` to `sender` reaches: bound to loopback or any, connected nowhere else, bound to no
// device, and for an IPv6 socket one that takes IPv4.
bool soleSocketIsSender(const DumpedSocket& d, const Ipv4Address& sender, const Ipv4Address& receiver) {
    const inet_diag_msg& m = d.msg;
    if (!isSenderSocket(m, sender) || m.id.idiag_if != 0)
        return false;
    if (m.idiag_family == AF_INET) {
        uint32_t peer = ntohl(m.id.idiag_dst[0]);
        uint16_t peerPort = ntohs(m.id.idiag_dport);
        return (peer == 0 && peerPort == 0) || (peer == receiver.ip && peerPort == receiver.port);
    }
    // An IPv6 socket is taken only unconnected and when it says it takes IPv4.
    const auto* w = m.id.idiag_dst;
    bool unconnected = w[0] == 0 && w[1] == 0 && w[2] == 0 && w[3] == 0 && m.id.idiag_dport == 0;
    return unconnected && d.v6only == 0;
}

uint16_t localPort(const DumpedSocket& d) {
    return ntohs(d.msg.id.idiag_sport);
}

} // namespace

void UdpPeerFinder::findAll(const Ipv4Address* senders, size_t n, const Ipv4Address& receiver, UdpPeer* out,
                            bool* found) {
    // Which senders are new to this batch; a repeated one takes the first one's answer.
    std::vector<size_t> firstOf(n);
    size_t distinct = 0;
    for (size_t i = 0; i < n; ++i) {
        size_t same = 0;
        while (same < i && !(senders[same] == senders[i]))
            ++same;
        firstOf[i] = same;
        distinct += same == i;
    }
    // Many senders at once: one dump of the table answers every sender whose port exactly one
    // socket holds; the others are asked for one by one, as always.
    std::vector<DumpedSocket> table;
    bool dumped = false;
    if (distinct >= kDumpFrom) {
        if (fd_ < 0)
            fd_ = openSockDiag();
        dumped =
            fd_ >= 0 && dumpUdpSockets(fd_, ++seq_, AF_INET, table) && dumpUdpSockets(fd_, ++seq_, AF_INET6, table);
        if (!dumped && fd_ >= 0) {
            ::close(fd_);
            fd_ = -1;
        }
        if (dumped)
            std::sort(table.begin(), table.end(),
                      [](const DumpedSocket& a, const DumpedSocket& b) { return localPort(a) < localPort(b); });
    }
    for (size_t i = 0; i < n; ++i) {
        if (firstOf[i] != i) {
            out[i] = out[firstOf[i]];
            found[i] = found[firstOf[i]];
            continue;
        }
        if (dumped) {
            auto lo = std::lower_bound(table.begin(), table.end(), senders[i].port,
                                       [](const DumpedSocket& d, uint16_t port) { return localPort(d) < port; });
            auto hi = lo;
            while (hi != table.end() && localPort(*hi) == senders[i].port)
                ++hi;
            if (hi - lo == 0) {
                // Nobody holds the port any more: the sender is gone.
                found[i] = false;
                continue;
            }
            if (hi - lo == 1 && soleSocketIsSender(*lo, senders[i], receiver)) {
                out[i].uid = lo->msg.idiag_uid;
                out[i].inode = lo->msg.idiag_inode;
                found[i] = true;
                continue;
            }
        }
        found[i] = find(senders[i], receiver, out[i]);
    }
}

int UdpSocket::recvBatch(char* buffers, size_t capacity, ReceivedDatagram* out, size_t count, unsigned long& error) {
    constexpr size_t kMost = 64;
    if (count > kMost)
        count = kMost;
    sockaddr_in names[kMost];
    iovec iov[kMost];
    mmsghdr msgs[kMost];
    std::memset(msgs, 0, sizeof(mmsghdr) * count);
    for (size_t i = 0; i < count; ++i) {
        iov[i] = {buffers + i * capacity, capacity};
        msgs[i].msg_hdr.msg_name = &names[i];
        msgs[i].msg_hdr.msg_namelen = sizeof(names[i]);
        msgs[i].msg_hdr.msg_iov = &iov[i];
        msgs[i].msg_hdr.msg_iovlen = 1;
    }
    int r;
    // MSG_TRUNC makes the kernel give each datagram's real length, so an oversized one is seen.
    while ((r = ::recvmmsg(fd_, msgs, static_cast<unsigned>(count), MSG_DONTWAIT | MSG_TRUNC, nullptr)) < 0 &&
           errno == EINTR) {
    }
    if (r < 0) {
        error = errno == EAGAIN || errno == EWOULDBLOCK ? kErrorSuccess : socketErrorNumber(errno);
        return errno == EAGAIN || errno == EWOULDBLOCK ? 0 : -1;
    }
    for (int i = 0; i < r; ++i) {
        out[i].from = {ntohl(names[i].sin_addr.s_addr), ntohs(names[i].sin_port)};
        if (msgs[i].msg_len > capacity || (msgs[i].msg_hdr.msg_flags & MSG_TRUNC)) {
            out[i].length = -1;
            out[i].error = kWsaEMsgSize;
        } else {
            out[i].length = static_cast<int>(msgs[i].msg_len);
            out[i].error = kErrorSuccess;
        }
    }
    error = kErrorSuccess;
    return r;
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
