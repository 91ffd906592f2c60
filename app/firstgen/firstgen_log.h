// The first-generation build's single log file: "<app folder>/<application name>.log", removed at
// start once it has reached 100 MiB, written in the FirstGen line style (seconds, process id).
#pragma once

#include <QString>
#include <cstdint>
#include <string>

namespace firstgen {

constexpr uint32_t LOG_SIZE_LIMIT = 104857600;

// "<app folder>/<application name>.log"; the name is the executable's base name.
std::string defaultLogPath();
// Deletes the file (read-only or not) when its size has reached the limit; failures are ignored.
void removeOversizedLog(const std::string& path);
// Size check of the default path, then the process-wide logger on `path` (empty: the default) in
// append mode and the FirstGen line style.
void initLogger(const QString& path);
void uninitLogger();

} // namespace firstgen
