// The process's view of its surroundings: its own executable, the folder it treats as its own,
// the root of the emulated operating-system objects, and the test time scale.
// These are the only places the four BRINDLEWAY_* environment variables are read.
#pragma once

#include <chrono>
#include <string>
#include <vector>

namespace platform {

// Full path of the running executable (resolved /proc/self/exe).
std::string exePath();
// Folder of the running executable, without a trailing separator.
std::string exeDir();
// The folder a program treats as its own: BRINDLEWAY_APP_DIR, else the executable's folder.
std::string appDir();
// Root of every emulated OS object: BRINDLEWAY_PLATFORM_DIR, else $XDG_RUNTIME_DIR/brindleway,
// else $HOME/.local/state/brindleway. Created (owner only) on first use. Judged by
// checkPlatformRoot at every use: a refused one ends the process (see setRootRefusalReporter).
std::string platformRoot();
// Whether the platform root may be used. A missing one is made (owner only); one that is not a
// folder of this process's user, that others may write, or that cannot be looked at (it cannot be
// made, or it is a link to nothing) is refused with the reason in `why`: it holds the service's
// command line and every shared object. So is one with a folder or link on the way to it (from
// "/" down, links followed) that is neither root's nor the user's, or that others may write and
// is not sticky: its owner could put another root in its place at any moment. A root process that
// pkexec started also accepts the root, and the folders above it, of the user who asked for it
// (PKEXEC_UID), whose folder it was handed.
bool checkPlatformRoot(std::string& why);
// When platformRoot or platformPath meet a refused root, "Brindleway: platform folder refused:
// <why>" goes to the standard error, then the reporter (if any) is told why, and the process ends
// with kRootRefusedExitCode once the reporter returns: nothing is made, written or read in that
// root. A program installs a reporter that writes the refusal into its own log, or shows it.
using RootRefusalReporter = void (*)(const std::string& why);
void setRootRefusalReporter(RootRefusalReporter reporter);
constexpr int kRootRefusedExitCode = 1;
// A sub-folder of the platform root ("registry", "services", "objects", "desktop", "folders/Temp"),
// created on first use; the root is judged first, as in platformRoot.
std::string platformPath(const std::string& sub);
// The four variables as "NAME=value", resolved as this process sees them (absolute paths, the
// platform root and the folder included when they were not set), for a copy of the program that
// starts without this process's environment.
std::vector<std::string> resolvedVariables();
// The INI file named by BRINDLEWAY_SETTINGS, or empty.
std::string settingsFile();
// BRINDLEWAY_TIME_SCALE (default 1): the one factor applied to every period, sleep and time-out.
double timeScale();

// Two kinds of time, decided here and nowhere else:
// - scaled(): a period or pause that is behaviour (keep-alive, status period, a pause after a
//   start). It scales freely, so that tests see the behaviour sooner. Never below 1 ms for a
//   non-zero input.
// - scaledTimeout(): a time-out that only bounds a failure (a request's answer, a login, a
//   transfer that stalls). It scales too, but never below kTimeoutFloor, or below its own real
//   value when that is smaller: a short scale must not turn a slow answer on a busy machine
//   into a failure. A caller that wants a short time-out passes a short value.
constexpr std::chrono::milliseconds kTimeoutFloor{2000};
std::chrono::milliseconds scaled(std::chrono::milliseconds ms);
std::chrono::milliseconds scaledTimeout(std::chrono::milliseconds ms);
inline int scaledMs(int ms) {
    return static_cast<int>(scaled(std::chrono::milliseconds(ms)).count());
}
inline int scaledTimeoutMs(int ms) {
    return static_cast<int>(scaledTimeout(std::chrono::milliseconds(ms)).count());
}

// Creates a folder and every missing parent; true when it exists afterwards.
bool makePath(const std::string& path, unsigned mode = 0755);

} // namespace platform
