// The download-finished signal between the main window and the version-check thread: an
// auto-reset event (one waiter released per signal) and the atomic flag that makes a second
// completion message before the thread has taken the first one a no-op.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

class DownloadFinishedEvent {
public:
    // A progress report (bytes received, total announced): the first one that carries the whole
    // announced length completes the download. True when this report did.
    bool report(uintptr_t done, intptr_t total) {
        return total > 0 && static_cast<intptr_t>(done) == total && complete();
    }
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
    // Waits as above, in short slices, and gives up early once `cancel` is set.
    bool wait(std::chrono::milliseconds timeout, const std::atomic<bool>& cancel) {
        const auto end = std::chrono::steady_clock::now() + timeout;
        while (!cancel.load()) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
            if (left.count() <= 0)
                return false;
            if (wait(std::min(left, std::chrono::milliseconds(50))))
                return true;
        }
        return false;
    }
    void clearFlag() { flag_.store(false); }
    // Forgets a completion nobody took (a late repeat of an earlier download's last report).
    void reset() {
        std::lock_guard<std::mutex> lock(m_);
        signalled_ = false;
        flag_.store(false);
    }
    bool flag() const { return flag_.load(); }

private:
    std::atomic<bool> flag_{false};
    std::mutex m_;
    std::condition_variable cv_;
    bool signalled_ = false;
};
