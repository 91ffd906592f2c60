/*
 * Reads an INI-style profile file into a flat list of entries and looks up string and integer
 * values in it. Profile::read loads the whole file, up to a byte limit, and hands the text to
 * parse. parse records one header entry for each section name the first time it appears, followed
 * by that section's key entries. Blank lines, ';' comments and repeated sections are skipped. find
 * walks that list in order, so lookups rely on each section's keys following its header. getString
 * and getInt build on find, and the free functions read the file again on every call.
 */
#include "platform/private_profile.h"

#include <QString>

#include <cctype>
#include <cerrno>
#include <fstream>

namespace platform::profile {

namespace {

bool isBlank(char c) {
    // The private-profile reader also counts the old end-of-file mark as a blank.
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f' || c == '\x1a';
}

// Returns the part of s between begin and end with blanks removed at both ends; an all-blank range
// gives an empty string.
std::string trimmed(const std::string& s, size_t begin, size_t end) {
    while (begin < end && isBlank(s[begin]))
        ++begin;
    while (end > begin && isBlank(s[end - 1]))
        --end;
    return s.substr(begin, end - begin);
}

// Compares names case-insensitively. A byte-wise ASCII loop is the fast path. When the lengths
// differ, or either string holds a byte of 0x80 or more, the comparison falls back to Qt's
// case-insensitive comparison of the UTF-8 decoded strings.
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

// Fits a value into a buffer of bufferChars UTF-16 units, one of which is kept for the terminator.
// With bufferChars 4 and "hello", room is 3 and "hel" is returned; a size of zero gives an empty
// string.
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

} // namespace

// A file larger than maxBytes, a read error, or an open failure other than a missing file leaves
// ok_ false and no entries.
Profile Profile::read(const std::string& file, std::size_t maxBytes) {
    Profile p;
    std::ifstream in(file, std::ios::binary);
    if (!in) {
        p.ok_ = errno == ENOENT; // a missing file is an empty one
        return p;
    }
    std::string text;
    char buf[8192];
    // The gcount test keeps the last partial block, which read() reports as a failure.
    while (in.read(buf, sizeof buf) || in.gcount() > 0) {
        text.append(buf, static_cast<size_t>(in.gcount()));
        if (text.size() > maxBytes) {
            p.ok_ = false;
            return p;
        }
    }
    if (in.bad()) {
        p.ok_ = false;
        return p;
    }
    p.ok_ = true;
    p.parse(text);
    return p;
}

void Profile::parse(const std::string& text) {
    // A UTF-8 byte-order mark at the start is skipped.
    size_t pos = text.compare(0, 3, "\xEF\xBB\xBF") == 0 ? 3 : 0;
    std::vector<std::string> sections;
    bool reading = false; // false before the first section and within a repeated one
    while (pos < text.size()) {
        size_t end = text.find('\n', pos);
        if (end == std::string::npos)
            end = text.size();
        std::string line = trimmed(text, pos, end);
        // pos moves past the newline; a '\r' before it is removed by trimmed.
        pos = end + 1;
        if (line.empty() || line[0] == ';')
            continue;
        if (line[0] == '[') {
            size_t close = line.find(']');
            // A header without ']' is ignored and leaves reading unchanged, so the keys after it
            // go to the section that was being read.
            if (close == std::string::npos)
                continue;
            // Text after ']' is dropped: "[ Main ] x" names the section "Main".
            std::string name = trimmed(line, 1, close);
            bool seen = false;
            for (const std::string& s : sections)
                seen = seen || sameName(s, name);
            // Only the first section of a name is ever read.
            reading = !seen;
            if (reading) {
                sections.push_back(name);
                // The header entry marks where find starts matching keys for this section.
                entries_.push_back({name, std::string(), std::string(), true});
            }
            continue;
        }
        if (!reading)
            continue;
        // A line without "=" is a key with an empty value.
        size_t eq = line.find('=');
        std::string key = trimmed(line, 0, eq == std::string::npos ? line.size() : eq);
        std::string value = eq == std::string::npos ? std::string() : trimmed(line, eq + 1, line.size());
        entries_.push_back({std::string(), key, withoutQuotes(value), false});
    }
}

const std::string* Profile::find(const std::string& section, const std::string& key) const {
    // Blanks around the requested names are ignored, as parse trims the stored ones. Only first
    // sections get a header, so the search can stop at the header after a matching one.
    const std::string wantedSection = trimmed(section, 0, section.size());
    const std::string wantedKey = trimmed(key, 0, key.size());
    bool inSection = false;
    for (const Entry& e : entries_) {
        if (e.header) {
            if (inSection)
                return nullptr; // the section ended without the key
            inSection = sameName(e.section, wantedSection);
            continue;
        }
        // The first of two equal keys counts.
        if (inSection && sameName(e.key, wantedKey))
            return &e.value;
    }
    return nullptr;
}

std::string Profile::getString(const std::string& section, const std::string& key, const std::string& defaultValue,
                               std::size_t bufferChars) const {
    const std::string* value = find(section, key);
    // A missing key yields the default, which is cut to the same buffer size as a found value.
    return cut(value ? *value : defaultValue, bufferChars);
}

// Reads leading digits after optional blanks and a sign, stopping at the first non-digit: " 42abc"
// gives 42, and a found "abc" gives 0, not the default.
int Profile::getInt(const std::string& section, const std::string& key, int defaultValue) const {
    const std::string* value = find(section, key);
    if (!value)
        return defaultValue;
    const char* p = value->c_str();
    while (*p == ' ' || *p == '\t')
        ++p;
    bool negative = false;
    if (*p == '-' || *p == '+')
        negative = *p++ == '-';
    long long n = 0;
    while (*p >= '0' && *p <= '9') {
        n = n * 10 + (*p++ - '0');
        // Stopping once n passes 0xFFFFFFFF keeps n within long long. The digit that crossed the
        // limit is kept: "4294967296" gives n 4294967296, which wraps to 0.
        if (n > 0xFFFFFFFFLL)
            break;
    }
    // The Windows call answers a 32-bit value; larger numbers wrap as they do there.
    auto v = static_cast<unsigned int>(negative ? -n : n);
    return static_cast<int>(v);
}

std::string getString(const std::string& file, const std::string& section, const std::string& key,
                      const std::string& defaultValue, std::size_t bufferChars) {
    // Each call reads and parses the file again; a missing or unreadable file gives the default.
    return Profile::read(file).getString(section, key, defaultValue, bufferChars);
}

int getInt(const std::string& file, const std::string& section, const std::string& key, int defaultValue) {
    return Profile::read(file).getInt(section, key, defaultValue);
}

} // namespace platform::profile
