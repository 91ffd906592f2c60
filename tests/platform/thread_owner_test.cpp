/*
 * Checks that threadOwnerProcess maps a thread id to the id of its owning process (the main thread
 * and a spinning worker both give getpid()), and gives 0 for ids that name no thread.
 */
#include "platform/thread_owner.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <unistd.h>

namespace {

TEST(ThreadOwner, ThreadsOfAProcessNameIt) {
    EXPECT_EQ(platform::threadOwnerProcess(static_cast<int>(::gettid())), ::getpid());

    std::atomic<bool> release{false};
    std::atomic<int> live{0};
    std::thread w([&] {
        live = static_cast<int>(::gettid());
        while (!release)
            std::this_thread::yield();
    });
    // The worker spins until released, so its id still names a live thread when it is looked up.
    while (live == 0)
        std::this_thread::yield();
    // A worker's id differs from the process id, so the next check cannot pass just by returning
    // its argument.
    EXPECT_NE(live.load(), ::getpid());
    EXPECT_EQ(platform::threadOwnerProcess(live), ::getpid());
    release = true;
    w.join();
}

TEST(ThreadOwner, NoSuchThread) {
    EXPECT_EQ(platform::threadOwnerProcess(0), 0);
    EXPECT_EQ(platform::threadOwnerProcess(-5), 0);
    EXPECT_EQ(platform::threadOwnerProcess(0x7FFFFFF0), 0);
}

} // namespace
