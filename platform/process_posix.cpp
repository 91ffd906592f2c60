#include "platform/process.h"

#include "platform/error_codes.h"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <linux/close_range.h>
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

// Reaps one child. The thread owns nothing but the child's id and ends with the child.
void reapInBackground(pid_t pid) {
    std::thread([pid] {
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    }).detach();
}

std::vector<char*> argumentVector(std::vector<std::string>& args) {
    std::vector<char*> cargs;
    for (auto& a : args)
        cargs.push_back(const_cast<char*>(a.c_str()));
    cargs.push_back(nullptr);
    return cargs;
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

unsigned long spawnDetached(const std::string& program, const std::vector<std::string>& argv, pid_t* pid) {
    std::vector<std::string> args = argv;
    if (args.empty())
        args.push_back(program);
    std::vector<char*> cargs = argumentVector(args);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Nothing but the standard descriptors is handed down.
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
    if (rc != 0)
        return startErrorNumber(rc);
    if (pid)
        *pid = child;
    reapInBackground(child);
    return 0;
}

unsigned long spawnDetachedFromDescriptor(int fd, const std::vector<std::string>& argv, pid_t* pid) {
    std::vector<std::string> args = argv;
    if (args.empty())
        args.push_back(std::string());
    std::vector<char*> cargs = argumentVector(args);
    // The child reports a failed exec through this pipe; a successful exec closes it empty.
    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0)
        return startErrorNumber(errno);
    sigset_t all, previous;
    sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, &previous);
    pid_t child = ::fork();
    if (child == 0) {
        // Only async-signal-safe calls from here on.
        for (int s = 1; s < NSIG; ++s)
            ::signal(s, SIG_DFL);
        sigset_t none;
        sigemptyset(&none);
        ::pthread_sigmask(SIG_SETMASK, &none, nullptr);
        // Nothing but the standard descriptors is handed down; `fd` itself is needed until the exec.
        if (::syscall(SYS_close_range, 3U, ~0U, CLOSE_RANGE_CLOEXEC) != 0) {
            for (int i = 3; i < 65536; ++i)
                ::fcntl(i, F_SETFD, FD_CLOEXEC);
        }
        ::syscall(SYS_execveat, fd, "", cargs.data(), environ, AT_EMPTY_PATH);
        int e = errno;
        ssize_t ignored = ::write(report[1], &e, sizeof(e));
        (void)ignored;
        ::_exit(127);
    }
    int forkError = errno;
    ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    ::close(report[1]);
    if (child < 0) {
        ::close(report[0]);
        return startErrorNumber(forkError);
    }
    int execError = 0;
    ssize_t n;
    while ((n = ::read(report[0], &execError, sizeof(execError))) < 0 && errno == EINTR) {
    }
    ::close(report[0]);
    if (n > 0) {
        int status = 0;
        while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
        }
        return startErrorNumber(execError != 0 ? execError : ENOEXEC);
    }
    if (pid)
        *pid = child;
    reapInBackground(child);
    return 0;
}

} // namespace platform::process
