#include "agent/driver_install.h"

#include "agent/agent_logger.h"
#include "platform/device_tree.h"
#include "platform/elevation.h"
#include "platform/environment.h"
#include "platform/process.h"
#include "platform/processor.h"

#include <strings.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

const char kMonitorDescription[] = "Generic Monitor (TessalyDPMS)";
int installDriver(bool elevated) {
    DriverParams params;
    GetDriverParam(params);
    if (::access(params.program.c_str(), F_OK) != 0)
        return 0;
    // The parameters text is split as the started program would split its command line.
    std::vector<std::string> args =
        platform::process::splitCommandLine("\"" + params.program + "\"" + params.parameters);
    // The elevated start waits for the answer to the elevation request first; either way the
    // program is then waited for a bounded time.
    unsigned long exitCode = 0;
    std::chrono::milliseconds wait = platform::scaledTimeout(std::chrono::milliseconds(3000));
    unsigned long rc = 0;
    if (elevated) {
        std::vector<std::string> rest(args.begin() + 1, args.end());
        rc = platform::elevation().startElevatedAndWait(params.program, rest, wait, &exitCode);
    } else {
        rc = platform::process::startAndWait({params.program, args}, wait, &exitCode);
    }
    if (rc != 0) {
        AGENT_LOG(kLogInfo, "Install driver finished(failed 2) with %d.", static_cast<int>(rc));
        return 0;
    }
    AGENT_LOG(kLogInfo, "Install driver finished(successed 1) with %d.", static_cast<int>(exitCode));
    return 1;
}

} // namespace

std::string driverFolderName(bool wow64) {
    return wow64 ? "DpmsMonitor64" : "DpmsMonitor";
}

std::string agentProgramFolder() {
    return platform::appDir();
}

bool ScanForHardwareChanges() {
    unsigned long rc = platform::devices::locateRoot();
    if (rc != platform::devices::kCrSuccess) {
        AGENT_LOG(kLogError, "CM_Locate_DevNode failed: %lx\n", rc);
        return false;
    }
    rc = platform::devices::reenumerateRoot(0);
    if (rc != platform::devices::kCrSuccess) {
        AGENT_LOG(kLogError, "CM_Reenumerate_DevNode failed: %lx\n", rc);
        return false;
    }
    return true;
}

bool IsUserAdmin() {
    return platform::elevation().isAdministrator();
}

bool GetDriverParam(DriverParams& params) {
    params.driverPath = agentProgramFolder() + "/Driver/" + driverFolderName(platform::isWow64Process());
    params.program = params.driverPath + "/devcon.exe";
    params.infPath = params.driverPath + "/tessalydpms.inf";
    params.parameters = " update \"" + params.infPath + "\" *PNP09FF";
    params.workingFolder = "\"" + params.driverPath + "\"";
    params.commandLine = "\"" + params.program + "\"" + params.parameters;
    AGENT_LOG(kLogDebug, "CMDLINE: %s , %s, %s", params.program.c_str(), params.parameters.c_str(),
              params.workingFolder.c_str());
    return true;
}

int InstallDriverThread() {
    return installDriver(false);
}

int InstallDriverThreadAsAdmin() {
    return installDriver(true);
}

bool IsDpmsMonitorPresent() {
    std::vector<std::string> descriptions;
    if (!platform::devices::presentDeviceDescriptions(descriptions))
        return false;
    for (const std::string& d : descriptions) {
        if (::strcasecmp(d.c_str(), kMonitorDescription) == 0)
            return true;
    }
    return false;
}

void InstallDpmsMonitor() {
    ScanForHardwareChanges();
    int r = IsUserAdmin() ? InstallDriverThread() : InstallDriverThreadAsAdmin();
    if (r != 1)
        return;
    for (int i = 0; i < 5; ++i) {
        std::this_thread::sleep_for(platform::scaled(std::chrono::milliseconds(1000)));
        if (IsDpmsMonitorPresent())
            break;
        ScanForHardwareChanges();
    }
}
