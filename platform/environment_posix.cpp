#include "platform/environment.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cmath>
#include <cstdlib>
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

std::string platformRoot() {
    std::string root = platformRootName();
    makePath(root, 0700);
    return root;
}

std::string platformPath(const std::string& sub) {
    // Made with every missing folder above it, the root among them; one look when it exists.
    std::string p = platformRootName() + "/" + sub;
    makePath(p, 0700);
    return p;
}

std::string settingsFile() {
    return envOrEmpty("BRINDLEWAY_SETTINGS");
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
