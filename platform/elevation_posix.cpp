#include "platform/elevation.h"

#include "platform/environment.h"
#include "platform/error_codes.h"
#include "platform/process.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace platform {

namespace {

constexpr int kReportedMajor = 6;
constexpr int kReportedMinor = 2;

// A program looked for where the user's shell would find it; empty components are passed over.
std::string findOnPath(const std::string& name) {
    const char* path = std::getenv("PATH");
    std::string dirs = path && *path ? path : "/usr/local/bin:/usr/bin:/bin";
    size_t start = 0;
    while (start <= dirs.size()) {
        size_t end = dirs.find(':', start);
        if (end == std::string::npos)
            end = dirs.size();
        std::string dir = dirs.substr(start, end - start);
        start = end + 1;
        if (dir.empty())
            continue;
        std::string p = dir + "/" + name;
        struct stat st {};
        if (::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(p.c_str(), X_OK) == 0)
            return p;
    }
    return std::string();
}

// pkexec's own exit code when the prompt was dismissed; it ends with 127 when the caller is not
// authorised or could not be asked, and with its program's code once it has become that program.
constexpr int kPkexecDismissed = 126;

// What a process runs, by the command name of its stat line: an ended child that is not yet reaped
// keeps the name of the last program it ran. Only system calls, for the waiter below.
enum class Running { Pkexec, Other, Unknown };
Running whatRuns(pid_t pid) {
    char path[48];
    std::snprintf(path, sizeof(path), "/proc/%d/stat", static_cast<int>(pid));
    int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return Running::Unknown;
    char line[128];
    ssize_t n;
    while ((n = ::read(fd, line, sizeof(line) - 1)) < 0 && errno == EINTR) {
    }
    ::close(fd);
    if (n <= 0)
        return Running::Unknown;
    line[n] = '\0';
    const char* open = std::strchr(line, '(');
    if (!open)
        return Running::Unknown;
    return std::strncmp(open + 1, "pkexec)", 7) == 0 ? Running::Pkexec : Running::Other;
}

// How an elevation request that pkexec (`pid`, a child of this process) serves was answered.
struct Answer {
    // pkexec has become the program, which may have ended meanwhile; the child is not reaped.
    bool granted = false;
    // Else pkexec ended by itself (it is reaped) with this code.
    unsigned long code = 0;
};

// Waits for the answer; while pkexec asks, it stays pkexec, and the user may take as long as they
// like. Only system calls, for the waiter below.
Answer awaitAnswer(pid_t pid) {
    int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    Answer answer;
    for (;;) {
        // Whether it has ended is asked before its name: an ended pkexec's name is final.
        siginfo_t info{};
        const bool ended =
            ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid;
        const Running running = whatRuns(pid);
        if (running == Running::Other) {
            answer.granted = true;
            break;
        }
        if (ended) {
            process::wait(pid, process::kWaitForever, &answer.code);
            break;
        }
        // Without a view of the process there is no telling: it counts as started.
        if (running == Running::Unknown) {
            answer.granted = true;
            break;
        }
        // Its exec leaves no event to wait for; its end does.
        if (pidfd >= 0) {
            pollfd p{pidfd, POLLIN, 0};
            ::poll(&p, 1, 20);
        } else {
            ::usleep(20000);
        }
    }
    if (pidfd >= 0)
        ::close(pidfd);
    return answer;
}

// The result for an answer: started, declined, or refused (any other failure).
unsigned long relaunchResult(const Answer& answer) {
    if (answer.granted)
        return kErrorSuccess;
    return answer.code == kPkexecDismissed ? kErrorCancelled : kErrorAccessDenied;
}

// Starts `command` (pkexec) under a waiter of its own and returns once the request is answered:
// 0 when the program was started, else relaunchResult's number or the start error number. pkexec
// refuses to serve a parent that has ended, and the relaunching process ends right after the
// answer; the waiter stays the parent until the program ends. The waiter is the grandchild of this
// process (the middle process ends at once and is reaped here), so nothing is left to reap.
// Called at start-up, before the process has any other thread.
unsigned long startUnderWaiter(const process::Command& command) {
    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0)
        return static_cast<unsigned long>(errno);
    pid_t middle = ::fork();
    if (middle < 0) {
        int e = errno;
        ::close(report[0]);
        ::close(report[1]);
        return static_cast<unsigned long>(e);
    }
    if (middle == 0) {
        ::close(report[0]);
        pid_t waiter = ::fork();
        if (waiter != 0)
            ::_exit(waiter < 0 ? 1 : 0);
        pid_t pid = 0;
        unsigned long rc = process::start(command, pid);
        Answer answer;
        if (rc == 0) {
            answer = awaitAnswer(pid);
            rc = relaunchResult(answer);
        }
        ssize_t ignored = ::write(report[1], &rc, sizeof(rc));
        (void)ignored;
        ::close(report[1]);
        if (answer.granted)
            process::wait(pid, process::kWaitForever, nullptr);
        ::_exit(0);
    }
    ::close(report[1]);
    int status = 0;
    while (::waitpid(middle, &status, 0) < 0 && errno == EINTR) {
    }
    unsigned long rc = kErrorNoAssociation; // the waiter could not be made
    ssize_t n;
    while ((n = ::read(report[0], &rc, sizeof(rc))) < 0 && errno == EINTR) {
    }
    ::close(report[0]);
    return n == static_cast<ssize_t>(sizeof(rc)) ? rc : static_cast<unsigned long>(kErrorNoAssociation);
}

class PosixElevation : public Elevation {
public:
    bool isAdministrator() override { return ::geteuid() == 0; }

    // The program declares no compatibility with particular system versions, so it is told the
    // same version on every newer system, whatever kernel runs below.
    bool systemVersion(int& major, int& minor) override {
        major = kReportedMajor;
        minor = kReportedMinor;
        return true;
    }

    unsigned long relaunchElevated(const std::string& exe, const std::vector<std::string>& args) override {
        if (::access(exe.c_str(), F_OK) != 0)
            return kErrorFileNotFound;
        // Without an elevation tool the relaunch cannot start; that is not a missing program file.
        std::string pkexec = findOnPath("pkexec");
        std::string env = findOnPath("env");
        if (pkexec.empty() || env.empty())
            return kErrorNoAssociation;
        // pkexec gives its program a minimal environment of its own: the four variables, as this
        // process resolves them, go along on the command line, so that the elevated copy meets this
        // user's platform root, folder, settings and time scale.
        std::vector<std::string> all{pkexec, env};
        for (const std::string& v : resolvedVariables())
            all.push_back(v);
        all.push_back(exe);
        all.insert(all.end(), args.begin(), args.end());
        unsigned long rc = startUnderWaiter({pkexec, all});
        if (rc != 0)
            return rc == kErrorFileNotFound ? kErrorNoAssociation : rc;
        // The elevated copy is not waited for.
        return kErrorSuccess;
    }

    unsigned long startElevatedAndWait(const std::string& exe, const std::vector<std::string>& args,
                                       std::chrono::milliseconds timeout, unsigned long* exitCode) override {
        std::string pkexec = findOnPath("pkexec");
        if (pkexec.empty() || ::access(exe.c_str(), F_OK) != 0)
            return kErrorFileNotFound;
        pid_t pid = 0;
        std::vector<std::string> all{pkexec, exe};
        all.insert(all.end(), args.begin(), args.end());
        if (process::start({pkexec, all}, pid) != 0)
            return kErrorFileNotFound;
        const Answer answer = awaitAnswer(pid);
        if (!answer.granted)
            return relaunchResult(answer);
        process::wait(pid, timeout, exitCode);
        return kErrorSuccess;
    }
};

PosixElevation g_real;
std::atomic<Elevation*> g_fake{nullptr};

} // namespace

Elevation& elevation() {
    Elevation* f = g_fake.load();
    return f ? *f : g_real;
}

void setElevationForTest(Elevation* fake) {
    g_fake.store(fake);
}

} // namespace platform
