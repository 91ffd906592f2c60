// INI files read and written as the Windows private-profile calls do: section and key names
// compare without regard to case, blanks around names and values do not count, one pair of quotes
// around a value is dropped, the first of two equal keys (and of two equal sections) is the one
// read, a read fills a buffer of a given size (so a value comes back cut to one character less),
// integers are read from the value's leading digits.
// Files this module creates are readable by their owner only; every write replaces the file
// atomically.
#pragma once

#include <cstddef>
#include <limits>
#include <string>
#include <vector>

namespace platform::profile {

// One reading of an INI file: read once, then asked for any number of values.
class Profile {
public:
    static constexpr std::size_t kNoSizeLimit = std::numeric_limits<std::size_t>::max();

    // Reads `file` whole. A missing file reads as an empty one. A file that cannot be read, or that
    // is larger than `maxBytes`, reads as empty too, and ok() says so.
    static Profile read(const std::string& file, std::size_t maxBytes = kNoSizeLimit);
    bool ok() const { return ok_; }

    // As the free functions below, from this reading.
    std::string getString(const std::string& section, const std::string& key,
                          const std::string& defaultValue = std::string(), std::size_t bufferChars = 260) const;
    int getInt(const std::string& section, const std::string& key, int defaultValue) const;

private:
    struct Entry {
        std::string section; // set on section headers only
        std::string key;
        std::string value;
        bool header;
    };
    void parse(const std::string& text);
    const std::string* find(const std::string& section, const std::string& key) const;

    bool ok_ = false;
    std::vector<Entry> entries_; // in file order: each read section's header, then its keys
};

// The value of `key` in `section` (UTF-8), or `defaultValue` when missing; in both cases cut to
// bufferChars - 1 UTF-16 characters, as a buffer of that size holds.
std::string getString(const std::string& file, const std::string& section, const std::string& key,
                      const std::string& defaultValue = std::string(), std::size_t bufferChars = 260);
// The value's leading decimal number (optionally signed; 0 when it has none), `defaultValue` when
// the key is missing.
int getInt(const std::string& file, const std::string& section, const std::string& key, int defaultValue);
// Sets `key` in `section`, creating the file and the section when needed. A value is written up to
// its first line break. 0 or an error number.
unsigned long writeString(const std::string& file, const std::string& section, const std::string& key,
                          const std::string& value);
// Removes `key` from `section`; 0 also when it was not there, else an error number.
unsigned long deleteKey(const std::string& file, const std::string& section, const std::string& key);

} // namespace platform::profile
