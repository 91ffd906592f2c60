// The service's speed: the round trip of request_session with the relay already logged in, the
// window program's queries while another user floods the service's port, the loop's sender check
// of one flooded batch while that user holds many more sockets, and what the service
// costs while idle and logged in: wake-ups (context switches of all its threads), CPU
// time and resident memory over 60 s (--idle-seconds=N for another length), beside a sleeping
// process measured the same way. Run by hand; never part of the tests.
#include "app/core/packet.h"
#include "app/core/packet_types.h"
#include "app/core/settings.h"
#include "app/service/ckpservice.h"
#include "app/service/service_loop.h"
#include "bench/footprint.h"
#include "bench/idle.h"
#include "platform/named_mapping.h"
#include "platform/service_manager.h"
#include "platform/udp_socket.h"
#include "tests/support/foreign_user.h"
#include "tests/support/kprelay_control.h"
#include "tests/support/test_env.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <arpa/inet.h>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace scm = platform::scm;
using platform::Ipv4Address;

namespace {

constexpr const char* kLicence = "service-bench-licence";

// One relay and one service for the whole run, at time scale 1.
struct ServiceUnderTest {
    testsupport::ScopedEnvironment env{1.0};
    testsupport::RelayProcess relay;
    std::unique_ptr<platform::NamedMapping> relayMapping;
    uint16_t port = 0;
    uint32_t pid = 0;
    bool ok = false;

    ServiceUnderTest() {
        env.writeSettings({{"RELAY_ACCESS_KEY", kLicence}});
        testsupport::RelayProcess::Options o;
        o.licences = {kLicence};
        if (!relay.start(o))
            return;
        unsigned long err = 0;
        relayMapping = platform::NamedMapping::create(settings().P2P_ADDRESS_MAPPING.toStdString(), 512, err);
        std::string address = relay.address();
        auto* b = static_cast<unsigned char*>(relayMapping->data());
        for (size_t i = 0; i < address.size(); ++i)
            b[2 * i] = static_cast<unsigned char>(address[i]);
        scm::ServiceConfig cfg;
        cfg.name = SERVICE_NAME;
        cfg.displayName = SERVICE_NAME;
        cfg.commandLine = {testsupport::binPath("Brindleway.exe"), "--mod=service", "--port=9999"};
        scm::Service::create(cfg, err);
        // Started as the window program starts it, so that the parent watch runs too.
        CKPService::installService(static_cast<unsigned long>(::getpid()));
        std::unique_ptr<platform::NamedMapping> m;
        ok = testsupport::waitFor(
            [&] {
                m = platform::NamedMapping::open(settings().SERVICE_PORT_MAPPING.toStdString(), false, err);
                return m && (static_cast<const unsigned char*>(m->data())[0] |
                             static_cast<const unsigned char*>(m->data())[1]);
            },
            std::chrono::seconds(60));
        if (!ok)
            return;
        const auto* p = static_cast<const unsigned char*>(m->data());
        port = static_cast<uint16_t>(p[0] | (p[1] << 8));
        if (auto s = scm::Service::open(SERVICE_NAME, err))
            pid = s->processId();
    }
    ~ServiceUnderTest() {
        CKPService::stopService();
        if (pid)
            ::kill(static_cast<pid_t>(pid), SIGKILL);
    }
};

ServiceUnderTest& service() {
    static ServiceUnderTest s;
    return s;
}

std::string frame(uint32_t type, const std::string& json) {
    PacketPtr p(CPacket::Create(json.data(), static_cast<uint32_t>(json.size())));
    p->SetType(type);
    return std::string(p->GetData(), p->GetSize());
}

void BM_RequestSessionRoundTrip(benchmark::State& state) {
    ServiceUnderTest& s = service();
    if (!s.ok) {
        state.SkipWithError("the service did not come up");
        return;
    }
    unsigned long err = 0;
    auto sock = platform::UdpSocket::open(err);
    sock->bind(Ipv4Address::loopback(0), err);
    sock->setReceiveTimeout(90000);
    std::string request = frame(PKT_REQUEST_SESSION, "{\"method\":\"request_session\"}");
    std::string stop = frame(PKT_STOP_REMOTECONTROL, "{\"method\":\"stop_remotecontrol\"}");
    std::vector<double> us;
    char buf[2048];
    int sinceStop = 0;
    for (auto _ : state) {
        auto t0 = std::chrono::steady_clock::now();
        sock->sendTo(request.data(), request.size(), Ipv4Address::loopback(s.port), err);
        Ipv4Address from;
        int n = sock->recvFrom(buf, sizeof(buf), from, err);
        auto t1 = std::chrono::steady_clock::now();
        if (n <= 8) {
            state.SkipWithError("no answer");
            break;
        }
        us.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
        // Sessions pile up per request; clear them now and then, outside the measurement.
        if (++sinceStop == 50) {
            state.PauseTiming();
            sock->sendTo(stop.data(), stop.size(), Ipv4Address::loopback(s.port), err);
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            sinceStop = 0;
            state.ResumeTiming();
        }
    }
    if (us.empty())
        return;
    std::sort(us.begin(), us.end());
    state.counters["median_us"] = us[us.size() / 2];
    state.counters["p99_us"] = us[std::min(us.size() - 1, us.size() * 99 / 100)];
}
BENCHMARK(BM_RequestSessionRoundTrip)->Iterations(1000)->Unit(benchmark::kMicrosecond);

// Requests of the window program while one process of another user floods the service's port:
// how many of 100 (a socket of their own each, as the window program asks, one every 50 ms) are
// answered within 1 s, their round trip, the flood's rate and the service's resident memory
// before and after.
// Argument: 0 junk from one socket, 1 frames like ours from one socket, 2 junk from 200 sockets in
// turn. Needs root (the flooder runs as uid 65534).
void BM_QueriesUnderForeignFlood(benchmark::State& state) {
    ServiceUnderTest& s = service();
    if (!s.ok || !s.pid) {
        state.SkipWithError("the service did not come up");
        return;
    }
    if (!testsupport::ForeignUser::available()) {
        state.SkipWithError("flooding as another user needs root");
        return;
    }
    const std::string query = frame(PKT_QUERYSESSION, "{\"method\":\"querysession\"}");
    const std::string junk[] = {std::string(24, '\x5a'), query, std::string(24, '\x01')};
    const int sockets[] = {1, 1, 200};
    const int which = static_cast<int>(state.range(0));
    const pid_t pid = static_cast<pid_t>(s.pid);
    for (auto _ : state) {
        testsupport::ForeignUser flooder;
        const uint16_t port = s.port;
        const std::string& bytes = junk[which];
        const int n = sockets[which];
        const auto floodStart = std::chrono::steady_clock::now();
        if (!flooder.start([&](int control) { return testsupport::foreignFlood(control, bytes, n, port); })) {
            state.SkipWithError("no flooder");
            return;
        }
        char ready = 0;
        flooder.hear(ready); // the flood is in full swing
        const long rssBefore = testsupport::residentKb(pid);
        std::vector<double> us;
        int answered = 0;
        unsigned long err = 0;
        char buf[2048];
        for (int i = 0; i < 100; ++i) {
            auto sock = platform::UdpSocket::open(err);
            sock->bind(Ipv4Address::loopback(0), err);
            sock->setReceiveTimeout(1000);
            auto t0 = std::chrono::steady_clock::now();
            sock->sendTo(query.data(), query.size(), Ipv4Address::loopback(port), err);
            Ipv4Address from;
            int got = sock->recvFrom(buf, sizeof(buf), from, err);
            double took = std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count();
            if (got > 8 && took <= 1e6) {
                ++answered;
                us.push_back(took);
            }
            // Spread over some seconds of flood, so that the memory figure covers a long one.
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        const double floodSeconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - floodStart).count();
        const long rssAfter = testsupport::residentKb(pid);
        flooder.tell('q');
        uint64_t sent = 0;
        for (size_t b = 0; b < sizeof(sent); ++b) {
            char byte = 0;
            flooder.hear(byte);
            reinterpret_cast<char*>(&sent)[b] = byte;
        }
        int code = 0;
        flooder.wait(code);
        std::sort(us.begin(), us.end());
        state.counters["answered_of_100"] = answered;
        state.counters["median_us"] = us.empty() ? -1 : us[us.size() / 2];
        state.counters["p99_us"] = us.empty() ? -1 : us[std::min(us.size() - 1, us.size() * 99 / 100)];
        state.counters["flood_per_s"] = static_cast<double>(sent) / floodSeconds;
        state.counters["rss_before_kb"] = static_cast<double>(rssBefore);
        state.counters["rss_after_kb"] = static_cast<double>(rssAfter);
    }
}
BENCHMARK(BM_QueriesUnderForeignFlood)
    ->Arg(0)
    ->Arg(1)
    ->Arg(2)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// The service loop's sender check of one batch (64 datagrams from 16 sockets of another user, as
// a flood brings them) while that user holds 0, 5,000 or 20,000 more UDP sockets: the time per
// batch and the kernel questions it asked. The check is the loop's own. Needs root.
// The sweep rows: that user has bound every port of the range the system hands out for port 0 in
// turn and closed it again, and goes on: each batch has 10 (as the service's flood test measures
// a sweep beside two flooders) or 15 datagrams from ports the sweep has just closed, one from a new
// socket of ours, which got a swept port, and the rest from the 16 flooding sockets;
// ours_asked_pct is how often the check asked for ours and found it.
// The junk rows: the flood is datagrams that come to nothing (no frame), as the loop tells the
// check; ours is a request all the same.
void BM_SenderCheckPerBatch(benchmark::State& state) {
    if (!testsupport::ForeignUser::available()) {
        state.SkipWithError("sockets of another user need root");
        return;
    }
    const int held = static_cast<int>(state.range(0));
    const size_t sweptPerBatch = static_cast<size_t>(state.range(1));
    const bool sweep = sweptPerBatch > 0;
    const bool junk = state.range(2) != 0;
    // A process may open fewer than 20,000 descriptors here: 10,000 sockets per process.
    std::vector<std::unique_ptr<testsupport::ForeignUser>> holders;
    for (int left = held; left > 0; left -= 10000) {
        const int n = std::min(left, 10000);
        holders.push_back(std::make_unique<testsupport::ForeignUser>());
        char ok = 0;
        if (!holders.back()->start([n](int control) {
                testsupport::foreignTell(control, testsupport::foreignHoldSockets(n) == n ? 'h' : 'f');
                testsupport::foreignHear(control);
                return 0;
            }) ||
            !holders.back()->hear(ok, std::chrono::seconds(120)) || ok != 'h') {
            state.SkipWithError("the sockets could not be held");
            return;
        }
    }
    constexpr int kSenders = 16;
    testsupport::ForeignUser senders;
    if (!senders.start([](int control) {
            for (int i = 0; i < kSenders; ++i) {
                int fd = testsupport::foreignUdpSocket(0x7F000001u, 0);
                sockaddr_in a{};
                socklen_t len = sizeof(a);
                ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
                const uint16_t port = ntohs(a.sin_port);
                testsupport::foreignTell(control, static_cast<char>(port & 0xFF));
                testsupport::foreignTell(control, static_cast<char>(port >> 8));
            }
            testsupport::foreignHear(control);
            return 0;
        })) {
        state.SkipWithError("no senders");
        return;
    }
    uint16_t ports[kSenders] = {};
    for (uint16_t& p : ports) {
        char lo = 0, hi = 0;
        if (!senders.hear(lo) || !senders.hear(hi)) {
            state.SkipWithError("no sender ports");
            return;
        }
        p = static_cast<uint16_t>(static_cast<unsigned char>(lo) | (static_cast<unsigned char>(hi) << 8));
    }
    unsigned long err = 0;
    auto loop = platform::UdpSocket::open(err);
    loop->bind(Ipv4Address::any(0), err);
    BatchSenderCheck check(Ipv4Address::loopback(loop->localAddress().port));
    platform::UdpSocket::ReceivedDatagram got[BatchSenderCheck::kMost];
    bool worthAsking[BatchSenderCheck::kMost];
    for (size_t i = 0; i < BatchSenderCheck::kMost; ++i) {
        got[i].from = Ipv4Address::loopback(ports[i % kSenders]);
        worthAsking[i] = !junk;
    }

    int low = 32768, high = 60999;
    std::ifstream("/proc/sys/net/ipv4/ip_local_port_range") >> low >> high;
    const size_t flooded = BatchSenderCheck::kMost - sweptPerBatch - 1;
    int next = low;
    uint16_t mine = 0;
    // The sweep's ports of one batch, the next ones of the range, passing over ours.
    auto sweptBatch = [&] {
        for (size_t i = flooded; i < flooded + sweptPerBatch; ++i) {
            if (next == mine)
                ++next;
            if (next > high)
                next = low;
            got[i].from = Ipv4Address::loopback(static_cast<uint16_t>(next++));
        }
    };
    std::unique_ptr<platform::UdpSocket> ours;
    if (sweep) {
        // The sweep passes over the whole range once before our sockets are made.
        for (int passed = low; passed <= high; passed += static_cast<int>(sweptPerBatch)) {
            sweptBatch();
            check.check(got, static_cast<int>(BatchSenderCheck::kMost), std::chrono::steady_clock::now(), worthAsking);
        }
    }
    size_t asked = 0;
    size_t oursAsked = 0;
    size_t batches = 0;
    platform::UdpSocket::ReceivedDatagram batch[BatchSenderCheck::kMost];
    for (auto _ : state) {
        int mineAt = -1;
        if (sweep) {
            // A new socket of ours for every batch, as the window program has for every request,
            // on a port the system chooses; it comes anywhere in the batch, once: the batch turned
            // by one place each time.
            state.PauseTiming();
            ours.reset();
            ours = platform::UdpSocket::open(err);
            ours->bind(Ipv4Address::loopback(0), err);
            mine = ours->localAddress().port;
            state.ResumeTiming();
            sweptBatch();
            got[BatchSenderCheck::kMost - 1].from = Ipv4Address::loopback(mine);
            const size_t turn = batches % BatchSenderCheck::kMost;
            for (size_t i = 0; i < BatchSenderCheck::kMost; ++i)
                batch[(i + turn) % BatchSenderCheck::kMost] = got[i];
            mineAt = static_cast<int>((BatchSenderCheck::kMost - 1 + turn) % BatchSenderCheck::kMost);
            for (size_t i = 0; i < BatchSenderCheck::kMost; ++i)
                worthAsking[i] = !junk || static_cast<int>(i) == mineAt;
        }
        check.check(sweep ? batch : got, static_cast<int>(BatchSenderCheck::kMost), std::chrono::steady_clock::now(),
                    worthAsking);
        asked += check.asked();
        platform::UdpPeer peer;
        if (mineAt >= 0 && check.found(mineAt, peer))
            ++oursAsked;
        ++batches;
    }
    state.counters["asked_per_batch"] = static_cast<double>(asked) / static_cast<double>(state.iterations());
    state.counters["foreign_sockets"] = held + kSenders;
    if (sweep)
        state.counters["ours_asked_pct"] = 100.0 * static_cast<double>(oursAsked) / static_cast<double>(batches);
    senders.tell('q');
    for (auto& h : holders)
        h->tell('q');
}
BENCHMARK(BM_SenderCheckPerBatch)
    ->Args({0, 0, 0})
    ->Args({5000, 0, 0})
    ->Args({20000, 0, 0})
    ->Args({0, 10, 0})
    ->Args({0, 15, 0})
    ->Args({0, 0, 1})
    ->Args({0, 15, 1})
    ->Unit(benchmark::kMicrosecond);

int g_idleSeconds = 60;

void BM_IdleLoggedIn(benchmark::State& state) {
    ServiceUnderTest& s = service();
    if (!s.ok || !s.pid) {
        state.SkipWithError("the service did not come up");
        return;
    }
    // The bare baseline: a process that only sleeps, measured over the same time.
    testsupport::ChildProcess sleeper;
    sleeper.start("/bin/sleep", {"100000"});
    std::this_thread::sleep_for(std::chrono::seconds(1)); // let both settle after the requests
    for (auto _ : state) {
        const pid_t pid = static_cast<pid_t>(s.pid);
        double cpuBefore = benchidle::cpuSeconds(pid);
        long long before = benchidle::contextSwitches(pid);
        long long baseBefore = benchidle::contextSwitches(sleeper.pid());
        std::this_thread::sleep_for(std::chrono::seconds(g_idleSeconds));
        long long after = benchidle::contextSwitches(pid);
        long long baseAfter = benchidle::contextSwitches(sleeper.pid());
        double cpuAfter = benchidle::cpuSeconds(pid);
        double perMinute = 60.0 / g_idleSeconds;
        state.counters["wakeups_per_min"] = static_cast<double>(after - before) * perMinute;
        state.counters["baseline_wakeups_per_min"] = static_cast<double>(baseAfter - baseBefore) * perMinute;
        state.counters["cpu_ms_per_min"] = (cpuAfter - cpuBefore) * 1000.0 * perMinute;
        state.counters["rss_kb"] = static_cast<double>(testsupport::residentKb(static_cast<pid_t>(s.pid)));
        std::printf("idle %d s: %lld wake-ups (sleeping baseline %lld), rss %ld kB\n", g_idleSeconds, after - before,
                    baseAfter - baseBefore, testsupport::residentKb(static_cast<pid_t>(s.pid)));
        benchfootprint::printFootprint("service", static_cast<pid_t>(s.pid));
        std::fflush(stdout);
    }
    sleeper.stop();
}
BENCHMARK(BM_IdleLoggedIn)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

int main(int argc, char** argv) {
    return benchidle::runBenchmarks(argc, argv, g_idleSeconds);
}
