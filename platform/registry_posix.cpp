/*
 * Keeps each hive as a text file of tab-separated lines: key path, value name, a type tag (KEY,
 * REG_DWORD or REG_SZ) and the value, with the text fields escaped. Every public call takes the
 * hive's lock file and loads all lines into Entry records. It works on that vector and, for a
 * change, writes the whole vector back through a temporary file and a rename. Keys and value names
 * match through lowercased copies, and entries keep their file order.
 */
#include "platform/registry.h"

#include "platform/environment.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace platform::registry {

namespace {

constexpr unsigned long kErrorInvalidData = 13;

// One line of the hive file; a key entry has an empty name and no value, while a value entry names
// the key it belongs to.
struct Entry {
    std::string key;
    std::string name; // empty name with isKey marks the key itself
    bool isKey = false;
    Type type = Type::String;
    std::string value;
};

std::string lower(const std::string& s) {
    std::string r = s;
    // The cast to unsigned char keeps bytes above 127 from reaching tolower as negative numbers.
    std::transform(r.begin(), r.end(), r.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return r;
}

// Strips any mix of leading and trailing slashes and backslashes, so "\Software\App\" and
// "Software\App" name the same key; inner separators stay as written.
std::string normKey(const std::string& key) {
    std::string k = key;
    while (!k.empty() && (k.back() == '\\' || k.back() == '/'))
        k.pop_back();
    while (!k.empty() && (k.front() == '\\' || k.front() == '/'))
        k.erase(k.begin());
    return k;
}

bool sameName(const std::string& a, const std::string& b) {
    return lower(a) == lower(b);
}

// Escaping keeps tabs and line breaks inside keys, names or values from splitting a record; a tab
// becomes backslash-t and a backslash is doubled.
std::string escape(const std::string& s) {
    std::string r;
    for (char c : s) {
        if (c == '\\')
            r += "\\\\";
        else if (c == '\t')
            r += "\\t";
        else if (c == '\n')
            r += "\\n";
        else if (c == '\r')
            r += "\\r";
        else
            r += c;
    }
    return r;
}

std::string unescape(const std::string& s) {
    std::string r;
    for (size_t i = 0; i < s.size(); ++i) {
        // A backslash that ends the field is kept as it is; any other escaped character stands for
        // itself, which is how a doubled backslash decodes.
        if (s[i] == '\\' && i + 1 < s.size()) {
            char n = s[++i];
            r += n == 't' ? '\t' : n == 'n' ? '\n' : n == 'r' ? '\r' : n;
        } else {
            r += s[i];
        }
    }
    return r;
}

std::string hivePath(Hive hive) {
    return platformPath("registry") + (hive == Hive::CurrentUser ? "/HKCU" : "/HKLM");
}

// Holds the hive's lock file for the life of one read or change.
class HiveLock {
public:
    // flock blocks until other holders release the lock, so load-change-save sequences from
    // different processes never interleave; closing the descriptor releases it.
    explicit HiveLock(Hive hive) {
        fd_ = ::open((hivePath(hive) + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        if (fd_ >= 0)
            ::flock(fd_, LOCK_EX);
    }
    ~HiveLock() {
        if (fd_ >= 0)
            ::close(fd_);
    }
    HiveLock(const HiveLock&) = delete;
    HiveLock& operator=(const HiveLock&) = delete;

private:
    int fd_ = -1;
};

std::vector<Entry> load(Hive hive) {
    std::vector<Entry> entries;
    // A hive file not yet written gives no lines, so every lookup on it reports missing.
    std::ifstream in(hivePath(hive), std::ios::binary);
    std::string line;
    while (std::getline(in, line)) {
        std::vector<std::string> f;
        std::string cur;
        for (char c : line) {
            if (c == '\t') {
                f.push_back(cur);
                cur.clear();
            } else {
                cur += c;
            }
        }
        f.push_back(cur);
        // A line without exactly four fields is skipped rather than failing the load.
        if (f.size() != 4)
            continue;
        Entry e;
        e.key = unescape(f[0]);
        e.name = unescape(f[1]);
        e.isKey = f[2] == "KEY";
        // Any tag other than REG_DWORD, KEY included, reads as the string type; only KEY marks a
        // key entry.
        e.type = f[2] == "REG_DWORD" ? Type::Dword : Type::String;
        e.value = unescape(f[3]);
        entries.push_back(e);
    }
    return entries;
}

unsigned long save(Hive hive, const std::vector<Entry>& entries) {
    std::string path = hivePath(hive);
    std::string tmp = path + ".tmp";
    // The hive holds the device serial: the owner's alone.
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0)
        return static_cast<unsigned long>(errno);
    ::fchmod(fd, 0600);
    ::close(fd);
    {
        std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
        if (!out)
            return static_cast<unsigned long>(errno ? errno : EIO);
        for (const Entry& e : entries) {
            out << escape(e.key) << '\t' << escape(e.name) << '\t'
                << (e.isKey                 ? "KEY"
                    : e.type == Type::Dword ? "REG_DWORD"
                                            : "REG_SZ")
                << '\t' << escape(e.value) << '\n';
        }
        out.flush();
        if (!out)
            return static_cast<unsigned long>(EIO);
    }
    // rename replaces the hive in one step, so a reader sees either the old content or the new,
    // never a partly written file.
    if (::rename(tmp.c_str(), path.c_str()) != 0)
        return static_cast<unsigned long>(errno);
    return 0;
}

bool keyPresent(const std::vector<Entry>& entries, const std::string& key) {
    std::string k = lower(normKey(key));
    // A key counts as present when any entry, key or value, carries that path.
    return std::any_of(entries.begin(), entries.end(), [&](const Entry& e) { return lower(e.key) == k; });
}

// For "Software\App", first "Software" and then "Software\App" are added unless present; paths are
// split on backslashes only.
void ensureKey(std::vector<Entry>& entries, const std::string& key) {
    // Every level of the path exists as a key of its own, as on Windows.
    std::string k = normKey(key);
    size_t pos = 0;
    while (true) {
        size_t next = k.find('\\', pos);
        std::string part = next == std::string::npos ? k : k.substr(0, next);
        if (!keyPresent(entries, part)) {
            Entry e;
            e.key = part;
            e.isKey = true;
            entries.push_back(e);
        }
        if (next == std::string::npos)
            break;
        pos = next + 1;
    }
}

Entry* findValue(std::vector<Entry>& entries, const std::string& key, const std::string& name) {
    std::string k = lower(normKey(key));
    for (Entry& e : entries) {
        if (!e.isKey && lower(e.key) == k && sameName(e.name, name))
            return &e;
    }
    return nullptr;
}

unsigned long setValue(Hive hive, const std::string& key, const std::string& name, Type type,
                       const std::string& value) {
    HiveLock lock(hive);
    std::vector<Entry> entries = load(hive);
    ensureKey(entries, key);
    // An existing value keeps its position and the spelling of its name; only its type and content
    // change.
    if (Entry* e = findValue(entries, key, name)) {
        e->type = type;
        e->value = value;
    } else {
        Entry n;
        n.key = normKey(key);
        n.name = name;
        n.type = type;
        n.value = value;
        entries.push_back(n);
    }
    return save(hive, entries);
}

unsigned long getValue(Hive hive, const std::string& key, const std::string& name, Type type, std::string& out) {
    HiveLock lock(hive);
    std::vector<Entry> entries = load(hive);
    Entry* e = findValue(entries, key, name);
    // 2 is the missing key or value error; a missing key and a missing value under an existing key
    // give the same answer.
    if (!e)
        return 2;
    if (e->type != type)
        return kErrorInvalidData;
    out = e->value;
    return 0;
}

} // namespace

unsigned long getString(Hive hive, const std::string& key, const std::string& name, std::string& out) {
    std::string v;
    unsigned long rc = getValue(hive, key, name, Type::String, v);
    if (rc == 0)
        out = v;
    return rc;
}

unsigned long getDword(Hive hive, const std::string& key, const std::string& name, uint32_t& out) {
    std::string v;
    unsigned long rc = getValue(hive, key, name, Type::Dword, v);
    if (rc != 0)
        return rc;
    // A value edited into something that is no number reads as missing.
    errno = 0;
    char* end = nullptr;
    unsigned long long n = std::strtoull(v.c_str(), &end, 10);
    // strtoull accepts a leading minus and wraps it into a large number, so "-1" is caught by the
    // explicit check; "4294967296" fails the range test.
    if (v.empty() || end == v.c_str() || *end != '\0' || errno == ERANGE || n > 0xFFFFFFFFull ||
        v.find('-') != std::string::npos)
        return 2;
    out = static_cast<uint32_t>(n);
    return 0;
}

unsigned long setString(Hive hive, const std::string& key, const std::string& name, const std::string& value) {
    return setValue(hive, key, name, Type::String, value);
}

unsigned long setDword(Hive hive, const std::string& key, const std::string& name, uint32_t value) {
    // Dword values are stored as decimal text and parsed back by getDword.
    return setValue(hive, key, name, Type::Dword, std::to_string(value));
}

unsigned long createKey(Hive hive, const std::string& key) {
    HiveLock lock(hive);
    std::vector<Entry> entries = load(hive);
    // An existing key returns 0 without rewriting the hive.
    if (keyPresent(entries, key))
        return 0;
    ensureKey(entries, key);
    return save(hive, entries);
}

bool keyExists(Hive hive, const std::string& key) {
    HiveLock lock(hive);
    return keyPresent(load(hive), key);
}

unsigned long deleteValue(Hive hive, const std::string& key, const std::string& name) {
    HiveLock lock(hive);
    std::vector<Entry> entries = load(hive);
    std::string k = lower(normKey(key));
    auto it = std::find_if(entries.begin(), entries.end(),
                           [&](const Entry& e) { return !e.isKey && lower(e.key) == k && sameName(e.name, name); });
    if (it == entries.end())
        return 2;
    entries.erase(it);
    return save(hive, entries);
}

unsigned long deleteKey(Hive hive, const std::string& key) {
    HiveLock lock(hive);
    std::vector<Entry> entries = load(hive);
    std::string k = lower(normKey(key));
    if (!keyPresent(entries, key))
        return 2;
    entries.erase(std::remove_if(entries.begin(), entries.end(),
                                 [&](const Entry& e) {
                                     std::string ek = lower(e.key);
                                     // The separator in the prefix keeps deleting "Soft" from
                                     // touching "Software", while "soft\x" goes with it; value
                                     // entries carry the path too, so they are removed with their
                                     // keys.
                                     return ek == k || ek.compare(0, k.size() + 1, k + "\\") == 0;
                                 }),
                  entries.end());
    return save(hive, entries);
}

std::vector<std::string> valueNames(Hive hive, const std::string& key) {
    HiveLock lock(hive);
    std::vector<std::string> names;
    std::string k = lower(normKey(key));
    for (const Entry& e : load(hive)) {
        // Names come in file order, which is the order values were first written, because updates
        // keep their place.
        if (!e.isKey && lower(e.key) == k)
            names.push_back(e.name);
    }
    return names;
}

} // namespace platform::registry
