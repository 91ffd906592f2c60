/*
 * Table-driven tests for the start-up code: how the command line is scanned into mode, port and
 * agent id, how a mode becomes a log file name, and when checkAndElevate relaunches the program.
 * ElevationTest installs its FakeElevation through platform::setElevationForTest in SetUp and
 * removes it in TearDown. Between those calls, each checkAndElevate call reads the fake's admin
 * flag, system version and relaunch result. The fake also counts the relaunches asked for and
 * keeps their arguments. Each case sets or deletes the EnableLUA registry value before the call.
 */
#include "app/core/registry_keys.h"
#include "app/core/startup.h"
#include "platform/elevation.h"
#include "platform/registry.h"
#include "tests/support/test_env.h"

#include <gtest/gtest.h>

namespace {

// One expected scan result, where args is the whole argv with the program path at index 0. The
// rows show four things: a later -mod wins, the key is found inside a longer argument (x-mod=),
// the value runs to the end of the argument, and a number stops at its first non-digit (-port=1=2
// gives 1).
struct ScanCase {
    std::vector<std::string> args;
    std::string mode;
    uint16_t port;
    int32_t agentId;
};

TEST(CommandLineScan, Table) {
    // Worked port rows: -port=70000 keeps the low 16 bits, 70000 - 65536 = 4464, and -port=-1
    // becomes 65535. 99999999999 saturates to 2147483647, whose low 16 bits are 65535. The
    // negative one saturates to INT32_MIN, whose low bits are 0.
    const ScanCase cases[] = {
        {{"/opt/b/Brindleway.exe", "--mod=service", "--port=9999"}, "service", 9999, 0},
        {{"exe", "-mod=Service"}, "Service", 0, 0},
        {{"exe", "-mod="}, "", 0, 0},
        {{"exe"}, "", 0, 0},
        {{"exe", "-mod=a", "-mod=desktopagent"}, "desktopagent", 0, 0},
        {{"exe", "x-mod=desktopagent"}, "desktopagent", 0, 0},
        {{"exe", "-mod=desktopagent-port=5"}, "desktopagent-port=5", 0, 0},
        {{"exe", "-port=70000"}, "", 4464, 0},
        {{"exe", "-port=abc"}, "", 0, 0},
        {{"exe", "-agentid=12x"}, "", 0, 12},
        {{"exe", "-agentid=-3"}, "", 0, -3},
        {{"exe", "-port=1=2"}, "", 1, 0},
        // Numbers beyond a 32-bit int saturate as atoi's do; the port is then cut to 16 bits.
        {{"exe", "-agentid=99999999999"}, "", 0, 2147483647},
        {{"exe", "-agentid=2147483648"}, "", 0, 2147483647},
        {{"exe", "-agentid=-2147483648"}, "", 0, INT32_MIN},
        {{"exe", "-agentid=-99999999999"}, "", 0, INT32_MIN},
        {{"exe", "-port=99999999999"}, "", 65535, 0},
        {{"exe", "-port=-99999999999"}, "", 0, 0},
        {{"exe", "-port=-1"}, "", 65535, 0},
        {{"exe", "bootstart"}, "", 0, 0},
        {{"exe", "-mod=desktopagent", "-port=4000", "-agentid=7"}, "desktopagent", 4000, 7},
    };
    for (const ScanCase& c : cases) {
        CommandLine cl = scanCommandLine(c.args);
        // Labels a failure with the first argument after the program path, since the path alone
        // would not tell the rows apart.
        std::string where = c.args.size() > 1 ? c.args[1] : "(no arguments)";
        EXPECT_EQ(cl.mode, c.mode) << where;
        EXPECT_EQ(cl.port, c.port) << where;
        EXPECT_EQ(cl.agentId, c.agentId) << where;
    }
}

TEST(LogFileName, Table) {
    const struct {
        std::string mode;
        std::string file;
    } cases[] = {
        {"service", "/app/log/Service_20240305.log"},
        {"desktopagent", "/app/log/Desktopagent_20240305.log"},
        {"Service", "/app/log/Service_20240305.log"},
        {"", "/app/log/Brindleway_20240305.log"},
        {"desktopagent-port=5", "/app/log/Desktopagent-port=5_20240305.log"},
        {"9lives", "/app/log/9lives_20240305.log"},
        // Names that could leave the log folder fall back to the default name.
        {"../../etc/x", "/app/log/Brindleway_20240305.log"},
        {"a/b", "/app/log/Brindleway_20240305.log"},
        {"..", "/app/log/Brindleway_20240305.log"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(logFileName("/app", c.mode, 2024, 3, 5), c.file) << c.mode;
}

// Each field is a knob a test sets before calling checkAndElevate, and relaunches and lastArgs
// record what was asked for. systemVersion always reports minor version 2 and returns
// versionReadable, but it fills in the numbers even when it reports failure.
class FakeElevation : public platform::Elevation {
public:
    bool admin = false;
    bool versionReadable = true;
    int major = 6;
    unsigned long relaunchResult = 0;
    int relaunches = 0;
    std::vector<std::string> lastArgs;

    bool isAdministrator() override { return admin; }
    bool systemVersion(int& ma, int& mi) override {
        ma = major;
        mi = 2;
        return versionReadable;
    }
    unsigned long relaunchElevated(const std::string&, const std::vector<std::string>& args) override {
        ++relaunches;
        lastArgs = args;
        return relaunchResult;
    }
};

class ElevationTest : public ::testing::Test {
protected:
    void SetUp() override { platform::setElevationForTest(&fake_); }
    void TearDown() override { platform::setElevationForTest(nullptr); }
    // Writes EnableLUA as a DWORD under the local-machine UAC policy key. This is the value whose
    // presence and setting decide whether a non-administrator is relaunched.
    void setLua(uint32_t v) {
        platform::registry::setDword(platform::registry::Hive::LocalMachine, UAC_POLICY_KEY, "EnableLUA", v);
    }
    testsupport::ScopedEnvironment env_;
    FakeElevation fake_;
};

// Each row is a case where checkAndElevate must return 1 without relaunching: an administrator, an
// unreadable version, major version 5, EnableLUA set to 0, or EnableLUA missing. Every other field
// matches the relaunching setup, so each row changes one thing.
TEST_F(ElevationTest, GoesOnWithoutRelaunch) {
    struct {
        bool admin;
        bool readable;
        int major;
        int lua; // -1: value missing
    } cases[] = {
        {true, true, 10, 1}, // an administrator never relaunches
        {false, false, 10, 1}, {false, true, 5, 1}, {false, true, 10, 0}, {false, true, 10, -1},
    };
    for (const auto& c : cases) {
        // Deletes the value first so that a row marked -1 really finds it missing rather than left
        // over from the previous row.
        platform::registry::deleteValue(platform::registry::Hive::LocalMachine, UAC_POLICY_KEY, "EnableLUA");
        if (c.lua >= 0)
            setLua(static_cast<uint32_t>(c.lua));
        fake_.admin = c.admin;
        fake_.versionReadable = c.readable;
        fake_.major = c.major;
        EXPECT_EQ(checkAndElevate({"exe"}), 1);
    }
    EXPECT_EQ(fake_.relaunches, 0);
}

// With EnableLUA at 1 and the fake's defaults (not admin, major 6, version readable), every call
// relaunches. The table maps the relaunch code to checkAndElevate's result: 0 gives 3, 1223 and 2
// give 2, and the other listed codes give 1.
TEST_F(ElevationTest, RelaunchResults) {
    setLua(1);
    const struct {
        unsigned long rc;
        int result;
    } cases[] = {{0, 3}, {1223, 2}, {2, 2}, {5, 1}, {1155, 1} /* no elevation tool */, {11, 1} /* EAGAIN */};
    for (const auto& c : cases) {
        fake_.relaunchResult = c.rc;
        EXPECT_EQ(checkAndElevate({"/x/Brindleway.exe", "-mod=a"}), c.result) << c.rc;
    }
    EXPECT_EQ(fake_.lastArgs, (std::vector<std::string>{"/x/Brindleway.exe", "-mod=a"}))
        << "the whole command line goes along, program path included";
}

} // namespace
