// Brindleway.exe -mod=desktopagent against the testbed agent peer.
#include "tests/support/test_env.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <regex>

using namespace std::chrono_literals;
using testsupport::readFile;
using testsupport::waitFor;

namespace {

// Lists entry names, leaving out every name that starts with '.', which also removes "." and "..";
// a directory that cannot be opened gives an empty list, and the order is whatever readdir
// returns.
std::vector<std::string> filesIn(const std::string& dir) {
    std::vector<std::string> names;
    if (DIR* d = ::opendir(dir.c_str())) {
        while (dirent* e = ::readdir(d))
            if (e->d_name[0] != '.')
                names.push_back(e->d_name);
        ::closedir(d);
    }
    return names;
}

TEST(DesktopAgentMode, RunsTheAgentRoleAgainstThePeerAndWritesADatedSdkLog) {
    testsupport::ScopedEnvironment env(0.01);
    int port = testsupport::freePort();
    testsupport::ChildProcess peer;
    std::string peerOut = env.root() + "/peer.txt";
    ASSERT_TRUE(peer.start(testsupport::binPath("kpagentpeer"), {"--agent", std::to_string(port)},
                           env.childEnvironment(), peerOut));
    // The agent is started only once the peer prints that it waits, so the agent's connection
    // finds a listener.
    ASSERT_TRUE(waitFor([&] { return readFile(peerOut).find("waiting for an agent") != std::string::npos; }, 20s));

    testsupport::ChildProcess agent;
    ASSERT_TRUE(agent.start(testsupport::binPath("Brindleway.exe"),
                            {"-mod=desktopagent", "-port=" + std::to_string(port), "-agentid=7"},
                            env.childEnvironment()));
    int agentCode = -1, peerCode = -1;
    // Both children must end within 30 s each; the peer's exit code and output show whether the
    // exchange completed.
    ASSERT_TRUE(agent.wait(30s, &agentCode));
    ASSERT_TRUE(peer.wait(30s, &peerCode));
    EXPECT_EQ(agentCode, 0);
    EXPECT_EQ(peerCode, 0) << readFile(peerOut);
    // The peer prints the id it received, which must match the -agentid passed above.
    EXPECT_NE(readFile(peerOut).find("HELLO AGENT 7"), std::string::npos) << readFile(peerOut);

    std::vector<std::string> logs = filesIn(env.appDir() + "/kplog");
    // Exactly one SDK log must exist, so logs[0] below is the one this run wrote.
    ASSERT_EQ(logs.size(), 1u);
    EXPECT_TRUE(std::regex_match(logs[0], std::regex(R"(desktopagent-\d{8}-\d{6}\.log)"))) << logs[0];
    // "desktopagent-" is 13 characters, so substr(13, 8) takes the eight date digits, which name
    // the program's own log.
    std::string programLog = readFile(env.appDir() + "/log/Desktopagent_" + logs[0].substr(13, 8) + ".log");
    EXPECT_NE(programLog.find(",call KPDestroyClient to destroy client(agent)."), std::string::npos) << programLog;
    EXPECT_NE(programLog.find(",call KPUninitialize to uninitialize KP evn."), std::string::npos);
}

// No peer listens on the port, so the agent call fails; the program must still exit with 0 and
// uninitialize.
TEST(DesktopAgentMode, AFailedAgentCallIsLoggedWithPortAndIdAndStillTearsDown) {
    testsupport::ScopedEnvironment env(0.01);
    int port = testsupport::freePort(); // nobody listens
    testsupport::ChildProcess agent;
    ASSERT_TRUE(agent.start(testsupport::binPath("Brindleway.exe"),
                            {"-mod=desktopagent", "-port=" + std::to_string(port), "-agentid=7"},
                            env.childEnvironment()));
    int code = -1;
    // Waits 60 s here, twice the first test's limit.
    ASSERT_TRUE(agent.wait(60s, &code));
    EXPECT_EQ(code, 0);
    // Only the program log directory is checked here; it must hold exactly one file.
    std::vector<std::string> logs = filesIn(env.appDir() + "/log");
    ASSERT_EQ(logs.size(), 1u);
    std::string programLog = readFile(env.appDir() + "/log/" + logs[0]);
    EXPECT_NE(programLog.find("KPClientRunDesktopAgent,errormsg :"), std::string::npos) << programLog;
    // The failure line must name both the port and the agent id given on the command line.
    EXPECT_NE(programLog.find(",port : " + std::to_string(port) + ",id : 7"), std::string::npos);
    EXPECT_NE(programLog.find(",call KPUninitialize to uninitialize KP evn."), std::string::npos);
}

} // namespace
