#include "platform/udp_socket.h"

#include "platform/error_codes.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <linux/filter.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/sock_diag.h>
#include <mutex>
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

// What one reply of the kernel to an exact request says of `sender`.
PeerLookup readReply(const nlmsghdr& h, const Ipv4Address& sender, UdpPeer& out) {
    if (h.nlmsg_type == NLMSG_ERROR && h.nlmsg_len >= NLMSG_LENGTH(sizeof(nlmsgerr))) {
        const auto* e = static_cast<const nlmsgerr*>(NLMSG_DATA(&h));
        return e->error == -ENOENT ? PeerLookup::None : PeerLookup::Failed;
    }
    if (h.nlmsg_type != SOCK_DIAG_BY_FAMILY || h.nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg)))
        return PeerLookup::Failed;
    const auto* m = static_cast<const inet_diag_msg*>(NLMSG_DATA(&h));
    // The socket a reply would reach is not on the sender's port: none is bound there.
    if (!isSenderSocket(*m, sender))
        return PeerLookup::None;
    out.uid = m->idiag_uid;
    out.inode = m->idiag_inode;
    return PeerLookup::Found;
}

// The reply to one exact request over the netlink socket `fd`: the inet_diag message of the
// socket, the kernel's "no such socket", or no answer. `broken` is set when the socket can no
// longer be trusted to pair requests with replies.
PeerLookup askSockDiag(int fd, uint32_t seq, const inet_diag_req_v2& request, const Ipv4Address& sender, UdpPeer& out,
                       bool& broken) {
    broken = false;
    if (!sendSockDiag(fd, seq, NLM_F_REQUEST, request)) {
        broken = true;
        return PeerLookup::Failed;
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
            return PeerLookup::Failed;
        }
        const auto* h = reinterpret_cast<const nlmsghdr*>(reply);
        if (!NLMSG_OK(h, static_cast<unsigned>(n))) {
            broken = true;
            return PeerLookup::Failed;
        }
        if (h->nlmsg_seq != seq)
            continue;
        return readReply(*h, sender, out);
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

bool UdpSocket::reportUnservedPorts(unsigned long& error) {
    // The kernel's "port unreachable" answer becomes the socket's pending error, which the next
    // receive returns, as it does for a connected socket.
    int on = 1;
    if (::setsockopt(fd_, IPPROTO_IP, IP_RECVERR, &on, sizeof(on)) != 0) {
        error = socketErrorNumber(errno);
        return false;
    }
    error = kErrorSuccess;
    return true;
}

bool UdpSocket::acceptOnlyFrom(const Ipv4Address& sender, unsigned long& error) {
    // Classic BPF over the IPv4 header (SKF_NET_OFF) and the UDP header after it, whatever the
    // header's length: the source address, then the source port; anything else, or a packet too
    // short to hold both, is dropped whole.
    sock_filter code[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, static_cast<uint32_t>(SKF_NET_OFF) + 12),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, sender.ip, 0, 4),
        BPF_STMT(BPF_LDX | BPF_B | BPF_MSH, static_cast<uint32_t>(SKF_NET_OFF)),
        BPF_STMT(BPF_LD | BPF_H | BPF_IND, static_cast<uint32_t>(SKF_NET_OFF)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, sender.port, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, 0xFFFFFFFFu),
        BPF_STMT(BPF_RET | BPF_K, 0),
    };
    sock_fprog program{static_cast<unsigned short>(sizeof(code) / sizeof(code[0])), code};
    if (::setsockopt(fd_, SOL_SOCKET, SO_ATTACH_FILTER, &program, sizeof(program)) != 0) {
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

bool UdpSocket::setReceiveQueue(int bytes) {
    if (::setsockopt(fd_, SOL_SOCKET, SO_RCVBUFFORCE, &bytes, sizeof(bytes)) == 0)
        return true;
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof(bytes));
    return false;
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

bool UdpPeer::ourUserOrRoot() const {
    // Asked for every datagram a flood brings: the system call once, as nothing here changes the
    // process's user.
    static const uid_t self = ::geteuid();
    return uid == self || uid == 0;
}

PeerLookup findLocalUdpPeer(const Ipv4Address& sender, const Ipv4Address& receiver, UdpPeer& out) {
    int fd = openSockDiag();
    if (fd < 0)
        return PeerLookup::Failed;
    bool broken = false;
    PeerLookup answer = askSockDiag(fd, 1, exactRequest(sender, receiver), sender, out, broken);
    ::close(fd);
    return answer;
}

UdpPeerFinder::UdpPeerFinder() = default;

UdpPeerFinder::~UdpPeerFinder() {
    if (fd_ >= 0)
        ::close(fd_);
}

PeerLookup UdpPeerFinder::find(const Ipv4Address& sender, const Ipv4Address& receiver, UdpPeer& out) {
    if (fd_ < 0 && (fd_ = openSockDiag()) < 0)
        return PeerLookup::Failed;
    bool broken = false;
    PeerLookup answer = askSockDiag(fd_, ++seq_, exactRequest(sender, receiver), sender, out, broken);
    if (broken) {
        // Asked again on a fresh socket, so that one lost reply cannot shift every later one.
        ::close(fd_);
        fd_ = -1;
    }
    return answer;
}

void UdpPeerFinder::findEach(const Ipv4Address* senders, size_t n, const Ipv4Address& receiver, UdpPeer* out,
                             PeerLookup* answers) {
    n = std::min(n, kMostAtOnce);
    for (size_t i = 0; i < n; ++i)
        answers[i] = PeerLookup::Failed;
    if (n == 0 || (fd_ < 0 && (fd_ = openSockDiag()) < 0))
        return;
    struct Question {
        nlmsghdr header;
        inet_diag_req_v2 body;
    };
    Question questions[kMostAtOnce];
    std::memset(questions, 0, sizeof(Question) * n);
    const uint32_t first = seq_ + 1;
    for (size_t i = 0; i < n; ++i) {
        questions[i].header.nlmsg_len = sizeof(Question);
        questions[i].header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
        questions[i].header.nlmsg_flags = NLM_F_REQUEST;
        questions[i].header.nlmsg_seq = ++seq_;
        questions[i].body = exactRequest(senders[i], receiver);
    }
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    ssize_t sent;
    while ((sent = ::sendto(fd_, questions, sizeof(Question) * n, 0, reinterpret_cast<sockaddr*>(&kernel),
                            sizeof(kernel))) < 0 &&
           errno == EINTR) {
    }
    bool broken = sent != static_cast<ssize_t>(sizeof(Question) * n);
    // The kernel answers each question with one message, all queued before the send returns.
    constexpr size_t kReplySize = 1024;
    alignas(nlmsghdr) static thread_local char replies[kMostAtOnce][kReplySize];
    iovec iov[kMostAtOnce];
    mmsghdr msgs[kMostAtOnce];
    std::memset(msgs, 0, sizeof(mmsghdr) * n);
    for (size_t i = 0; i < n; ++i) {
        iov[i] = {replies[i], kReplySize};
        msgs[i].msg_hdr.msg_iov = &iov[i];
        msgs[i].msg_hdr.msg_iovlen = 1;
    }
    size_t answered = 0;
    while (!broken && answered < n) {
        int r;
        while ((r = ::recvmmsg(fd_, msgs, static_cast<unsigned>(n), MSG_DONTWAIT, nullptr)) < 0 && errno == EINTR) {
        }
        if (r <= 0) {
            broken = true;
            break;
        }
        for (int k = 0; k < r; ++k) {
            const auto* h = reinterpret_cast<const nlmsghdr*>(replies[k]);
            if (!NLMSG_OK(h, msgs[k].msg_len)) {
                broken = true;
                break;
            }
            // An answer to an older question is passed over by its number.
            const uint32_t i = h->nlmsg_seq - first;
            if (i >= n)
                continue;
            answers[i] = readReply(*h, senders[i], out[i]);
            ++answered;
        }
    }
    if (broken) {
        // Asked again on a fresh socket, so that one lost reply cannot shift every later one.
        ::close(fd_);
        fd_ = -1;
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
