// INI files read and written as the Windows private-profile calls do: section and key names
// compare without regard to case, a read fills a buffer of a given size (so a value comes back cut
// to one character less), integers are read from the value's leading digits.
// Files this module creates are readable by their owner only; every write replaces the file
// atomically.
#pragma once

#include <cstddef>
#include <string>

namespace platform::profile {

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
