#include "platform/private_profile.h"

#include <QString>

#include <atomic>
#include <cctype>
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

const char kByteOrderMark[] = "\xEF\xBB\xBF";
const char kLineEnd[] = "\r\n";

bool isBlank(char c) {
    // The private-profile reader also counts the old end-of-file mark as a blank.
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f' || c == '\x1a';
}

std::string trimmed(const std::string& s, size_t begin, size_t end) {
    while (begin < end && isBlank(s[begin]))
        ++begin;
    while (end > begin && isBlank(s[end - 1]))
        --end;
    return s.substr(begin, end - begin);
}

bool sameName(const std::string& a, const std::string& b) {
    if (a.size() == b.size()) {
        bool ascii = true;
        for (size_t i = 0; i < a.size(); ++i) {
            unsigned char x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
            if (x >= 0x80 || y >= 0x80) {
                ascii = false;
                break;
            }
            if (std::tolower(x) != std::tolower(y))
                return false;
        }
        if (ascii)
            return true;
    }
    return QString::fromUtf8(a.data(), static_cast<int>(a.size()))
               .compare(QString::fromUtf8(b.data(), static_cast<int>(b.size())), Qt::CaseInsensitive) == 0;
}

// One pair of matching quotes (single or double) around the whole value is not part of it.
std::string withoutQuotes(const std::string& v) {
    if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front())
        return v.substr(1, v.size() - 2);
    return v;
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

// A value is stored up to its first line break, so that it can never start a line of its own.
std::string firstLine(const std::string& value) {
    return value.substr(0, value.find_first_of(std::string("\r\n\0", 3)));
}

// The whole file; a missing one is empty. 0 or an error number.
int readText(const std::string& file, std::size_t maxBytes, std::string& text, bool* missing = nullptr) {
    text.clear();
    int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (missing)
        *missing = fd < 0 && errno == ENOENT;
    if (fd < 0)
        return errno == ENOENT ? 0 : errno;
    char buf[8192];
    int e = 0;
    while (true) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            e = errno;
            break;
        }
        if (n == 0)
            break;
        text.append(buf, static_cast<size_t>(n));
        if (text.size() > maxBytes) {
            e = EFBIG;
            break;
        }
    }
    ::close(fd);
    if (e != 0)
        text.clear();
    return e;
}

} // namespace

Profile Profile::fromText(std::string text) {
    Profile p;
    p.ok_ = true;
    p.text_ = std::move(text);
    const std::string& t = p.text_;
    size_t pos = t.compare(0, 3, kByteOrderMark) == 0 ? 3 : 0;
    while (pos < t.size()) {
        Line line;
        line.begin = pos;
        size_t end = t.find_first_of("\r\n", pos);
        if (end == std::string::npos)
            end = t.size();
        line.end = end;
        // CR LF, LF and a lone CR each end a line.
        line.next =
            end == t.size() ? end : (t[end] == '\r' && end + 1 < t.size() && t[end + 1] == '\n' ? end + 2 : end + 1);
        pos = line.next;

        size_t first = line.begin;
        while (first < line.end && isBlank(t[first]))
            ++first;
        if (first < line.end && t[first] == '[') {
            size_t close = t.find(']', first);
            if (close != std::string::npos && close < line.end) {
                line.kind = Line::Header;
                line.name = trimmed(t, first + 1, close);
            }
        } else if (first < line.end && t[first] != ';') {
            size_t eq = t.find('=', first);
            if (eq != std::string::npos && eq < line.end) {
                line.kind = Line::Key;
                line.name = trimmed(t, first, eq);
                line.valueStart = eq + 1;
            }
        }
        p.lines_.push_back(std::move(line));
    }
    return p;
}

Profile Profile::read(const std::string& file, std::size_t maxBytes) {
    std::string text;
    if (readText(file, maxBytes, text) != 0)
        return Profile();
    return fromText(std::move(text));
}

Profile::Location Profile::locate(const std::string& section, const std::string& key) const {
    const std::string wantedSection = trimmed(section, 0, section.size());
    const std::string wantedKey = trimmed(key, 0, key.size());
    Location at;
    for (size_t i = 0; i < lines_.size(); ++i) {
        const Line& line = lines_[i];
        if (at.header < 0) {
            // Only the first section of a name is ever read; keys before any section belong to none.
            if (line.kind == Line::Header && sameName(line.name, wantedSection))
                at.header = at.lastInSection = static_cast<long>(i);
            continue;
        }
        if (line.kind == Line::Header)
            break;
        if (trimmed(text_, line.begin, line.end).empty())
            continue;
        at.lastInSection = static_cast<long>(i);
        // The first of two equal keys counts.
        if (at.key < 0 && line.kind == Line::Key && sameName(line.name, wantedKey))
            at.key = static_cast<long>(i);
    }
    return at;
}

std::string Profile::valueOf(const Line& line) const {
    return withoutQuotes(trimmed(text_, line.valueStart, line.end));
}

long Profile::keyToDelete(const std::string& section, const std::string& key) const {
    const std::string wantedSection = trimmed(section, 0, section.size());
    const std::string wantedKey = trimmed(key, 0, key.size());
    bool inSection = false;
    for (size_t i = 0; i < lines_.size(); ++i) {
        const Line& line = lines_[i];
        if (line.kind == Line::Header)
            inSection = sameName(line.name, wantedSection);
        else if (inSection && line.kind == Line::Key && sameName(line.name, wantedKey))
            return static_cast<long>(i);
    }
    return -1;
}

std::string Profile::getString(const std::string& section, const std::string& key, const std::string& defaultValue,
                               std::size_t bufferChars) const {
    const Location at = locate(section, key);
    if (at.key >= 0)
        return cut(valueOf(lines_[static_cast<size_t>(at.key)]), bufferChars);
    std::string fallback = defaultValue;
    while (!fallback.empty() && fallback.back() == ' ')
        fallback.pop_back();
    return cut(fallback, bufferChars);
}

int Profile::getInt(const std::string& section, const std::string& key, int defaultValue) const {
    const Location at = locate(section, key);
    if (at.key < 0)
        return defaultValue;
    const std::string value = valueOf(lines_[static_cast<size_t>(at.key)]);
    const char* p = value.c_str();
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

std::string Profile::withValue(const std::string& section, const std::string& key, const std::string& value) const {
    const std::string stored = firstLine(value);
    const Location at = locate(section, key);
    std::string text = text_;
    if (at.key >= 0) {
        const Line& line = lines_[static_cast<size_t>(at.key)];
        return text.replace(line.valueStart, line.end - line.valueStart, stored);
    }
    const std::string entry = key + "=" + stored + kLineEnd;
    if (at.header >= 0) {
        // A new key goes at the end of its section, before the blank lines that may follow it.
        const Line& last = lines_[static_cast<size_t>(at.lastInSection)];
        const std::string lineEnd = last.next == last.end ? kLineEnd : "";
        return text.insert(last.next, lineEnd + entry);
    }
    if (!text.empty() && text != kByteOrderMark && text.back() != '\n' && text.back() != '\r')
        text += kLineEnd;
    return text + "[" + section + "]" + kLineEnd + entry;
}

std::string Profile::withoutKey(const std::string& section, const std::string& key) const {
    const long at = keyToDelete(section, key);
    if (at < 0)
        return text_;
    const Line& line = lines_[static_cast<size_t>(at)];
    std::string text = text_;
    return text.erase(line.begin, line.next - line.begin);
}

std::string getString(const std::string& file, const std::string& section, const std::string& key,
                      const std::string& defaultValue, std::size_t bufferChars) {
    return Profile::read(file).getString(section, key, defaultValue, bufferChars);
}

int getInt(const std::string& file, const std::string& section, const std::string& key, int defaultValue) {
    return Profile::read(file).getInt(section, key, defaultValue);
}

namespace {

// Writers of one process take turns; the rename keeps readers of other processes consistent.
std::mutex g_fileLock;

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
unsigned long save(const std::string& file, const std::string& text) {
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
    std::string text;
    if (int e = readText(file, Profile::kNoSizeLimit, text))
        return static_cast<unsigned long>(e);
    return save(file, Profile::fromText(std::move(text)).withValue(section, key, value));
}

unsigned long writeFile(const std::string& file, const std::string& text) {
    std::lock_guard<std::mutex> lock(g_fileLock);
    return save(file, text);
}

unsigned long deleteKey(const std::string& file, const std::string& section, const std::string& key) {
    std::lock_guard<std::mutex> lock(g_fileLock);
    std::string text;
    bool missing = false;
    if (int e = readText(file, Profile::kNoSizeLimit, text, &missing))
        return static_cast<unsigned long>(e);
    // As the Windows call does, removing a key of a missing file leaves an empty file.
    const std::size_t before = text.size();
    const std::string after = Profile::fromText(std::move(text)).withoutKey(section, key);
    if (!missing && after.size() == before)
        return 0;
    return save(file, after);
}

} // namespace platform::profile
