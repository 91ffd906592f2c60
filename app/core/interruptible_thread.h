// The one thread type of the programs: a worker started with a body and always joined by its
// owner. stop() asks the body to end (its sleepFor returns at once, and stopFlag is set for
// transfers that poll it) and joins it; a body that never looks simply runs to its end. Never
// killed. Header-only, so the setup program uses it without the main program's libraries.
#pragma once

#include "platform/thread.h"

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

    // Runs `body` on a new thread unless one was started and not yet stopped; false then.
    bool start(std::function<void()> body) {
        if (thread_.joinable())
            return false;
        stopping_ = false;
        thread_ = std::thread([this, body = std::move(body)] {
            threadId_ = static_cast<long>(platform::currentThreadId());
            body();
        });
        return true;
    }

    // Asks the body to stop, ends its wait and joins it; false when no thread ran.
    bool stop() {
        if (!thread_.joinable())
            return false;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stopping_ = true;
        }
        wake_.notify_all();
        thread_.join();
        threadId_ = 0;
        return true;
    }

    // Waits `period`; false when asked to stop before or during the wait.
    bool sleepFor(std::chrono::milliseconds period) {
        std::unique_lock<std::mutex> lock(mutex_);
        return !wake_.wait_for(lock, period, [this] { return stopping_.load(); });
    }

    // True from start() until stop(), also after the body has returned.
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
