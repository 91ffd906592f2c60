// INI files read and written as the Windows private-profile calls do: section and key names
// compare without regard to case, blanks around names and values do not count, one pair of quotes
// around a value is dropped, the first of two equal keys (and of two equal sections) is the one
// read, a line without "=" is no key, lines end in CR LF, LF or a lone CR, a read fills a buffer of
// a given size (so a value comes back cut to one character less), integers are read from the
// value's leading digits.
// A write finds its entry exactly as a read does and changes only that entry's line (or adds one):
// every other byte of the file, comments and hand-made lines included, stays as it was. What a
// write adds ends in CR LF. A delete, unlike a read or a write, looks in every section of the name:
// it removes the first key of the name in the file, which may stand in a later section of that
// name, and leaves every header. Files this module creates are readable by their owner only; every
// write replaces the file atomically.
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
    static Profile fromText(std::string text);
    bool ok() const { return ok_; }

    // As the free functions below, from this reading.
    std::string getString(const std::string& section, const std::string& key,
                          const std::string& defaultValue = std::string(), std::size_t bufferChars = 260) const;
    int getInt(const std::string& section, const std::string& key, int defaultValue) const;

    // The text with `key` of `section` set to `value` (its first line), or with the line of the key
    // a delete removes taken out; the rest of the text unchanged.
    std::string withValue(const std::string& section, const std::string& key, const std::string& value) const;
    std::string withoutKey(const std::string& section, const std::string& key) const;

private:
    // One line, with the byte ranges the reader and the writer both work from.
    struct Line {
        enum Kind { Other, Header, Key };
        Kind kind = Other;
        std::size_t begin = 0;      // the line's first byte
        std::size_t end = 0;        // one past its last byte, its line break excluded
        std::size_t next = 0;       // where the following line starts
        std::size_t valueStart = 0; // Key: one past its "="
        std::string name;           // Header, Key: the name without surrounding blanks
    };
    struct Location {
        long header = -1;        // the first section of the name
        long key = -1;           // its first key of the name
        long lastInSection = -1; // the section's last line that is not blank
    };
    Location locate(const std::string& section, const std::string& key) const;
    // The line of the first key of the name in any section of the name, or -1.
    long keyToDelete(const std::string& section, const std::string& key) const;
    std::string valueOf(const Line& line) const;

    bool ok_ = false;
    std::string text_;
    std::vector<Line> lines_;
};

// The value of `key` in `section` (UTF-8), or `defaultValue` (without trailing blanks) when
// missing; in both cases cut to bufferChars - 1 UTF-16 characters, as a buffer of that size holds.
std::string getString(const std::string& file, const std::string& section, const std::string& key,
                      const std::string& defaultValue = std::string(), std::size_t bufferChars = 260);
// The value's leading decimal number (optionally signed; 0 when it has none), `defaultValue` when
// the key is missing.
int getInt(const std::string& file, const std::string& section, const std::string& key, int defaultValue);
// Sets `key` in `section`, creating the file and the section when needed. A value is written up to
// its first line break. 0 or an error number.
unsigned long writeString(const std::string& file, const std::string& section, const std::string& key,
                          const std::string& value);
// Removes the first line of `key` in any section named `section`; 0 also when there was none (a missing file is then
// made, empty), else an error number.
unsigned long deleteKey(const std::string& file, const std::string& section, const std::string& key);
// Replaces the whole of `file` with `text` as every write here does: a kill or a full disk on the
// way leaves the file as it was. 0 or an error number.
unsigned long writeFile(const std::string& file, const std::string& text);

} // namespace platform::profile
