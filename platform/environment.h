// The process's view of its surroundings: its own executable, the folder it treats as its own,
// the root of the emulated operating-system objects, and the test time scale.
// These are the only places the four BRINDLEWAY_* environment variables are read.
#pragma once

#include <chrono>
#include <string>

namespace platform {

// Full path of the running executable (resolved /proc/self/exe).
std::string exePath();
// Folder of the running executable, without a trailing separator.
std::string exeDir();
// The folder a program treats as its own: BRINDLEWAY_APP_DIR, else the executable's folder.
std::string appDir();
// Root of every emulated OS object: BRINDLEWAY_PLATFORM_DIR, else $XDG_RUNTIME_DIR/brindleway,
// else $HOME/.local/state/brindleway. Created (owner only) on first use.
std::string platformRoot();
// A sub-folder of the platform root ("registry", "services", "objects", "desktop", "folders/Temp"),
// created on first use.
std::string platformPath(const std::string& sub);
// The INI file named by BRINDLEWAY_SETTINGS, or empty.
std::string settingsFile();
// BRINDLEWAY_TIME_SCALE (default 1): the one factor applied to every period, sleep and time-out.
double timeScale();

// A period or time-out of the Parts, scaled for tests. Never below 1 ms for a non-zero input.
std::chrono::milliseconds scaled(std::chrono::milliseconds ms);
inline int scaledMs(int ms) { return static_cast<int>(scaled(std::chrono::milliseconds(ms)).count()); }

// Creates a folder and every missing parent; true when it exists afterwards.
bool makePath(const std::string& path, unsigned mode = 0755);

} // namespace platform
