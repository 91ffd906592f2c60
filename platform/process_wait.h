// Starting a program and waiting a bounded time for it to end, for callers that need its exit code.
#pragma once

#include <chrono>
#include <string>
#include <sys/types.h>
#include <vector>

namespace platform::process {

// The exit code reported for a process that has not ended yet.
constexpr unsigned long kStillActive = 259;

// Starts `program` with `argv` (argv[0] included; `program` when empty), no shell, and waits up to
// `timeout` for it. Returns 0 when started (then *exitCode is its exit code, or kStillActive when it
// runs on; it is reaped whenever it ends), 2 when the program is missing, 5 when it may not be run,
// else errno.
unsigned long startAndWait(const std::string& program, const std::vector<std::string>& argv,
                           std::chrono::milliseconds timeout, unsigned long* exitCode);

// Waits up to `timeout` for a child of this process to end: true with its exit code; false (and
// *exitCode kStillActive) when it runs on, then it is reaped whenever it ends.
bool waitForChild(pid_t child, std::chrono::milliseconds timeout, unsigned long* exitCode);

} // namespace platform::process
