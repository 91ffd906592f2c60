#include "platform/private_profile.h"

#include <SimpleIni.h>

#include <QString>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>

namespace platform::profile {

namespace {

// Writers of one process take turns; the rename keeps readers of other processes consistent.
std::mutex g_fileLock;

// Loads the file; a missing file is an empty one. False when the file exists but can't be read.
bool load(const std::string& file, CSimpleIniA& ini) {
    ini.SetUnicode(true);
    ini.SetSpaces(false);
    SI_Error rc = ini.LoadFile(file.c_str());
    if (rc >= 0)
        return true;
    return rc == SI_FILE && errno == ENOENT;
}

// Temporary names are "<file>.tmp.<pid>.<n>"; a writer that was killed between naming its file
// and renaming it left one behind, which the next writer of the file removes.
std::string temporaryPrefix(const std::string& file) {
    return file + ".tmp.";
}

void removeStaleTemporaries(const std::string& file) {
    const std::string::size_type slash = file.rfind('/');
    const std::string folder = slash == std::string::npos ? std::string(".") : file.substr(0, slash);
    const std::string prefix = temporaryPrefix(file).substr(slash == std::string::npos ? 0 : slash + 1);
    DIR* dir = ::opendir(folder.c_str());
    if (!dir)
        return;
    while (dirent* e = ::readdir(dir)) {
        const std::string name = e->d_name;
        if (name.compare(0, prefix.size(), prefix) != 0)
            continue;
        char* end = nullptr;
        long pid = std::strtol(name.c_str() + prefix.size(), &end, 10);
        if (pid <= 0 || *end != '.')
            continue;
        if (::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH)
            ::unlinkat(::dirfd(dir), name.c_str(), 0);
    }
    ::closedir(dir);
}

bool writeAll(int fd, const std::string& text) {
    size_t done = 0;
    while (done < text.size()) {
        ssize_t w = ::write(fd, text.data() + done, text.size() - done);
        if (w < 0 && errno == EINTR)
            continue;
        if (w < 0)
            return false;
        done += static_cast<size_t>(w);
    }
    return ::fsync(fd) == 0;
}

// Writes the file whole or not at all. The text goes into an unnamed file in the same folder, which
// gets a name only once complete and is then renamed over the target: a kill while writing leaves
// nothing behind, and readers see the old file or the new one.
unsigned long save(const std::string& file, CSimpleIniA& ini) {
    std::string text;
    if (ini.Save(text) < 0)
        return EIO;
    static std::atomic<unsigned> counter{0};
    removeStaleTemporaries(file);
    const std::string temporary =
        temporaryPrefix(file) + std::to_string(::getpid()) + "." + std::to_string(counter.fetch_add(1));
    const std::string::size_type slash = file.rfind('/');
    const std::string folder = slash == std::string::npos ? std::string(".") : file.substr(0, slash);

    int fd = ::open(folder.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, S_IRUSR | S_IWUSR);
    bool named = false;
    if (fd < 0 && (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL)) {
        // A file system without unnamed files: a named one, removed again on every failure.
        fd = ::open(temporary.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, S_IRUSR | S_IWUSR);
        named = true;
    }
    if (fd < 0)
        return static_cast<unsigned long>(errno);
    ::fchmod(fd, S_IRUSR | S_IWUSR);
    int e = 0;
    if (!writeAll(fd, text))
        e = errno;
    if (e == 0 && !named) {
        const std::string self = "/proc/self/fd/" + std::to_string(fd);
        if (::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, temporary.c_str(), AT_SYMLINK_FOLLOW) == 0)
            named = true;
        else
            e = errno;
    }
    if (::close(fd) != 0 && e == 0)
        e = errno;
    if (e == 0 && ::rename(temporary.c_str(), file.c_str()) != 0)
        e = errno;
    if (e != 0 && named)
        ::unlink(temporary.c_str());
    return static_cast<unsigned long>(e);
}

} // namespace

unsigned long writeString(const std::string& file, const std::string& section, const std::string& key,
                          const std::string& value) {
    std::lock_guard<std::mutex> lock(g_fileLock);
    CSimpleIniA ini;
    if (!load(file, ini))
        return errno ? static_cast<unsigned long>(errno) : EIO;
    // A line break would end the value in the file and start a line of its own.
    std::string oneLine = value.substr(0, value.find_first_of("\r\n"));
    if (ini.SetValue(section.c_str(), key.c_str(), oneLine.c_str()) < 0)
        return EIO;
    return save(file, ini);
}

unsigned long deleteKey(const std::string& file, const std::string& section, const std::string& key) {
    std::lock_guard<std::mutex> lock(g_fileLock);
    CSimpleIniA ini;
    if (!load(file, ini))
        return errno ? static_cast<unsigned long>(errno) : EIO;
    if (!ini.GetValue(section.c_str(), key.c_str(), nullptr))
        return 0;
    ini.Delete(section.c_str(), key.c_str());
    return save(file, ini);
}

} // namespace platform::profile
