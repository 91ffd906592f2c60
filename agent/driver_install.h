// Installing the virtual DPMS monitor: a device rescan, devcon.exe from the driver package beside
// the program (elevated for a user who is not an administrator), then a short wait for the monitor.
#pragma once

#include <string>

struct DriverParams {
    std::string driverPath;    // <folder>/Driver/DpmsMonitor or DpmsMonitor64
    std::string program;       // <driver path>/devcon.exe
    std::string infPath;       // <driver path>/tessalydpms.inf
    std::string parameters;    // " update \"<inf path>\" *PNP09FF"
    std::string workingFolder; // the driver path between quotation marks; only logged
    std::string commandLine;   // the program between quotation marks, then the parameters
};

// "DpmsMonitor64" for a 32-bit process on a 64-bit system, else "DpmsMonitor".
std::string driverFolderName(bool wow64);
// The program's folder: the driver package lies below it.
std::string agentProgramFolder();

bool ScanForHardwareChanges();
bool IsUserAdmin();
bool GetDriverParam(DriverParams& params);
int InstallDriverThread();
int InstallDriverThreadAsAdmin();
bool IsDpmsMonitorPresent();
// The helper command "install.dpms".
void InstallDpmsMonitor();
