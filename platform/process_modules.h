// The modules of a running process: every file mapped into it (from /proc/<pid>/maps) and the
// program's own file, each once, the program first.
#pragma once

#include <string>
#include <vector>

namespace platform {

struct ModuleInfo {
    std::string name; // the file name alone, "Game.exe"
    std::string path; // the full path
};

// Empty when the process does not exist or its maps cannot be read (another user's process).
std::vector<ModuleInfo> processModules(int pid);

} // namespace platform

namespace platform {

// The process a thread belongs to, 0 when the thread does not exist.
int threadProcessId(int tid);

} // namespace platform
