#include "app/core/request_relay.h"
#include "tests/support/foreign_user.h"
#include "tests/support/qt_app.h"
#include "tests/support/test_env.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QEventLoop>

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// Bounds a wait for something that happens at once on an idle machine.
constexpr auto kGenerous = std::chrono::seconds(20);

// Runs the calling thread's events, which drive the relay, until `cond` holds.
bool pumpUntil(const std::function<bool()>& cond, std::chrono::milliseconds timeout = kGenerous) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!cond()) {
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    }
    return true;
}

bool readable(int fd) {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, 0) == 1;
}

int connectTo(uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// The bytes of `fd` that are there now, pumping events until `n` have come.
std::string receive(int fd, size_t n) {
    std::string got;
    pumpUntil([&] {
        char buf[4096];
        while (got.size() < n && readable(fd)) {
            ssize_t r = ::recv(fd, buf, std::min(sizeof buf, n - got.size()), 0);
            if (r <= 0)
                return true;
            got.append(buf, static_cast<size_t>(r));
        }
        return got.size() >= n;
    });
    return got;
}

// A relay, a server of the test's own behind it, and a manager played by hand: a socket of this
// process that speaks SOCKS to the relay and then takes what the server sends only when told.
class Tunnel {
public:
    explicit Tunnel(qint64 limit)
        : relay_(limit, "127.0.0.1"), listener_(testsupport::loopbackSocket(SOCK_STREAM, 4, port_)) {
        QObject::connect(&relay_, &RequestRelay::limitPassed, [this] { ++limitPassed_; });
    }
    ~Tunnel() {
        for (int fd : {manager_, sender_, listener_})
            if (fd >= 0)
                ::close(fd);
    }
    RequestRelay& relay() { return relay_; }
    int manager() const { return manager_; }
    int sender() const { return sender_; }
    int limitPassed() const { return limitPassed_; }

    // The greeting, the request to the test's server and the server's side of the connection.
    bool open() {
        manager_ = connectTo(relay_.proxy().port());
        const char greeting[] = {5, 1, 0};
        if (manager_ < 0 || ::send(manager_, greeting, sizeof greeting, MSG_NOSIGNAL) != 3 ||
            receive(manager_, 2) != std::string("\x05\x00", 2))
            return false;
        char request[10] = {5, 1, 0, 1, 127, 0, 0, 1, 0, 0};
        const uint16_t port = htons(port_);
        std::memcpy(request + 8, &port, 2);
        if (::send(manager_, request, sizeof request, MSG_NOSIGNAL) != 10)
            return false;
        if (!pumpUntil([this] { return readable(listener_); }))
            return false;
        sender_ = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        const std::string answer = receive(manager_, 10);
        return sender_ >= 0 && answer.size() == 10 && answer[1] == 0;
    }

    // The server sends until nothing moves for a while: the manager takes nothing, so the relay
    // stops reading and the sender's window shuts. The bytes sent.
    int64_t fill() {
        const std::string chunk(64 * 1024, 'x');
        int64_t sent = 0;
        auto lastMove = std::chrono::steady_clock::now();
        while (std::chrono::steady_clock::now() - lastMove < std::chrono::milliseconds(300)) {
            ssize_t n = ::send(sender_, chunk.data(), chunk.size(), MSG_NOSIGNAL);
            if (n > 0) {
                sent += n;
                lastMove = std::chrono::steady_clock::now();
            }
            QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        }
        return sent;
    }

    // Waits until the sender has probed the shut window `times` times in a row.
    bool probedTheShutWindow(int times) {
        return pumpUntil([&] {
            tcp_info info{};
            socklen_t len = sizeof info;
            return ::getsockopt(sender_, IPPROTO_TCP, TCP_INFO, &info, &len) == 0 && info.tcpi_backoff >= times;
        });
    }

private:
    RequestRelay relay_;
    uint16_t port_ = 0;
    int listener_ = -1;
    int manager_ = -1;
    int sender_ = -1;
    int limitPassed_ = 0;
};

class RequestRelayTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { testsupport::ensureCoreApplication(); }
    testsupport::ScopedEnvironment env_;
};

} // namespace

// Every byte the server sends is counted as it passes; one past the limit cuts both connections.
TEST_F(RequestRelayTest, CountsWhatTheServerSendsAndCutsPastTheLimit) {
    Tunnel t(1000);
    ASSERT_TRUE(t.relay().listening());
    ASSERT_TRUE(t.open());
    const std::string first(600, 'a');
    ASSERT_EQ(::send(t.sender(), first.data(), first.size(), MSG_NOSIGNAL), 600);
    EXPECT_EQ(receive(t.manager(), 600), first);
    EXPECT_EQ(t.relay().received(), 600);
    EXPECT_EQ(t.limitPassed(), 0);

    const std::string more(401, 'b');
    ASSERT_EQ(::send(t.sender(), more.data(), more.size(), MSG_NOSIGNAL), 401);
    ASSERT_TRUE(pumpUntil([&] { return t.limitPassed() == 1; }));
    EXPECT_EQ(t.relay().received(), 1001);
    // The manager reads the end, nothing of the last bytes; the sender hears the reset.
    char c;
    EXPECT_LE(::recv(t.manager(), &c, 1, 0), 0);
    pollfd p{t.sender(), POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 20000), 1);
    EXPECT_LT(::recv(t.sender(), &c, 1, 0), 0);
    EXPECT_EQ(errno, ECONNRESET);
}

// A sender that filled the window of a connection the relay cuts is told at once that nothing
// more is taken. After a graceful close it would wait on the shut window until its next probe,
// many seconds later.
TEST_F(RequestRelayTest, TheSenderOfACutConnectionHearsItsEndAtOnce) {
    Tunnel t(1ll << 40);
    ASSERT_TRUE(t.open());
    const int64_t sent = t.fill();
    ASSERT_GT(sent, 0);
    // The relay holds only a little of it.
    EXPECT_LT(t.relay().received(), sent);
    // The sender has probed the shut window a few times, so that it probes seldom now: only an
    // answer of the closed end itself tells it soon.
    ASSERT_TRUE(t.probedTheShutWindow(3));
    t.relay().cut();

    pollfd p{t.sender(), POLLOUT, 0};
    ASSERT_EQ(::poll(&p, 1, 20000), 1) << "the sender still waits on the shut window";
    const std::string more(1024, 'y');
    errno = 0;
    EXPECT_LT(::send(t.sender(), more.data(), more.size(), MSG_NOSIGNAL), 0);
    EXPECT_TRUE(errno == ECONNRESET || errno == EPIPE) << std::strerror(errno);
    // Nothing more comes in afterwards.
    EXPECT_LT(connectTo(t.relay().proxy().port()), 0);
}

// Another local user that connects to the relay's port first is turned away; the manager's own
// connection that follows is served.
TEST_F(RequestRelayTest, AStrangerIsTurnedAwayAndTheManagerServed) {
    if (!testsupport::ForeignUser::available())
        GTEST_SKIP() << "needs root to act as another user";
    Tunnel t(1000);
    const uint16_t port = t.relay().proxy().port();
    testsupport::ForeignUser stranger;
    ASSERT_TRUE(stranger.start([port](int control) {
        const int fd = connectTo(port);
        if (fd < 0)
            return testsupport::foreignTell(control, 'f') ? 1 : 2;
        testsupport::foreignTell(control, 'c');
        // The end of the connection, or nothing within the time.
        pollfd p{fd, POLLIN, 0};
        char c;
        const bool ended = ::poll(&p, 1, 20000) == 1 && ::recv(fd, &c, 1, 0) <= 0;
        testsupport::foreignTell(control, ended ? 'e' : 't');
        return 0;
    }));
    char c = 0;
    ASSERT_TRUE(stranger.hear(c));
    ASSERT_EQ(c, 'c');
    ASSERT_TRUE(t.open());
    const std::string bytes(100, 'z');
    ASSERT_EQ(::send(t.sender(), bytes.data(), bytes.size(), MSG_NOSIGNAL), 100);
    EXPECT_EQ(receive(t.manager(), 100), bytes);
    ASSERT_TRUE(stranger.hear(c));
    EXPECT_EQ(c, 'e') << "the stranger's connection was left open";
}
