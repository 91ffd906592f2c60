// The download-finished signal between the main window and the version-check thread: an
// auto-reset event (one waiter released per signal) and the atomic flag that makes a second
// completion message before the thread has taken the first one a no-op.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

class DownloadFinishedEvent {
public:
    // True when this call set the flag (the first completion); the event is signalled then.
    bool complete() {
        if (flag_.exchange(true))
            return false;
        std::lock_guard<std::mutex> lock(m_);
        signalled_ = true;
        cv_.notify_one();
        return true;
    }
    // Waits for the event and resets it; false on time-out.
    bool wait(std::chrono::milliseconds timeout) {
        std::unique_lock<std::mutex> lock(m_);
        if (!cv_.wait_for(lock, timeout, [&] { return signalled_; }))
            return false;
        signalled_ = false;
        return true;
    }
    void clearFlag() { flag_.store(false); }
    bool flag() const { return flag_.load(); }

private:
    std::atomic<bool> flag_{false};
    std::mutex m_;
    std::condition_variable cv_;
    bool signalled_ = false;
};
