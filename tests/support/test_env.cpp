#include "tests/support/test_env.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <mutex>
#include <netdb.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sstream>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include <filesystem>

extern char** environ;

namespace testsupport {

TempDir::TempDir() {
    char tmpl[] = "/tmp/brindleway-test-XXXXXX";
    char* p = ::mkdtemp(tmpl);
    path_ = p ? p : "/tmp";
}

TempDir::~TempDir() {
    std::error_code ec;
    if (path_ != "/tmp")
        std::filesystem::remove_all(path_, ec);
}

namespace {
const char* kVars[] = {"BRINDLEWAY_PLATFORM_DIR", "BRINDLEWAY_APP_DIR", "BRINDLEWAY_SETTINGS", "BRINDLEWAY_TIME_SCALE"};
// libcurl's route: a test's requests go straight to its own servers unless the test names a proxy.
const char* kProxyVars[] = {"http_proxy",  "https_proxy", "all_proxy", "no_proxy",
                            "HTTPS_PROXY", "ALL_PROXY",   "NO_PROXY"};
} // namespace

ScopedEnvironment::ScopedEnvironment(double timeScale) {
    for (const char* v : kVars) {
        const char* old = std::getenv(v);
        saved_[v] = old ? old : std::string("\x01");
    }
    for (const char* v : kProxyVars) {
        const char* old = std::getenv(v);
        saved_[v] = old ? old : std::string("\x01");
        ::unsetenv(v);
    }
    std::filesystem::create_directories(platformDir());
    std::filesystem::create_directories(appDir());
    writeSettings({});
    ::setenv("BRINDLEWAY_PLATFORM_DIR", platformDir().c_str(), 1);
    ::setenv("BRINDLEWAY_APP_DIR", appDir().c_str(), 1);
    ::setenv("BRINDLEWAY_SETTINGS", settingsPath().c_str(), 1);
    std::ostringstream ts;
    ts << timeScale;
    ::setenv("BRINDLEWAY_TIME_SCALE", ts.str().c_str(), 1);
    // Window programs started by tests never need a display.
    ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
}

ScopedEnvironment::~ScopedEnvironment() {
    for (auto& [name, value] : saved_) {
        if (value == "\x01")
            ::unsetenv(name.c_str());
        else
            ::setenv(name.c_str(), value.c_str(), 1);
    }
}

void ScopedEnvironment::writeSettings(const std::map<std::string, std::string>& values) const {
    std::ostringstream out;
    out << "[Settings]\n";
    for (auto& [k, v] : values)
        out << k << " = " << v << "\n";
    writeFile(settingsPath(), out.str());
}

std::vector<std::string> ScopedEnvironment::childEnvironment() const {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e)
        env.emplace_back(*e);
    return env;
}

namespace {

// A socket of `type` bound to `ip`:`port` without any reuse option, -1 when it cannot be had.
int boundSocket(int type, uint32_t ip, uint16_t port) {
    const int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(ip);
    a.sin_port = htons(port);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Whether a socket of `type` can bind `port` on every address now.
bool bindsEverywhere(int type, int port) {
    const int fd = boundSocket(type, INADDR_ANY, static_cast<uint16_t>(port));
    if (fd >= 0)
        ::close(fd);
    return fd >= 0;
}

// The ports tried, best first: those above the range the system hands out for port 0 and outgoing
// connections, from a place of this process's own, then those from 30000 below that range (where
// the service's ports, made from thread ids, mostly lie).
std::vector<int> candidatePorts() {
    int low = 32768, high = 60999;
    std::ifstream("/proc/sys/net/ipv4/ip_local_port_range") >> low >> high;
    std::vector<int> out;
    for (int p = std::max(high + 1, 30000); p <= 65535; ++p)
        out.push_back(p);
    if (!out.empty())
        std::rotate(out.begin(), out.begin() + ::getpid() % static_cast<long>(out.size()), out.end());
    for (int p = 30000; p < std::min(low, 65536); ++p)
        out.push_back(p);
    return out;
}

// The folder of the port locks that every test process of this user shares.
std::string portLockDir() {
    const std::string dir = "/tmp/brindleway-test-ports-" + std::to_string(::getuid());
    ::mkdir(dir.c_str(), 0700);
    struct stat st {};
    if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::getuid() || (st.st_mode & 022))
        return std::string();
    return dir;
}

} // namespace

bool localhostResolves() {
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (::getaddrinfo("localhost", nullptr, &hints, &found) != 0)
        return false;
    ::freeaddrinfo(found);
    return true;
}

int freePort() {
    // A port the system chose and took back can be handed out again to anything before the program
    // it is meant for binds it. A port outside the system's range is not, and the lock, held until
    // this process ends, keeps every other test process off it.
    static std::mutex mutex;
    static const std::vector<int> candidates = candidatePorts();
    std::lock_guard<std::mutex> lock(mutex);
    const std::string dir = portLockDir();
    // The ports this process holds already are skipped too: a second lock of one file fails.
    for (size_t i = 0; !dir.empty() && i < candidates.size(); ++i) {
        const int port = candidates[i];
        const int fd =
            ::open((dir + "/" + std::to_string(port)).c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd < 0)
            continue;
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0 && bindsEverywhere(SOCK_STREAM, port) &&
            bindsEverywhere(SOCK_DGRAM, port))
            return port; // the descriptor stays open: it holds the lock
        ::close(fd);
    }
    uint16_t port = 0;
    const int fd = loopbackSocket(SOCK_STREAM, 0, port);
    if (fd >= 0)
        ::close(fd);
    return port;
}

std::string binDir() {
    // A test may point the programs' folder elsewhere (a copy of a program signed for the test).
    const char* d = std::getenv("BRINDLEWAY_BIN_DIR");
    if (d && *d)
        return d;
    char buf[4096];
    ssize_t n = ::readlink("/proc/self/exe", buf, sizeof(buf) - 1);
    std::string self(buf, n > 0 ? static_cast<size_t>(n) : 0);
    return self.substr(0, self.rfind('/'));
}

std::string binPath(const std::string& name) {
    return binDir() + "/" + name;
}
std::string sourceDir() {
    return BRINDLEWAY_SOURCE_DIR;
}

ChildProcess::~ChildProcess() {
    stop();
}

bool ChildProcess::start(const std::string& program, const std::vector<std::string>& args,
                         const std::vector<std::string>& env, const std::string& logFile) {
    std::vector<std::string> all{program};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : all)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<std::string> envCopy = env;
    if (envCopy.empty()) {
        for (char** e = environ; *e; ++e)
            envCopy.emplace_back(*e);
    }
    std::vector<char*> envp;
    for (auto& e : envCopy)
        envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    if (!logFile.empty()) {
        posix_spawn_file_actions_addopen(&fa, 1, logFile.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        posix_spawn_file_actions_adddup2(&fa, 1, 2);
    }
    int rc = ::posix_spawn(&pid_, program.c_str(), &fa, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    reaped_ = false;
    if (rc != 0)
        pid_ = -1;
    return rc == 0;
}

bool ChildProcess::running() {
    if (pid_ <= 0 || reaped_)
        return false;
    pid_t r = ::waitpid(pid_, &status_, WNOHANG);
    if (r == pid_) {
        reaped_ = true;
        return false;
    }
    return true;
}

bool ChildProcess::wait(std::chrono::milliseconds timeout, int* exitCode) {
    bool ended = waitFor([&] { return !running(); }, timeout);
    if (ended && exitCode)
        *exitCode = WIFEXITED(status_) ? WEXITSTATUS(status_) : 128 + WTERMSIG(status_);
    return ended;
}

void ChildProcess::stop(std::chrono::milliseconds grace) {
    if (pid_ <= 0 || reaped_ || !running())
        return;
    ::kill(pid_, SIGTERM);
    if (!wait(grace)) {
        ::kill(pid_, SIGKILL);
        wait(std::chrono::milliseconds(5000));
    }
}

bool waitFor(const std::function<bool()>& cond, std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (true) {
        if (cond())
            return true;
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

std::set<std::string> folderContents(const std::string& folder, bool withSizes) {
    std::set<std::string> names;
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(folder, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        struct stat st {};
        ::lstat(it->path().c_str(), &st);
        std::string name = it->path().string() + " " + std::to_string(st.st_uid) + " " + std::to_string(st.st_mode);
        if (withSizes)
            name += " " + std::to_string(st.st_size);
        names.insert(name);
    }
    return names;
}

long residentKb(pid_t pid) {
    std::string status = readFile("/proc/" + std::to_string(pid) + "/status");
    size_t p = status.find("VmRSS:");
    return p == std::string::npos ? -1 : std::atol(status.c_str() + p + 6);
}

bool sanitizedBuild() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    return true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
    return true;
#else
    return false;
#endif
#else
    return false;
#endif
}

void writeFile(const std::string& path, const std::string& content) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
}

int loopbackSocket(int type, int backlog, uint16_t& port) {
    const int fd = boundSocket(type, INADDR_LOOPBACK, 0);
    if (fd < 0)
        return -1;
    sockaddr_in a{};
    socklen_t len = sizeof a;
    if ((backlog > 0 && ::listen(fd, backlog) != 0) || ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
        ::close(fd);
        return -1;
    }
    port = ntohs(a.sin_port);
    return fd;
}

} // namespace testsupport
