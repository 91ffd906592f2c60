// The service manager: services registered in the platform root's services/ folder, started as
// detached processes with their start arguments, reporting their states, and receiving controls
// (STOP and the others) on a control socket of their own, handled on the dispatcher thread.
// A running service holds services/<name>/lock from before its program starts until it dies, so
// a service process that has died counts as STOPPED whatever it reported last.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace platform::scm {

enum ServiceState : uint32_t {
    SERVICE_STOPPED = 1,
    SERVICE_START_PENDING = 2,
    SERVICE_STOP_PENDING = 3,
    SERVICE_RUNNING = 4,
};

enum ServiceControl : uint32_t {
    SERVICE_CONTROL_STOP = 1,
    SERVICE_CONTROL_PAUSE = 2,
    SERVICE_CONTROL_CONTINUE = 3,
    SERVICE_CONTROL_INTERROGATE = 4,
    SERVICE_CONTROL_SHUTDOWN = 5,
    SERVICE_CONTROL_POWEREVENT = 13,
    SERVICE_CONTROL_PRESHUTDOWN = 15,
};

enum ServiceAccept : uint32_t {
    SERVICE_ACCEPT_STOP = 0x1,
    SERVICE_ACCEPT_SHUTDOWN = 0x4,
    SERVICE_ACCEPT_POWEREVENT = 0x40,
    SERVICE_ACCEPT_PRESHUTDOWN = 0x100,
};

constexpr uint32_t SERVICE_WIN32_OWN_PROCESS_INTERACTIVE = 0x110;
constexpr uint32_t SERVICE_AUTO_START = 2;
constexpr uint32_t SERVICE_DEMAND_START = 3;
constexpr uint32_t SERVICE_ERROR_NORMAL = 1;

struct ServiceStatus {
    uint32_t serviceType = 0;
    uint32_t currentState = SERVICE_STOPPED;
    uint32_t controlsAccepted = 0;
    uint32_t win32ExitCode = 0;
    uint32_t serviceSpecificExitCode = 0;
    uint32_t checkPoint = 0;
    uint32_t waitHint = 0;
};

struct ServiceConfig {
    std::string name;
    std::string displayName;
    uint32_t serviceType = SERVICE_WIN32_OWN_PROCESS_INTERACTIVE;
    uint32_t startType = SERVICE_DEMAND_START;
    uint32_t errorControl = SERVICE_ERROR_NORMAL;
    // The program and its arguments, kept as a list: nothing is ever parsed by a shell.
    std::vector<std::string> commandLine;
};

// A handle on one registered service, as the program that manages it holds it.
class Service {
public:
    // Registers a new service; null with 1073 when it exists already.
    static std::unique_ptr<Service> create(const ServiceConfig& config, unsigned long& error);
    // Opens a registered service; null with 1060 when there is none.
    static std::unique_ptr<Service> open(const std::string& name, unsigned long& error);

    const std::string& name() const { return name_; }
    bool config(ServiceConfig& out, unsigned long& error) const;
    // Fails with 1060 only when the service is not registered; a read that fails for another
    // reason (no descriptor left) gives that errno and says nothing about the service.
    bool queryStatus(ServiceStatus& out, unsigned long& error) const;
    // The process id that last reported a status while the service is not STOPPED; 0 otherwise.
    uint32_t processId() const;
    // Starts a new service process with `args` as its start arguments (after the service name).
    // Refused with 1056 unless the service is STOPPED.
    bool start(const std::vector<std::string>& args, unsigned long& error);
    // Delivers a control to the running service; 1062 when it does not run, 1052 when it does not
    // accept that control now, 1061 while it is starting or stopping. `status` is the state after.
    bool control(uint32_t code, ServiceStatus& status, unsigned long& error);
    // Removes the registration; a running service goes on until it stops.
    bool remove(unsigned long& error);

    ~Service();
    Service(const Service&) = delete;
    Service& operator=(const Service&) = delete;

private:
    explicit Service(std::string name) : name_(std::move(name)) {}
    // The manage and run-lock files stay open with the handle, so that a status query is a few
    // calls on descriptors; they are opened again when the platform root has changed.
    bool openLockFiles(unsigned long& error) const;
    void closeLockFiles() const;
    std::string name_;
    mutable std::string lockDir_;
    mutable int manageFd_ = -1;
    mutable int lockFd_ = -1;
};

// The service side. Called by the service program on its main thread: starts `serviceMain` on a
// thread of its own with the service name and the start arguments, delivers controls to the
// registered handler on this thread, and returns when `serviceMain` has returned. Fails with 1063
// when this process was not started by the service manager.
using ServiceMain = std::function<void(const std::vector<std::string>& args)>;
bool startServiceCtrlDispatcher(const std::string& name, const ServiceMain& serviceMain, unsigned long& error);

using ControlHandler = std::function<uint32_t(uint32_t control)>;
using StatusHandle = uintptr_t;
// Registers the control handler of the dispatched service `name`; 0 with an error when this
// process is not that service (1063 outside a dispatcher, 1060 for another name).
StatusHandle registerServiceCtrlHandler(const std::string& name, ControlHandler handler, unsigned long& error);
bool setServiceStatus(StatusHandle handle, const ServiceStatus& status, unsigned long& error);

} // namespace platform::scm
