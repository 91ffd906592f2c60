// The service's platform pieces: UDP error numbers, the sender lookup, the process watch; and the
// pure rules of the local protocol.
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

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <memory>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace std::chrono_literals;
using platform::Ipv4Address;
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
        ASSERT_TRUE(platform::findLocalUdpPeer(from, rx->localAddress(), peer));
        EXPECT_EQ(peer.uid, ::geteuid());
        EXPECT_EQ(peer.inode, static_cast<unsigned long>(st.st_ino));
        EXPECT_TRUE(platform::socketInodeIsOurs(peer.inode));
        // A socket bound to 127.0.0.1 did not send from another loopback address.
        if (c.bind) {
            EXPECT_FALSE(platform::findLocalUdpPeer({0x7F000002u, from.port}, rx->localAddress(), peer));
        }
        if (c.v6)
            ::close(fd);
        else
            v4.reset();
        EXPECT_FALSE(platform::findLocalUdpPeer(from, rx->localAddress(), peer));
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
    ASSERT_TRUE(platform::findLocalUdpPeer(from, rx->localAddress(), other));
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
TEST(UdpPeerLookup, AKeptFinderAnswersEachQuestionAndABatchSenderOnce) {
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
            EXPECT_FALSE(finder.find(gone, rx->localAddress(), peer)) << i;
            continue;
        }
        ASSERT_TRUE(finder.find(useA ? a->localAddress() : b->localAddress(), rx->localAddress(), peer)) << i;
        EXPECT_EQ(peer.inode, static_cast<unsigned long>(useA ? sa.st_ino : sb.st_ino)) << i;
    }
    Ipv4Address senders[] = {a->localAddress(), b->localAddress(), a->localAddress(), gone, b->localAddress()};
    platform::UdpPeer peers[5];
    bool found[5];
    finder.findAll(senders, 5, rx->localAddress(), peers, found);
    const bool expectFound[] = {true, true, true, false, true};
    const ino_t expectInode[] = {sa.st_ino, sb.st_ino, sa.st_ino, 0, sb.st_ino};
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(found[i], expectFound[i]) << i;
        if (expectFound[i]) {
            EXPECT_EQ(peers[i].inode, static_cast<unsigned long>(expectInode[i])) << i;
        }
    }
    a.reset();
    platform::UdpPeer peer;
    EXPECT_FALSE(finder.find(senders[0], rx->localAddress(), peer));
    finder.findAll(senders, 2, rx->localAddress(), peers, found);
    EXPECT_FALSE(found[0]);
    EXPECT_TRUE(found[1]);
}

// A batch with many senders is answered from one dump of the socket table where that can be exact;
// every answer must be the one the exact question gives: sockets of ours, of another user, IPv6
// ones that take IPv4 and ones that do not, a port shared by two sockets, a port held only on
// another loopback address, a connected socket, and a socket that is gone.
TEST(UdpPeerLookup, ABatchOfManySendersGetsTheExactAnswerForEach) {
    auto rx = boundSocket();
    std::vector<int> fds;
    std::vector<Ipv4Address> senders;
    auto v4 = [&](uint32_t ip, uint16_t port, bool reuse) {
        int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        int one = 1;
        if (reuse)
            ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(ip);
        a.sin_port = htons(port);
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
    for (int i = 0; i < 6; ++i)
        senders.push_back(Ipv4Address::loopback(v4(INADDR_LOOPBACK, 0, false)));
    senders.push_back(Ipv4Address::loopback(v6(false)));
    senders.push_back(Ipv4Address::loopback(v6(true)));
    senders.push_back(Ipv4Address::loopback(v4(0x7F000002u, 0, false)));
    const uint16_t shared = v4(INADDR_LOOPBACK, 0, true);
    v4(INADDR_LOOPBACK, shared, true);
    senders.push_back(Ipv4Address::loopback(shared));
    {
        int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in elsewhere{};
        elsewhere.sin_family = AF_INET;
        elsewhere.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        elsewhere.sin_port = htons(9);
        ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&elsewhere), sizeof(elsewhere)), 0);
        sockaddr_in a{};
        socklen_t len = sizeof(a);
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
        fds.push_back(fd);
        senders.push_back(Ipv4Address::loopback(ntohs(a.sin_port)));
    }
    senders.push_back(Ipv4Address::loopback(static_cast<uint16_t>(testsupport::freePort())));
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
        senders.push_back(Ipv4Address::loopback(
            static_cast<uint16_t>(static_cast<unsigned char>(lo) | (static_cast<unsigned char>(hi) << 8))));
    }
    // A sender named twice in the batch gets the same answer twice.
    senders.push_back(senders[0]);
    ASSERT_GE(senders.size() - 1, platform::UdpPeerFinder::kDumpFrom);

    platform::UdpPeerFinder finder;
    std::vector<platform::UdpPeer> peers(senders.size());
    std::unique_ptr<bool[]> found(new bool[senders.size()]);
    finder.findAll(senders.data(), senders.size(), rx->localAddress(), peers.data(), found.get());
    for (size_t i = 0; i < senders.size(); ++i) {
        SCOPED_TRACE(i);
        platform::UdpPeer exact;
        const bool exactFound = finder.find(senders[i], rx->localAddress(), exact);
        EXPECT_EQ(found[i], exactFound);
        if (exactFound && found[i]) {
            EXPECT_EQ(peers[i].uid, exact.uid);
            EXPECT_EQ(peers[i].inode, exact.inode);
        }
    }
    // What the exact question says of them, so that the comparison above means something.
    for (size_t i = 0; i < 7; ++i)
        EXPECT_TRUE(found[i]) << i;
    EXPECT_FALSE(found[7]);  // IPv6 only
    EXPECT_FALSE(found[8]);  // 127.0.0.2
    EXPECT_FALSE(found[11]); // gone
    if (testsupport::ForeignUser::available()) {
        EXPECT_TRUE(found[12]);
        EXPECT_EQ(peers[12].uid, testsupport::ForeignUser::kUid);
        stranger.tell('q');
    }
    for (int fd : fds)
        ::close(fd);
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
    EXPECT_TRUE(platform::findLocalUdpPeer(from, rx->localAddress(), peer));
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
