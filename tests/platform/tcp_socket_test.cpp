#include "platform/error_codes.h"
#include "platform/tcp_socket.h"
#include "tests/support/test_env.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <iostream>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

using platform::Ipv4Address;
using platform::TcpSocket;

namespace {

// Bounds a wait for something that happens at once on an idle machine.
constexpr int kGenerousMs = 20000;

// A loopback TCP socket of the test's own, bound to a port of the system's choice; listening or
// not (a bound port that does not listen refuses every connect, and no other program takes it).
class Peer {
public:
    explicit Peer(bool listening) { fd_ = testsupport::loopbackSocket(SOCK_STREAM, listening ? 4 : 0, port_); }
    ~Peer() {
        if (accepted_ >= 0)
            ::close(accepted_);
        ::close(fd_);
    }
    uint16_t port() const { return port_; }
    // The accepted end of the connection, or -1 when none came.
    int accept() {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, kGenerousMs) == 1)
            accepted_ = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        return accepted_;
    }
    // Closes the accepted end, with a reset when `reset` (no lingering data, RST at once).
    void closeAccepted(bool reset) {
        if (reset) {
            linger l{1, 0};
            ::setsockopt(accepted_, SOL_SOCKET, SO_LINGER, &l, sizeof(l));
        }
        ::close(accepted_);
        accepted_ = -1;
    }

private:
    int fd_ = -1;
    int accepted_ = -1;
    uint16_t port_ = 0;
};

// Until `fd` is ready for `events` (0: until it reports an error or hang-up, which poll always reports).
bool waitFor(int fd, short events) {
    pollfd p{fd, events, 0};
    return ::poll(&p, 1, kGenerousMs) == 1;
}

// Connects as the link does: at once, or under way and finished when the socket turns writable.
// The outcome's error number.
unsigned long connectAndFinish(TcpSocket& s, const std::string& host, uint16_t port) {
    unsigned long error = 0;
    if (s.connect(host, port, error))
        return error;
    if (error != platform::kWsaEWouldBlock)
        return error;
    if (!waitFor(s.fd(), POLLOUT))
        return platform::kWsaETimedOut;
    return s.pendingError();
}

std::unique_ptr<TcpSocket> openSocket() {
    unsigned long error = 1;
    auto s = TcpSocket::open(error);
    EXPECT_TRUE(s);
    EXPECT_EQ(error, 0u);
    return s;
}

TEST(TcpSocket, OpensNonBlockingAndClosedOnExecAndClosesItsDescriptor) {
    int fd = -1;
    {
        auto s = openSocket();
        ASSERT_TRUE(s);
        fd = s->fd();
        EXPECT_TRUE(::fcntl(fd, F_GETFL) & O_NONBLOCK);
        EXPECT_TRUE(::fcntl(fd, F_GETFD) & FD_CLOEXEC);
    }
    EXPECT_LT(::fcntl(fd, F_GETFD), 0);
    EXPECT_EQ(errno, EBADF);
}

TEST(TcpSocket, KeepAliveAndNoDelayAreSet) {
    auto s = openSocket();
    ASSERT_TRUE(s);
    int value = -1;
    unsigned long error = 1;
    ASSERT_TRUE(s->keepAlive(value, error));
    EXPECT_EQ(value, 0);
    EXPECT_TRUE(s->setKeepAlive(true, error));
    EXPECT_EQ(error, 0u);
    ASSERT_TRUE(s->keepAlive(value, error));
    EXPECT_NE(value, 0);
    EXPECT_TRUE(s->setNoDelay(true, error));
    int noDelay = 0;
    socklen_t len = sizeof(noDelay);
    ASSERT_EQ(::getsockopt(s->fd(), IPPROTO_TCP, TCP_NODELAY, &noDelay, &len), 0);
    EXPECT_NE(noDelay, 0);
}

TEST(TcpSocket, ConnectsToAListeningLoopbackPortByAddressOrName) {
    for (const char* host : {"127.0.0.1", "localhost"}) {
        SCOPED_TRACE(host);
        if (std::string(host) == "localhost" && !testsupport::localhostResolves()) {
            std::cout << "\"localhost\" names nothing on this machine: only the address is tried\n";
            continue;
        }
        Peer peer(true);
        ASSERT_NE(peer.port(), 0);
        auto s = openSocket();
        ASSERT_TRUE(s);
        EXPECT_EQ(connectAndFinish(*s, host, peer.port()), 0u);
        EXPECT_GE(peer.accept(), 0);
        EXPECT_EQ(s->pendingError(), 0u);
    }
}

TEST(TcpSocket, RefusedConnectGives10061) {
    Peer closedPort(false);
    ASSERT_NE(closedPort.port(), 0);
    auto s = openSocket();
    ASSERT_TRUE(s);
    EXPECT_EQ(connectAndFinish(*s, "127.0.0.1", closedPort.port()), platform::kWsaEConnRefused);
    // Read once, the outcome is gone.
    EXPECT_EQ(s->pendingError(), 0u);
}

TEST(TcpSocket, NameThatDoesNotResolveGives11001) {
    for (const char* host : {"", "no-such-host.invalid"}) {
        SCOPED_TRACE(host);
        auto s = openSocket();
        ASSERT_TRUE(s);
        unsigned long error = 0;
        EXPECT_FALSE(s->connect(host, 80, error));
        EXPECT_EQ(error, platform::kWsaHostNotFound);
    }
}

class TcpConnected : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_NE(peer.port(), 0);
        socket = openSocket();
        ASSERT_TRUE(socket);
        ASSERT_EQ(connectAndFinish(*socket, "127.0.0.1", peer.port()), 0u);
        other = peer.accept();
        ASSERT_GE(other, 0);
    }
    Peer peer{true};
    std::unique_ptr<TcpSocket> socket;
    int other = -1;
};

TEST_F(TcpConnected, SendsAndReceivesWithoutWaiting) {
    unsigned long error = 0;
    char buf[64] = {};
    // Nothing there yet: would block, at once.
    EXPECT_EQ(socket->recv(buf, sizeof(buf), error), -1);
    EXPECT_EQ(error, platform::kWsaEWouldBlock);

    EXPECT_EQ(socket->send("hello", 5, error), 5);
    EXPECT_EQ(error, 0u);
    ASSERT_TRUE(waitFor(other, POLLIN));
    ASSERT_EQ(::recv(other, buf, sizeof(buf), 0), 5);
    EXPECT_EQ(std::string(buf, 5), "hello");

    ASSERT_EQ(::send(other, "answer", 6, 0), 6);
    ASSERT_TRUE(waitFor(socket->fd(), POLLIN));
    // A peek leaves the bytes for the read that follows.
    EXPECT_EQ(socket->recv(buf, 1, error, true), 1);
    EXPECT_EQ(buf[0], 'a');
    EXPECT_EQ(socket->recv(buf, sizeof(buf), error), 6);
    EXPECT_EQ(std::string(buf, 6), "answer");
    EXPECT_EQ(socket->recv(buf, sizeof(buf), error), -1);
    EXPECT_EQ(error, platform::kWsaEWouldBlock);
}

TEST_F(TcpConnected, FullSendBufferWouldBlock) {
    int small = 4096;
    ::setsockopt(socket->fd(), SOL_SOCKET, SO_SNDBUF, &small, sizeof(small));
    const std::string chunk(65536, 'x');
    unsigned long error = 0;
    long long total = 0;
    int n;
    // The peer reads nothing, so the buffers fill up and the send stops taking bytes.
    while ((n = socket->send(chunk.data(), chunk.size(), error)) > 0 && total < (1LL << 30))
        total += n;
    EXPECT_EQ(n, -1);
    EXPECT_EQ(error, platform::kWsaEWouldBlock);
    EXPECT_GT(total, 0);
}

TEST_F(TcpConnected, ShutdownEndsTheStreamForThePeer) {
    unsigned long error = 1;
    ASSERT_TRUE(socket->shutdownSend(error));
    EXPECT_EQ(error, 0u);
    ASSERT_TRUE(waitFor(other, POLLIN));
    char c;
    EXPECT_EQ(::recv(other, &c, 1, 0), 0);
    // The other direction still carries data.
    ASSERT_EQ(::send(other, "z", 1, 0), 1);
    ASSERT_TRUE(waitFor(socket->fd(), POLLIN));
    EXPECT_EQ(socket->recv(&c, 1, error), 1);
}

struct PeerGone {
    const char* name;
    bool reset;
};

class TcpPeerGone : public TcpConnected, public ::testing::WithParamInterface<PeerGone> {};

// A closing peer is seen as the end of the stream, a resetting one as 10054; either way a later
// send fails (no signal) with 10054 once the reset has come back.
TEST_P(TcpPeerGone, IsSeenOnTheNextRead) {
    peer.closeAccepted(GetParam().reset);
    ASSERT_TRUE(waitFor(socket->fd(), POLLIN));
    unsigned long error = 0;
    char c;
    if (GetParam().reset) {
        EXPECT_EQ(socket->recv(&c, 1, error, true), -1);
        EXPECT_EQ(error, platform::kWsaEConnReset);
    } else {
        EXPECT_EQ(socket->recv(&c, 1, error, true), 0);
        EXPECT_EQ(socket->recv(&c, 1, error), 0);
        // The first send after a close is taken and draws the reset (polled as an error or hang-up).
        EXPECT_EQ(socket->send("x", 1, error), 1);
        ASSERT_TRUE(waitFor(socket->fd(), 0));
    }
    EXPECT_EQ(socket->send("x", 1, error), -1);
    EXPECT_EQ(error, platform::kWsaEConnReset);
    EXPECT_EQ(socket->send("x", 1, error), -1);
    EXPECT_EQ(error, platform::kWsaEConnReset);
}

INSTANTIATE_TEST_SUITE_P(Ways, TcpPeerGone, ::testing::Values(PeerGone{"close", false}, PeerGone{"reset", true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(SocketErrors, OneMappingForStreamAndDatagramSockets) {
    using platform::SocketKind;
    struct Case {
        int errnoValue;
        unsigned long stream;
        unsigned long datagram;
    } cases[] = {
        {0, 0, 0},
        {EAGAIN, 10035, 10060},
        {EWOULDBLOCK, 10035, 10060},
        {EINPROGRESS, 10035, 10035},
        {EALREADY, 10035, 10035},
        {ECONNREFUSED, 10061, 10054},
        {ECONNRESET, 10054, 10054},
        {EPIPE, 10054, 10054},
        {ETIMEDOUT, 10060, 10060},
        {EMSGSIZE, 10040, 10040},
        {EADDRINUSE, 10048, 10048},
        {EADDRNOTAVAIL, 10049, 10049},
        {ENETUNREACH, 10051, 10051},
        {EHOSTUNREACH, 10065, 10065},
        // No WinSock number: the errno as it stands.
        {EBADF, EBADF, EBADF},
        {EACCES, EACCES, EACCES},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.errnoValue);
        EXPECT_EQ(platform::socketErrorNumber(c.errnoValue, SocketKind::Stream), c.stream);
        EXPECT_EQ(platform::socketErrorNumber(c.errnoValue, SocketKind::Datagram), c.datagram);
        EXPECT_EQ(platform::socketErrorNumber(c.errnoValue), c.datagram);
    }
}

} // namespace
