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

std::string cut(const std::string& utf8, std::size_t bufferChars) {
    if (bufferChars == 0)
        return std::string();
    QString text = QString::fromUtf8(utf8.data(), static_cast<int>(utf8.size()));
    const int room = static_cast<int>(bufferChars - 1);
    if (text.size() <= room)
        return utf8;
    text.truncate(room);
    if (!text.isEmpty() && QChar(text.back()).isHighSurrogate())
        text.chop(1); // half a character can't be given back as UTF-8
    QByteArray bytes = text.toUtf8();
    return std::string(bytes.constData(), static_cast<size_t>(bytes.size()));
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

std::string getString(const std::string& file, const std::string& section, const std::string& key,
                      const std::string& defaultValue, std::size_t bufferChars) {
    std::lock_guard<std::mutex> lock(g_fileLock);
    CSimpleIniA ini;
    const char* value = nullptr;
    if (load(file, ini))
        value = ini.GetValue(section.c_str(), key.c_str(), nullptr);
    return cut(value ? std::string(value) : defaultValue, bufferChars);
}

int getInt(const std::string& file, const std::string& section, const std::string& key, int defaultValue) {
    std::lock_guard<std::mutex> lock(g_fileLock);
    CSimpleIniA ini;
    if (!load(file, ini))
        return defaultValue;
    const char* value = ini.GetValue(section.c_str(), key.c_str(), nullptr);
    if (!value)
        return defaultValue;
    const char* p = value;
    while (*p == ' ' || *p == '\t')
        ++p;
    bool negative = false;
    if (*p == '-' || *p == '+')
        negative = *p++ == '-';
    long long n = 0;
    while (*p >= '0' && *p <= '9') {
        n = n * 10 + (*p++ - '0');
        if (n > 0xFFFFFFFFLL)
            break;
    }
    // The Windows call answers a 32-bit value; larger numbers wrap as they do there.
    auto v = static_cast<unsigned int>(negative ? -n : n);
    return static_cast<int>(v);
}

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
