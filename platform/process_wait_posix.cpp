/*
 * Launches a program and waits a bounded time for it to end, reporting its exit code. startAndWait
 * builds a null-terminated argument array and spawns the program with descriptors from 3 up closed
 * and an empty signal mask. It then hands the child to waitForChild. That function waits on a
 * process descriptor and either reaps the child itself or leaves a detached thread to reap it
 * later.
 */
#include "platform/process_wait.h"

#include "platform/error_codes.h"
#include "platform/process.h"

#include <cerrno>
#include <csignal>
#include <poll.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace platform::process {

namespace {

unsigned long exitCodeOf(int status) {
    if (WIFEXITED(status))
        return static_cast<unsigned long>(WEXITSTATUS(status));
    // A child ended by a signal reports 128 plus the signal number, so one killed by signal 9
    // gives 137.
    return 128 + static_cast<unsigned long>(WTERMSIG(status));
}

} // namespace

unsigned long startAndWait(const std::string& program, const std::vector<std::string>& argv,
                           std::chrono::milliseconds timeout, unsigned long* exitCode) {
    // posix_spawn takes non-const char pointers, so the strings are copied to get writable
    // buffers; with no arguments given, the program path becomes argv[0].
    std::vector<std::string> args = argv;
    if (args.empty())
        args.push_back(program);
    std::vector<char*> cargs;
    for (auto& a : args)
        cargs.push_back(a.data());
    cargs.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK);
    pid_t child = -1;
    int rc = ::posix_spawn(&child, program.c_str(), &actions, &attr, cargs.data(), environ);
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&actions);
    // posix_spawn returns its error number directly rather than through errno.
    if (rc != 0)
        return startErrorNumber(rc);

    waitForChild(child, timeout, exitCode);
    // A child still running at the timeout is also success here; the caller tells the two apart by
    // exitCode.
    return kErrorSuccess;
}

bool waitForChild(pid_t child, std::chrono::milliseconds timeout, unsigned long* exitCode) {
    // A process descriptor turns the bounded wait into one poll, with no polling loop.
    int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, child, 0));
    bool ended = false;
    if (pidfd >= 0) {
        pollfd p{pidfd, POLLIN, 0};
        int n;
        do {
            n = ::poll(&p, 1, static_cast<int>(timeout.count()));
        } while (n < 0 && errno == EINTR);
        ended = n > 0;
        ::close(pidfd);
    }
    int status = 0;
    if (ended && ::waitpid(child, &status, 0) == child) {
        if (exitCode)
            *exitCode = exitCodeOf(status);
        return true;
    }
    // When no process descriptor could be opened, the call does not wait at all and ends here too.
    // After a false return the detached thread reaps the child, so the caller must not wait on it
    // itself.
    if (exitCode)
        *exitCode = kStillActive;
    // It runs on by itself; a reaper keeps it from lingering as a zombie.
    std::thread([child] {
        while (::waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
        }
    }).detach();
    return false;
}

} // namespace platform::process
