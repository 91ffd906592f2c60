// Starting other programs: an argument list (never a shell), an optional working folder and
// environment, only the standard descriptors handed down, signals as a fresh process has them.
// Every child is either waited for or reaped when it ends, so none lingers as a zombie.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <sys/types.h>
#include <utility>
#include <vector>

namespace platform::process {

// The exit code reported for a process that has not ended yet.
constexpr unsigned long kStillActive = 259;

// A wait with no time limit.
constexpr std::chrono::milliseconds kWaitForever{-1};

// What to start and how.
struct Command {
    Command() = default;
    Command(std::string program, std::vector<std::string> argv, std::string folder = std::string())
        : program(std::move(program)), argv(std::move(argv)), folder(std::move(folder)) {}

    // The program file; unused when `descriptor` is set.
    std::string program;
    // argv[0] included; {program} when empty.
    std::vector<std::string> argv;
    // The child's working folder; empty keeps this process's.
    std::string folder;
    // "NAME=value" entries; none gives the child this process's environment.
    std::optional<std::vector<std::string>> environment;
    // An open file (closed on exec) whose very contents run, whatever its path names by now. A
    // program that cannot be started from a descriptor (a script, whose interpreter would need the
    // closed descriptor) is reported as missing, with 2.
    int descriptor = -1;
};

// Splits a command line as the Windows splitter does. The first argument (the program name) ends
// at the first blank or tab, or, when it starts with a quotation mark, at the next one, with no
// escapes. The others are separated by blanks and tabs outside quotation marks; 2n backslashes
// before a quotation mark give n backslashes and the mark opens or closes a quoted part, 2n+1 give
// n backslashes and a literal mark; other backslashes are literal; two marks inside a quoted part
// give one literal mark and close the part.
std::vector<std::string> splitCommandLine(const std::string& commandLine);

// Starts `command`. The child has descriptors 0, 1 and 2 only, no blocked signals and every signal
// at its default action. Returns 0 (`pid` set), else startErrorNumber of the failure. The caller
// owns the child: it must wait() for it or release() it.
unsigned long start(const Command& command, pid_t& pid);

// Waits up to `timeout` (kWaitForever: without limit) for a child from start(): true with its exit
// code (128 + the signal for one that was killed); false, with *exitCode kStillActive, when it runs
// on; it is then reaped whenever it ends.
bool wait(pid_t child, std::chrono::milliseconds timeout, unsigned long* exitCode);

// Gives up a child from start() without waiting: it is reaped whenever it ends.
void release(pid_t child);

// start() and release(): the program runs on by itself. `pid` (when given) receives its id.
unsigned long startDetached(const Command& command, pid_t* pid = nullptr);

// start() and wait(): 0 when started (then *exitCode is its exit code, or kStillActive when it
// runs on), else the start error number.
unsigned long startAndWait(const Command& command, std::chrono::milliseconds timeout, unsigned long* exitCode);

// The number a failed start reports for the errno `rc`: 2 for a missing program, 5 for one that
// may not be run, else `rc`.
unsigned long startErrorNumber(int rc);

} // namespace platform::process
