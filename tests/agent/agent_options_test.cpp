/*
 * Checks parseAgentOptions against getopt_long behaviour: long options with "=" or a separate
 * value, short options with an attached or separate value, repeats where the last one wins,
 * leading-number reading of the port and agent id, and unknown or value-less options skipped. A
 * final test checks getopt's messages on standard error.
 */
#include "agent/agent_options.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

// A program name is put first so the arguments sit at argv[1] onward, as on a real command line.
// argv points into the buffers of args, so args must outlive the call.
AgentOptions parse(std::vector<std::string> args) {
    args.insert(args.begin(), "KPDesktopAgent.exe");
    std::vector<char*> argv;
    for (auto& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    return parseAgentOptions(static_cast<int>(args.size()), argv.data());
}

struct OptionsCase {
    const char* name;
    std::vector<std::string> args;
    AgentOptions expected;
};

AgentOptions make(const char* mode, const char* plugin, int port, int agentId, const char* cmd, const char* path) {
    AgentOptions o;
    o.mode = mode;
    o.pluginName = plugin;
    o.port = port;
    o.agentId = agentId;
    o.command = cmd;
    o.path = path;
    return o;
}

class AgentOptionsTest : public testing::TestWithParam<OptionsCase> {};

TEST_P(AgentOptionsTest, ParsesAsGetoptLongDoes) {
    const OptionsCase& c = GetParam();
    // Standard error is captured and thrown away so that getopt's messages do not clutter the
    // output; their text is checked separately below.
    testing::internal::CaptureStderr();
    AgentOptions o = parse(c.args);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(o.mode, c.expected.mode);
    EXPECT_EQ(o.pluginName, c.expected.pluginName);
    EXPECT_EQ(o.port, c.expected.port);
    EXPECT_EQ(o.agentId, c.expected.agentId);
    EXPECT_EQ(o.command, c.expected.command);
    EXPECT_EQ(o.path, c.expected.path);
}

// The number cases expect leading blanks and a sign to be taken and digits read up to the first
// other character: "12abc" gives 12, " -4x" gives -4, and text with no digits gives 0. A bare
// trailing -m leaves mode empty but keeps the port already set.
INSTANTIATE_TEST_SUITE_P(
    Table, AgentOptionsTest,
    testing::Values(
        OptionsCase{"NoArguments", {}, make("", "", 0, 0, "", "")},
        OptionsCase{"LongWithEquals",
                    {"--mod=desktopagent", "--pluginname=plug", "--port=4000", "--agentid=7", "--cmd=x", "--path=/p"},
                    make("desktopagent", "plug", 4000, 7, "x", "/p")},
        OptionsCase{"LongSeparate", {"--mod", "dragserver", "--port", "81"}, make("dragserver", "", 81, 0, "", "")},
        OptionsCase{"ShortAttached",
                    {"-mhelper", "-cinstall.dpms", "-f/tmp/a b"},
                    make("helper", "", 0, 0, "install.dpms", "/tmp/a b")},
        OptionsCase{
            "ShortSeparate", {"-m", "helper", "-n", "n1", "-p", "5", "-i", "9"}, make("helper", "n1", 5, 9, "", "")},
        OptionsCase{"AnyOrder", {"-i", "3", "--port=2", "-m", "desktopagent"}, make("desktopagent", "", 2, 3, "", "")},
        OptionsCase{"RepeatedOverwrites",
                    {"-m", "helper", "--mod=dragserver", "-p1", "-p", "2"},
                    make("dragserver", "", 2, 0, "", "")},
        OptionsCase{"PortWithTrailingLetters", {"-p", "12abc"}, make("", "", 12, 0, "", "")},
        OptionsCase{"NumbersWithBlanksAndSign", {"-p", "  +15", "-i", " -4x"}, make("", "", 15, -4, "", "")},
        OptionsCase{"NumberWithoutDigits", {"-p", "abc", "-i", ""}, make("", "", 0, 0, "", "")},
        OptionsCase{"UnknownOptionSkipped", {"-x", "--bogus", "-m", "helper"}, make("helper", "", 0, 0, "", "")},
        OptionsCase{"ModeMissingItsArgument", {"-p", "3", "-m"}, make("", "", 3, 0, "", "")},
        OptionsCase{"CaseKept", {"--mod=DesktopAgent"}, make("DesktopAgent", "", 0, 0, "", "")}),
    [](const testing::TestParamInfo<OptionsCase>& info) { return std::string(info.param.name); });

TEST(AgentOptionsErrors, GetoptReportsUnknownAndMissingOnStandardError) {
    testing::internal::CaptureStderr();
    // -x is not an option and -m comes last without its value, so both of getopt's diagnostics
    // must be in the captured text.
    parse({"-x", "-m"});
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("invalid option -- 'x'"), std::string::npos) << err;
    EXPECT_NE(err.find("option requires an argument -- 'm'"), std::string::npos) << err;
}

} // namespace
