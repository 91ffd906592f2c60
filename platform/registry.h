// The registry store: one file per hive under the platform root's registry/ folder, holding keys
// and typed values (REG_SZ, REG_DWORD). Names compare without regard to case, as on Windows.
// Every change rewrites the hive atomically (temporary file, rename) under the hive's lock.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace platform::registry {

enum class Hive { CurrentUser, LocalMachine };
enum class Type { String, Dword };

// Each call returns 0 on success or a Windows error number: 2 for a missing key or value,
// 13 (invalid data) for a value of the other type, or an errno value when the hive can't be written.
unsigned long getString(Hive hive, const std::string& key, const std::string& name, std::string& out);
unsigned long getDword(Hive hive, const std::string& key, const std::string& name, uint32_t& out);
unsigned long setString(Hive hive, const std::string& key, const std::string& name, const std::string& value);
unsigned long setDword(Hive hive, const std::string& key, const std::string& name, uint32_t value);
unsigned long createKey(Hive hive, const std::string& key);
bool keyExists(Hive hive, const std::string& key);
unsigned long deleteValue(Hive hive, const std::string& key, const std::string& name);
// Deletes the key, its values and every sub-key.
unsigned long deleteKey(Hive hive, const std::string& key);
// Names of the values under a key, in the order they were first written.
std::vector<std::string> valueNames(Hive hive, const std::string& key);

} // namespace platform::registry
