/*
 * Writes timestamped, name-tagged lines to a log file that only its owner may read, and works out
 * a client's log path from a file-or-folder argument. open() makes the parent folder and the
 * descriptor; write() appends one whole line under a mutex. The destructor closes the descriptor,
 * so with shared_ptr the file stays open until the last holder lets go.
 */
#include "sdk/lib/sdk_log.h"

#include "platform/environment.h"

#include <chrono>
#include <cstdio>
#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kpsdk {

std::shared_ptr<SdkLog> SdkLog::open(const std::string& path, const std::string& name, bool append) {
    // "/tmp/a/c.log" creates "/tmp/a" first; a bare file name, or one directly under "/", skips
    // this step.
    size_t slash = path.rfind('/');
    if (slash != std::string::npos && slash > 0)
        platform::makePath(path.substr(0, slash), 0700);
    // O_APPEND is always set, so every write lands at the current end; `append` only decides
    // whether the old content is truncated.
    int flags = O_WRONLY | O_CREAT | O_CLOEXEC | O_APPEND | (append ? 0 : O_TRUNC);
    // Relay logs name sessions and addresses: the owner's alone.
    int fd = ::open(path.c_str(), flags, 0600);
    // The 0600 given to open only applies when the file is created, so the fchmod after it also
    // narrows a file that already existed.
    if (fd < 0)
        return nullptr;
    ::fchmod(fd, 0600);
    return std::shared_ptr<SdkLog>(new SdkLog(fd, path, name));
}

SdkLog::~SdkLog() {
    ::close(fd_);
}

void SdkLog::write(const std::string& text) {
    auto now = std::chrono::system_clock::now();
    std::time_t t = std::chrono::system_clock::to_time_t(now);
    // The millisecond part is the whole epoch count modulo 1000, e.g. a count ending in ...123456
    // gives 456.
    int ms =
        static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000);
    std::tm tm{};
    ::localtime_r(&t, &tm);
    char stamp[64];
    std::snprintf(stamp, sizeof(stamp), "%04d-%02d-%02d %02d:%02d:%02d.%03d ", tm.tm_year + 1900, tm.tm_mon + 1,
                  tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, ms);
    // The line is built whole before writing, so a single write call carries it and the lock keeps
    // lines from concurrent callers apart. Short or failed writes are ignored.
    std::string line = stamp + ("[" + name_ + "] ") + text + "\n";
    std::lock_guard<std::mutex> lock(m_);
    ssize_t n = ::write(fd_, line.data(), line.size());
    (void)n;
}

std::string clientLogPath(const std::string& pathOrFolder, const char* name) {
    const std::string ext = ".log";
    // "/var/x.log" is returned as it is; "logs/" with name "c1" gives "logs/c1.log", and with a
    // null or empty name "logs/kpsdk.log". Because the size must exceed four, ".log" alone counts
    // as a folder.
    if (pathOrFolder.size() > ext.size() &&
        pathOrFolder.compare(pathOrFolder.size() - ext.size(), ext.size(), ext) == 0)
        return pathOrFolder;
    std::string file = (name && *name) ? std::string(name) + ext : std::string("kpsdk.log");
    std::string folder = pathOrFolder;
    // Trailing slashes are trimmed, but a lone "/" is kept, which gives "//kpsdk.log".
    while (folder.size() > 1 && folder.back() == '/')
        folder.pop_back();
    return folder + "/" + file;
}

} // namespace kpsdk
