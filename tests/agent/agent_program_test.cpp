// KPDesktopAgent.exe as a real program: each role against the testbed agent peer, the helper
// commands, and its log lines on the standard output stream.
#include "tests/support/foreign_user.h"
#include "tests/support/test_env.h"

#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <gtest/gtest.h>
#include <regex>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;
using testsupport::ChildProcess;

class AgentProgram : public testing::Test {
protected:
    explicit AgentProgram(double timeScale = 0.01) : env_(timeScale) {}
    // Runs the agent to its end; its exit code, or -1 when it did not end in time.
    int runAgent(const std::vector<std::string>& args, std::chrono::milliseconds timeout = 30s) {
        ChildProcess agent;
        if (!agent.start(testsupport::binPath("KPDesktopAgent.exe"), args, env_.childEnvironment(), output()))
            return -2;
        int code = -1;
        return agent.wait(timeout, &code) ? code : -1;
    }
    std::string output() const { return env_.root() + "/agent.out"; }
    std::string outputText() const { return testsupport::readFile(output()); }
    std::string peerLog() const { return env_.root() + "/peer.out"; }
    std::string sdkLog(const std::string& name) const { return env_.appDir() + "/log/" + name + ".log"; }

    testsupport::ScopedEnvironment env_;
};

struct AgentRoleCase {
    const char* name;
    std::vector<std::string> args; // "%P" stands for the peer's port
    const char* hello;
};

class AgentDesktopRole : public AgentProgram, public testing::WithParamInterface<AgentRoleCase> {};

TEST_P(AgentDesktopRole, ConnectsToThePeerWithItsAgentId) {
    int port = testsupport::freePort();
    ChildProcess peer;
    ASSERT_TRUE(peer.start(testsupport::binPath("kpagentpeer"), {"--agent", std::to_string(port)},
                           env_.childEnvironment(), peerLog()));
    ASSERT_TRUE(testsupport::waitFor(
        [&] { return testsupport::readFile(peerLog()).find("waiting for an agent") != std::string::npos; }, 20s));
    std::vector<std::string> args;
    for (std::string a : GetParam().args) {
        size_t at = a.find("%P");
        if (at != std::string::npos)
            a.replace(at, 2, std::to_string(port));
        args.push_back(a);
    }
    EXPECT_EQ(runAgent(args), 0);
    int peerCode = -1;
    ASSERT_TRUE(peer.wait(20s, &peerCode));
    EXPECT_EQ(peerCode, 0) << testsupport::readFile(peerLog());
    std::string log = testsupport::readFile(peerLog());
    EXPECT_NE(log.find(std::string("kpagentpeer: ") + GetParam().hello + "\n"), std::string::npos) << log;
    EXPECT_NE(log.find("agent answered"), std::string::npos) << log;
    EXPECT_TRUE(std::filesystem::exists(sdkLog("kelpie_desktop_agent")));
}

INSTANTIATE_TEST_SUITE_P(
    Table, AgentDesktopRole,
    testing::Values(
        AgentRoleCase{"Long", {"--mod=desktopagent", "--port=%P", "--agentid=7"}, "HELLO AGENT 7"},
        AgentRoleCase{"ShortPortWithLetters", {"-i", "12", "-p%Pxyz", "-m", "desktopagent"}, "HELLO AGENT 12"},
        AgentRoleCase{"NoAgentId", {"-m", "desktopagent", "--pluginname", "x", "-p", "%P"}, "HELLO AGENT 0"}),
    [](const testing::TestParamInfo<AgentRoleCase>& info) { return std::string(info.param.name); });

TEST_F(AgentProgram, DragServerAnswersUntilQuit) {
    int port = testsupport::freePort();
    ChildProcess agent;
    ASSERT_TRUE(agent.start(testsupport::binPath("KPDesktopAgent.exe"),
                            {"--mod", "dragserver", "-p", std::to_string(port)}, env_.childEnvironment(), output()));
    // The peer fails at once while nothing listens yet; it is tried again until the server is up.
    int peerCode = -1;
    bool answered = testsupport::waitFor(
        [&] {
            ChildProcess peer;
            peerCode = -1;
            return peer.start(testsupport::binPath("kpagentpeer"), {"--drag", std::to_string(port)},
                              env_.childEnvironment(), peerLog()) &&
                   peer.wait(20s, &peerCode) && peerCode == 0;
        },
        30s);
    EXPECT_TRUE(answered) << testsupport::readFile(peerLog());
    int agentCode = -1;
    ASSERT_TRUE(agent.wait(20s, &agentCode));
    EXPECT_EQ(agentCode, 0);
    EXPECT_TRUE(std::filesystem::exists(sdkLog("kelpie_drag_server")));
}

TEST_F(AgentProgram, NothingHappensWithoutAKnownMode) {
    const std::vector<std::vector<std::string>> table = {
        {},
        {"--mod=DesktopAgent", "-p", "1"},
        {"-m", "desktopagen"},
        {"-p", "1", "-m"},
        {"--cmd=install.ddaprivacy", "-f", env_.root() + "/no-mode.dll"},
    };
    for (const auto& args : table) {
        EXPECT_EQ(runAgent(args), 0);
        EXPECT_FALSE(std::filesystem::exists(env_.appDir() + "/log"));
        EXPECT_FALSE(std::filesystem::exists(env_.root() + "/no-mode.dll"));
    }
    EXPECT_NE(outputText().find("option requires an argument -- 'm'"), std::string::npos) << outputText();
}

TEST_F(AgentProgram, PrivacyDllIsWrittenForThisMachine) {
    std::string path = env_.root() + "/\xd0\xbf\xd1\x80\xd0\xb8\xd0\xb2 dda.dll"; // non-ASCII, with a blank
    testsupport::writeFile(path, "an older file that is replaced");
    EXPECT_EQ(runAgent({"--mod=helper", "--cmd=install.ddaprivacy", "--path=" + path}), 0);
    // This build machine is 64-bit.
    EXPECT_EQ(testsupport::readFile(path),
              testsupport::readFile(std::string(AGENT_STANDIN_DIR) + "/ddaprivacy_x64.dll"));
    EXPECT_EQ(outputText(), "");
}

TEST_F(AgentProgram, PrivacyDllNeedsAPath) {
    EXPECT_EQ(runAgent({"-m", "helper", "-c", "install.ddaprivacy"}), 0);
    EXPECT_EQ(runAgent({"-m", "helper", "-c", "install.ddaprivacy", "-f", env_.root() + "/missing/x.dll"}), 0);
    EXPECT_FALSE(std::filesystem::exists(env_.root() + "/missing"));
}

// What another local user leaves at the output path in a folder it may write: a link to a file
// only root may change, or a file of its own that it keeps open.
TEST_F(AgentProgram, PrivacyDllReplacesWhatAnotherUserPlantedAtThePath) {
    if (!testsupport::ForeignUser::available())
        GTEST_SKIP() << "needs root to act as another user";
    // The other user reaches its folder through the test's root, which it may not list.
    ASSERT_EQ(::chmod(env_.root().c_str(), 0711), 0);
    const std::string shared = env_.root() + "/shared";
    ASSERT_EQ(::mkdir(shared.c_str(), 0777), 0);
    ASSERT_EQ(::chmod(shared.c_str(), 0777), 0);
    const std::string victim = env_.root() + "/root-only.conf";
    testsupport::writeFile(victim, "root's own");
    ASSERT_EQ(::chmod(victim.c_str(), 0600), 0);
    const std::string dll = testsupport::readFile(std::string(AGENT_STANDIN_DIR) + "/ddaprivacy_x64.dll");

    struct PlantCase {
        const char* name;
        bool link;
    };
    for (const PlantCase& c : {PlantCase{"link.dll", true}, PlantCase{"file.dll", false}}) {
        const std::string path = shared + "/" + c.name;
        testsupport::ForeignUser other;
        const bool link = c.link;
        // The other user plants, tells, and keeps its own file open until the agent has run.
        ASSERT_TRUE(other.start([&path, &victim, link](int control) {
            int held = -1;
            if (link) {
                if (::symlink(victim.c_str(), path.c_str()) != 0)
                    return 2;
            } else {
                held = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL, 0666);
                if (held < 0 || ::fchmod(held, 0666) != 0)
                    return 2;
            }
            testsupport::foreignTell(control, 'p');
            testsupport::foreignHear(control);
            // Its own file must not have become the agent's output.
            if (held >= 0) {
                char c = 0;
                if (::pread(held, &c, 1, 0) != 0)
                    return 3;
            }
            return 0;
        })) << c.name;
        char planted = 0;
        ASSERT_TRUE(other.hear(planted)) << c.name;
        EXPECT_EQ(runAgent({"--mod=helper", "--cmd=install.ddaprivacy", "--path=" + path}), 0) << c.name;
        other.tell('d');
        int code = -1;
        ASSERT_TRUE(other.wait(code)) << c.name;
        EXPECT_EQ(code, 0) << c.name;

        // Compared whole, not printed: the DLL would flood the report.
        EXPECT_TRUE(testsupport::readFile(victim) == "root's own") << c.name;
        struct stat st {};
        ASSERT_EQ(::lstat(path.c_str(), &st), 0) << c.name;
        EXPECT_TRUE(S_ISREG(st.st_mode)) << c.name;
        EXPECT_EQ(st.st_uid, 0u) << c.name;
        EXPECT_EQ(st.st_mode & 07777, 0644u) << c.name;
        EXPECT_TRUE(testsupport::readFile(path) == dll) << c.name;
    }
}

// Live processes whose program file is `program`.
std::vector<pid_t> processesRunning(const std::string& program) {
    std::vector<pid_t> pids;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const std::string name = entry.path().filename();
        if (name.find_first_not_of("0123456789") != std::string::npos)
            continue;
        std::error_code error;
        std::filesystem::path exe = std::filesystem::read_symlink(entry.path() / "exe", error);
        // A zombie has no program file any more: it has ended.
        if (!error && exe == program)
            pids.push_back(static_cast<pid_t>(std::stoi(name)));
    }
    return pids;
}

// Real periods, so that a quick devcon.exe ends within the 3000 ms wait even on a loaded machine.
class AgentMonitorInstall : public AgentProgram {
protected:
    explicit AgentMonitorInstall(double timeScale = 1.0) : AgentProgram(timeScale) {}
    void SetUp() override {
        driver_ = env_.appDir() + "/Driver/DpmsMonitor";
        std::filesystem::create_directories(driver_);
    }
    void installPackage(const std::string& inf) {
        std::filesystem::copy_file(testsupport::binPath("devcon.exe"), driver_ + "/devcon.exe");
        testsupport::writeFile(driver_ + "/tessalydpms.inf", inf);
    }
    std::string driver_;
};

TEST_F(AgentMonitorInstall, LogsTheCommandAndTheResultOnStandardOutput) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "the unelevated start needs an administrator; the elevated one is covered with a fake";
    installPackage("");
    EXPECT_EQ(runAgent({"-m", "helper", "-c", "install.dpms", "-f", env_.root() + "/unused.dll"}), 0);
    EXPECT_FALSE(std::filesystem::exists(env_.root() + "/unused.dll"));
    const std::string head = R"(\[\d+\]\t\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{3}\t)";
    std::regex expected("^" + head + "= Debug =\tCMDLINE: " + driver_ + "/devcon\\.exe ,  update \"" + driver_ +
                        "/tessalydpms\\.inf\" \\*PNP09FF, \"" + driver_ + "\"\r\n" + head +
                        "- Info  -\tInstall driver finished\\(successed 1\\) with 0\\.\r\n$");
    std::string out = outputText();
    EXPECT_TRUE(std::regex_match(out, expected)) << out;
    EXPECT_EQ(testsupport::readFile(env_.appDir() + "/devcon_args.txt"),
              driver_ + "/devcon.exe\nupdate\n" + driver_ + "/tessalydpms.inf\n*PNP09FF\n");
}

class AgentSlowMonitorInstall : public AgentMonitorInstall {
protected:
    AgentSlowMonitorInstall() : AgentMonitorInstall(0.01) {}
};

TEST_F(AgentSlowMonitorInstall, SlowDevconIsLeftRunning) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "the unelevated start needs an administrator";
    // The wait for devcon.exe is a time-out with a floor of its own (2000 ms whatever the scale), so
    // devcon.exe takes far longer than that, and more than any pause of a loaded machine; the test
    // ends it itself once the agent is done.
    installPackage("DelayMs=120000\n");
    const std::string devcon = driver_ + "/devcon.exe";
    EXPECT_EQ(runAgent({"--mod=helper", "--cmd=install.dpms"}), 0);
    EXPECT_NE(outputText().find("\t- Info  -\tInstall driver finished(successed 1) with 259.\r\n"), std::string::npos)
        << outputText();
    // Still running after the agent has ended; found by its own path, which only this test uses.
    std::vector<pid_t> left = processesRunning(devcon);
    EXPECT_EQ(left.size(), 1u);
    for (pid_t pid : left)
        ::kill(pid, SIGKILL);
    EXPECT_TRUE(testsupport::waitFor([&] { return processesRunning(devcon).empty(); }, 30s));
}

TEST_F(AgentMonitorInstall, MaskFromConfigIni) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "the unelevated start needs an administrator";
    installPackage("");
    testsupport::writeFile(env_.appDir() + "/config.ini", "[LOGGER]\nMASK=1\n");
    EXPECT_EQ(runAgent({"--mod=helper", "--cmd=install.dpms"}), 0);
    std::string out = outputText();
    EXPECT_EQ(out.find("= Debug ="), std::string::npos) << out;
    EXPECT_NE(out.find("- Info  -\tInstall driver finished(successed 1) with 0.\r\n"), std::string::npos) << out;

    testsupport::writeFile(env_.appDir() + "/config.ini", "[LOGGER]\nMASK=0\n");
    std::filesystem::remove(output());
    EXPECT_EQ(runAgent({"--mod=helper", "--cmd=install.dpms"}), 0);
    EXPECT_EQ(outputText(), "");
}

TEST_F(AgentMonitorInstall, MissingPackageLogsOnlyTheCommand) {
    EXPECT_EQ(runAgent({"--mod=helper", "--cmd=install.dpms"}), 0);
    std::string out = outputText();
    EXPECT_NE(out.find("= Debug =\tCMDLINE: "), std::string::npos) << out;
    EXPECT_EQ(out.find("Install driver finished"), std::string::npos) << out;
}

} // namespace
