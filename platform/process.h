// Starting other programs: an argument list made from a Windows-style command-line text, then
// posix_spawn, or execveat for an open file (never a shell). The started program runs on by itself; it is reaped when
// it ends.
#pragma once

#include <string>
#include <sys/types.h>
#include <vector>

namespace platform::process {

// Splits a command line as the Windows splitter does. The first argument (the program name) ends
// at the first blank or tab, or, when it starts with a quotation mark, at the next one, with no
// escapes. The others are separated by blanks and tabs outside quotation marks; 2n backslashes
// before a quotation mark give n backslashes and the mark opens or closes a quoted part, 2n+1 give
// n backslashes and a literal mark; other backslashes are literal; two marks inside a quoted part
// give one literal mark and close the part.
std::vector<std::string> splitCommandLine(const std::string& commandLine);

// Starts `program` with `argv` (argv[0] included; `program` when empty) in the current folder with
// this process's environment and no descriptors other than 0, 1 and 2. Returns 0, 2 when the program
// is missing, 5 when it may not be run, else errno. `pid` receives the child's id.
unsigned long spawnDetached(const std::string& program, const std::vector<std::string>& argv, pid_t* pid = nullptr);

// As spawnDetached, for the program in the open file `fd` (a descriptor that is closed on exec):
// the very file behind the descriptor runs, whatever its path names by now. A program that cannot
// be started from a descriptor (a script, whose interpreter would need the closed descriptor) is
// reported as not started, with 2.
unsigned long spawnDetachedFromDescriptor(int fd, const std::vector<std::string>& argv, pid_t* pid = nullptr);

// The number a failed start reports for the errno `rc`: 2 for a missing program, 5 for one that
// may not be run, else `rc`.
unsigned long startErrorNumber(int rc);

} // namespace platform::process
