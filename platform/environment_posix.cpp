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
#include <deque>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <vector>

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

// Who may own the root itself: this process's user, or for the elevated copy the user it runs for.
bool trustedOwner(uid_t owner) {
    uid_t self = ::geteuid();
    if (owner == self)
        return true;
    return self == 0 && static_cast<long long>(owner) == pkexecRequester();
}

// Who may own a folder or a link on the way to the root: whoever owns it may rename or replace
// what lies below it, so only the root's own user or root itself.
bool trustedAbove(uid_t owner) {
    return owner == 0 || trustedOwner(owner);
}

std::string ownerText(uid_t owner) {
    return "owned by uid " + std::to_string(owner) + ", not by uid " + std::to_string(::geteuid());
}

std::string modeText(mode_t mode) {
    char text[8];
    std::snprintf(text, sizeof(text), "%04o", static_cast<unsigned>(mode & 07777));
    return text;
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
        // The line goes out first: a reporter may wait for the player (a box) before the end.
        std::fprintf(stderr, "Brindleway: platform folder refused: %s\n", why.c_str());
        std::fflush(stderr);
        if (RootRefusalReporter report = g_reporter.load())
            report(why);
    }
    std::fflush(nullptr);
    // Other threads may be inside anything: no destructor or exit handler runs after this.
    std::_Exit(kRootRefusedExitCode);
}

// Puts the names of `path` in front of those still to walk, in their order; empty names and "."
// are left out.
void pushNames(const std::string& path, bool fromLink, std::deque<std::pair<std::string, bool>>& names) {
    std::vector<std::pair<std::string, bool>> found;
    size_t at = 0;
    while (at <= path.size()) {
        size_t end = path.find('/', at);
        if (end == std::string::npos)
            end = path.size();
        std::string name = path.substr(at, end - at);
        if (!name.empty() && name != ".")
            found.emplace_back(name, fromLink);
        at = end + 1;
    }
    names.insert(names.begin(), found.begin(), found.end());
}

// The root is judged as a whole path, from "/" down, as the kernel will walk it: whoever may
// rename or replace any folder or link on the way may put another root in its place between this
// check and any use, so every one of them must be root's or the user's and writable by nobody
// else. A shared folder with the sticky bit (/tmp) may be writable by others: they can neither
// rename nor remove what they do not own there, and the next entry down is judged by its owner.
// Links are followed here by hand, each judged by its owner and its target judged in turn; the
// root itself must be the user's alone. A missing folder on the way is made for the user alone.
// Once every entry on the way can be changed only by root or the user, the path keeps meaning
// what was judged until one of them changes it: no other user reaches the time between this check
// and a use, so the uses go by name.
bool judgeRoot(const std::string& root, std::string& why) {
    std::string path = root;
    if (path.empty() || path[0] != '/') {
        char cwd[PATH_MAX];
        if (!::getcwd(cwd, sizeof(cwd))) {
            why = uncheckable(root, errno);
            return false;
        }
        path = std::string(cwd) + "/" + path;
    }
    // The names still to walk, each with whether it came from a link's target: a link to
    // something that is not there is refused, as anybody may make it later; nothing is made for it.
    std::deque<std::pair<std::string, bool>> names;
    pushNames(path, false, names);
    std::vector<std::string> walked{"/"}; // the folders judged so far, "/" first
    struct stat st {};
    if (::lstat("/", &st) != 0) {
        why = uncheckable(root, errno);
        return false;
    }
    int links = 0;
    bool atRoot = names.empty(); // the root is "/" itself
    while (true) {
        const std::string here = walked.back();
        if (!S_ISDIR(st.st_mode)) {
            if (atRoot) {
                why = root + " : not a folder";
            } else {
                why = uncheckable(root, ENOTDIR);
            }
            return false;
        }
        if (atRoot) {
            if (!trustedOwner(st.st_uid)) {
                why = root + " : " + ownerText(st.st_uid);
                return false;
            }
            if (st.st_mode & (S_IWGRP | S_IWOTH)) {
                why = root + " : others may write it (mode " + modeText(st.st_mode) + ")";
                return false;
            }
            return true;
        }
        if (!trustedAbove(st.st_uid)) {
            why = root + " : the folder " + here + " above it is " + ownerText(st.st_uid) + " or root";
            return false;
        }
        if ((st.st_mode & (S_IWGRP | S_IWOTH)) && !(st.st_mode & S_ISVTX)) {
            why = root + " : others may write the folder " + here + " above it (mode " + modeText(st.st_mode) + ")";
            return false;
        }
        // The next entry down.
        while (true) {
            auto [name, fromLink] = names.front();
            names.pop_front();
            if (name == "..") {
                // Its parent was judged on the way here.
                if (walked.size() > 1)
                    walked.pop_back();
                if (::lstat(walked.back().c_str(), &st) != 0) {
                    why = uncheckable(root, errno);
                    return false;
                }
                break;
            }
            const std::string next = (walked.back() == "/" ? "" : walked.back()) + "/" + name;
            if (::lstat(next.c_str(), &st) != 0) {
                if (errno != ENOENT || fromLink) {
                    why = uncheckable(root, errno);
                    return false;
                }
                // Made here for this user alone; whatever stands there afterwards is judged as found.
                if ((::mkdir(next.c_str(), 0700) != 0 && errno != EEXIST) || ::lstat(next.c_str(), &st) != 0) {
                    why = uncheckable(root, errno);
                    return false;
                }
            }
            if (!S_ISLNK(st.st_mode)) {
                walked.push_back(next);
                break;
            }
            if (!trustedAbove(st.st_uid)) {
                why =
                    root + " : a link " + (next == path ? std::string() : next + " on the way ") + ownerText(st.st_uid);
                return false;
            }
            char target[PATH_MAX];
            ssize_t n = ::readlink(next.c_str(), target, sizeof(target));
            int failure = n < 0 ? errno : 0;
            if (n == 0 || n >= static_cast<ssize_t>(sizeof(target)))
                failure = n == 0 ? ENOENT : ENAMETOOLONG;
            else if (n > 0 && ++links > 40)
                failure = ELOOP; // as the kernel gives up
            if (failure != 0) {
                why = uncheckable(root, failure);
                return false;
            }
            pushNames(std::string(target, static_cast<size_t>(n)), true, names);
            if (target[0] == '/')
                walked.assign(1, "/");
            if (names.empty()) {
                // A link to "/" or to the folder it is in: that folder, judged already, is the root.
                if (::lstat(walked.back().c_str(), &st) != 0) {
                    why = uncheckable(root, errno);
                    return false;
                }
                break;
            }
        }
        atRoot = names.empty();
    }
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
