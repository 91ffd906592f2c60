/*
 * Keeps the service process's shared state, each part behind its own mutex. A stop sets an atomic
 * flag and adds to a nonblocking eventfd counter that `waitForStop` polls; `clearStop` drains it
 * at the start of a run. The status record is reported through the service manager only once a
 * handle is set. Status threads are keyed by session: `startStatusWorker` raises the session's
 * poll flag first, and lowering a flag or resetting all of them stops and joins each worker whose
 * flag is gone or whose body has returned.
 */
#include "app/service/service_state.h"

#include "platform/thread.h"

#include <cerrno>
#include <chrono>
#include <poll.h>
#include <sys/eventfd.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace scm = platform::scm;
using platform::Ipv4Address;

// The eventfd starts at 0; if it cannot be made, `stopEventFd_` is -1 and `waitForStop` falls back
// to plain sleeping.
ServiceState::ServiceState()
    : threadIdSource(&platform::currentThreadId), stopEventFd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

ServiceState::~ServiceState() {
    if (stopEventFd_ >= 0)
        ::close(stopEventFd_);
}

void ServiceState::prepareStatus(uint32_t serviceType) {
    std::lock_guard<std::mutex> lock(statusLock_);
    status_ = scm::ServiceStatus();
    status_.serviceType = serviceType;
    status_.currentState = scm::SERVICE_START_PENDING;
    statusHandle_ = 0;
}

void ServiceState::setStartPending(uint32_t controlsAccepted) {
    std::lock_guard<std::mutex> lock(statusLock_);
    status_.currentState = scm::SERVICE_START_PENDING;
    status_.controlsAccepted = controlsAccepted;
}

void ServiceState::setStatusHandle(scm::StatusHandle handle) {
    std::lock_guard<std::mutex> lock(statusLock_);
    statusHandle_ = handle;
}

// Without a handle, the state is only recorded. The error that `setServiceStatus` reports is
// discarded.
void ServiceState::reportState(uint32_t state) {
    std::lock_guard<std::mutex> lock(statusLock_);
    status_.currentState = state;
    status_.win32ExitCode = 0;
    status_.serviceSpecificExitCode = 0;
    status_.checkPoint = 0;
    status_.waitHint = 0;
    unsigned long err = 0;
    if (statusHandle_)
        scm::setServiceStatus(statusHandle_, status_, err);
}

void ServiceState::requestStop() {
    // The flag is set before the counter, so a waiter woken by the eventfd already sees it true.
    serviceStopFlag = true;
    uint64_t one = 1;
    if (stopEventFd_ >= 0 && ::write(stopEventFd_, &one, sizeof(one)) < 0) {
        // Already signalled: the counter is full only if nobody has drained it, which is fine.
    }
}

void ServiceState::clearStop() {
    // Without `EFD_SEMAPHORE`, one read returns the whole counter and resets it to zero, however
    // many stops were signalled.
    uint64_t drained = 0;
    if (stopEventFd_ >= 0 && ::read(stopEventFd_, &drained, sizeof(drained)) < 0) {
        // Nothing was signalled.
    }
    serviceStopFlag = false;
}

void ServiceState::waitForStop(int timeoutMs) {
    // POLLIN stays ready while the counter is nonzero; since nothing drains it during a run, every
    // wait after a stop returns at once.
    pollfd p{stopEventFd_, POLLIN, 0};
    if (p.fd < 0) {
        // With no eventfd, a -1 (no limit) becomes a one-second sleep, so callers must recheck
        // `serviceStopFlag`.
        std::this_thread::sleep_for(std::chrono::milliseconds(timeoutMs < 0 ? 1000 : timeoutMs));
        return;
    }
    // Each retry after EINTR waits the full `timeoutMs` again, so a signal can lengthen the total
    // wait.
    while (::poll(&p, 1, timeoutMs) < 0 && errno == EINTR) {
    }
}

std::shared_ptr<platform::UdpSocket> ServiceState::loopSocket() {
    std::lock_guard<std::mutex> lock(socketLock_);
    // Returns a copy of the shared pointer, so the caller keeps the socket alive even if
    // `setLoopSocket` replaces it meanwhile.
    return loopSocket_;
}

void ServiceState::setLoopSocket(std::shared_ptr<platform::UdpSocket> socket) {
    std::lock_guard<std::mutex> lock(socketLock_);
    loopSocket_ = std::move(socket);
}

Ipv4Address ServiceState::guiSyncAddress() {
    std::lock_guard<std::mutex> lock(addrLock_);
    return guiSyncAddress_;
}

void ServiceState::setGuiSyncAddress(const Ipv4Address& address) {
    std::lock_guard<std::mutex> lock(addrLock_);
    guiSyncAddress_ = address;
}

bool ServiceState::dropGuiSyncAddress(const Ipv4Address& address) {
    std::lock_guard<std::mutex> lock(addrLock_);
    // The comparison and the reset happen under one lock, so a registration stored by another
    // thread in between is not erased.
    if (!(guiSyncAddress_ == address))
        return false;
    guiSyncAddress_ = Ipv4Address();
    return true;
}

bool ServiceState::pollFlag(int sessionId) {
    std::lock_guard<std::mutex> lock(pollLock_);
    auto it = sessionPollFlags_.find(sessionId);
    return it != sessionPollFlags_.end() && it->second;
}

void ServiceState::setPollFlag(int sessionId, bool value) {
    {
        std::lock_guard<std::mutex> lock(pollLock_);
        // A session that ended keeps no entry: a missing flag reads as false, and the service
        // sees sessions come and go for as long as it runs.
        if (value)
            sessionPollFlags_[sessionId] = true;
        else
            sessionPollFlags_.erase(sessionId);
    }
    // Joining comes after `pollLock_` is released, because `joinIdleStatusWorkers` calls
    // `pollFlag`, which takes `pollLock_` again.
    if (!value)
        joinIdleStatusWorkers();
}

void ServiceState::resetPollFlags() {
    {
        std::lock_guard<std::mutex> lock(pollLock_);
        sessionPollFlags_.clear();
    }
    joinIdleStatusWorkers();
}

void ServiceState::joinIdleStatusWorkers() {
    std::vector<std::unique_ptr<StatusWorker>> ending;
    {
        std::lock_guard<std::mutex> lock(workersLock_);
        for (auto it = statusWorkers_.begin(); it != statusWorkers_.end();) {
            // `pollFlag` takes `pollLock_` while `workersLock_` is held; the locks are always
            // taken in this order.
            if (it->second->done || !pollFlag(it->first)) {
                ending.push_back(std::move(it->second));
                it = statusWorkers_.erase(it);
            } else {
                ++it;
            }
        }
    }
    // Joined once the lock is released: no lock is held while a thread ends.
    for (auto& w : ending)
        w->thread.stop();
}

void ServiceState::startStatusWorker(int sessionId, size_t limit, std::function<void(InterruptibleThread&)> body) {
    // Reaps ended workers first, so their slots count no more against `limit`.
    joinIdleStatusWorkers();
    std::lock_guard<std::mutex> lock(workersLock_);
    // A duplicate session or a full table returns without raising the flag.
    if (statusWorkers_.count(sessionId) || statusWorkers_.size() >= limit)
        return;
    // Safe under `workersLock_` only because a true value never calls `joinIdleStatusWorkers`,
    // which would lock `workersLock_` again.
    setPollFlag(sessionId, true);
    auto worker = std::make_unique<StatusWorker>();
    // The map owns the worker until `joinIdleStatusWorkers` moves it out and stops its thread, so
    // `w` outlives the body that uses it.
    StatusWorker* w = worker.get();
    w->thread.start([w, body = std::move(body)] {
        body(w->thread);
        // Lets the next reaping pass join a thread that ended by itself while its flag is still
        // raised.
        w->done = true;
    });
    statusWorkers_[sessionId] = std::move(worker);
}
