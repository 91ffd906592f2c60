// The UDP socket's sender filter: only datagrams from the one address it names reach the queue,
// whoever else sends, however much, and in whatever way they dress their datagrams.
#include "platform/udp_socket.h"
#include "tests/support/foreign_user.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

using namespace std::chrono_literals;
using platform::Ipv4Address;
using platform::UdpSocket;

namespace {

std::unique_ptr<UdpSocket> socketOn(const Ipv4Address& local) {
    unsigned long err = 0;
    auto s = UdpSocket::open(err);
    EXPECT_TRUE(s && s->bind(local, err)) << err;
    return s;
}

// What waits in `rx` now, as texts in order.
std::vector<std::string> waiting(UdpSocket& rx) {
    std::vector<std::string> got;
    constexpr size_t kRoom = 2048;
    static char buffers[64 * kRoom];
    UdpSocket::ReceivedDatagram d[64];
    unsigned long err = 0;
    for (int n; (n = rx.recvBatch(buffers, kRoom, d, 64, err)) > 0;)
        for (int i = 0; i < n; ++i)
            got.emplace_back(buffers + i * kRoom, d[i].length < 0 ? 0 : static_cast<size_t>(d[i].length));
    return got;
}

bool sendText(UdpSocket& from, const std::string& text, const Ipv4Address& to) {
    unsigned long err = 0;
    return from.sendTo(text.data(), text.size(), to, err) == static_cast<int>(text.size());
}

// One datagram from a socket on `ip` at a port the system chooses, with source 127.0.0.1 forced
// (IP_PKTINFO) when `forged`, as another user dresses one of ours.
bool sendFrom(uint32_t ip, bool forged, const std::string& text, uint16_t to) {
    const int fd = testsupport::foreignUdpSocket(ip, 0);
    const bool ok =
        fd >= 0 && (forged ? testsupport::foreignForgedSend(fd, text, to) : testsupport::foreignSend(fd, text, to));
    if (fd >= 0)
        ::close(fd);
    return ok;
}

// The datagrams that arrive from each kind of sender at a socket that accepts only 127.0.0.1 at
// the port of a socket bound to every address (as the service holds its port).
TEST(UdpSenderFilter, OnlyTheNamedSenderReachesTheQueue) {
    auto allowed = socketOn(Ipv4Address::any(0));
    const uint16_t allowedPort = allowed->localAddress().port;
    auto other = socketOn(Ipv4Address::any(0));
    unsigned long err = 0;
    auto rx = UdpSocket::open(err);
    ASSERT_TRUE(rx);
    ASSERT_TRUE(rx->acceptOnlyFrom(Ipv4Address::loopback(allowedPort), err)) << err;
    ASSERT_TRUE(rx->bind(Ipv4Address::loopback(0), err)) << err;
    const Ipv4Address to = rx->localAddress();

    struct Case {
        const char* what;
        std::function<bool()> send;
        bool arrives;
    } cases[] = {
        {"the named sender", [&] { return sendText(*allowed, "mine", to); }, true},
        {"the named sender, a datagram of 1,500 bytes", [&] { return sendText(*allowed, std::string(1500, 'm'), to); },
         true},
        {"the named sender, with IP options that move the UDP header",
         [&] {
             // Four no-operation options: a 24-byte IPv4 header.
             const unsigned char nops[4] = {1, 1, 1, 1};
             bool ok = ::setsockopt(allowed->fd(), IPPROTO_IP, IP_OPTIONS, nops, sizeof(nops)) == 0 &&
                       sendText(*allowed, "mine", to);
             ::setsockopt(allowed->fd(), IPPROTO_IP, IP_OPTIONS, nullptr, 0);
             return ok;
         },
         true},
        {"another socket on loopback", [&] { return sendText(*other, "other", to); }, false},
        {"127.0.0.2", [&] { return sendFrom(0x7F000002u, false, "two", to.port); }, false},
        {"127.0.0.1 forged from 127.0.0.2 at another port",
         [&] { return sendFrom(0x7F000002u, true, "forged", to.port); }, false},
        {"an empty datagram from another socket", [&] { return sendText(*other, "", to); }, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(c.send());
        // A datagram of the named sender after it, so that what arrives is seen whole.
        ASSERT_TRUE(sendText(*allowed, "end", to));
        std::vector<std::string> got;
        for (auto deadline = std::chrono::steady_clock::now() + 10s;
             (got.empty() || got.back() != "end") && std::chrono::steady_clock::now() < deadline;) {
            for (std::string& s : waiting(*rx))
                got.push_back(std::move(s));
        }
        ASSERT_FALSE(got.empty());
        ASSERT_EQ(got.back(), "end");
        EXPECT_EQ(got.size(), c.arrives ? 2u : 1u);
        if (c.arrives && got.size() == 2) {
            EXPECT_TRUE(got[0] == "mine" || got[0] == std::string(1500, 'm')) << got[0].substr(0, 40);
        }
    }
}

// Another user floods the socket from 128 sockets of its own while it reads nothing: the named
// sender's datagram still finds room, and it is all that waits.
TEST(UdpSenderFilter, AFloodFromAnotherUserLeavesRoomForTheNamedSender) {
    if (!testsupport::ForeignUser::available())
        GTEST_SKIP() << "sending as another user needs root";
    auto allowed = socketOn(Ipv4Address::any(0));
    unsigned long err = 0;
    auto rx = UdpSocket::open(err);
    ASSERT_TRUE(rx);
    ASSERT_TRUE(rx->acceptOnlyFrom(Ipv4Address::loopback(allowed->localAddress().port), err)) << err;
    ASSERT_TRUE(rx->bind(Ipv4Address::loopback(0), err)) << err;
    const uint16_t port = rx->localAddress().port;

    testsupport::ForeignUser flooder;
    ASSERT_TRUE(flooder.start([port](int control) {
        return testsupport::foreignBoundedFlood(control, std::string(8, '\x5a'), 128, port, 20000000, 20s);
    }));
    char ready = 0;
    ASSERT_TRUE(flooder.hear(ready));
    ASSERT_EQ(ready, 'r');
    // 10,000 datagrams are out, many times what the queue holds of them, before ours goes out.
    ASSERT_TRUE(sendText(*allowed, "mine", rx->localAddress()));
    rx->setReceiveTimeout(10000);
    char buf[64] = {};
    Ipv4Address from;
    const int n = rx->recvFrom(buf, sizeof(buf), from, err);
    ASSERT_TRUE(flooder.tell('q'));
    uint64_t sent = 0;
    ASSERT_TRUE(testsupport::floodCount(flooder, sent));
    int code = -1;
    ASSERT_TRUE(flooder.wait(code));
    EXPECT_EQ(code, 0);
    EXPECT_GT(sent, 10000u);
    ASSERT_EQ(n, 4) << err;
    EXPECT_EQ(std::string(buf, 4), "mine");
    EXPECT_EQ(from, Ipv4Address::loopback(allowed->localAddress().port));
    EXPECT_TRUE(waiting(*rx).empty()) << "the flood reached the queue";
}

// A new filter replaces the old one at once; what was queued before it stays for the reader to
// judge.
TEST(UdpSenderFilter, ANewSenderReplacesTheOldAndLeavesTheQueueAlone) {
    auto first = socketOn(Ipv4Address::any(0));
    auto second = socketOn(Ipv4Address::any(0));
    unsigned long err = 0;
    auto rx = socketOn(Ipv4Address::loopback(0));
    const Ipv4Address to = rx->localAddress();
    ASSERT_TRUE(rx->acceptOnlyFrom(Ipv4Address::loopback(first->localAddress().port), err)) << err;
    ASSERT_TRUE(sendText(*first, "queued", to));
    ASSERT_TRUE(sendText(*second, "refused", to));
    ASSERT_TRUE(rx->acceptOnlyFrom(Ipv4Address::loopback(second->localAddress().port), err)) << err;
    ASSERT_TRUE(sendText(*first, "late", to));
    ASSERT_TRUE(sendText(*second, "new", to));
    std::vector<std::string> got;
    for (auto deadline = std::chrono::steady_clock::now() + 10s;
         got.size() < 2 && std::chrono::steady_clock::now() < deadline;) {
        for (std::string& s : waiting(*rx))
            got.push_back(std::move(s));
    }
    EXPECT_EQ(got, (std::vector<std::string>{"queued", "new"}));
}

} // namespace
