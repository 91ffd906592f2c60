#include "platform/service_manager.h"

#include "platform/environment.h"
#include "platform/error_codes.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <mutex>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

// Layout of services/<name>/:
//   config       name, display name, type, start type, error control, command line (NUL-separated)
//   args         the start arguments of the current run (NUL-separated)
//   status       the last reported status record and the reporting process id
//   lock         held (flock) by the service process for its whole life, inherited across exec
//   manage       held while a start is in progress, so that a query never sees a half-started run
//   control.sock the service's control socket (Unix datagram)
namespace platform::scm {

namespace {

constexpr int kControlReplyTimeoutMs = 30000;

std::string serviceDir(const std::string& name) {
    return platformPath("services") + "/" + name;
}
std::string fileIn(const std::string& name, const char* file) {
    return serviceDir(name) + "/" + file;
}

bool validName(const std::string& name) {
    if (name.empty() || name.size() > 80)
        return false;
    for (char c : name)
        if (c == '/' || c == '\\' || c == '\0' || (c == '.' && name.size() <= 2))
            return false;
    return true;
}

// false with errno telling the first step that failed (28 on a full disk), for the caller's report.
bool writeAtomically(const std::string& path, const std::string& content) {
    std::string tmp = path + ".tmp" + std::to_string(::getpid()) + "_" +
                      std::to_string(std::hash<std::thread::id>()(std::this_thread::get_id()));
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0)
        return false;
    int cause = 0;
    ssize_t n = ::write(fd, content.data(), content.size());
    if (n != static_cast<ssize_t>(content.size()))
        cause = n < 0 ? errno : ENOSPC; // a short write is a disk that filled up meanwhile
    if (::close(fd) != 0 && cause == 0)
        cause = errno;
    if (cause == 0 && ::rename(tmp.c_str(), path.c_str()) == 0)
        return true;
    if (cause == 0)
        cause = errno;
    ::unlink(tmp.c_str());
    errno = cause;
    return false;
}

bool readWhole(const std::string& path, std::string& out, int* failure = nullptr) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        if (failure)
            *failure = errno;
        return false;
    }
    out.clear();
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof(buf))) > 0)
        out.append(buf, static_cast<size_t>(n));
    if (n < 0 && failure)
        *failure = errno;
    ::close(fd);
    return n == 0;
}

// Only a file that is not there means the service is not there; any other failure (no descriptor
// left, no memory) says nothing about the service and is reported as it is.
bool missingFile(int e) {
    return e == ENOENT || e == ENOTDIR;
}
unsigned long lookupError(int e) {
    return missingFile(e) ? kErrorServiceDoesNotExist : static_cast<unsigned long>(e);
}

std::string joinNul(const std::vector<std::string>& parts) {
    std::string out;
    for (const auto& p : parts) {
        out += p;
        out.push_back('\0');
    }
    return out;
}

std::vector<std::string> splitNul(const std::string& text) {
    std::vector<std::string> parts;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\0', start);
        if (end == std::string::npos)
            end = text.size();
        parts.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return parts;
}

// A lock file held for one scope.
class ScopedFlock {
public:
    ScopedFlock(const std::string& path, int op) {
        fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        if (fd_ >= 0 && ::flock(fd_, op) != 0) {
            ::close(fd_);
            fd_ = -1;
        }
    }
    ~ScopedFlock() {
        if (fd_ >= 0)
            ::close(fd_);
    }
    ScopedFlock(const ScopedFlock&) = delete;
    ScopedFlock& operator=(const ScopedFlock&) = delete;
    bool held() const { return fd_ >= 0; }

private:
    int fd_ = -1;
};

// Whether the run lock on `fd` is held by the service. The probe takes the lock shared for a moment,
// so that probes at the same time never see each other as the service (which holds it exclusive).
bool runLockHeld(int fd) {
    if (::flock(fd, LOCK_SH | LOCK_NB) != 0)
        return true;
    ::flock(fd, LOCK_UN);
    return false;
}

// True while some process holds the service's run lock.
bool isAlive(const std::string& name) {
    int fd = ::open(fileIn(name, "lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0)
        return false;
    bool held = runLockHeld(fd);
    ::close(fd);
    return held;
}

struct StatusFile {
    ServiceStatus status;
    uint32_t pid = 0;
};

// One read: the file is replaced whole (rename), so it is either the old record or the new one.
// `failure` gets the errno of an open that failed for another reason than a missing file.
bool readStatusFile(const std::string& name, StatusFile& out, int* failure = nullptr) {
    int fd = ::open(fileIn(name, "status").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        if (failure && !missingFile(errno))
            *failure = errno;
        return false;
    }
    char raw[sizeof(StatusFile) + 1];
    ssize_t n = ::read(fd, raw, sizeof(raw));
    ::close(fd);
    if (n != static_cast<ssize_t>(sizeof(StatusFile)))
        return false;
    std::memcpy(&out, raw, sizeof(StatusFile));
    return true;
}

bool writeStatusFile(const std::string& name, const ServiceStatus& status, uint32_t pid) {
    StatusFile f;
    f.status = status;
    f.pid = pid;
    return writeAtomically(fileIn(name, "status"), std::string(reinterpret_cast<const char*>(&f), sizeof(f)));
}

bool controlAddress(const std::string& name, sockaddr_un& addr) {
    std::string path = fileIn(name, "control.sock");
    if (path.size() >= sizeof(addr.sun_path))
        return false;
    std::memset(&addr, 0, sizeof(addr));
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    return true;
}

// Only the starter's four variables and a few basics cross into the service, as a service gets a
// system environment of its own rather than its starter's.
std::vector<std::string> serviceEnvironment() {
    static const char* const kPassed[] = {"BRINDLEWAY_PLATFORM_DIR",
                                          "BRINDLEWAY_APP_DIR",
                                          "BRINDLEWAY_SETTINGS",
                                          "BRINDLEWAY_TIME_SCALE",
                                          "PATH",
                                          "HOME",
                                          "USER",
                                          "LANG",
                                          "LC_ALL",
                                          "TZ",
                                          "XDG_RUNTIME_DIR",
                                          "ASAN_OPTIONS",
                                          "UBSAN_OPTIONS",
                                          "LSAN_OPTIONS"};
    std::vector<std::string> env;
    for (char** e = environ; e && *e; ++e) {
        std::string entry(*e);
        auto eq = entry.find('=');
        if (eq == std::string::npos)
            continue;
        std::string key = entry.substr(0, eq);
        for (const char* p : kPassed)
            if (key == p)
                env.push_back(entry);
    }
    return env;
}

// Writes an errno to the start pipe from the forked child; only async-signal-safe calls here.
[[noreturn]] void childFail(int pipeFd, int err) {
    ssize_t ignored = ::write(pipeFd, &err, sizeof(err));
    (void)ignored;
    ::_exit(127);
}

// Spawns the service program detached (new session, reparented away from the starter). The
// grandchild takes the run lock before exec, so the lock covers the process's whole life; the
// close-on-exec pipe tells the starter whether the exec happened.
bool spawnDetached(const std::string& lockPath, const std::vector<std::string>& argv, unsigned long& error) {
    std::vector<std::string> env = serviceEnvironment();
    std::vector<char*> argvp, envp;
    for (const auto& a : argv)
        argvp.push_back(const_cast<char*>(a.c_str()));
    argvp.push_back(nullptr);
    for (const auto& e : env)
        envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);

    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        error = static_cast<unsigned long>(errno);
        return false;
    }
    pid_t child = ::fork();
    if (child < 0) {
        error = static_cast<unsigned long>(errno);
        ::close(fds[0]);
        ::close(fds[1]);
        return false;
    }
    if (child == 0) {
        ::close(fds[0]);
        ::setsid();
        pid_t grandchild = ::fork();
        if (grandchild < 0)
            childFail(fds[1], errno);
        if (grandchild > 0)
            ::_exit(0);
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        int lock = ::open(lockPath.c_str(), O_RDWR | O_CREAT, 0600); // inherited by the service
        if (lock < 0)
            childFail(fds[1], errno);
        if (::flock(lock, LOCK_EX | LOCK_NB) != 0)
            childFail(fds[1], EBUSY);
        int null = ::open("/dev/null", O_RDWR);
        if (null >= 0) {
            ::dup2(null, 0);
            ::dup2(null, 1);
            ::dup2(null, 2);
            if (null > 2)
                ::close(null);
        }
        if (::chdir("/") != 0)
            childFail(fds[1], errno);
        ::execve(argvp[0], argvp.data(), envp.data());
        childFail(fds[1], errno);
    }
    ::close(fds[1]);
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    int childErr = 0;
    ssize_t n;
    while ((n = ::read(fds[0], &childErr, sizeof(childErr))) < 0 && errno == EINTR) {
    }
    ::close(fds[0]);
    if (n > 0) {
        error = childErr == ENOENT ? kErrorFileNotFound : static_cast<unsigned long>(childErr);
        return false;
    }
    return true;
}

// The dispatcher's side, one service per process.
struct DispatchState {
    std::mutex m;
    std::string name;
    bool dispatching = false;
    ControlHandler handler;
};
DispatchState& dispatchState() {
    static DispatchState s;
    return s;
}

// Whether this process inherited the run lock of `name` from the service manager's start.
bool startedByManager(const std::string& name) {
    char want[PATH_MAX];
    if (!::realpath(fileIn(name, "lock").c_str(), want))
        return false;
    DIR* d = ::opendir("/proc/self/fd");
    if (!d)
        return false;
    bool found = false;
    while (dirent* e = ::readdir(d)) {
        if (e->d_name[0] == '.')
            continue;
        int fd = std::atoi(e->d_name);
        char target[PATH_MAX];
        std::string link = std::string("/proc/self/fd/") + e->d_name;
        ssize_t n = ::readlink(link.c_str(), target, sizeof(target) - 1);
        if (n <= 0)
            continue;
        target[n] = '\0';
        // The lock is ours when taking it again through our own descriptor succeeds.
        if (std::strcmp(target, want) == 0 && fd != ::dirfd(d) && ::flock(fd, LOCK_EX | LOCK_NB) == 0) {
            ::fcntl(fd, F_SETFD, FD_CLOEXEC); // not handed on to anything the service starts
            found = true;
            break;
        }
    }
    ::closedir(d);
    return found;
}

} // namespace

std::unique_ptr<Service> Service::create(const ServiceConfig& config, unsigned long& error) {
    if (!validName(config.name) || config.commandLine.empty()) {
        error = kErrorInvalidParameter;
        return nullptr;
    }
    std::string dir = serviceDir(config.name);
    if (!makePath(dir, 0700)) {
        error = kErrorAccessDenied;
        return nullptr;
    }
    ScopedFlock manage(fileIn(config.name, "manage"), LOCK_EX);
    struct stat st {};
    if (::stat(fileIn(config.name, "config").c_str(), &st) == 0) {
        error = kErrorServiceExists;
        return nullptr;
    }
    std::vector<std::string> fields = {config.name, config.displayName, std::to_string(config.serviceType),
                                       std::to_string(config.startType), std::to_string(config.errorControl)};
    fields.insert(fields.end(), config.commandLine.begin(), config.commandLine.end());
    if (!writeAtomically(fileIn(config.name, "config"), joinNul(fields))) {
        error = static_cast<unsigned long>(errno ? errno : EIO);
        return nullptr;
    }
    error = kErrorSuccess;
    return std::unique_ptr<Service>(new Service(config.name));
}

std::unique_ptr<Service> Service::open(const std::string& name, unsigned long& error) {
    struct stat st {};
    if (!validName(name)) {
        error = kErrorServiceDoesNotExist;
        return nullptr;
    }
    if (::stat(fileIn(name, "config").c_str(), &st) != 0) {
        error = lookupError(errno);
        return nullptr;
    }
    error = kErrorSuccess;
    return std::unique_ptr<Service>(new Service(name));
}

bool Service::config(ServiceConfig& out, unsigned long& error) const {
    std::string raw;
    int failure = ENOENT;
    if (!readWhole(fileIn(name_, "config"), raw, &failure)) {
        error = lookupError(failure);
        return false;
    }
    std::vector<std::string> f = splitNul(raw);
    if (f.size() < 6) {
        error = kErrorServiceDoesNotExist;
        return false;
    }
    out.name = f[0];
    out.displayName = f[1];
    out.serviceType = static_cast<uint32_t>(std::strtoul(f[2].c_str(), nullptr, 10));
    out.startType = static_cast<uint32_t>(std::strtoul(f[3].c_str(), nullptr, 10));
    out.errorControl = static_cast<uint32_t>(std::strtoul(f[4].c_str(), nullptr, 10));
    out.commandLine.assign(f.begin() + 5, f.end());
    error = kErrorSuccess;
    return true;
}

Service::~Service() {
    closeLockFiles();
}

void Service::closeLockFiles() const {
    if (manageFd_ >= 0)
        ::close(manageFd_);
    if (lockFd_ >= 0)
        ::close(lockFd_);
    manageFd_ = lockFd_ = -1;
    lockDir_.clear();
}

bool Service::openLockFiles(unsigned long& error) const {
    std::string dir = serviceDir(name_);
    if (manageFd_ >= 0 && lockFd_ >= 0 && dir == lockDir_)
        return true;
    closeLockFiles();
    manageFd_ = ::open(fileIn(name_, "manage").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    int failure = manageFd_ < 0 ? errno : 0;
    lockFd_ = ::open(fileIn(name_, "lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (lockFd_ < 0 && failure == 0)
        failure = errno;
    if (manageFd_ < 0 || lockFd_ < 0) {
        closeLockFiles();
        error = lookupError(failure);
        return false;
    }
    lockDir_ = dir;
    return true;
}

bool Service::queryStatus(ServiceStatus& out, unsigned long& error) const {
    if (!openLockFiles(error))
        return false;
    // Shared with other queries, exclusive with a start: never a half-started run.
    while (::flock(manageFd_, LOCK_SH) != 0 && errno == EINTR) {
    }
    StatusFile f;
    int failure = 0;
    bool haveFile = readStatusFile(name_, f, &failure);
    bool alive = runLockHeld(lockFd_);
    bool ok = true;
    if (failure != 0) {
        // The record could not be opened, not for want of it: no state can be told.
        ok = false;
        error = static_cast<unsigned long>(failure);
    } else if (alive && haveFile) {
        // What the live service reported; the configuration is not needed for it.
        out = f.status;
    } else {
        ServiceConfig cfg;
        ok = config(cfg, error);
        if (ok) {
            out = ServiceStatus();
            out.serviceType = cfg.serviceType;
            out.currentState = alive ? SERVICE_START_PENDING : SERVICE_STOPPED;
            if (!alive && haveFile && f.status.currentState == SERVICE_STOPPED)
                out.win32ExitCode = f.status.win32ExitCode;
        }
    }
    ::flock(manageFd_, LOCK_UN);
    if (ok)
        error = kErrorSuccess;
    return ok;
}

uint32_t Service::processId() const {
    // Like a query, never during a start: the probe would keep the new process from its lock.
    ScopedFlock manage(fileIn(name_, "manage"), LOCK_SH);
    StatusFile f;
    if (!isAlive(name_) || !readStatusFile(name_, f))
        return 0;
    return f.pid;
}

bool Service::start(const std::vector<std::string>& args, unsigned long& error) {
    ScopedFlock manage(fileIn(name_, "manage"), LOCK_EX);
    ServiceConfig cfg;
    if (!config(cfg, error))
        return false;
    if (isAlive(name_)) {
        // A process that has reported STOPPED is on its way out; give it a moment to end.
        StatusFile f;
        bool stopped = readStatusFile(name_, f) && f.status.currentState == SERVICE_STOPPED;
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (stopped && isAlive(name_) && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        if (isAlive(name_)) {
            error = kErrorServiceAlreadyRunning;
            return false;
        }
    }
    ServiceStatus pending;
    pending.serviceType = cfg.serviceType;
    pending.currentState = SERVICE_START_PENDING;
    // What keeps the start arguments from being written is the cause reported (a full disk is 28).
    if (!writeAtomically(fileIn(name_, "args"), joinNul(args)) || !writeStatusFile(name_, pending, 0)) {
        error = static_cast<unsigned long>(errno ? errno : EIO);
        return false;
    }
    if (!spawnDetached(fileIn(name_, "lock"), cfg.commandLine, error)) {
        ServiceStatus stopped;
        stopped.serviceType = cfg.serviceType;
        writeStatusFile(name_, stopped, 0);
        return false;
    }
    error = kErrorSuccess;
    return true;
}

bool Service::control(uint32_t code, ServiceStatus& status, unsigned long& error) {
    if (!queryStatus(status, error))
        return false;
    if (status.currentState == SERVICE_STOPPED) {
        error = kErrorServiceNotActive;
        return false;
    }
    if (code == SERVICE_CONTROL_STOP) {
        if (status.currentState != SERVICE_RUNNING) {
            error = kErrorServiceCannotAcceptControl;
            return false;
        }
        if (!(status.controlsAccepted & SERVICE_ACCEPT_STOP)) {
            error = kErrorInvalidServiceControl;
            return false;
        }
    }
    sockaddr_un addr;
    if (!controlAddress(name_, addr)) {
        error = kErrorInvalidParameter;
        return false;
    }
    int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        error = static_cast<unsigned long>(errno);
        return false;
    }
    int on = 1;
    // Credentials make the kernel give this socket an address, to which the handler's answer returns.
    ::setsockopt(fd, SOL_SOCKET, SO_PASSCRED, &on, sizeof(on));
    bool ok = ::sendto(fd, &code, sizeof(code), 0, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) ==
              static_cast<ssize_t>(sizeof(code));
    if (!ok) {
        error = errno == ECONNREFUSED || errno == ENOENT ? kErrorServiceCannotAcceptControl
                                                         : static_cast<unsigned long>(errno);
    } else {
        pollfd p{fd, POLLIN, 0};
        int r;
        while ((r = ::poll(&p, 1, scaledTimeoutMs(kControlReplyTimeoutMs))) < 0 && errno == EINTR) {
        }
        uint32_t answer = 0;
        if (r <= 0 || ::recv(fd, &answer, sizeof(answer), 0) != static_cast<ssize_t>(sizeof(answer))) {
            ok = false;
            error = kErrorServiceRequestTimeout;
        }
    }
    ::close(fd);
    if (!ok)
        return false;
    return queryStatus(status, error);
}

bool Service::remove(unsigned long& error) {
    ScopedFlock manage(fileIn(name_, "manage"), LOCK_EX);
    if (::unlink(fileIn(name_, "config").c_str()) != 0) {
        error = kErrorServiceDoesNotExist;
        return false;
    }
    if (!isAlive(name_)) {
        for (const char* f : {"args", "status", "control.sock"})
            ::unlink(fileIn(name_, f).c_str());
    }
    error = kErrorSuccess;
    return true;
}

bool startServiceCtrlDispatcher(const std::string& name, const ServiceMain& serviceMain, unsigned long& error) {
    DispatchState& ds = dispatchState();
    {
        std::lock_guard<std::mutex> lock(ds.m);
        if (ds.dispatching || !validName(name) || !startedByManager(name)) {
            error = kErrorFailedServiceControllerConnect;
            return false;
        }
        ds.dispatching = true;
        ds.name = name;
    }
    sockaddr_un addr;
    int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0 || !controlAddress(name, addr)) {
        error = fd < 0 ? static_cast<unsigned long>(errno) : kErrorInvalidParameter;
        if (fd >= 0)
            ::close(fd);
        std::lock_guard<std::mutex> lock(ds.m);
        ds.dispatching = false;
        return false;
    }
    ::unlink(addr.sun_path);
    int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_PASSCRED, &on, sizeof(on));
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
        error = static_cast<unsigned long>(errno);
        ::close(fd);
        std::lock_guard<std::mutex> lock(ds.m);
        ds.dispatching = false;
        return false;
    }
    // Controls come from the owner only (the folder is private too).
    ::chmod(addr.sun_path, 0600);

    std::string rawArgs;
    readWhole(fileIn(name, "args"), rawArgs);
    std::vector<std::string> args = splitNul(rawArgs);
    args.insert(args.begin(), name);

    // The service's end wakes the dispatcher through this event, so an idle service never polls.
    int doneFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    std::atomic<bool> mainDone{false};
    std::thread mainThread([&] {
        serviceMain(args);
        mainDone = true;
        uint64_t one = 1;
        if (doneFd >= 0 && ::write(doneFd, &one, sizeof(one)) < 0) {
            // The dispatcher still sees mainDone within its fallback slice.
        }
    });

    while (!mainDone) {
        pollfd p[2] = {{fd, POLLIN, 0}, {doneFd, POLLIN, 0}};
        if (::poll(p, doneFd >= 0 ? 2 : 1, doneFd >= 0 ? -1 : 100) <= 0 || !(p[0].revents & POLLIN))
            continue;
        uint32_t code = 0;
        sockaddr_un from{};
        socklen_t fromLen = sizeof(from);
        char cbuf[CMSG_SPACE(sizeof(ucred))];
        iovec iov{&code, sizeof(code)};
        msghdr msg{};
        msg.msg_name = &from;
        msg.msg_namelen = fromLen;
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        msg.msg_control = cbuf;
        msg.msg_controllen = sizeof(cbuf);
        ssize_t n = ::recvmsg(fd, &msg, MSG_DONTWAIT);
        if (n != static_cast<ssize_t>(sizeof(code)))
            continue;
        bool trusted = false;
        for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
            if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_CREDENTIALS) {
                ucred cred;
                std::memcpy(&cred, CMSG_DATA(c), sizeof(cred));
                trusted = cred.uid == ::geteuid() || cred.uid == 0;
            }
        }
        if (!trusted)
            continue; // controls come from the service's own user or the administrator only
        ControlHandler handler;
        {
            std::lock_guard<std::mutex> lock(ds.m);
            handler = ds.handler;
        }
        uint32_t answer = handler ? handler(code) : static_cast<uint32_t>(kErrorInvalidServiceControl);
        if (msg.msg_namelen > sizeof(sa_family_t))
            ::sendto(fd, &answer, sizeof(answer), MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), msg.msg_namelen);
    }
    mainThread.join();
    if (doneFd >= 0)
        ::close(doneFd);
    ::unlink(addr.sun_path);
    ::close(fd);
    {
        std::lock_guard<std::mutex> lock(ds.m);
        ds.dispatching = false;
        ds.handler = nullptr;
    }
    error = kErrorSuccess;
    return true;
}

StatusHandle registerServiceCtrlHandler(const std::string& name, ControlHandler handler, unsigned long& error) {
    DispatchState& ds = dispatchState();
    std::lock_guard<std::mutex> lock(ds.m);
    if (!ds.dispatching) {
        error = kErrorFailedServiceControllerConnect;
        return 0;
    }
    if (ds.name != name) {
        error = kErrorServiceDoesNotExist;
        return 0;
    }
    ds.handler = std::move(handler);
    error = kErrorSuccess;
    return 1;
}

bool setServiceStatus(StatusHandle handle, const ServiceStatus& status, unsigned long& error) {
    DispatchState& ds = dispatchState();
    std::string name;
    {
        std::lock_guard<std::mutex> lock(ds.m);
        if (handle != 1 || !ds.dispatching) {
            error = kErrorInvalidHandle;
            return false;
        }
        name = ds.name;
    }
    if (!writeStatusFile(name, status, static_cast<uint32_t>(::getpid()))) {
        error = kErrorAccessDenied;
        return false;
    }
    error = kErrorSuccess;
    return true;
}

} // namespace platform::scm
