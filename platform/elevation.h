// Administrator membership, the system version and the elevated relaunch. Tests install a fake
// through setElevationForTest so start-up logic runs without touching the machine.
#pragma once

#include <chrono>
#include <string>
#include <vector>

namespace platform {

class Elevation {
public:
    virtual ~Elevation() = default;
    // Members of the administrators are processes whose effective user is root.
    virtual bool isAdministrator() = 0;
    // The system's major and minor version as the program is told it (6.2 on every system here);
    // false when it cannot be read.
    virtual bool systemVersion(int& major, int& minor) = 0;
    // Starts `exe` elevated with `args` (pkexec when present) and returns once the request is
    // answered, without waiting for the program. 0 when started, otherwise a Windows error number:
    // 2 when the program file does not exist, 1223 when declined, 5 when the tool refused (not
    // authorised, or nobody could be asked), 1155 when no elevation tool exists, and the system's
    // error number when it could not be started.
    virtual unsigned long relaunchElevated(const std::string& exe, const std::vector<std::string>& args) = 0;
    // Starts `exe` elevated with `args`, waits for the answer to the elevation request and then up to
    // `timeout` for the program. 0 when it was started (*exitCode its exit code, or kStillActive when it
    // runs on); 1223 when the elevation was declined; 5 when the tool refused; 2 when no elevation
    // tool or no program file exists.
    virtual unsigned long startElevatedAndWait(const std::string& exe, const std::vector<std::string>& args,
                                               std::chrono::milliseconds timeout, unsigned long* exitCode) {
        (void)exe, (void)args, (void)timeout, (void)exitCode;
        return 2; // a stand-in without an elevation tool
    }
};

// The process-wide implementation: the POSIX one unless a test installed a fake.
Elevation& elevation();
// Installs `fake` (not owned) in place of the real implementation; null restores it.
void setElevationForTest(Elevation* fake);

} // namespace platform
