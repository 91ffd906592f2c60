// Watching another process by a handle that stays valid after it ends (a pidfd), so that a pid the
// system hands out again is never mistaken for the process that was watched; and the calling
// thread's system-wide id.
#pragma once

#include <cstdint>
#include <memory>

namespace platform {

constexpr uint32_t STILL_ACTIVE = 259;

class ProcessHandle {
public:
    // Null with the error number when there is no such process (87, as Windows reports a process id
    // nobody has) or it cannot be watched.
    static std::unique_ptr<ProcessHandle> open(uint32_t pid, unsigned long& error);
    ~ProcessHandle();
    ProcessHandle(const ProcessHandle&) = delete;
    ProcessHandle& operator=(const ProcessHandle&) = delete;

    bool hasExited() const;
    // Sleeps until the process ends (true), `wakeFd` becomes readable or `timeoutMs` has passed
    // (-1: no limit; false for both). Costs no wake-up while the process runs.
    bool waitForExit(int wakeFd, int timeoutMs) const;
    // STILL_ACTIVE while the process runs; once it has ended, its exit status when it was our child,
    // else 0 (the status of another process's child cannot be read here).
    uint32_t exitCode() const;

private:
    ProcessHandle() = default;
    int fd_ = -1;
    uint32_t pid_ = 0;
};

} // namespace platform
