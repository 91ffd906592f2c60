/*
 * Checks that platform::threadProcessId maps a thread id to its process id, for the main thread
 * and for a second live thread, and that it gives 0 for ids that name no thread.
 */
#include "platform/process_modules.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <unistd.h>

namespace {

TEST(ThreadProcess, ThreadsOfAProcessNameIt) {
    EXPECT_EQ(platform::threadProcessId(static_cast<int>(::gettid())), ::getpid());

    std::atomic<bool> release{false};
    std::atomic<int> live{0};
    std::thread w([&] {
        live = static_cast<int>(::gettid());
        while (!release)
            std::this_thread::yield();
    });
    // Waits until the worker has stored its id; the worker stays alive until release is set.
    while (live == 0)
        std::this_thread::yield();
    EXPECT_NE(live.load(), ::getpid());
    EXPECT_EQ(platform::threadProcessId(live), ::getpid());
    release = true;
    w.join();
}

TEST(ThreadProcess, NoSuchThread) {
    EXPECT_EQ(platform::threadProcessId(0), 0);
    EXPECT_EQ(platform::threadProcessId(-5), 0);
    EXPECT_EQ(platform::threadProcessId(0x7FFFFFF0), 0);
}

} // namespace
