#include "platform/elevation.h"

#include "platform/environment.h"
#include "platform/error_codes.h"
#include "platform/process.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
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

// pkexec's own exit codes when the request was dismissed or not authorised.
constexpr int kPkexecDismissed = 126;
constexpr int kPkexecNotAuthorized = 127;

// The command name of a process (the "comm" field of its stat line); empty when it is gone.
std::string commandName(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(in, line);
    auto open = line.find('(');
    auto close = line.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close < open)
        return std::string();
    return line.substr(open + 1, close - open - 1);
}

// 0 with `pid` set (the caller owns the child), or the start error number.
unsigned long spawnPkexec(const std::string& pkexec, const std::string& exe, const std::vector<std::string>& args,
                          pid_t& pid) {
    std::vector<std::string> all{pkexec, exe};
    all.insert(all.end(), args.begin(), args.end());
    return process::start({pkexec, all}, pid);
}

// Starts `command` under a waiter of its own and returns at once: 0 when it started, else the start
// error number. pkexec refuses to serve a parent that has ended, and the relaunching process ends
// right away; the waiter stays its parent until it ends. The waiter is the grandchild of this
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
        ssize_t ignored = ::write(report[1], &rc, sizeof(rc));
        (void)ignored;
        ::close(report[1]);
        if (rc == 0)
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
        if (spawnPkexec(pkexec, exe, args, pid) != 0)
            return kErrorFileNotFound;
        // The request is answered when pkexec either ends (declined) or has become the program.
        // While it asks, it stays pkexec; the user may take as long as they like.
        int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
        bool ended = false;
        for (;;) {
            if (pidfd >= 0) {
                pollfd p{pidfd, POLLIN, 0};
                if (::poll(&p, 1, 20) > 0) {
                    ended = true;
                    break;
                }
            } else {
                ::usleep(20000);
            }
            std::string name = commandName(pid);
            if (name.empty()) {
                ended = true;
                break;
            }
            if (name != "pkexec")
                break;
        }
        if (pidfd >= 0)
            ::close(pidfd);
        if (ended) {
            unsigned long code = 0;
            process::wait(pid, process::kWaitForever, &code);
            if (isDeclined(static_cast<int>(code)))
                return kErrorCancelled;
            if (exitCode)
                *exitCode = code;
            return kErrorSuccess;
        }
        process::wait(pid, timeout, exitCode);
        return kErrorSuccess;
    }

private:
    static bool isDeclined(int code) { return code == kPkexecDismissed || code == kPkexecNotAuthorized; }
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
