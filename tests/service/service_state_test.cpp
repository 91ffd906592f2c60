// The service's state on its own: the status threads it owns end and are joined with their flag,
// and a stop request wakes every wait on it once per run.
#include "app/service/service_state.h"
#include "tests/support/test_env.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// The sanitizer runtime's own count; the compiler ships no header for it.
extern "C" size_t __sanitizer_get_current_allocated_bytes();
#else
#include <malloc.h>
#endif

using namespace std::chrono_literals;

namespace {

// Bytes this thread's allocator has handed out and not had back.
long long heapInUse() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    return static_cast<long long>(__sanitizer_get_current_allocated_bytes());
#else
    return static_cast<long long>(::mallinfo2().uordblks);
#endif
}

// A status thread body as the loop's: it reports while its flag is raised.
struct Body {
    std::atomic<int> running{0};
    std::atomic<int> ended{0};
    std::function<void(InterruptibleThread&)> forSession(ServiceState& state, int sessionId) {
        return [this, &state, sessionId](InterruptibleThread& self) {
            ++running;
            while (state.pollFlag(sessionId) && self.sleepFor(10ms)) {
            }
            --running;
            ++ended;
        };
    }
};

TEST(ServiceStateWorkers, AFalseFlagJoinsItsThreadBeforeTheCallReturns) {
    ServiceState state;
    Body body;
    for (int id : {1, 3, 1}) // the second start for session 1 is refused
        state.startStatusWorker(id, 8, body.forSession(state, id));
    ASSERT_TRUE(testsupport::waitFor([&] { return body.running == 2; }, 10s));
    EXPECT_TRUE(state.pollFlag(1));
    EXPECT_TRUE(state.pollFlag(3));

    state.setPollFlag(1, false);
    EXPECT_EQ(body.ended, 1);
    EXPECT_TRUE(state.pollFlag(3));
    EXPECT_EQ(body.running, 1);

    // A flag set false for a session that has no thread only records it.
    state.setPollFlag(7, false);
    EXPECT_FALSE(state.pollFlag(7));
    EXPECT_EQ(body.running, 1);

    state.resetPollFlags();
    EXPECT_EQ(body.ended, 2);
    EXPECT_EQ(body.running, 0);
    EXPECT_FALSE(state.pollFlag(3));
}

TEST(ServiceStateWorkers, NoMoreThreadsThanTheLimitAndOneThatEndedByItselfMakesRoom) {
    ServiceState state;
    Body body;
    std::atomic<bool> release{false};
    state.startStatusWorker(1, 2, body.forSession(state, 1));
    state.startStatusWorker(2, 2, [&](InterruptibleThread& self) {
        ++body.running;
        while (!release && self.sleepFor(5ms)) {
        }
        --body.running;
    });
    ASSERT_TRUE(testsupport::waitFor([&] { return body.running == 2; }, 10s));
    state.startStatusWorker(3, 2, body.forSession(state, 3));
    EXPECT_FALSE(state.pollFlag(3)); // refused: the limit is reached

    // Session 2's thread ends with its flag still raised; the next start joins it and takes its place.
    release = true;
    ASSERT_TRUE(testsupport::waitFor(
        [&] {
            state.startStatusWorker(3, 2, body.forSession(state, 3));
            return state.pollFlag(3);
        },
        10s));
    ASSERT_TRUE(testsupport::waitFor([&] { return body.running == 2; }, 10s));
    state.resetPollFlags();
    EXPECT_EQ(body.running, 0);
    EXPECT_EQ(body.ended, 2);
}

// Sessions come and go for as long as the service runs: once they have ended, nothing kept for
// them is left.
TEST(ServiceStateWorkers, EndedSessionsLeaveNothingBehind) {
    ServiceState state;
    auto comeAndGo = [&](int from, int count) {
        for (int id = from; id < from + count; ++id) {
            state.startStatusWorker(id, 8, [](InterruptibleThread&) {});
            state.setPollFlag(id, false);
        }
    };
    comeAndGo(1, 500); // the allocator's own bookkeeping settles first
    const long long before = heapInUse();
    comeAndGo(1000, 5000);
    // One entry kept per session would be about 240 KiB here.
    EXPECT_LT(heapInUse() - before, 64 * 1024);
    // A session that ended and one that never was read alike.
    EXPECT_FALSE(state.pollFlag(1000));
    EXPECT_FALSE(state.pollFlag(999999));
}

TEST(ServiceStateStop, ARequestWakesEveryWaitUntilTheFlagIsCleared) {
    ServiceState state;
    std::atomic<int> woken{0};
    std::thread a([&] {
        state.waitForStop(-1);
        ++woken;
    });
    std::thread b([&] {
        state.waitForStop(-1);
        ++woken;
    });
    state.requestStop();
    a.join();
    b.join();
    EXPECT_EQ(woken, 2);
    EXPECT_TRUE(state.serviceStopFlag);

    state.clearStop();
    EXPECT_FALSE(state.serviceStopFlag);
    auto start = std::chrono::steady_clock::now();
    state.waitForStop(200); // nothing signalled any more: the wait runs out
    EXPECT_GE(std::chrono::steady_clock::now() - start, 150ms);
}

} // namespace
