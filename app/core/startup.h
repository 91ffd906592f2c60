// Start-up of the main program: elevation, the command-line scan, the dated log file name and
// the single-instance guard. main() strings these together; each is testable on its own.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace platform {
class NamedMutex;
}

// The values the command-line scan fills.
struct CommandLine {
    std::string mode;
    uint16_t port = 0;
    int32_t agentId = 0;
};

// Scans every argument (the program path first) for "-mod=", "-port=" and "-agentid=";
// substring tests, first matching test per argument, the last argument wins.
CommandLine scanCommandLine(const std::vector<std::string>& args);

// atoi-style conversion: leading blanks, optional sign, leading decimal digits, 0 when there are
// none; values beyond a 32-bit int saturate at its limits.
int32_t atoiPrefix(const std::string& text);

// "<exeDir>/log/<Mode>_<YYYYMMDD>.log". A mode that is not a plain name (letters, digits, "-",
// "_", "=") gives "Brindleway", so no argument can place the file outside the log folder.
std::string logFileName(const std::string& exeDir, const std::string& mode, int year, int month, int day);
// The same for today's local date.
std::string logFileNameToday(const std::string& exeDir, const std::string& mode);

// Deletes a left-over setup program at `setupPath` and the partial downloads of it that earlier
// runs left beside it ("<setupPath>.XXXXXX", six letters or digits). Failures are ignored.
void removeSetupLeftovers(const std::string& setupPath);

// Meets the platform root first: a refused one is told in the mode's log and ends the process
// (exit 1). Then 1: go on; 2: the elevated relaunch was refused or the program file is missing;
// 3: an elevated copy started.
int checkAndElevate(const std::vector<std::string>& args);

// The folder the program treats as its own (BRINDLEWAY_APP_DIR, else the executable's folder).
std::string getExeDir();

// The name of the window program's single-instance mutex.
extern const char* const SINGLE_INSTANCE_MUTEX;

// Creates SINGLE_INSTANCE_MUTEX. When another copy holds it, posts WM_SHOW_MAIN_WINDOW to its main
// window (or its update window) and sets alreadyRunning. Null when the mutex could not be made.
std::unique_ptr<platform::NamedMutex> checkSingleInstance(bool lookForMainWindow, bool& alreadyRunning);
