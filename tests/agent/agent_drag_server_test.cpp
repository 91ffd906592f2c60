// KPDesktopAgent.exe's drag server against other local users and a lack of descriptors: only its
// own user or root ends it, and running out of descriptors only holds new connections back.
#include "tests/support/foreign_user.h"
#include "tests/support/test_env.h"

#include <arpa/inet.h>
#include <cerrno>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;
using testsupport::ChildProcess;

// A connection to 127.0.0.1:port, -1 when none; with `wait` false the connection may still be
// under way (it waits in the server's queue).
int connectLoopback(int port, bool wait) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | (wait ? 0 : SOCK_NONBLOCK), 0);
    if (fd < 0)
        return -1;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 && errno != EINPROGRESS) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// One answer line within `timeout`, without its line end; empty when none came.
std::string answerOf(int fd, std::chrono::milliseconds timeout) {
    std::string line;
    auto end = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < end) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 50) <= 0)
            continue;
        char c;
        ssize_t n = ::recv(fd, &c, 1, MSG_DONTWAIT);
        if (n == 0)
            return line;
        if (n < 0)
            continue;
        if (c == '\n')
            return line;
        if (c != '\r')
            line += c;
    }
    return std::string();
}

bool sendText(int fd, const std::string& text) {
    return ::send(fd, text.data(), text.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(text.size());
}

// The server's answer to one line on a fresh connection.
std::string ask(int port, const std::string& line) {
    int fd = connectLoopback(port, true);
    if (fd < 0)
        return std::string();
    std::string answer = sendText(fd, line + "\n") ? answerOf(fd, 10s) : std::string();
    ::close(fd);
    return answer;
}

class AgentDragServer : public testing::Test {
protected:
    void SetUp() override {
        port_ = testsupport::freePort();
        ASSERT_TRUE(agent_.start(testsupport::binPath("KPDesktopAgent.exe"),
                                 {"--mod=dragserver", "--port=" + std::to_string(port_)}, env_.childEnvironment(),
                                 env_.root() + "/agent.out"));
    }
    bool serving() {
        return testsupport::waitFor([&] { return ask(port_, "PING") == "PONG"; }, 30s);
    }
    // Ends the server as its own user does, and checks that it went.
    void quitAsOwner() {
        EXPECT_EQ(ask(port_, "QUIT"), "BYE");
        int code = -1;
        EXPECT_TRUE(agent_.wait(20s, &code));
        EXPECT_EQ(code, 0);
    }

    testsupport::ScopedEnvironment env_{0.01};
    int port_ = 0;
    ChildProcess agent_;
};

TEST_F(AgentDragServer, AnotherUsersQuitIsRefused) {
    if (!testsupport::ForeignUser::available())
        GTEST_SKIP() << "needs root to act as another user";
    ASSERT_TRUE(serving());
    // The other user's process: connects, sends QUIT, and tells by its exit code what came back
    // (0 "ERR", 1 "BYE", 2 anything else or nothing).
    const int port = port_;
    testsupport::ForeignUser other;
    ASSERT_TRUE(other.start([port](int) {
        int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0)
            return 2;
        for (int i = 0; i < 3; ++i) {
            if (::write(fd, "QUIT\n", 5) != 5)
                return 2;
            char reply[8] = {};
            size_t got = 0;
            while (got < 4) {
                ssize_t n = ::read(fd, reply + got, 4 - got);
                if (n <= 0)
                    break;
                got += static_cast<size_t>(n);
            }
            if (got >= 3 && reply[0] == 'B' && reply[1] == 'Y' && reply[2] == 'E')
                return 1;
            if (got < 4 || reply[0] != 'E' || reply[1] != 'R' || reply[2] != 'R')
                return 2;
        }
        return 0;
    }));
    int code = -1;
    ASSERT_TRUE(other.wait(code));
    EXPECT_EQ(code, 0);
    // The server serves on, and its own user still ends it.
    EXPECT_TRUE(agent_.running());
    EXPECT_EQ(ask(port_, "PING"), "PONG");
    quitAsOwner();
}

TEST_F(AgentDragServer, RunningOutOfDescriptorsPausesAccepting) {
    ASSERT_TRUE(serving());
    // Room for a handful of connections only.
    rlimit limit{24, 24};
    ASSERT_EQ(::prlimit(agent_.pid(), RLIMIT_NOFILE, &limit, nullptr), 0);
    // More connections than the server can hold; each asks at once, so an accepted one answers.
    std::vector<int> held;
    for (int i = 0; i < 40; ++i) {
        int fd = connectLoopback(port_, false);
        ASSERT_GE(fd, 0);
        held.push_back(fd);
    }
    for (int fd : held) {
        ASSERT_TRUE(testsupport::waitFor(
            [&] {
                pollfd p{fd, POLLOUT, 0};
                return ::poll(&p, 1, 0) == 1 && (p.revents & POLLOUT);
            },
            10s));
        ASSERT_TRUE(sendText(fd, "PING\n"));
    }
    ASSERT_EQ(answerOf(held.front(), 10s), "PONG");
    // Closing the first ones gives descriptors back: the connections that waited meanwhile are
    // accepted and answered, none is lost.
    const size_t released = 25;
    for (size_t i = 0; i < released; ++i)
        ::close(held[i]);
    for (size_t i = released; i < held.size(); ++i)
        EXPECT_EQ(answerOf(held[i], 30s), "PONG") << "connection " << i;
    for (size_t i = released; i < held.size(); ++i)
        ::close(held[i]);
    EXPECT_TRUE(agent_.running());
    // More connections than the limit, one after another, are all served.
    for (int i = 0; i < 30; ++i)
        ASSERT_EQ(ask(port_, "PING"), "PONG") << i;
    quitAsOwner();
}

} // namespace
