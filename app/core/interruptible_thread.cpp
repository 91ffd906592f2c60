/*
 * Starts a body on a worker thread and lets stop() interrupt the body's sleepFor waits before
 * joining it.
 */
#include "app/core/interruptible_thread.h"
#include "platform/thread.h"

#include <unistd.h>

bool InterruptibleThread::start(std::function<void()> body) {
    if (thread_.joinable())
        return false;
    stopping_ = false;
    thread_ = std::thread([this, body = std::move(body)] {
        threadId_ = static_cast<long>(platform::currentThreadId());
        body();
    });
    return true;
}

bool InterruptibleThread::stop() {
    if (!thread_.joinable())
        return false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // stopping_ is set under mutex_, so a sleepFor between checking its predicate and blocking
        // cannot miss the notify that follows.
        stopping_ = true;
    }
    wake_.notify_all();
    thread_.join();
    threadId_ = 0;
    return true;
}

bool InterruptibleThread::sleepFor(std::chrono::milliseconds period) {
    std::unique_lock<std::mutex> lock(mutex_);
    return !wake_.wait_for(lock, period, [this] { return stopping_.load(); });
}
