#include "platform/private_profile.h"

#include <SimpleIni.h>

#include <QString>

#include <cerrno>
#include <cstdlib>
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

unsigned long save(const std::string& file, CSimpleIniA& ini) {
    std::string text;
    if (ini.Save(text) < 0)
        return EIO;
    std::string tmpl = file + ".XXXXXX";
    int fd = ::mkostemp(tmpl.data(), O_CLOEXEC);
    if (fd < 0)
        return static_cast<unsigned long>(errno);
    ::fchmod(fd, S_IRUSR | S_IWUSR);
    size_t done = 0;
    while (done < text.size()) {
        ssize_t w = ::write(fd, text.data() + done, text.size() - done);
        if (w < 0) {
            if (errno == EINTR)
                continue;
            int e = errno;
            ::close(fd);
            ::unlink(tmpl.c_str());
            return static_cast<unsigned long>(e);
        }
        done += static_cast<size_t>(w);
    }
    if (::fsync(fd) != 0 || ::close(fd) != 0) {
        int e = errno;
        ::unlink(tmpl.c_str());
        return static_cast<unsigned long>(e);
    }
    if (::rename(tmpl.c_str(), file.c_str()) != 0) {
        int e = errno;
        ::unlink(tmpl.c_str());
        return static_cast<unsigned long>(e);
    }
    return 0;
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
