#include "platform/elevation.h"

#include "platform/error_codes.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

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
        std::vector<std::string> all{pkexec, exe};
        all.insert(all.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (std::string& a : all)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        pid_t pid = 0;
        int rc = ::posix_spawn(&pid, pkexec.c_str(), nullptr, nullptr, argv.data(), environ);
        if (rc != 0)
            return rc == ENOENT ? kErrorNoAssociation : static_cast<unsigned long>(rc);
        // The elevated copy is not waited for; a reaper thread keeps it from lingering as a zombie.
        std::thread([pid] { ::waitpid(pid, nullptr, 0); }).detach();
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
