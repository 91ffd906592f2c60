/*
 * Tests the agent's monitor-driver install. It checks how the package paths and devcon command
 * line are built, and whether devcon is started directly or through elevation depending on
 * administrator rights. It also checks what is logged for each outcome and which device
 * descriptions count as the monitor. Each test gets a fresh environment, a FakeElevation installed
 * process-wide, and the agent logger redirected to a temporary file that logText() reads back
 * whole. The devcon.exe copied into the package leaves its arguments in devcon_args.txt in the
 * program folder, which tells the tests what actually ran.
 */
#include "agent/agent_logger.h"
#include "agent/driver_install.h"
#include "platform/device_tree.h"
#include "platform/elevation.h"
#include "platform/process.h"

#include "tests/support/test_env.h"

#include <filesystem>
#include <gtest/gtest.h>
#include <memory>

namespace {

// Public fields steer its answers and record the last elevated start. admin is what
// isAdministrator reports. A nonzero result fails startElevatedAndWait with that code, and calls
// counts those starts.
class FakeElevation : public platform::Elevation {
public:
    bool admin = true;
    unsigned long result = 0;
    std::string exe;
    std::vector<std::string> args;
    int calls = 0;
    bool isAdministrator() override { return admin; }
    bool systemVersion(int& major, int& minor) override {
        major = 10;
        minor = 0;
        return true;
    }
    // The program's own elevated relaunch; the driver install never uses it.
    unsigned long relaunchElevated(const std::string&, const std::vector<std::string>&) override { return result; }
    // The elevated start as the shell gives it: the answer to the request, then the program waited for.
    unsigned long startElevatedAndWait(const std::string& e, const std::vector<std::string>& a,
                                       std::chrono::milliseconds timeout, unsigned long* exitCode) override {
        ++calls;
        exe = e;
        args = a;
        // A nonzero result returns before anything starts, which DeclinedElevationFails relies on
        // when it checks that devcon_args.txt stays absent.
        if (result != 0)
            return result;
        // The program path itself goes in as argv[0], which is why the recorded arguments begin
        // with the devcon path.
        std::vector<std::string> argv{e};
        argv.insert(argv.end(), a.begin(), a.end());
        return platform::process::startAndWait({e, argv}, timeout, exitCode);
    }
};

// A fresh platform root and program folder with the driver package and the devcon stand-in, the
// process-wide logger captured, and a fake elevation.
class DriverInstall : public testing::Test {
protected:
    void SetUp() override {
        // Elevation and logger are swapped in before anything can log; TearDown restores them in
        // reverse order.
        platform::setElevationForTest(&elevation_);
        capture_ = std::tmpfile();
        agentLogger().setOutputForTest(capture_);
        // The folder name is the one driverFolderName(false) returns.
        driver_ = env_.appDir() + "/Driver/DpmsMonitor";
        std::filesystem::create_directories(driver_);
    }
    void TearDown() override {
        agentLogger().setOutputForTest(stdout);
        std::fclose(capture_);
        platform::setElevationForTest(nullptr);
    }
    // Copies the program and writes the .inf with the given content, empty by default. It fails if
    // devcon.exe is already there.
    void installPackage(const std::string& inf = std::string()) {
        std::filesystem::copy_file(testsupport::binPath("devcon.exe"), driver_ + "/devcon.exe");
        testsupport::writeFile(driver_ + "/tessalydpms.inf", inf);
    }
    std::string logText() {
        // Flushing, then rewinding, returns everything logged so far on every call.
        std::fflush(capture_);
        std::rewind(capture_);
        std::string out;
        char buf[4096];
        size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, capture_)) > 0)
            out.append(buf, n);
        return out;
    }
    std::string recordedArgs() { return testsupport::readFile(env_.appDir() + "/devcon_args.txt"); }
    // The debug line's tab-delimited level, the " , " between program and parameters, and the CRLF
    // ending are all part of the expected log format.
    std::string expectedDebugLine() const {
        return "\t= Debug =\tCMDLINE: " + driver_ + "/devcon.exe ,  update \"" + driver_ +
               "/tessalydpms.inf\" *PNP09FF, \"" + driver_ + "\"\r\n";
    }

    // Real periods: a quick devcon.exe must finish within the wait. (The time scale is read once per
    // process; the program tests run the long cases scaled.)
    testsupport::ScopedEnvironment env_{1.0};
    FakeElevation elevation_;
    FILE* capture_ = nullptr;
    std::string driver_;
};

TEST_F(DriverInstall, DriverFolderByProcessKind) {
    EXPECT_EQ(driverFolderName(true), "DpmsMonitor64");
    EXPECT_EQ(driverFolderName(false), "DpmsMonitor");
}

TEST_F(DriverInstall, ParametersAndDebugLine) {
    DriverParams p;
    // No package is installed here: the parameters and the debug line are produced from the paths
    // alone.
    EXPECT_TRUE(GetDriverParam(p));
    EXPECT_EQ(p.program, driver_ + "/devcon.exe");
    EXPECT_EQ(p.infPath, driver_ + "/tessalydpms.inf");
    EXPECT_EQ(p.parameters, " update \"" + driver_ + "/tessalydpms.inf\" *PNP09FF");
    EXPECT_EQ(p.workingFolder, "\"" + driver_ + "\"");
    EXPECT_EQ(p.commandLine, "\"" + driver_ + "/devcon.exe\"" + p.parameters);
    EXPECT_NE(logText().find(expectedDebugLine()), std::string::npos) << logText();
}

struct AdminCase {
    const char* name;
    const char* inf;
    const char* resultLine;
};

class DriverInstallAdmin : public DriverInstall, public testing::WithParamInterface<AdminCase> {};

TEST_P(DriverInstallAdmin, StartsDevconWithoutElevationAndWaitsForTheMonitor) {
    installPackage(GetParam().inf);
    InstallDpmsMonitor();
    EXPECT_EQ(elevation_.calls, 0);
    std::string log = logText();
    EXPECT_NE(log.find(expectedDebugLine()), std::string::npos) << log;
    EXPECT_NE(log.find(std::string("\t- Info  -\t") + GetParam().resultLine + "\r\n"), std::string::npos) << log;
    // The arguments file may appear only after the install call returns, so it is polled for up to
    // 20 seconds.
    EXPECT_TRUE(testsupport::waitFor([&] { return !recordedArgs().empty(); }, std::chrono::seconds(20)));
    EXPECT_EQ(recordedArgs(), driver_ + "/devcon.exe\nupdate\n" + driver_ + "/tessalydpms.inf\n*PNP09FF\n");
}

INSTANTIATE_TEST_SUITE_P(Table, DriverInstallAdmin,
                         testing::Values(AdminCase{"Finished", "", "Install driver finished(successed 1) with 0."},
                                         AdminCase{"ExitCode", "ExitCode=7\n",
                                                   "Install driver finished(successed 1) with 7."}),
                         [](const testing::TestParamInfo<AdminCase>& info) { return std::string(info.param.name); });

TEST_F(DriverInstall, FinishedInstallLeavesTheMonitorPresent) {
    installPackage("DeviceDesc=GENERIC monitor (tessalyDPMS)\n");
    EXPECT_FALSE(IsDpmsMonitorPresent());
    InstallDpmsMonitor();
    EXPECT_TRUE(IsDpmsMonitorPresent());
}

TEST_F(DriverInstall, OtherDescriptionsDoNotCount) {
    ASSERT_TRUE(platform::devices::addDevice("a", "Generic Monitor"));
    // Only the exact description counts, with case ignored. "Generic Monitor (TessalyDPMS) 2" does
    // not match, while the all-lowercase form does.
    ASSERT_TRUE(platform::devices::addDevice("b", "Generic Monitor (TessalyDPMS) 2"));
    EXPECT_FALSE(IsDpmsMonitorPresent());
    ASSERT_TRUE(platform::devices::addDevice("c", "generic monitor (tessalydpms)"));
    EXPECT_TRUE(IsDpmsMonitorPresent());
}

TEST_F(DriverInstall, NonAdministratorStartsItElevated) {
    elevation_.admin = false;
    installPackage();
    InstallDpmsMonitor();
    ASSERT_EQ(elevation_.calls, 1);
    EXPECT_EQ(elevation_.exe, driver_ + "/devcon.exe");
    EXPECT_EQ(elevation_.args, (std::vector<std::string>{"update", driver_ + "/tessalydpms.inf", "*PNP09FF"}));
    // The elevated program is waited for, as the unelevated one is.
    EXPECT_NE(logText().find("\t- Info  -\tInstall driver finished(successed 1) with 0.\r\n"), std::string::npos)
        << logText();
    // With elevation accepted, no "successed 2" outcome may be logged.
    EXPECT_EQ(logText().find("successed 2"), std::string::npos) << logText();
    EXPECT_EQ(recordedArgs(), driver_ + "/devcon.exe\nupdate\n" + driver_ + "/tessalydpms.inf\n*PNP09FF\n");
    EXPECT_TRUE(IsDpmsMonitorPresent());
}

TEST_F(DriverInstall, ElevatedExitCodeIsLogged) {
    elevation_.admin = false;
    installPackage("ExitCode=7\n");
    // Returns 1 when the elevated program ran, even when it exited with 7, and 0 when elevation
    // failed.
    EXPECT_EQ(InstallDriverThreadAsAdmin(), 1);
    EXPECT_NE(logText().find("Install driver finished(successed 1) with 7.\r\n"), std::string::npos) << logText();
}

TEST_F(DriverInstall, DeclinedElevationFails) {
    // Each code is passed through unchanged into the failure log line.
    const unsigned long table[] = {1223, 2};
    for (unsigned long code : table) {
        elevation_.admin = false;
        elevation_.result = code;
        // copy_file fails on an existing target, so the package is installed only in the first
        // iteration.
        if (!std::filesystem::exists(driver_ + "/devcon.exe"))
            installPackage();
        EXPECT_EQ(InstallDriverThreadAsAdmin(), 0);
        EXPECT_NE(logText().find("Install driver finished(failed 2) with " + std::to_string(code) + ".\r\n"),
                  std::string::npos)
            << logText();
    }
    // The whole command: a declined elevation starts nothing and no wait for the monitor follows.
    elevation_.result = 1223;
    InstallDpmsMonitor();
    EXPECT_EQ(logText().find("successed"), std::string::npos) << logText();
    EXPECT_FALSE(std::filesystem::exists(env_.appDir() + "/devcon_args.txt"));
}

TEST_F(DriverInstall, MissingDevconStartsNothing) {
    // Without devcon.exe neither branch starts anything, yet the debug line is still logged.
    for (bool admin : {true, false}) {
        elevation_.admin = admin;
        InstallDpmsMonitor();
    }
    EXPECT_EQ(elevation_.calls, 0);
    std::string log = logText();
    EXPECT_EQ(log.find("Install driver finished"), std::string::npos) << log;
    EXPECT_NE(log.find(expectedDebugLine()), std::string::npos) << log;
    EXPECT_FALSE(std::filesystem::exists(env_.appDir() + "/devcon_args.txt"));
}

TEST_F(DriverInstall, ScanSucceedsOnTheDeviceTree) {
    EXPECT_TRUE(ScanForHardwareChanges());
    // A successful scan logs nothing at all.
    EXPECT_EQ(logText(), "");
}

} // namespace
