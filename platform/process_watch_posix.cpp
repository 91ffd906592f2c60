/*
 * Watches a process through a pidfd opened from its pid; the descriptor is held from open until
 * destruction. The descriptor becoming readable signals the end. hasExited polls it without
 * waiting, waitForExit blocks on it together with an optional wake descriptor, and exitCode checks
 * it before reading the status.
 */
#include "platform/process_watch.h"

#include "platform/error_codes.h"

#include <cerrno>
#include <poll.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace platform {

namespace {
constexpr int kPidfdIdType = 3; // P_PIDFD, which glibc 2.36 does not name yet
}

std::unique_ptr<ProcessHandle> ProcessHandle::open(uint32_t pid, unsigned long& error) {
    if (pid == 0) {
        error = kErrorInvalidParameter;
        return nullptr;
    }
    int fd = static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0));
    if (fd < 0) {
        // A pid with no process maps to the invalid-parameter error; other failures pass their
        // errno through.
        error = errno == ESRCH ? kErrorInvalidParameter : static_cast<unsigned long>(errno);
        return nullptr;
    }
    std::unique_ptr<ProcessHandle> h(new ProcessHandle());
    h->fd_ = fd;
    h->pid_ = pid;
    error = 0;
    return h;
}

ProcessHandle::~ProcessHandle() {
    if (fd_ >= 0)
        ::close(fd_);
}

bool ProcessHandle::hasExited() const {
    pollfd p{fd_, POLLIN, 0};
    return ::poll(&p, 1, 0) > 0; // a pidfd becomes readable when its process ends
}

bool ProcessHandle::waitForExit(int wakeFd, int timeoutMs) const {
    pollfd p[2] = {{fd_, POLLIN, 0}, {wakeFd, POLLIN, 0}};
    int r;
    // A negative wakeFd leaves only the pidfd in the poll set.
    while ((r = ::poll(p, wakeFd >= 0 ? 2 : 1, timeoutMs)) < 0 && errno == EINTR) {
    }
    return r > 0 && (p[0].revents & POLLIN);
}

uint32_t ProcessHandle::exitCode() const {
    if (!hasExited())
        return STILL_ACTIVE;
    siginfo_t info{};
    // WNOWAIT leaves the child unreaped, so repeated calls return the same status; a child ended
    // by a signal reports 1.
    if (::waitid(static_cast<idtype_t>(kPidfdIdType), static_cast<id_t>(fd_), &info, WEXITED | WNOHANG | WNOWAIT) ==
            0 &&
        info.si_pid != 0)
        return info.si_code == CLD_EXITED ? static_cast<uint32_t>(info.si_status) : 1u;
    return 0;
}

} // namespace platform
