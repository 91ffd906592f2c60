// Test fixtures shared by every test module: a private state folder with the four environment
// variables pointing into it, free loopback ports, and real child processes that stop with the fixture.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <sys/types.h>
#include <vector>

namespace testsupport {

// A fresh folder under /tmp, removed with everything in it when the object goes away.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

// Points BRINDLEWAY_PLATFORM_DIR, BRINDLEWAY_APP_DIR and BRINDLEWAY_SETTINGS of this process at a
// fresh folder (platform/, app/, settings.ini) and sets BRINDLEWAY_TIME_SCALE; restores them after.
class ScopedEnvironment {
public:
    explicit ScopedEnvironment(double timeScale = 1.0);
    ~ScopedEnvironment();
    std::string platformDir() const { return dir_.path() + "/platform"; }
    std::string appDir() const { return dir_.path() + "/app"; }
    std::string settingsPath() const { return dir_.path() + "/settings.ini"; }
    const std::string& root() const { return dir_.path(); }
    // Writes the [Settings] section of the settings file.
    void writeSettings(const std::map<std::string, std::string>& values) const;
    // The environment a child should get: this process's plus the four variables.
    std::vector<std::string> childEnvironment() const;

private:
    TempDir dir_;
    std::map<std::string, std::string> saved_;
};

// Whether "localhost" names an address on this machine. A system made only of packages (a chroot
// made by debootstrap) may have no /etc/hosts, so that the name resolves nowhere.
bool localhostResolves();

// A TCP and UDP port that nobody held a moment ago and that no other test process of this user is
// handed while this one runs, for a program the test tells its port; 30000 or more.
int freePort();

// Where the build put the programs (build/bin).
std::string binDir();
std::string binPath(const std::string& name);
std::string sourceDir();

// A real child process started with an argument list (no shell); killed and reaped with the object.
class ChildProcess {
public:
    ChildProcess() = default;
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    // Starts `program` with `args`; stdout and stderr go to `logFile` when given.
    bool start(const std::string& program, const std::vector<std::string>& args,
               const std::vector<std::string>& env = {}, const std::string& logFile = std::string());
    pid_t pid() const { return pid_; }
    bool running();
    // Waits up to `timeout` for the child to end; true with its exit code when it did.
    bool wait(std::chrono::milliseconds timeout, int* exitCode = nullptr);
    // SIGTERM, a short grace period, then SIGKILL; always reaps.
    void stop(std::chrono::milliseconds grace = std::chrono::milliseconds(2000));

private:
    pid_t pid_ = -1;
    bool reaped_ = false;
    int status_ = 0;
};

// Polls `cond` every 20 ms until it holds or `timeout` passes.
bool waitFor(const std::function<bool()>& cond, std::chrono::milliseconds timeout);

std::string readFile(const std::string& path);
// Every name below `folder` with its owner and mode (and size, `withSizes`), for "nothing was made
// or written in it".
std::set<std::string> folderContents(const std::string& folder, bool withSizes);
// The resident memory of a process (VmRSS), -1 when it cannot be read.
long residentKb(pid_t pid);
// Whether this build runs under a sanitizer. Its runtime slows every program several times and
// holds freed memory back for reuse later, so bounds on answer times and resident sizes are the
// plain build's to check.
bool sanitizedBuild();
void writeFile(const std::string& path, const std::string& content);
// A socket of the test's own (`type`: SOCK_STREAM or SOCK_DGRAM) on 127.0.0.1 at a port the system
// chooses, listening with `backlog` when that is above 0; `port` is set. -1 when it cannot be made.
int loopbackSocket(int type, int backlog, uint16_t& port);

} // namespace testsupport
