#include "platform/elevation.h"

#include "platform/error_codes.h"

#include <atomic>
#include <csignal>
#include <cstdio>
#include <spawn.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace platform {

namespace {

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

    bool systemVersion(int& major, int& minor) override {
        struct utsname u {};
        if (::uname(&u) != 0)
            return false;
        return std::sscanf(u.release, "%d.%d", &major, &minor) == 2;
    }

    unsigned long relaunchElevated(const std::string& exe, const std::vector<std::string>& args) override {
        std::string pkexec = findInPath("pkexec");
        if (pkexec.empty() || ::access(exe.c_str(), F_OK) != 0)
            return kErrorFileNotFound;
        std::vector<std::string> all{pkexec, exe};
        all.insert(all.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (std::string& a : all)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        pid_t pid = 0;
        int rc = ::posix_spawn(&pid, pkexec.c_str(), nullptr, nullptr, argv.data(), environ);
        if (rc != 0)
            return kErrorFileNotFound;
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

void setElevationForTest(Elevation* fake) { g_fake.store(fake); }

} // namespace platform
