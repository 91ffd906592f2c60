// The service's platform pieces: UDP error numbers, the sender lookup, the process watch; and the
// pure rules of the local protocol.
#include "app/service/service_rules.h"
#include "platform/error_codes.h"
#include "platform/process_watch.h"
#include "platform/udp_socket.h"
#include "tests/support/test_env.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <unistd.h>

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

TEST(JsonEscape, LeavesPlainTextAndEscapesWhatWouldBreakTheObject) {
    EXPECT_EQ(jsonEscape("abc 123 名"), "abc 123 名");
    EXPECT_EQ(jsonEscape("a\"b\\c\n\x01"), "a\\\"b\\\\c\\n\\u0001");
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

TEST(UdpPeerLookup, FindsOurOwnUserAndSocketAndNothingForAClosedPort) {
    auto s = boundSocket();
    platform::UdpPeer peer;
    ASSERT_TRUE(platform::findLocalUdpPeer(s->localAddress().port, peer));
    EXPECT_EQ(peer.uid, ::geteuid());
    EXPECT_TRUE(platform::socketInodeIsOurs(peer.inode));

    // A socket of a child process: our user, not our socket.
    testsupport::TempDir dir;
    testsupport::ChildProcess child;
    ASSERT_TRUE(child.start("/usr/bin/python3",
                            {"-c",
                             "import socket,time,sys\ns=socket.socket(socket.AF_INET,socket.SOCK_DGRAM)\n"
                             "s.bind(('127.0.0.1',0))\nopen(sys.argv[1],'w').write(str(s.getsockname()[1]))\n"
                             "time.sleep(30)",
                             dir.file("port")}));
    ASSERT_TRUE(testsupport::waitFor([&] { return !testsupport::readFile(dir.file("port")).empty(); }, 20s));
    auto childPort = static_cast<uint16_t>(std::stoi(testsupport::readFile(dir.file("port"))));
    platform::UdpPeer other;
    ASSERT_TRUE(platform::findLocalUdpPeer(childPort, other));
    EXPECT_EQ(other.uid, ::geteuid());
    EXPECT_FALSE(platform::socketInodeIsOurs(other.inode));
    child.stop();

    uint16_t closedPort = s->localAddress().port;
    s.reset();
    EXPECT_FALSE(platform::findLocalUdpPeer(closedPort, peer));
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

} // namespace
