// Everything one service process keeps while it serves: the status record the service manager sees,
// the stop flag and its wake-up, the loop's socket and the registered window program, the
// per-session poll flags and their status threads. CKPService owns the one instance. Each lock
// guards the fields below it up to the next lock and is held only for the access.
#pragma once

#include "app/core/interruptible_thread.h"
#include "platform/service_manager.h"
#include "platform/udp_socket.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

// How long the worker and a session request wait for the relay login.
constexpr int kLoginWaitMs = 60000;

// A status thread of one connected session; `done` is set when its body has returned by itself.
struct StatusWorker {
    InterruptibleThread thread;
    std::atomic<bool> done{false};
};

class ServiceState {
public:
    using ThreadIdSource = uint64_t (*)();

    ServiceState();
    ~ServiceState();
    ServiceState(const ServiceState&) = delete;
    ServiceState& operator=(const ServiceState&) = delete;

    // ---- Lifecycle ----
    // A fresh record of that service type, START_PENDING, and no handle yet.
    void prepareStatus(uint32_t serviceType);
    // START_PENDING with the controls the service accepts; not reported yet.
    void setStartPending(uint32_t controlsAccepted);
    void setStatusHandle(platform::scm::StatusHandle handle);
    // Sets the current state with all codes 0 and reports the record when a handle is registered.
    void reportState(uint32_t state);
    // Sets the stop flag and wakes every wait that looks at it (the idle loop, the parent watch).
    void requestStop();
    // Clears the flag at the start of a service run.
    void clearStop();
    // Sleeps until a stop is requested or `timeoutMs` has passed (-1: no limit).
    void waitForStop(int timeoutMs);
    // Signalled with every stop request and never drained during a run, so that the idle loop and
    // the parent watch sleep without periodic wake-ups and both see the stop; -1 when none exists.
    int stopEventFd() const { return stopEventFd_; }

    // ---- Loop ----
    std::shared_ptr<platform::UdpSocket> loopSocket();
    void setLoopSocket(std::shared_ptr<platform::UdpSocket> socket);
    platform::Ipv4Address guiSyncAddress();
    void setGuiSyncAddress(const platform::Ipv4Address& address);
    // Forgets the registration if it is still `address` (a newer one stays); whether it was.
    bool dropGuiSyncAddress(const platform::Ipv4Address& address);
    bool pollFlag(int sessionId);
    // A false flag also joins the status thread it ends; only raised flags are kept.
    void setPollFlag(int sessionId, bool value);
    // Sets every poll flag false and joins every status thread.
    void resetPollFlags();
    // Starts the status thread of `sessionId` running `body` unless it has one already or the SDK's
    // limit of sessions is reached; the flag is raised before the thread exists, so a disconnection
    // handled right after always finds it and ends the thread.
    void startStatusWorker(int sessionId, size_t limit, std::function<void(InterruptibleThread&)> body);

    // Set by the STOP control, the parent watch and PKT_STOPSERV; read by the loop and the watch.
    std::atomic<bool> serviceStopFlag{false};
    // Recorded by publishPort; the event sink and the status threads address the loop with it.
    std::atomic<uint16_t> ownPort{0};
    // Where the loop takes the thread id its port comes from.
    std::atomic<ThreadIdSource> threadIdSource;
    // Written by the worker before the login; read by the login on the same thread.
    std::string relayAddress;

private:
    // Stops and joins every status thread whose flag is false or that has ended by itself.
    void joinIdleStatusWorkers();

    const int stopEventFd_;

    // The status record and its handle; each change is reported under the same lock.
    std::mutex statusLock_;
    platform::scm::ServiceStatus status_;
    platform::scm::StatusHandle statusHandle_ = 0;

    // The loop's socket: shared with the SDK's event threads, closed only after the client is gone.
    std::mutex socketLock_;
    std::shared_ptr<platform::UdpSocket> loopSocket_;

    // All zero until the window program registered.
    std::mutex addrLock_;
    platform::Ipv4Address guiSyncAddress_;

    // The raised flags of the sessions that are connected now.
    std::mutex pollLock_;
    std::map<int, bool> sessionPollFlags_;

    // At most one per connected session, owned here and joined when their flag goes false.
    std::mutex workersLock_;
    std::map<int, std::unique_ptr<StatusWorker>> statusWorkers_;
};
