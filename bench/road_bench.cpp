// The road's answer time: from the communication server sending a remote-control request to it
// receiving the feedback, with the service logged in already and with the service not running
// (the window program has to start it first). Median and 99th percentile over the requests.
#include "tests/support/road.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

using namespace std::chrono_literals;
using testsupport::RoadFixture;
using testsupport::RoadOptions;

namespace {

void report(benchmark::State& state, std::vector<double> samples, int missed) {
    if (samples.empty()) {
        state.SkipWithError("no request was answered");
        return;
    }
    std::sort(samples.begin(), samples.end());
    auto at = [&](double q) { return samples[std::min(samples.size() - 1, static_cast<size_t>(q * samples.size()))]; };
    state.counters["median_ms"] = at(0.5);
    state.counters["p99_ms"] = at(0.99);
    state.counters["answered"] = static_cast<double>(samples.size());
    state.counters["unanswered"] = missed;
}

// One road per benchmark; `serviceDown` kills the service before every request.
void roadFeedback(benchmark::State& state, bool serviceDown) {
    RoadOptions options;
    options.timeScale = 1.0;
    RoadFixture road(options);
    if (!road.start() || !road.waitForRegistration(60s) || road.waitForService(60s) == 0) {
        state.SkipWithError("the road did not come up");
        return;
    }
    std::vector<double> samples;
    int missed = 0;
    for (auto _ : state) {
        if (serviceDown && !road.killService()) {
            state.SkipWithError("the service could not be ended");
            break;
        }
        auto t0 = std::chrono::steady_clock::now();
        int before = road.sendRequest();
        auto feedback = road.waitForFeedback(90s, before);
        auto t1 = std::chrono::steady_clock::now();
        double ms = std::chrono::duration<double, std::milli>(t1 - t0).count();
        state.SetIterationTime(ms / 1000.0);
        if (feedback)
            samples.push_back(ms);
        else
            ++missed;
        // Every request leaves two sessions; end them so the relay holds only the next ones.
        if (!serviceDown)
            road.stopSessions();
        else
            road.waitForService(30s);
    }
    report(state, samples, missed);
}

void BM_FeedbackServiceLoggedIn(benchmark::State& state) {
    roadFeedback(state, false);
}
void BM_FeedbackServiceNotRunning(benchmark::State& state) {
    roadFeedback(state, true);
}

} // namespace

BENCHMARK(BM_FeedbackServiceLoggedIn)->Iterations(200)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FeedbackServiceNotRunning)->Iterations(200)->UseManualTime()->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
