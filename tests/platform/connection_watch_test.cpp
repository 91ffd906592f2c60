#include "platform/connection_watch.h"
#include "tests/support/test_env.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

using platform::NewTcpConnection;

namespace {

// Bounds a wait for something that happens at once on an idle machine.
constexpr int kGenerousMs = 20000;

// A loopback listener of the test's own and the connections made to it: the client end (as the
// library that opened it holds it) and the accepted end (the sender).
class Link {
public:
    Link() : listener_(testsupport::loopbackSocket(SOCK_STREAM, 4, port_)) {}
    ~Link() {
        for (int fd : {client_, sender_, listener_})
            if (fd >= 0)
                ::close(fd);
    }
    uint16_t port() const { return port_; }
    int client() const { return client_; }
    int sender() const { return sender_; }
    bool connect() {
        client_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(port_);
        if (::connect(client_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
            return false;
        sender_ = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        return sender_ >= 0;
    }
    void closeClient() {
        ::close(client_);
        client_ = -1;
    }
    // Sends until the client's window is shut and the sender's buffer full: nothing moves for a
    // while. The bytes sent.
    int64_t fill() {
        const std::string chunk(64 * 1024, 'x');
        int64_t sent = 0;
        while (true) {
            ssize_t n = ::send(sender_, chunk.data(), chunk.size(), MSG_NOSIGNAL);
            if (n > 0) {
                sent += n;
                continue;
            }
            pollfd p{sender_, POLLOUT, 0};
            if (::poll(&p, 1, 200) == 0)
                return sent;
        }
    }

    // Waits until the sender has probed the client's shut window `times` times in a row.
    bool probedTheShutWindow(int times) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kGenerousMs);
        while (std::chrono::steady_clock::now() < deadline) {
            tcp_info info{};
            socklen_t len = sizeof info;
            if (::getsockopt(sender_, IPPROTO_TCP, TCP_INFO, &info, &len) == 0 && info.tcpi_backoff >= times)
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }

private:
    uint16_t port_ = 0;
    int listener_ = -1;
    int client_ = -1;
    int sender_ = -1;
};

} // namespace

// Only a connection opened after the watch is followed, and what it has received is counted.
TEST(NewTcpConnectionTest, FollowsOnlyAConnectionOpenedAfterIt) {
    Link earlier;
    ASSERT_TRUE(earlier.connect());
    NewTcpConnection onEarlier(earlier.port(), "127.0.0.1");
    EXPECT_EQ(onEarlier.received(), -1);

    Link link;
    NewTcpConnection watch(link.port(), "127.0.0.1");
    EXPECT_EQ(watch.received(), -1);
    ASSERT_TRUE(link.connect());
    const std::string bytes(1000, 'b');
    ASSERT_EQ(::send(link.sender(), bytes.data(), bytes.size(), MSG_NOSIGNAL), 1000);
    char buf[1000];
    ASSERT_EQ(::recv(link.client(), buf, sizeof buf, MSG_WAITALL), 1000);
    EXPECT_EQ(watch.received(), 1000);
    EXPECT_EQ(onEarlier.received(), -1);
    NewTcpConnection elsewhere(link.port(), "127.0.0.2");
    EXPECT_EQ(elsewhere.received(), -1);
}

// A cut ends a read its owner is blocked in, as if the peer had closed.
TEST(NewTcpConnectionTest, ACutEndsTheOwnersBlockedRead) {
    Link link;
    NewTcpConnection watch(link.port(), "127.0.0.1");
    ASSERT_TRUE(link.connect());
    ssize_t got = -2;
    std::thread owner([&] {
        char c;
        got = ::recv(link.client(), &c, 1, 0);
    });
    ASSERT_EQ(watch.received(), 0);
    watch.cut();
    owner.join();
    EXPECT_EQ(got, 0);
}

// A sender that filled the window of a connection that is cut, then drained and closed by its
// owner (as the network thread does with an aborted answer), is told at once that nothing more is
// taken. Reads after the cut do not announce the window they free, and a graceful close would
// leave the sender waiting on the shut window until its next probe, many seconds later.
TEST(NewTcpConnectionTest, TheSenderOfACutConnectionHearsItsEndWhenTheOwnerCloses) {
    Link link;
    NewTcpConnection watch(link.port(), "127.0.0.1");
    ASSERT_TRUE(link.connect());
    const int64_t sent = link.fill();
    ASSERT_GT(sent, 0);
    // The sender has probed the shut window a few times, so that it probes seldom now: only an
    // answer of the closed end itself tells it soon.
    ASSERT_TRUE(link.probedTheShutWindow(3));
    watch.cut();
    char buf[64 * 1024];
    int64_t drained = 0;
    ssize_t n = 0;
    while ((n = ::recv(link.client(), buf, sizeof buf, 0)) > 0)
        drained += n;
    EXPECT_EQ(n, 0);
    EXPECT_GT(drained, 0);
    link.closeClient();

    pollfd p{link.sender(), POLLOUT, 0};
    ASSERT_EQ(::poll(&p, 1, kGenerousMs), 1) << "the sender still waits on the shut window";
    const std::string more(1024, 'y');
    errno = 0;
    EXPECT_LT(::send(link.sender(), more.data(), more.size(), MSG_NOSIGNAL), 0);
    EXPECT_TRUE(errno == ECONNRESET || errno == EPIPE) << std::strerror(errno);
}
