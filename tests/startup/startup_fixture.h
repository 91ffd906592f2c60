// What the tests of the real Brindleway.exe's start-up share: where a mode's log of today lies.
#pragma once

#include <ctime>
#include <string>

namespace startuptest {

// Today's local date as the program puts it in its log file names.
inline std::string today() {
    time_t now = ::time(nullptr);
    struct tm lt {};
    localtime_r(&now, &lt);
    char buf[16];
    std::strftime(buf, sizeof(buf), "%Y%m%d", &lt);
    return buf;
}

// "<appDir>/log/<name>_<today>.log", the log of the mode whose file is named `name`.
inline std::string todaysLog(const std::string& appDir, const std::string& name) {
    return appDir + "/log/" + name + "_" + today() + ".log";
}

} // namespace startuptest
