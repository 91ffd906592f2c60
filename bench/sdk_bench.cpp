// SDK timings on loopback against the real relay: a login until client event 2, and one session.
#include "sdk/loader/kpsdk_loader.h"
#include "tests/support/kprelay_control.h"
#include "tests/support/test_env.h"

#include <benchmark/benchmark.h>

#include <condition_variable>
#include <memory>
#include <mutex>

namespace {

struct LoginWaiter {
    std::mutex m;
    std::condition_variable cv;
    bool loggedIn = false;
    static void onClient(KPHANDLE, int event, void* user) {
        auto* self = static_cast<LoginWaiter*>(user);
        // Every other client event is ignored, so a login that never succeeds leaves wait() to
        // time out.
        if (event != eKPClientEvent_LoginSucceeded)
            return;
        std::lock_guard<std::mutex> lock(self->m);
        self->loggedIn = true;
        self->cv.notify_all();
    }
    bool wait() {
        std::unique_lock<std::mutex> lock(m);
        // The predicate covers a notify that arrives before the wait starts; false means no
        // success came within 10 s.
        return cv.wait_for(lock, std::chrono::seconds(10), [&] { return loggedIn; });
    }
};

struct Fixture {
    testsupport::ScopedEnvironment env;
    testsupport::RelayProcess relay;
    bool ready = false;
    // The steps short-circuit in order: no relay is started if the SDK is not loaded, and no
    // KPInitialize call without a relay.
    Fixture() { ready = kpsdkloader::loaded() && relay.start() && kpsdk().KPInitialize(); }
};

Fixture& fixture() {
    // Built on first call and shared by both benchmarks, so the relay and the SDK are set up once
    // per run.
    static Fixture f;
    return f;
}

void BM_LoginUntilSucceeded(benchmark::State& state) {
    Fixture& f = fixture();
    if (!f.ready) {
        state.SkipWithError("relay or SDK not available");
        return;
    }
    const KPSdkApi& sdk = kpsdk();
    std::string address = f.relay.address();
    for (auto _ : state) {
        // Client creation and callback setup stay outside the timed span, which runs from the
        // login call until the callback reports success.
        state.PauseTiming();
        LoginWaiter waiter;
        KPHANDLE h = sdk.KPCreateClientEx(eKPClientType_Service);
        sdk.KPSetClientCallback(h, &LoginWaiter::onClient, &waiter);
        state.ResumeTiming();
        sdk.KPClientLoginWithLicense(h, address.c_str(), "test-licence");
        if (!waiter.wait())
            state.SkipWithError("login did not succeed");
        // The client is destroyed, untimed, even when the login failed.
        state.PauseTiming();
        sdk.KPDestroyClient(h);
        state.ResumeTiming();
    }
}
BENCHMARK(BM_LoginUntilSucceeded)->Unit(benchmark::kMicrosecond);

void BM_CreateClientSession(benchmark::State& state) {
    Fixture& f = fixture();
    if (!f.ready) {
        state.SkipWithError("relay or SDK not available");
        return;
    }
    const KPSdkApi& sdk = kpsdk();
    // One login before the loop; every timed session is made on this same logged-in client.
    LoginWaiter waiter;
    KPHANDLE h = sdk.KPCreateClientEx(eKPClientType_Service);
    sdk.KPSetClientCallback(h, &LoginWaiter::onClient, &waiter);
    sdk.KPClientLoginWithLicense(h, f.relay.address().c_str(), "test-licence");
    if (!waiter.wait()) {
        state.SkipWithError("login did not succeed");
        sdk.KPDestroyClient(h);
        return;
    }
    for (auto _ : state) {
        // Only session creation is timed; its destruction runs paused.
        int id = sdk.KPCreateClientSession(h, eKPSessionType_Desktop);
        benchmark::DoNotOptimize(id);
        state.PauseTiming();
        sdk.KPDestroyClientSession(h, id);
        state.ResumeTiming();
    }
    sdk.KPDestroyClient(h);
}
BENCHMARK(BM_CreateClientSession)->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
