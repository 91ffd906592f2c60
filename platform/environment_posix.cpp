#include "platform/environment.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>

namespace platform {

namespace {

std::string envOrEmpty(const char* name) {
    const char* v = std::getenv(name);
    return v ? std::string(v) : std::string();
}

} // namespace

std::string exePath() {
    char buf[PATH_MAX];
    ssize_t n = ::readlink("/proc/self/exe", buf, sizeof(buf) - 1);
    if (n <= 0)
        return std::string();
    return std::string(buf, static_cast<size_t>(n));
}

std::string exeDir() {
    std::string p = exePath();
    auto pos = p.rfind('/');
    return pos == std::string::npos ? std::string() : p.substr(0, pos);
}

std::string appDir() {
    std::string dir = envOrEmpty("BRINDLEWAY_APP_DIR");
    while (dir.size() > 1 && dir.back() == '/')
        dir.pop_back();
    return dir.empty() ? exeDir() : dir;
}

bool makePath(const std::string& path, unsigned mode) {
    if (path.empty())
        return false;
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0)
        return S_ISDIR(st.st_mode);
    auto pos = path.rfind('/');
    if (pos != std::string::npos && pos > 0)
        makePath(path.substr(0, pos), mode);
    if (::mkdir(path.c_str(), mode) == 0 || errno == EEXIST)
        return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    return false;
}

namespace {

std::string platformRootName() {
    std::string root = envOrEmpty("BRINDLEWAY_PLATFORM_DIR");
    if (root.empty()) {
        std::string xdg = envOrEmpty("XDG_RUNTIME_DIR");
        if (!xdg.empty())
            root = xdg + "/brindleway";
        else
            root = envOrEmpty("HOME") + "/.local/state/brindleway";
    }
    while (root.size() > 1 && root.back() == '/')
        root.pop_back();
    return root;
}

} // namespace

namespace {

// The user the elevated copy runs for, as pkexec names it; -1 when there is none.
long long pkexecRequester() {
    std::string v = envOrEmpty("PKEXEC_UID");
    long long uid = -1;
    auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), uid);
    if (v.empty() || ec != std::errc() || end != v.data() + v.size() || uid < 0)
        return -1;
    return uid;
}

bool trustedOwner(uid_t owner) {
    uid_t self = ::geteuid();
    if (owner == self)
        return true;
    return self == 0 && static_cast<long long>(owner) == pkexecRequester();
}

std::string uncheckable(const std::string& root, int err) {
    return root + " : cannot be checked (" + std::strerror(err) + ")";
}

std::atomic<RootRefusalReporter> g_reporter{nullptr};

// The refusal of a root met anywhere in the process: told once, then the process ends, so that no
// caller goes on with a folder another user may have filled.
[[noreturn]] void refuseRoot(const std::string& why) {
    static thread_local bool reporting = false;
    static std::mutex first;
    if (!reporting) {
        reporting = true;
        // A second thread that meets the root waits here for the first one's end.
        first.lock();
        if (RootRefusalReporter report = g_reporter.load())
            report(why);
        std::fprintf(stderr, "Brindleway: platform folder refused: %s\n", why.c_str());
    }
    std::fflush(nullptr);
    // Other threads may be inside anything: no destructor or exit handler runs after this.
    std::_Exit(kRootRefusedExitCode);
}

bool judgeRoot(const std::string& root, std::string& why) {
    struct stat st {};
    if (::lstat(root.c_str(), &st) != 0) {
        if (errno != ENOENT) {
            why = uncheckable(root, errno);
            return false;
        }
        // Made here for this user alone; whatever stands there afterwards is judged as found.
        makePath(root, 0700);
        if (::lstat(root.c_str(), &st) != 0) {
            why = uncheckable(root, errno);
            return false;
        }
    }
    // A link is judged by its own owner as well as by its target's, as either could be swapped.
    if (S_ISLNK(st.st_mode)) {
        if (!trustedOwner(st.st_uid)) {
            why = root + " : a link owned by uid " + std::to_string(st.st_uid) + ", not by uid " +
                  std::to_string(::geteuid());
            return false;
        }
        // A link to nothing (yet) is refused too: anybody may make what it names later.
        if (::stat(root.c_str(), &st) != 0) {
            why = uncheckable(root, errno);
            return false;
        }
    }
    if (!S_ISDIR(st.st_mode)) {
        why = root + " : not a folder";
        return false;
    }
    if (!trustedOwner(st.st_uid)) {
        why = root + " : owned by uid " + std::to_string(st.st_uid) + ", not by uid " + std::to_string(::geteuid());
        return false;
    }
    if (st.st_mode & (S_IWGRP | S_IWOTH)) {
        char mode[8];
        std::snprintf(mode, sizeof(mode), "%04o", static_cast<unsigned>(st.st_mode & 07777));
        why = root + " : others may write it (mode " + mode + ")";
        return false;
    }
    return true;
}

// The root's name once it has passed the check; the process ends where it does not.
std::string usableRoot() {
    std::string root = platformRootName();
    std::string why;
    if (!judgeRoot(root, why))
        refuseRoot(why);
    return root;
}

} // namespace

std::string platformRoot() {
    return usableRoot();
}

bool checkPlatformRoot(std::string& why) {
    return judgeRoot(platformRootName(), why);
}

void setRootRefusalReporter(RootRefusalReporter reporter) {
    g_reporter.store(reporter);
}

std::string platformPath(const std::string& sub) {
    // Judged at every use, as the root may be swapped while the process runs; then made with
    // every missing folder below it.
    std::string p = usableRoot() + "/" + sub;
    makePath(p, 0700);
    return p;
}

std::string settingsFile() {
    return envOrEmpty("BRINDLEWAY_SETTINGS");
}

namespace {

std::string absolute(const std::string& path) {
    if (path.empty() || path[0] == '/')
        return path;
    char cwd[PATH_MAX];
    if (!::getcwd(cwd, sizeof(cwd)))
        return path;
    return std::string(cwd) + "/" + path;
}

} // namespace

std::vector<std::string> resolvedVariables() {
    char scale[32];
    auto written = std::to_chars(scale, scale + sizeof(scale), timeScale());
    return {"BRINDLEWAY_PLATFORM_DIR=" + absolute(platformRootName()), "BRINDLEWAY_APP_DIR=" + absolute(appDir()),
            "BRINDLEWAY_SETTINGS=" + absolute(settingsFile()),
            "BRINDLEWAY_TIME_SCALE=" + std::string(scale, written.ptr)};
}

// Read at every use, like the other three variables, so that the factor is the one the
// environment names now.
double timeScale() {
    std::string v = envOrEmpty("BRINDLEWAY_TIME_SCALE");
    if (v.empty())
        return 1.0;
    // Independent of the process's locale, which a window program sets from the user's.
    double d = 0;
    auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), d);
    if (ec != std::errc() || end == v.data() || !std::isfinite(d) || d <= 0)
        return 1.0;
    return d;
}

std::chrono::milliseconds scaled(std::chrono::milliseconds ms) {
    if (ms.count() <= 0)
        return ms;
    double v = static_cast<double>(ms.count()) * timeScale();
    long long r = static_cast<long long>(std::llround(v));
    return std::chrono::milliseconds(r < 1 ? 1 : r);
}

std::chrono::milliseconds scaledTimeout(std::chrono::milliseconds ms) {
    if (ms.count() <= 0)
        return ms;
    return std::max(scaled(ms), std::min(ms, kTimeoutFloor));
}

} // namespace platform
