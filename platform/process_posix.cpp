#include "platform/process.h"

#include "platform/error_codes.h"

#include <cerrno>
#include <climits>
#include <csignal>
#include <fcntl.h>
#include <linux/close_range.h>
#include <poll.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace platform::process {

namespace {

bool isBlank(char c) {
    return c == ' ' || c == '\t';
}

// A null-terminated vector of pointers into `strings`, which must outlive it.
std::vector<char*> pointerVector(std::vector<std::string>& strings) {
    std::vector<char*> pointers;
    for (auto& s : strings)
        pointers.push_back(s.data());
    pointers.push_back(nullptr);
    return pointers;
}

unsigned long exitCodeOf(int status) {
    if (WIFEXITED(status))
        return static_cast<unsigned long>(WEXITSTATUS(status));
    return 128 + static_cast<unsigned long>(WTERMSIG(status));
}

// Blocks until the child has ended and is reaped; false when it is not (or no longer) ours.
bool reap(pid_t child, int* status) {
    int rc;
    while ((rc = ::waitpid(child, status, 0)) < 0 && errno == EINTR) {
    }
    return rc == child;
}

// posix_spawn does the work for a program named by its path.
int spawnPath(const Command& command, char* const* argv, char* const* envp, pid_t& pid) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (!command.folder.empty())
        posix_spawn_file_actions_addchdir_np(&actions, command.folder.c_str());
    // Nothing but the standard descriptors is handed down.
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &all);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    int rc = ::posix_spawn(&pid, command.program.c_str(), &actions, &attr, argv, envp);
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&actions);
    return rc;
}

// posix_spawn cannot run an open file, so this child is forked; the exec is the file behind the
// descriptor itself. Returns 0 or the errno of the failed fork or exec.
int spawnDescriptor(const Command& command, char* const* argv, char* const* envp, pid_t& pid) {
    // The child reports a failed exec through this pipe; a successful exec closes it empty.
    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0)
        return errno;
    const char* folder = command.folder.empty() ? nullptr : command.folder.c_str();
    sigset_t all, previous;
    sigfillset(&all);
    // No handler of this process may run in the child between fork and exec.
    ::pthread_sigmask(SIG_SETMASK, &all, &previous);
    pid_t child = ::fork();
    if (child == 0) {
        // Only async-signal-safe calls from here on.
        for (int s = 1; s < NSIG; ++s)
            ::signal(s, SIG_DFL);
        sigset_t none;
        sigemptyset(&none);
        ::pthread_sigmask(SIG_SETMASK, &none, nullptr);
        // Nothing but the standard descriptors is handed down; the program's own descriptor is
        // needed until the exec.
        if (::syscall(SYS_close_range, 3U, ~0U, CLOSE_RANGE_CLOEXEC) != 0) {
            for (int i = 3; i < 65536; ++i)
                ::fcntl(i, F_SETFD, FD_CLOEXEC);
        }
        int e = 0;
        if (folder && ::chdir(folder) != 0)
            e = errno;
        if (e == 0) {
            ::syscall(SYS_execveat, command.descriptor, "", argv, envp, AT_EMPTY_PATH);
            e = errno;
        }
        ssize_t ignored = ::write(report[1], &e, sizeof(e));
        (void)ignored;
        ::_exit(127);
    }
    int forkError = errno;
    ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    ::close(report[1]);
    if (child < 0) {
        ::close(report[0]);
        return forkError;
    }
    int execError = 0;
    ssize_t n;
    while ((n = ::read(report[0], &execError, sizeof(execError))) < 0 && errno == EINTR) {
    }
    ::close(report[0]);
    if (n > 0) {
        reap(child, nullptr);
        return execError != 0 ? execError : ENOEXEC;
    }
    pid = child;
    return 0;
}

} // namespace

unsigned long startErrorNumber(int rc) {
    switch (rc) {
    case ENOENT:
    case ENOTDIR:
        return kErrorFileNotFound;
    case EACCES:
    case EPERM:
        return kErrorAccessDenied;
    default:
        return static_cast<unsigned long>(rc);
    }
}

std::vector<std::string> splitCommandLine(const std::string& commandLine) {
    std::vector<std::string> args;
    const size_t n = commandLine.size();
    size_t i = 0;
    if (n == 0)
        return args;

    std::string first;
    if (commandLine[0] == '"') {
        i = 1;
        while (i < n && commandLine[i] != '"')
            first += commandLine[i++];
        if (i < n)
            ++i; // the closing mark
    } else {
        while (i < n && !isBlank(commandLine[i]))
            first += commandLine[i++];
    }
    args.push_back(first);

    while (true) {
        while (i < n && isBlank(commandLine[i]))
            ++i;
        if (i >= n)
            break;
        std::string arg;
        bool quoted = false;
        while (i < n) {
            char c = commandLine[i];
            if (c == '\\') {
                size_t count = 0;
                while (i < n && commandLine[i] == '\\') {
                    ++count;
                    ++i;
                }
                if (i < n && commandLine[i] == '"') {
                    arg.append(count / 2, '\\');
                    if (count % 2 == 1) {
                        arg += '"';
                        ++i;
                    }
                    // An even count leaves the mark to the quote handling below.
                } else {
                    arg.append(count, '\\');
                }
                continue;
            }
            if (c == '"') {
                if (quoted && i + 1 < n && commandLine[i + 1] == '"') {
                    arg += '"';
                    quoted = false;
                    i += 2;
                } else {
                    quoted = !quoted;
                    ++i;
                }
                continue;
            }
            if (!quoted && isBlank(c))
                break;
            arg += c;
            ++i;
        }
        args.push_back(arg);
    }
    return args;
}

unsigned long start(const Command& command, pid_t& pid) {
    std::vector<std::string> args = command.argv;
    if (args.empty())
        args.push_back(command.program);
    std::vector<char*> argv = pointerVector(args);
    std::vector<std::string> env = command.environment ? *command.environment : std::vector<std::string>();
    std::vector<char*> envv = pointerVector(env);
    char* const* envp = command.environment ? envv.data() : environ;

    pid_t child = -1;
    int rc = command.descriptor >= 0 ? spawnDescriptor(command, argv.data(), envp, child)
                                     : spawnPath(command, argv.data(), envp, child);
    if (rc != 0)
        return startErrorNumber(rc);
    pid = child;
    return 0;
}

bool wait(pid_t child, std::chrono::milliseconds timeout, unsigned long* exitCode) {
    int status = 0;
    bool ended = false;
    if (timeout.count() < 0) {
        ended = reap(child, &status);
    } else {
        // A process descriptor turns the bounded wait into one poll, with no polling loop.
        int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, child, 0));
        if (pidfd >= 0) {
            const int ms = timeout.count() > INT_MAX ? INT_MAX : static_cast<int>(timeout.count());
            pollfd p{pidfd, POLLIN, 0};
            int n;
            do {
                n = ::poll(&p, 1, ms);
            } while (n < 0 && errno == EINTR);
            ::close(pidfd);
            ended = n > 0 && reap(child, &status);
        }
    }
    if (ended) {
        if (exitCode)
            *exitCode = exitCodeOf(status);
        return true;
    }
    if (exitCode)
        *exitCode = kStillActive;
    release(child);
    return false;
}

void release(pid_t child) {
    // The thread owns nothing but the child's id and ends with the child.
    std::thread([child] { reap(child, nullptr); }).detach();
}

unsigned long startDetached(const Command& command, pid_t* pid) {
    pid_t child = -1;
    if (unsigned long rc = start(command, child))
        return rc;
    if (pid)
        *pid = child;
    release(child);
    return 0;
}

unsigned long startAndWait(const Command& command, std::chrono::milliseconds timeout, unsigned long* exitCode) {
    pid_t child = -1;
    if (unsigned long rc = start(command, child))
        return rc;
    wait(child, timeout, exitCode);
    return 0;
}

} // namespace platform::process
