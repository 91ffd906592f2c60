// The service's platform pieces: UDP error numbers, the sender lookup, the process watch; and the
// pure rules of the local protocol.
#include "app/core/refusal_counter.h"
#include "app/core/settings.h"
#include "app/service/ckpservice.h"
#include "app/service/service_rules.h"
#include "platform/error_codes.h"
#include "platform/named_mapping.h"
#include "platform/process_watch.h"
#include "platform/thread.h"
#include "platform/udp_socket.h"
#include "tests/support/foreign_user.h"
#include "tests/support/full_tmpfs.h"
#include "tests/support/logged_test.h"
#include "tests/support/test_env.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <memory>
#include <netinet/in.h>
#include <string>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace std::chrono_literals;
using platform::Ipv4Address;
using platform::PeerLookup;
using platform::UdpSocket;

namespace {

std::unique_ptr<UdpSocket> boundSocket() {
    unsigned long err = 0;
    auto s = UdpSocket::open(err);
    EXPECT_TRUE(s && s->bind(Ipv4Address::loopback(0), err)) << err;
    return s;
}

TEST(ServicePortRule, LowSixteenBitsFromThirtyThousandUpElse33306) {
    struct Case {
        uint64_t tid;
        uint16_t port;
    } cases[] = {{0xABCD, 43981}, {0x5678, 33306}, {30000, 30000},      {29999, 33306},          {0x1ABCD, 43981},
                 {0xFFFF, 65535}, {0, 33306},      {0x7FFF0000, 33306}, {0x10000 + 30000, 30000}};
    for (const Case& c : cases)
        EXPECT_EQ(servicePortForThread(c.tid), c.port) << c.tid;
}

TEST(GameToken, PrefixFollowedByTheDateExactly) {
    const std::string prefix = "4f9d2c71a0b8e36d5c1f7a2e9b04d6c3";
    struct Case {
        std::string date, token;
        bool ok;
    } cases[] = {
        {"20261216", prefix + "20261216", true},
        {"", prefix, true},
        {"any text", prefix + "any text", true},
        {"20261216", "4F9D2C71A0B8E36D5C1F7A2E9B04D6C320261216", false}, // letter case matters
        {"20261216", prefix + "20261215", false},
        {"20261216", prefix + "20261216x", false},
        {"20261216", prefix, false},
        {"", "", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(isValidGameToken(prefix, c.date, c.token), c.ok) << c.date << " / " << c.token;
}

TEST(UdpSocket, OversizedDatagramIs10040AndTheNextOneArrives) {
    auto rx = boundSocket();
    auto tx = boundSocket();
    std::string big(1025, 'x'), small(1024, 'y');
    unsigned long err = 0;
    ASSERT_EQ(tx->sendTo(big.data(), big.size(), rx->localAddress(), err), 1025);
    ASSERT_EQ(tx->sendTo(small.data(), small.size(), rx->localAddress(), err), 1024);
    char buf[1024];
    Ipv4Address from;
    EXPECT_EQ(rx->recvFrom(buf, sizeof(buf), from, err), -1);
    EXPECT_EQ(err, platform::kWsaEMsgSize);
    EXPECT_EQ(rx->recvFrom(buf, sizeof(buf), from, err), 1024);
    EXPECT_EQ(from, tx->localAddress());
    EXPECT_EQ(from.dotted(), "127.0.0.1");
}

TEST(UdpSocket, ReceiveTimeOutIs10060) {
    auto rx = boundSocket();
    ASSERT_TRUE(rx->setReceiveTimeout(20));
    char buf[16];
    Ipv4Address from;
    unsigned long err = 0;
    EXPECT_EQ(rx->recvFrom(buf, sizeof(buf), from, err), -1);
    EXPECT_EQ(err, platform::kWsaETimedOut);
}

TEST(UdpPeerLookup, FindsExactlyTheSendingSocketAndNothingOnceItIsClosed) {
    auto rx = boundSocket();
    struct Case {
        const char* what;
        bool bind; // bound to 127.0.0.1 beforehand, or bound by its first send
        bool v6;   // an IPv6 socket sending to the mapped IPv4 address
    } cases[] = {{"bound", true, false}, {"unbound", false, false}, {"ipv6", false, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The IPv6 sender is a raw socket: the platform's sockets are IPv4 only.
        std::unique_ptr<UdpSocket> v4;
        int fd = -1;
        if (c.v6) {
            fd = ::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
            ASSERT_GE(fd, 0);
            sockaddr_in6 to{};
            to.sin6_family = AF_INET6;
            to.sin6_port = htons(rx->localAddress().port);
            ASSERT_EQ(::inet_pton(AF_INET6, "::ffff:127.0.0.1", &to.sin6_addr), 1);
            ASSERT_EQ(::sendto(fd, "x", 1, 0, reinterpret_cast<sockaddr*>(&to), sizeof(to)), 1);
        } else {
            unsigned long err = 0;
            v4 = c.bind ? boundSocket() : UdpSocket::open(err);
            ASSERT_TRUE(v4) << err;
            fd = v4->fd();
            ASSERT_EQ(v4->sendTo("x", 1, rx->localAddress(), err), 1);
        }
        char buf[8];
        Ipv4Address from;
        unsigned long err = 0;
        ASSERT_EQ(rx->recvFrom(buf, sizeof(buf), from, err), 1);
        struct stat st {};
        ASSERT_EQ(::fstat(fd, &st), 0);
        platform::UdpPeer peer;
        ASSERT_EQ(platform::findLocalUdpPeer(from, rx->localAddress(), peer), PeerLookup::Found);
        EXPECT_EQ(peer.uid, ::geteuid());
        EXPECT_TRUE(peer.ourUserOrRoot());
        EXPECT_EQ(peer.inode, static_cast<unsigned long>(st.st_ino));
        EXPECT_TRUE(platform::socketInodeIsOurs(peer.inode));
        // A socket bound to 127.0.0.1 did not send from another loopback address.
        if (c.bind) {
            EXPECT_EQ(platform::findLocalUdpPeer({0x7F000002u, from.port}, rx->localAddress(), peer), PeerLookup::None);
        }
        if (c.v6)
            ::close(fd);
        else
            v4.reset();
        EXPECT_EQ(platform::findLocalUdpPeer(from, rx->localAddress(), peer), PeerLookup::None);
    }

    // A socket of a child process: our user, not our socket.
    testsupport::TempDir dir;
    testsupport::ChildProcess child;
    ASSERT_TRUE(
        child.start("/usr/bin/python3", {"-c",
                                         "import socket,time,sys\ns=socket.socket(socket.AF_INET,socket.SOCK_DGRAM)\n"
                                         "s.sendto(b'x',('127.0.0.1',int(sys.argv[2])))\n"
                                         "open(sys.argv[1],'w').write(str(s.getsockname()[1]))\ntime.sleep(30)",
                                         dir.file("port"), std::to_string(rx->localAddress().port)}));
    ASSERT_TRUE(testsupport::waitFor([&] { return !testsupport::readFile(dir.file("port")).empty(); }, 20s));
    char buf[8];
    Ipv4Address from;
    unsigned long err = 0;
    ASSERT_EQ(rx->recvFrom(buf, sizeof(buf), from, err), 1);
    platform::UdpPeer other;
    ASSERT_EQ(platform::findLocalUdpPeer(from, rx->localAddress(), other), PeerLookup::Found);
    EXPECT_EQ(other.uid, ::geteuid());
    EXPECT_FALSE(platform::socketInodeIsOurs(other.inode));
    child.stop();
}

TEST(UdpSocket, ABatchHoldsWhatWaitsInOrderWithItsSendersAndOversizedOnesMarked) {
    auto rx = boundSocket();
    auto a = boundSocket();
    auto b = boundSocket();
    unsigned long err = 0;
    char none[64];
    UdpSocket::ReceivedDatagram got[4];
    EXPECT_EQ(rx->recvBatch(none, 16, got, 4, err), 0); // nothing waits: no wait either
    ASSERT_EQ(a->sendTo("first", 5, rx->localAddress(), err), 5);
    std::string big(1100, 'x');
    ASSERT_EQ(b->sendTo(big.data(), big.size(), rx->localAddress(), err), 1100);
    ASSERT_EQ(a->sendTo("third", 5, rx->localAddress(), err), 5);
    std::vector<char> buffers(4 * 1024, 0);
    int n = 0;
    // Loopback delivers at once; a later read picks up any straggler.
    for (int tries = 0; tries < 500 && n < 3; ++tries) {
        int r = rx->recvBatch(buffers.data() + static_cast<size_t>(n) * 1024, 1024, got + n, 4 - n, err);
        ASSERT_GE(r, 0) << err;
        n += r;
        if (n < 3)
            std::this_thread::sleep_for(10ms);
    }
    ASSERT_EQ(n, 3);
    EXPECT_EQ(got[0].from, a->localAddress());
    EXPECT_EQ(got[0].length, 5);
    EXPECT_EQ(std::string(buffers.data(), 5), "first");
    EXPECT_EQ(got[1].from, b->localAddress());
    EXPECT_EQ(got[1].length, -1);
    EXPECT_EQ(got[1].error, platform::kWsaEMsgSize);
    EXPECT_EQ(got[2].length, 5);
    EXPECT_EQ(std::string(buffers.data() + 2 * 1024, 5), "third");
}

// The finder a receiver keeps asks the same exact question over one socket: every answer is the
// one for its own question, however many come in a row, and nothing is remembered between calls.
TEST(UdpPeerLookup, AKeptFinderAnswersEachQuestion) {
    auto rx = boundSocket();
    auto a = boundSocket();
    auto b = boundSocket();
    struct stat sa {
    }, sb{};
    ASSERT_EQ(::fstat(a->fd(), &sa), 0);
    ASSERT_EQ(::fstat(b->fd(), &sb), 0);
    platform::UdpPeerFinder finder;
    const Ipv4Address gone{0x7F000001u, static_cast<uint16_t>(testsupport::freePort())};
    for (int i = 0; i < 200; ++i) {
        platform::UdpPeer peer;
        const bool useA = i % 3 == 0;
        if (i % 3 == 2) {
            EXPECT_EQ(finder.find(gone, rx->localAddress(), peer), PeerLookup::None) << i;
            continue;
        }
        ASSERT_EQ(finder.find(useA ? a->localAddress() : b->localAddress(), rx->localAddress(), peer),
                  PeerLookup::Found)
            << i;
        EXPECT_EQ(peer.inode, static_cast<unsigned long>(useA ? sa.st_ino : sb.st_ino)) << i;
    }
    const Ipv4Address first = a->localAddress();
    a.reset();
    platform::UdpPeer peer;
    EXPECT_EQ(finder.find(first, rx->localAddress(), peer), PeerLookup::None);
    EXPECT_EQ(finder.find(b->localAddress(), rx->localAddress(), peer), PeerLookup::Found);
}

// The exact question for every kind of socket a sender's port may hold: ours, another user's, IPv6
// ones that take IPv4 and ones that do not, a port held only on another loopback address, a socket
// connected elsewhere, and one that is gone.
TEST(UdpPeerLookup, EachKindOfSocketGetsItsExactAnswer) {
    auto rx = boundSocket();
    std::vector<int> fds;
    auto v4 = [&](uint32_t ip) {
        int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(ip);
        EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0) << errno;
        socklen_t len = sizeof(a);
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
        fds.push_back(fd);
        return ntohs(a.sin_port);
    };
    auto v6 = [&](bool only) {
        int fd = ::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        int flag = only ? 1 : 0;
        ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &flag, sizeof(flag));
        sockaddr_in6 a{};
        a.sin6_family = AF_INET6;
        a.sin6_addr = in6addr_any;
        EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0) << errno;
        socklen_t len = sizeof(a);
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
        fds.push_back(fd);
        return ntohs(a.sin6_port);
    };
    auto connectedElsewhere = [&] {
        int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in elsewhere{};
        elsewhere.sin_family = AF_INET;
        elsewhere.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        elsewhere.sin_port = htons(9);
        EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&elsewhere), sizeof(elsewhere)), 0);
        sockaddr_in a{};
        socklen_t len = sizeof(a);
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
        fds.push_back(fd);
        return ntohs(a.sin_port);
    };
    struct Case {
        const char* what;
        uint16_t port;
        PeerLookup answer;
        uid_t uid;
    };
    std::vector<Case> cases = {
        {"bound to 127.0.0.1", v4(INADDR_LOOPBACK), PeerLookup::Found, ::geteuid()},
        {"bound to every address", v4(INADDR_ANY), PeerLookup::Found, ::geteuid()},
        {"IPv6 taking IPv4", v6(false), PeerLookup::Found, ::geteuid()},
        {"IPv6 only", v6(true), PeerLookup::None, 0},
        {"bound to 127.0.0.2", v4(0x7F000002u), PeerLookup::None, 0},
        {"connected elsewhere", connectedElsewhere(), PeerLookup::None, 0},
        {"gone", static_cast<uint16_t>(testsupport::freePort()), PeerLookup::None, 0},
    };
    testsupport::ForeignUser stranger;
    if (testsupport::ForeignUser::available()) {
        ASSERT_TRUE(stranger.start([](int control) {
            int fd = testsupport::foreignUdpSocket(INADDR_LOOPBACK, 0);
            sockaddr_in a{};
            socklen_t len = sizeof(a);
            ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
            uint16_t port = ntohs(a.sin_port);
            testsupport::foreignTell(control, static_cast<char>(port & 0xFF));
            testsupport::foreignTell(control, static_cast<char>(port >> 8));
            testsupport::foreignHear(control);
            return 0;
        }));
        char lo = 0, hi = 0;
        ASSERT_TRUE(stranger.hear(lo));
        ASSERT_TRUE(stranger.hear(hi));
        cases.push_back({"another user's",
                         static_cast<uint16_t>(static_cast<unsigned char>(lo) | (static_cast<unsigned char>(hi) << 8)),
                         PeerLookup::Found, testsupport::ForeignUser::kUid});
    }
    platform::UdpPeerFinder finder;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        platform::UdpPeer kept, once;
        EXPECT_EQ(finder.find(Ipv4Address::loopback(c.port), rx->localAddress(), kept), c.answer);
        EXPECT_EQ(platform::findLocalUdpPeer(Ipv4Address::loopback(c.port), rx->localAddress(), once), c.answer);
        if (c.answer == PeerLookup::Found) {
            EXPECT_EQ(kept.uid, c.uid);
            EXPECT_EQ(once.uid, c.uid);
            EXPECT_EQ(kept.inode, once.inode);
            EXPECT_EQ(kept.ourUserOrRoot(), c.uid == ::geteuid() || c.uid == 0);
        }
    }
    // All the questions at once, twice over and in turn: each answer is still its own question's.
    std::vector<Ipv4Address> senders;
    for (int round = 0; round < 2; ++round)
        for (const Case& c : cases)
            senders.push_back(Ipv4Address::loopback(c.port));
    std::vector<platform::UdpPeer> peers(senders.size());
    std::vector<PeerLookup> answers(senders.size(), PeerLookup::Failed);
    finder.findEach(senders.data(), senders.size(), rx->localAddress(), peers.data(), answers.data());
    for (size_t i = 0; i < senders.size(); ++i) {
        const Case& c = cases[i % cases.size()];
        SCOPED_TRACE(std::string("at once: ") + c.what);
        EXPECT_EQ(answers[i], c.answer);
        if (c.answer == PeerLookup::Found) {
            EXPECT_EQ(peers[i].uid, c.uid);
        }
    }
    // A single question after the batch is answered as before.
    platform::UdpPeer after;
    EXPECT_EQ(finder.find(Ipv4Address::loopback(cases[0].port), rx->localAddress(), after), PeerLookup::Found);
    if (testsupport::ForeignUser::available())
        stranger.tell('q');
    for (int fd : fds)
        ::close(fd);
}

// A lookup that cannot be made is neither yes nor no: without a free descriptor for the netlink
// socket both the one-off question and a finder that has not opened its socket yet say so, and
// both answer again once descriptors are free.
TEST(UdpPeerLookup, NoDescriptorForTheQuestionIsNoAnswer) {
    auto rx = boundSocket();
    auto a = boundSocket();
    const Ipv4Address from = a->localAddress();
    const Ipv4Address to = rx->localAddress();
    // In a child of its own: lowering the limit of this threaded process would starve the others.
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        int lowestFree = ::dup(0);
        if (lowestFree < 0)
            ::_exit(10);
        ::close(lowestFree);
        rlimit saved{};
        ::getrlimit(RLIMIT_NOFILE, &saved);
        rlimit starved = saved;
        starved.rlim_cur = static_cast<rlim_t>(lowestFree);
        if (::setrlimit(RLIMIT_NOFILE, &starved) != 0)
            ::_exit(11);
        platform::UdpPeer peer;
        platform::UdpPeerFinder finder;
        if (platform::findLocalUdpPeer(from, to, peer) != PeerLookup::Failed)
            ::_exit(1);
        if (finder.find(from, to, peer) != PeerLookup::Failed)
            ::_exit(2);
        PeerLookup answer = PeerLookup::Found;
        finder.findEach(&from, 1, to, &peer, &answer);
        if (answer != PeerLookup::Failed)
            ::_exit(5);
        ::setrlimit(RLIMIT_NOFILE, &saved);
        if (platform::findLocalUdpPeer(from, to, peer) != PeerLookup::Found)
            ::_exit(3);
        if (finder.find(from, to, peer) != PeerLookup::Found)
            ::_exit(4);
        ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

// Every socket of ours holds its port on every local address, so that another user cannot bind it
// on 127.0.0.2 and send "from 127.0.0.1" with it: one bound to any address, one given its port by
// its first send, the process's sender, and a socket that asks to hear of unserved ports. That last
// one still learns at once that nobody serves a port.
TEST(UdpSocket, OurPortsAreHeldOnEveryLocalAddress) {
    if (!testsupport::ForeignUser::available())
        GTEST_SKIP() << "binding as another user needs root";
    auto rx = boundSocket();
    unsigned long err = 0;
    auto any = UdpSocket::open(err);
    ASSERT_TRUE(any && any->bind(Ipv4Address::any(0), err)) << err;
    auto sentFirst = UdpSocket::open(err);
    ASSERT_TRUE(sentFirst);
    ASSERT_EQ(sentFirst->sendTo("x", 1, rx->localAddress(), err), 1);
    UdpSocket* sender = UdpSocket::processSender(err);
    ASSERT_TRUE(sender);
    ASSERT_EQ(sender->sendTo("x", 1, rx->localAddress(), err), 1);
    auto asking = UdpSocket::open(err);
    ASSERT_TRUE(asking);
    const Ipv4Address unserved = Ipv4Address::loopback(static_cast<uint16_t>(testsupport::freePort()));
    ASSERT_TRUE(asking->reportUnservedPorts(err)) << err;
    ASSERT_EQ(asking->sendTo("x", 1, unserved, err), 1);
    char buf[8];
    Ipv4Address from;
    asking->setReceiveTimeout(30000);
    EXPECT_EQ(asking->recvFrom(buf, sizeof(buf), from, err), -1);
    EXPECT_EQ(err, platform::kWsaEConnReset);

    struct Case {
        const char* what;
        uint16_t port;
    } cases[] = {{"bound to every address", any->localAddress().port},
                 {"bound by its first send", sentFirst->localAddress().port},
                 {"the process's sender", sender->localAddress().port},
                 {"asking for unserved ports", asking->localAddress().port}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_NE(c.port, 0);
        const uint16_t port = c.port;
        testsupport::ForeignUser stranger;
        ASSERT_TRUE(stranger.start([port](int control) {
            char held = 0;
            for (uint32_t ip : {0x7F000002u, 0x7F000001u, 0u, 0x7F0000FEu})
                held = static_cast<char>(held + (testsupport::foreignUdpSocket(ip, port) >= 0));
            testsupport::foreignTell(control, held);
            return 0;
        }));
        char held = -1;
        ASSERT_TRUE(stranger.hear(held));
        EXPECT_EQ(held, 0) << "another user bound our port " << port;
        int code = -1;
        EXPECT_TRUE(stranger.wait(code));
    }
}

TEST(UdpErrors, OneMappingOfSocketErrorsToWinSockNumbers) {
    struct Case {
        int errnoValue;
        unsigned long number;
    } cases[] = {{EMSGSIZE, 10040},      {EAGAIN, 10060}, {ECONNREFUSED, 10054}, {EADDRINUSE, 10048},
                 {EADDRNOTAVAIL, 10049}, {EBADF, EBADF},  {EACCES, EACCES}};
    for (const Case& c : cases)
        EXPECT_EQ(platform::socketErrorNumber(c.errnoValue), c.number) << c.errnoValue;

    // A send to nobody (no window program registered yet) is 10049.
    auto s = boundSocket();
    unsigned long err = 0;
    for (Ipv4Address to : {Ipv4Address{}, Ipv4Address{0x7F000001u, 0}, Ipv4Address{0, 4000}}) {
        EXPECT_EQ(s->sendTo("x", 1, to, err), -1);
        EXPECT_EQ(err, platform::kWsaEAddrNotAvail);
    }
}

TEST(UdpSocket, TheProcessSenderStaysTheSameOpenSocket) {
    unsigned long err = 0;
    UdpSocket* a = UdpSocket::processSender(err);
    ASSERT_TRUE(a);
    EXPECT_EQ(UdpSocket::processSender(err), a);
    auto rx = boundSocket();
    ASSERT_EQ(a->sendTo("x", 1, rx->localAddress(), err), 1);
    char buf[8];
    Ipv4Address from;
    ASSERT_EQ(rx->recvFrom(buf, sizeof(buf), from, err), 1);
    platform::UdpPeer peer;
    EXPECT_EQ(platform::findLocalUdpPeer(from, rx->localAddress(), peer), PeerLookup::Found);
}

TEST(ServicePortFallback, NextPortsWithinTheRulesRange) {
    struct Case {
        uint16_t first;
        int attempt;
        uint16_t port;
    } cases[] = {{33306, 0, 33306}, {33306, 1, 33307}, {33306, 15, 33321}, {65535, 0, 65535},
                 {65535, 1, 30000}, {65530, 8, 30002}, {30000, 3, 30003}};
    for (const Case& c : cases)
        EXPECT_EQ(servicePortCandidate(c.first, c.attempt), c.port) << c.first << "+" << c.attempt;
}

TEST(RefusalSummary, FirstAtOnceThenOneLinePerPeriodWithTheCount) {
    using Clock = RefusalCounter::Clock;
    const Clock::time_point t0{};
    RefusalCounter counter(std::chrono::seconds(10));
    struct Step {
        int atMs;
        uint64_t reported;
    } steps[] = {{0, 1}, {1, 0}, {500, 0}, {9999, 0}, {10000, 4}, {10001, 0}, {25000, 2}, {25001, 0}};
    for (const Step& s : steps)
        EXPECT_EQ(counter.refuse(t0 + std::chrono::milliseconds(s.atMs)), s.reported) << s.atMs;
    EXPECT_EQ(counter.flush(), 1u);
    EXPECT_EQ(counter.flush(), 0u);
}

// A batch's senders are asked for in this order: those whose socket was found ours or root's,
// those not known, then those of other users in turn, one user after another, with one question
// for each such user kept from the budget. What was found of a port counts only while it keeps
// sending; a port found with no socket is not known, and no more than the budget is asked for.
TEST(SenderPriority, OursThenUnknownThenOtherUsersInTurnAndNoMoreThanTheBudget) {
    using Clock = SenderPriority::Clock;
    using std::chrono::milliseconds;
    constexpr uint32_t kOurs = 1000, kOther = 65534, kThird = 2000;
    const Clock::time_point t0{};
    const milliseconds quiet = SenderPriority::kSilence + milliseconds(10);
    struct Case {
        const char* what;
        std::vector<uint16_t> batch;
        std::vector<uint16_t> first; // the start of the order
        std::vector<uint16_t> alsoAsked;
        size_t asked;
    };
    // Found before each case, in the batch at t0: 100 ours, 200, 201, 202, 203 the other user's, 300
    // the third user's, 400 root's; 500 never; 600 found the other user's and then with no socket.
    auto primed = [&](SenderPriority& p) {
        uint16_t all[] = {100, 200, 201, 202, 203, 300, 400, 600};
        p.order(all, 8, t0);
        p.found(100, kOurs, true, t0);
        for (uint16_t port : {200, 201, 202, 203, 600})
            p.found(port, kOther, false, t0);
        p.found(300, kThird, false, t0);
        p.found(400, 0, true, t0);
        p.gone(600);
    };
    // Another user's flood from 40 sockets not known yet, then a sender of that user and one of a
    // third user, both known.
    std::vector<uint16_t> flood;
    for (uint16_t port = 2000; port < 2040; ++port)
        flood.push_back(port);
    flood.insert(flood.end(), {200, 300});
    const Case cases[] = {
        {"ours and root's first, then the unknown, then the other users",
         {200, 500, 300, 100, 600, 400},
         {100, 400, 500, 600},
         {},
         6},
        {"the other users in turn", {200, 201, 202, 300, 203}, {300, 200, 201, 202, 203}, {}, 5},
        {"a flood of unknown senders leaves a question for each other user", flood, {2000, 2001}, {200, 300}, 16},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SenderPriority priority(t0);
        primed(priority);
        std::vector<uint16_t> ports = c.batch;
        EXPECT_EQ(priority.order(ports.data(), ports.size(), t0 + milliseconds(10)), c.asked);
        for (size_t i = 0; i < c.first.size(); ++i)
            EXPECT_EQ(ports[i], c.first[i]) << i;
        const auto asked = ports.begin() + static_cast<long>(c.asked);
        for (uint16_t port : c.alsoAsked)
            EXPECT_NE(std::find(ports.begin(), asked, port), asked) << port;
    }

    // A port silent for longer than the silence is not known: its socket may be another one now,
    // and only a new answer makes an owner count again.
    SenderPriority priority(t0);
    primed(priority);
    uint16_t later[] = {200, 500, 100};
    priority.order(later, 3, t0 + quiet);
    EXPECT_EQ(later[0], 200);
    EXPECT_EQ(later[1], 500);
    EXPECT_EQ(later[2], 100);
    priority.found(200, kOther, false, t0 + quiet);
    uint16_t again[] = {200, 500, 100};
    priority.order(again, 3, t0 + quiet + milliseconds(1));
    EXPECT_EQ(again[0], 500);
    EXPECT_EQ(again[1], 100);
    EXPECT_EQ(again[2], 200);
}

// Senders of junk only take the questions the frames that count left over: ours first, then those
// not known; one known to be another user's is never asked for while it keeps sending.
TEST(SenderPriority, JunkTakesOnlyTheRoomLeftAndNeverAsksForAKnownOtherUser) {
    using Clock = SenderPriority::Clock;
    using std::chrono::milliseconds;
    const Clock::time_point t0{};
    // Found at t0: 100 ours, 200 and 300 another user's; 500 never.
    auto primed = [&](SenderPriority& p) {
        uint16_t all[] = {100, 200, 300};
        p.order(all, 3, t0);
        p.found(100, 1000, true, t0);
        p.found(200, 65534, false, t0);
        p.found(300, 65534, false, t0);
    };
    struct Case {
        const char* what;
        size_t room;
        milliseconds at;
        std::vector<uint16_t> asked;
    } cases[] = {
        {"ours, then the unknown", 16, milliseconds(10), {100, 500}},
        {"no more than the room", 1, milliseconds(10), {100}},
        {"no room", 0, milliseconds(10), {}},
        {"another user's that fell silent is not known",
         16,
         SenderPriority::kSilence + milliseconds(10),
         {200, 500, 100, 300}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SenderPriority priority(t0);
        primed(priority);
        uint16_t ports[] = {200, 500, 100, 300};
        const size_t asked = priority.orderJunk(ports, 4, c.room, t0 + c.at);
        EXPECT_EQ(std::vector<uint16_t>(ports, ports + asked), c.asked);
        std::vector<uint16_t> all(ports, ports + 4);
        std::sort(all.begin(), all.end());
        EXPECT_EQ(all, (std::vector<uint16_t>{100, 200, 300, 500}));
    }
}

TEST(ProcessWatch, SeesTheEndOfTheProcessItOpenedAndRefusesAMissingOne) {
    testsupport::ChildProcess child;
    ASSERT_TRUE(child.start("/bin/sleep", {"30"}));
    unsigned long err = 0;
    auto h = platform::ProcessHandle::open(static_cast<uint32_t>(child.pid()), err);
    ASSERT_TRUE(h) << err;
    EXPECT_EQ(h->exitCode(), platform::STILL_ACTIVE);
    child.stop();
    EXPECT_TRUE(testsupport::waitFor([&] { return h->exitCode() != platform::STILL_ACTIVE; }, 10s));
    EXPECT_FALSE(platform::ProcessHandle::open(0, err));
    EXPECT_FALSE(platform::ProcessHandle::open(0x3FFFFFFF, err));
    EXPECT_EQ(err, platform::kErrorInvalidParameter);
}

TEST(ThreadId, DiffersBetweenThreads) {
    uint64_t here = platform::currentThreadId();
    uint64_t there = 0;
    std::thread([&] { there = platform::currentThreadId(); }).join();
    EXPECT_NE(here, there);
    EXPECT_NE(there, 0u);
}

} // namespace

#include "app/service/ckpagent.h"

namespace {

TEST(DesktopAgentLog, DatedPathInsideTheSdkLogFolder) {
    std::tm t{};
    t.tm_year = 2026 - 1900;
    t.tm_mon = 0;
    t.tm_mday = 5;
    t.tm_hour = 7;
    t.tm_min = 8;
    t.tm_sec = 9;
    EXPECT_EQ(CKPAgent::sdkLogPath("/app/kplog", t), "/app/kplog/desktopagent-20260105-070809.log");
}

// The service's port on a full disk: the section that cannot be given its space is reported as a
// failed section and the loop goes on without it, instead of the service dying at its first write.
class PortMappingOnFullDisk : public testsupport::LoggedTest {
protected:
    testsupport::ScopedEnvironment env_;
};

TEST_F(PortMappingOnFullDisk, IsReportedAsAFailedSectionAndNothingIsPublished) {
    testsupport::FullTmpfs disk(env_.platformDir() + "/objects");
    if (!disk.mounted())
        GTEST_SKIP() << disk.why();
    ASSERT_TRUE(disk.fill());
    auto mapping = CKPService::publishPort(33306);
    EXPECT_FALSE(mapping);
    EXPECT_NE(logText().find("[ERROR]:call CreateFileMapping error : 28"), std::string::npos) << logText();
    unsigned long err = 0;
    EXPECT_FALSE(platform::NamedMapping::open(settings().SERVICE_PORT_MAPPING.toStdString(), false, err));
}

} // namespace
