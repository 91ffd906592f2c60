// The road's answer time: from the communication server writing a remote-control request to it
// reading the feedback, with the service logged in already (warm) and with the service not running
// (cold: the window program has to start it first). The backend stamps both ends with the
// monotonic clock, so the figure is the product path alone, whatever the harness costs. A bare
// loopback round trip (UDP and TCP) is measured in the same run as the baseline.
#include "bench/footprint.h"
#include "bench/idle.h"
#include "tests/support/road.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <arpa/inet.h>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace std::chrono_literals;
using testsupport::RoadFixture;
using testsupport::RoadOptions;
using testsupport::TimedRequest;

namespace {

using Clock = std::chrono::steady_clock;

double quantile(std::vector<double> v, double q) {
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<size_t>(q * v.size()))];
}

sockaddr_in loopback(uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    return a;
}

uint16_t portOf(int fd) {
    sockaddr_in a{};
    socklen_t len = sizeof(a);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    return ntohs(a.sin_port);
}

// Round trips of a 64-byte message through an echo thread on loopback, in µs.
std::vector<double> bareRoundTrips(bool tcp, int count) {
    std::vector<double> out;
    int type = tcp ? SOCK_STREAM : SOCK_DGRAM;
    int server = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
    sockaddr_in any = loopback(0);
    if (server < 0 || ::bind(server, reinterpret_cast<sockaddr*>(&any), sizeof(any)) != 0 ||
        (tcp && ::listen(server, 1) != 0)) {
        if (server >= 0)
            ::close(server);
        return out;
    }
    sockaddr_in to = loopback(portOf(server));
    int client = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
    if (client < 0 || ::connect(client, reinterpret_cast<sockaddr*>(&to), sizeof(to)) != 0) {
        ::close(server);
        if (client >= 0)
            ::close(client);
        return out;
    }
    int one = 1;
    if (tcp)
        ::setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    std::thread echo([&] {
        int peer = server;
        if (tcp) {
            peer = ::accept(server, nullptr, nullptr);
            ::setsockopt(peer, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
        }
        char buf[64];
        for (int i = 0; i < count; ++i) {
            sockaddr_in from{};
            socklen_t len = sizeof(from);
            ssize_t n = ::recvfrom(peer, buf, sizeof(buf), MSG_WAITALL, reinterpret_cast<sockaddr*>(&from), &len);
            if (n <= 0)
                break;
            if (tcp)
                ::send(peer, buf, static_cast<size_t>(n), MSG_NOSIGNAL);
            else
                ::sendto(peer, buf, static_cast<size_t>(n), 0, reinterpret_cast<sockaddr*>(&from), len);
        }
        if (tcp && peer >= 0)
            ::close(peer);
    });
    char msg[64] = {};
    for (int i = 0; i < count; ++i) {
        auto t0 = Clock::now();
        if (::send(client, msg, sizeof(msg), MSG_NOSIGNAL) != static_cast<ssize_t>(sizeof(msg)) ||
            ::recv(client, msg, sizeof(msg), MSG_WAITALL) != static_cast<ssize_t>(sizeof(msg)))
            break;
        out.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    }
    ::shutdown(client, SHUT_RDWR);
    ::close(client);
    echo.join();
    ::close(server);
    return out;
}

struct Baseline {
    double udpP50 = 0, udpP99 = 0, tcpP50 = 0, tcpP99 = 0;
};

Baseline measureBaseline() {
    Baseline b;
    std::vector<double> udp = bareRoundTrips(false, 2000);
    std::vector<double> tcp = bareRoundTrips(true, 2000);
    b.udpP50 = quantile(udp, 0.5);
    b.udpP99 = quantile(udp, 0.99);
    b.tcpP50 = quantile(tcp, 0.5);
    b.tcpP99 = quantile(tcp, 0.99);
    return b;
}

std::string loadAverage() {
    double l[3] = {0, 0, 0};
    if (::getloadavg(l, 3) != 3)
        return "?";
    char buf[64];
    std::snprintf(buf, sizeof(buf), "%.2f %.2f %.2f", l[0], l[1], l[2]);
    return buf;
}

int g_idleSeconds = 60;

// The window program (the main window's process) and the service of the road, 0 for one that is gone.
struct RoadProcesses {
    pid_t window = 0;
    pid_t service = 0;
};
RoadProcesses roadProcesses(const RoadFixture& road) {
    RoadProcesses out;
    out.window = static_cast<pid_t>(road.windowProcess(road.mainWindow()));
    std::vector<pid_t> services = road.serviceProcesses();
    if (!services.empty())
        out.service = services.front();
    return out;
}

// Resident memory of the road's window program and service, and whether the service maps any of
// the GUI libraries.
void printFootprint(const RoadFixture& road) {
    RoadProcesses p = roadProcesses(road);
    for (pid_t pid : {p.window, p.service}) {
        if (!pid)
            continue;
        const char* who = pid == p.service ? "service" : "window program";
        std::string maps = testsupport::readFile("/proc/" + std::to_string(pid) + "/maps");
        bool gui = maps.find("libQt5Widgets") != std::string::npos || maps.find("libQt5Gui") != std::string::npos;
        std::printf("  %s pid %d maps Qt GUI libraries: %s\n", who, static_cast<int>(pid), gui ? "yes" : "no");
        benchfootprint::printFootprint(who, pid);
    }
}

// A road at time scale 1 that keeps its last step, so that one that breaks down says where.
struct BenchRoad {
    std::shared_ptr<std::string> lastStep = std::make_shared<std::string>();
    RoadFixture road{options(lastStep)};

    static RoadOptions options(const std::shared_ptr<std::string>& step) {
        RoadOptions o;
        o.timeScale = 1.0;
        o.keepControlConnection = true;
        o.onStep = [step](const std::string& t) { *step = t; };
        return o;
    }
    void failed(benchmark::State& state) const {
        state.SkipWithError(("the road did not come up; last step: " + *lastStep).c_str());
    }
};

// One road per benchmark; `serviceDown` ends the service before every request.
void roadFeedback(benchmark::State& state, bool serviceDown) {
    BenchRoad bench;
    RoadFixture& road = bench.road;
    if (!road.start() || !road.waitForRegistration(60s) || road.waitForService(60s) == 0) {
        bench.failed(state);
        return;
    }
    const std::shared_ptr<std::string>& lastStep = bench.lastStep;
    std::vector<double> product; // ms, the backend's stamps
    std::vector<double> harness; // ms, around the control call
    int missed = 0;
    // The CPU the window program (and, warm, the service) spends on the requests, harness included.
    const RoadProcesses before = roadProcesses(road);
    const double windowCpu = benchidle::cpuSeconds(before.window);
    const double serviceCpu = benchidle::cpuSeconds(before.service);
    for (auto _ : state) {
        // A request left unanswered may leave no service behind; the next one starts it anyway.
        if (serviceDown && road.serviceRunning() && !road.killService()) {
            state.SkipWithError(("the service could not be ended; last step: " + *lastStep).c_str());
            break;
        }
        auto t0 = Clock::now();
        TimedRequest t = road.requestFeedback(90s);
        double around = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
        if (t.feedback && t.feedback->monoNs > t.sentNs) {
            double ms = static_cast<double>(t.feedback->monoNs - t.sentNs) / 1e6;
            product.push_back(ms);
            harness.push_back(around);
            state.SetIterationTime(ms / 1000.0);
        } else {
            ++missed;
            state.SetIterationTime(around / 1000.0);
        }
        // Every request leaves two sessions; end them so the relay holds only the next ones.
        if (!serviceDown)
            road.stopSessions();
    }
    if (product.empty()) {
        state.SkipWithError("no request was answered");
        return;
    }
    Baseline b = measureBaseline();
    double p50 = quantile(product, 0.5);
    state.counters["p50_ms"] = p50;
    state.counters["p99_ms"] = quantile(product, 0.99);
    state.counters["harness_p50_ms"] = quantile(harness, 0.5);
    state.counters["answered"] = static_cast<double>(product.size());
    state.counters["unanswered"] = missed;
    state.counters["bare_udp_p50_us"] = b.udpP50;
    state.counters["bare_tcp_p50_us"] = b.tcpP50;
    state.counters["ratio_udp"] = b.udpP50 > 0 ? p50 * 1000.0 / b.udpP50 : 0;
    state.counters["ratio_tcp"] = b.tcpP50 > 0 ? p50 * 1000.0 / b.tcpP50 : 0;
    // Flat over the run: the first and the last tenth side by side.
    size_t tenth = std::max<size_t>(1, product.size() / 10);
    std::vector<double> first(product.begin(), product.begin() + static_cast<long>(tenth));
    std::vector<double> last(product.end() - static_cast<long>(tenth), product.end());
    std::printf("%s: product path p50 %.3f ms, p99 %.3f ms over %zu answered (%d unanswered); first tenth p50 "
                "%.3f ms, last tenth p50 %.3f ms; harness p50 %.3f ms\n"
                "  bare loopback round trip: UDP p50 %.1f us (p99 %.1f), TCP p50 %.1f us (p99 %.1f); ratio p50/UDP "
                "%.1f, p50/TCP %.1f; load average %s\n",
                serviceDown ? "cold (service not running)" : "warm (service logged in)", p50, quantile(product, 0.99),
                product.size(), missed, quantile(first, 0.5), quantile(last, 0.5), quantile(harness, 0.5), b.udpP50,
                b.udpP99, b.tcpP50, b.tcpP99, state.counters["ratio_udp"].value, state.counters["ratio_tcp"].value,
                loadAverage().c_str());
    const RoadProcesses after = roadProcesses(road);
    const double requests = static_cast<double>(product.size() + static_cast<size_t>(missed));
    if (after.window == before.window)
        std::printf("  CPU per request: window program %.1f us",
                    (benchidle::cpuSeconds(after.window) - windowCpu) * 1e6 / requests);
    if (!serviceDown && after.service == before.service)
        std::printf(", service %.1f us (stopping the sessions included)",
                    (benchidle::cpuSeconds(after.service) - serviceCpu) * 1e6 / requests);
    std::printf("\n");
    printFootprint(road);
    std::fflush(stdout);
}

// What the window program and the service cost between requests: one request answered (so the
// service is logged in and the window registered), its sessions ended, then --idle-seconds of
// nothing, beside a process that only sleeps.
void BM_IdleWindowAndService(benchmark::State& state) {
    BenchRoad bench;
    RoadFixture& road = bench.road;
    // The service the window program starts with it publishes its port after its relay login; a
    // request before that finds no service to ask.
    if (!road.start() || !road.waitForRegistration(60s) || road.waitForService(60s) == 0 ||
        !road.requestFeedback(90s).feedback || !road.stopSessions()) {
        bench.failed(state);
        return;
    }
    RoadProcesses p = roadProcesses(road);
    if (!p.window || !p.service) {
        state.SkipWithError("the window program or the service is missing");
        return;
    }
    testsupport::ChildProcess sleeper;
    sleeper.start("/bin/sleep", {"100000"});
    std::this_thread::sleep_for(1s); // let everything settle after the request
    for (auto _ : state) {
        const pid_t pids[] = {p.window, p.service, sleeper.pid()};
        double cpu[3];
        long long wakeups[3];
        for (int i = 0; i < 3; ++i) {
            cpu[i] = benchidle::cpuSeconds(pids[i]);
            wakeups[i] = benchidle::contextSwitches(pids[i]);
        }
        std::this_thread::sleep_for(std::chrono::seconds(g_idleSeconds));
        const double perMinute = 60.0 / g_idleSeconds;
        for (int i = 0; i < 3; ++i) {
            cpu[i] = benchidle::cpuSeconds(pids[i]) - cpu[i];
            wakeups[i] = benchidle::contextSwitches(pids[i]) - wakeups[i];
        }
        state.counters["window_wakeups_per_min"] = static_cast<double>(wakeups[0]) * perMinute;
        state.counters["service_wakeups_per_min"] = static_cast<double>(wakeups[1]) * perMinute;
        state.counters["baseline_wakeups_per_min"] = static_cast<double>(wakeups[2]) * perMinute;
        // Percent of one core: CPU seconds over the seconds waited.
        state.counters["window_cpu_pct"] = cpu[0] * 100.0 / g_idleSeconds;
        state.counters["service_cpu_pct"] = cpu[1] * 100.0 / g_idleSeconds;
        std::printf("idle %d s: window program %lld wake-ups, %.3f %% of a core; service %lld wake-ups, %.3f %% of a "
                    "core; sleeping baseline %lld wake-ups; load average %s\n",
                    g_idleSeconds, wakeups[0], cpu[0] * 100.0 / g_idleSeconds, wakeups[1],
                    cpu[1] * 100.0 / g_idleSeconds, wakeups[2], loadAverage().c_str());
        std::fflush(stdout);
    }
    sleeper.stop();
}

void BM_FeedbackServiceLoggedIn(benchmark::State& state) {
    roadFeedback(state, false);
}
void BM_FeedbackServiceNotRunning(benchmark::State& state) {
    roadFeedback(state, true);
}

} // namespace

BENCHMARK(BM_FeedbackServiceLoggedIn)->Iterations(1000)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FeedbackServiceNotRunning)->Iterations(30)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_IdleWindowAndService)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

int main(int argc, char** argv) {
    return benchidle::runBenchmarks(argc, argv, g_idleSeconds);
}
