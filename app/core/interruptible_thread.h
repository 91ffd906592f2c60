// A worker thread whose waits end at once when it is asked to stop: the owner starts it with a
// body, the body sleeps through sleepFor, and stop() wakes and joins it. Never killed.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

class InterruptibleThread {
public:
    InterruptibleThread() = default;
    ~InterruptibleThread() { stop(); }
    InterruptibleThread(const InterruptibleThread&) = delete;
    InterruptibleThread& operator=(const InterruptibleThread&) = delete;

    // Runs `body` on a new thread unless one runs already; false then.
    bool start(std::function<void()> body);
    // Asks the body to stop, ends its wait and joins it; false when no thread ran.
    bool stop();
    // Waits `period`; false when asked to stop before or during the wait.
    bool sleepFor(std::chrono::milliseconds period);
    bool running() const { return thread_.joinable(); }
    // Set while the thread is being stopped; transfers poll it to end early.
    const std::atomic<bool>& stopFlag() const { return stopping_; }
    // The thread's system id while it runs, else 0.
    long threadId() const { return threadId_.load(); }

private:
    std::thread thread_;
    std::atomic<bool> stopping_{false};
    std::atomic<long> threadId_{0};
    std::mutex mutex_;
    std::condition_variable wake_;
};
