#include "platform/own_connection.h"
#include "tests/support/foreign_user.h"
#include "tests/support/test_env.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <chrono>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

using platform::ConnectionOrigin;

namespace {

// Bounds a wait for something that happens at once on an idle machine.
constexpr int kGenerousMs = 20000;

// A connect to 127.0.0.1:port (or [::1]:port) from a new socket; -1 when it fails. Only system
// calls, for the child of a fork.
int connectTo(uint16_t port, bool six = false) {
    const int fd = ::socket(six ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int rc = -1;
    if (six) {
        sockaddr_in6 a{};
        a.sin6_family = AF_INET6;
        a.sin6_addr = in6addr_loopback;
        a.sin6_port = htons(port);
        rc = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    } else {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(port);
        rc = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    }
    if (rc != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// The next connection on `listener`, or -1 when none comes in time.
int acceptOne(int listener) {
    pollfd p{listener, POLLIN, 0};
    if (::poll(&p, 1, kGenerousMs) != 1)
        return -1;
    return ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
}

class Listener {
public:
    Listener() : fd_(testsupport::loopbackSocket(SOCK_STREAM, 8, port_)) {}
    ~Listener() { ::close(fd_); }
    int fd() const { return fd_; }
    uint16_t port() const { return port_; }

private:
    uint16_t port_ = 0;
    int fd_ = -1;
};

} // namespace

// A connection made by a socket of this process, over IPv4 or IPv6.
TEST(ConnectionOriginTest, ASocketOfThisProcessIsFound) {
    Listener four;
    const int client = connectTo(four.port());
    ASSERT_GE(client, 0);
    const int accepted = acceptOne(four.fd());
    ASSERT_GE(accepted, 0);
    EXPECT_EQ(platform::acceptedConnectionOrigin(accepted), ConnectionOrigin::ThisProcess);

    // Its other end closed before the question: nothing of this process is that end any more.
    ::close(client);
    EXPECT_EQ(platform::acceptedConnectionOrigin(accepted), ConnectionOrigin::Elsewhere);
    ::close(accepted);

    const int listener6 = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_loopback;
    socklen_t len = sizeof a;
    ASSERT_EQ(::bind(listener6, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(::listen(listener6, 4), 0);
    ASSERT_EQ(::getsockname(listener6, reinterpret_cast<sockaddr*>(&a), &len), 0);
    const int client6 = connectTo(ntohs(a.sin6_port), true);
    ASSERT_GE(client6, 0);
    const int accepted6 = acceptOne(listener6);
    ASSERT_GE(accepted6, 0);
    EXPECT_EQ(platform::acceptedConnectionOrigin(accepted6), ConnectionOrigin::ThisProcess);
    for (int fd : {client6, accepted6, listener6})
        ::close(fd);
}

// Another process of the same user, which holds no descriptor of ours.
TEST(ConnectionOriginTest, AnotherProcessIsElsewhere) {
    Listener listener;
    int ends[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
    const uint16_t port = listener.port();
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::close(ends[0]);
        const int fd = connectTo(port);
        char c = fd >= 0 ? 'c' : 'f';
        if (::write(ends[1], &c, 1) != 1)
            ::_exit(2);
        // Holds the connection until the test has asked.
        ::read(ends[1], &c, 1);
        ::_exit(0);
    }
    ::close(ends[1]);
    char c = 0;
    ASSERT_EQ(::read(ends[0], &c, 1), 1);
    ASSERT_EQ(c, 'c');
    const int accepted = acceptOne(listener.fd());
    ASSERT_GE(accepted, 0);
    EXPECT_EQ(platform::acceptedConnectionOrigin(accepted), ConnectionOrigin::Elsewhere);
    ::close(ends[0]);
    ::close(accepted);
    int status = 0;
    ::waitpid(child, &status, 0);
}

// Another local user, which may connect to any loopback port of ours.
TEST(ConnectionOriginTest, AnotherUserIsElsewhere) {
    if (!testsupport::ForeignUser::available())
        GTEST_SKIP() << "needs root to act as another user";
    Listener listener;
    const uint16_t port = listener.port();
    testsupport::ForeignUser stranger;
    ASSERT_TRUE(stranger.start([port](int control) {
        const int fd = connectTo(port);
        testsupport::foreignTell(control, fd >= 0 ? 'c' : 'f');
        testsupport::foreignHear(control);
        return 0;
    }));
    char c = 0;
    ASSERT_TRUE(stranger.hear(c));
    ASSERT_EQ(c, 'c');
    const int accepted = acceptOne(listener.fd());
    ASSERT_GE(accepted, 0);
    EXPECT_EQ(platform::acceptedConnectionOrigin(accepted), ConnectionOrigin::Elsewhere);
    stranger.tell('q');
    ::close(accepted);
}

// What is no connection cannot be judged.
TEST(ConnectionOriginTest, NoConnectionIsUnknown) {
    Listener listener;
    EXPECT_EQ(platform::acceptedConnectionOrigin(-1), ConnectionOrigin::Unknown);
    EXPECT_EQ(platform::acceptedConnectionOrigin(listener.fd()), ConnectionOrigin::Unknown);
}
