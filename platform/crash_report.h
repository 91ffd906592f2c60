// The crash-report library: installed once per process with an install record, it keeps named
// properties that every report carries. On a fatal signal (SIGSEGV, SIGABRT, SIGBUS, SIGFPE, SIGILL)
// it writes a report folder "<report folder>/<seconds>_<pid>" holding report.txt (the install
// values, the signal and the properties, one "name=value" line each) and backtrace.txt, then lets
// the signal end the process as it would have without the library.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace platform::crash {

// Texts are UTF-8.
struct InstallRecord {
    // sizeof(InstallRecord); any other value is refused.
    std::uint32_t size = sizeof(InstallRecord);
    std::string appName;
    std::string appVersion;
    std::string uploadUrl;
    // The delivery setting, the flag word and the report setting are recorded in every report.
    std::uint32_t deliverySetting = 0;
    std::uint32_t flags = 0;
    std::uint32_t reportSetting = 0;
    // Where report folders are written; must exist.
    std::string reportFolder;
};

// Results: 0 success, else one of these.
constexpr int kErrorBadRecord = 1;
constexpr int kErrorAlreadyInstalled = 2;
constexpr int kErrorNotInstalled = 3;
constexpr int kErrorNoFolder = 4;
constexpr int kErrorSignals = 5;

int install(const InstallRecord& record);
// Records the screenshot request; reports say the screenshot is not available, since a picture
// can't be taken safely from a signal handler.
int addScreenshot(int mode, int quality);
// Adds a property, or replaces the value of one with the same name.
int addProperty(const std::string& name, const std::string& value);
// Restores the signal handlers that were in place before install.
int uninstall();
bool isInstalled();
// The properties in the order they were added (empty when not installed).
std::vector<std::pair<std::string, std::string>> properties();

} // namespace platform::crash
