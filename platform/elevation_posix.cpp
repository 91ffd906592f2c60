#include "platform/elevation.h"

#include "platform/error_codes.h"
#include "platform/process.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <fstream>
#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace platform {

namespace {

constexpr int kReportedMajor = 6;
constexpr int kReportedMinor = 2;

std::string findInPath(const std::string& name) {
    for (const char* dir : {"/usr/bin", "/bin", "/usr/local/bin", "/usr/sbin", "/sbin"}) {
        std::string p = std::string(dir) + "/" + name;
        if (::access(p.c_str(), X_OK) == 0)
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
        std::string pkexec = findInPath("pkexec");
        if (pkexec.empty())
            return kErrorNoAssociation;
        pid_t pid = 0;
        unsigned long rc = spawnPkexec(pkexec, exe, args, pid);
        if (rc != 0)
            return rc == kErrorFileNotFound ? kErrorNoAssociation : rc;
        // The elevated copy is not waited for.
        process::release(pid);
        return kErrorSuccess;
    }

    unsigned long startElevatedAndWait(const std::string& exe, const std::vector<std::string>& args,
                                       std::chrono::milliseconds timeout, unsigned long* exitCode) override {
        std::string pkexec = findInPath("pkexec");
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
