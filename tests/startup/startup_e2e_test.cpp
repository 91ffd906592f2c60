// The real Brindleway.exe started in each mode, with its state in a private folder.
#include "platform/desktop.h"
#include "platform/service_manager.h"
#include "tests/startup/startup_fixture.h"
#include "tests/support/foreign_user.h"
#include "tests/support/test_env.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <filesystem>
#include <regex>
#include <set>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;

class StartupTest : public ::testing::Test {
protected:
    StartupTest() : env_(0.01) {
        // Nothing answers on these addresses, so network steps fail at once.
        env_.writeSettings({{"UPDATE_INI_URL", "http://127.0.0.1:1/update.ini"},
                            {"LOGIN_BASE_URL", "http://127.0.0.1:1"},
                            {"SIGNAL_BASE_URL", "http://127.0.0.1:1"}});
    }
    // A window program starts the service, which ends by itself (nothing to log in to); it is
    // waited for, so it never writes into this test's folder after the folder is gone.
    ~StartupTest() override {
        testsupport::waitFor(
            [] {
                unsigned long err = 0;
                auto service = platform::scm::Service::open("BrindlewayService", err);
                platform::scm::ServiceStatus status;
                return !service || !service->queryStatus(status, err) ||
                       status.currentState == platform::scm::SERVICE_STOPPED;
            },
            30s);
    }
    std::string logFile(const std::string& name) const { return startuptest::todaysLog(env_.appDir(), name); }
    bool start(testsupport::ChildProcess& p, const std::vector<std::string>& args) {
        return p.start(testsupport::binPath("Brindleway.exe"), args, {}, env_.root() + "/out.txt");
    }
    size_t mainWindows() const {
        size_t n = 0;
        for (const auto& w : platform::desktop::enumWindows())
            n += w.title == "Skyhollow远程助手" ? 1 : 0;
        return n;
    }
    testsupport::ScopedEnvironment env_;
};

TEST_F(StartupTest, ServiceCommandLineLogsItsModeFirst) {
    testsupport::ChildProcess p;
    ASSERT_TRUE(start(p, {"--mod=service", "--port=9999"}));
    int code = -1;
    ASSERT_TRUE(p.wait(30s, &code));
    EXPECT_EQ(code, 0);
    std::string log = testsupport::readFile(logFile("Service"));
    std::string first = log.substr(0, log.find('\n') + 1);
    EXPECT_TRUE(std::regex_match(
        first, std::regex(R"(\d{4}\.\d{2}\.\d{2} \d{2}:\d{2}:\d{2}:\d{3}\[INFO\]:start by model service,\r\n)")))
        << first;
}

TEST_F(StartupTest, DesktopAgentModeLogsItsMode) {
    testsupport::ChildProcess p;
    ASSERT_TRUE(start(p, {"-mod=desktopagent", "-port=1", "-agentid=7"}));
    p.wait(30s);
    p.stop();
    EXPECT_NE(testsupport::readFile(logFile("Desktopagent")).find("[INFO]:start by model desktopagent."),
              std::string::npos);
}

TEST_F(StartupTest, OtherModesStartTheWindowProgram) {
    const struct {
        std::vector<std::string> args;
        std::string logName;
    } cases[] = {{{"-mod=Service"}, "Service"}, {{}, "Brindleway"}, {{"-mod="}, "Brindleway"}};
    for (const auto& c : cases) {
        testsupport::ChildProcess p;
        ASSERT_TRUE(start(p, c.args));
        EXPECT_TRUE(testsupport::waitFor([&] { return mainWindows() == 1; }, 30s)) << c.logName;
        EXPECT_TRUE(p.running());
        p.stop();
        EXPECT_TRUE(testsupport::waitFor([&] { return mainWindows() == 0; }, 10s));
        EXPECT_TRUE(std::filesystem::exists(logFile(c.logName))) << logFile(c.logName);
    }
}

TEST_F(StartupTest, SecondWindowProgramHandsOverAndEnds) {
    testsupport::ChildProcess first;
    ASSERT_TRUE(start(first, {}));
    ASSERT_TRUE(testsupport::waitFor([&] { return mainWindows() == 1; }, 30s));
    testsupport::ChildProcess second;
    ASSERT_TRUE(start(second, {}));
    int code = -1;
    ASSERT_TRUE(second.wait(30s, &code));
    EXPECT_EQ(code, 0);
    EXPECT_TRUE(first.running());
    EXPECT_EQ(mainWindows(), 1u);
    first.stop();
}

// The platform root holds the service's registration, which the window program starts, the
// registry and the shell folders the setup program installs into. A root that another user made,
// that others may write, or that cannot be looked at is refused by every program before anything
// in it is used: the program says so in its log (where it has one) and on the standard error and
// ends with exit 1, and nothing in the root is made, written or run.
TEST_F(StartupTest, EveryProgramRefusesAPlatformRootOfAnotherUserOrWritableByOthers) {
    if (!testsupport::ForeignUser::available())
        GTEST_SKIP() << "needs root to act as another user";
    // A shared folder above the root, as /tmp is, where anybody may make the root first.
    ASSERT_EQ(::chmod(env_.root().c_str(), 01777), 0);
    const std::string marker = env_.root() + "/planted-service-ran";
    std::string config;
    for (const std::string& field :
         {std::string("BrindlewayService"), std::string("BrindlewayService"), std::string("272"), std::string("2"),
          std::string("1"), std::string("/usr/bin/touch"), marker})
        config += field + std::string(1, '\0');
    const std::string port = std::to_string(testsupport::freePort());

    const struct Program {
        const char* what;
        const char* exe;
        std::vector<std::string> args;
        const char* log; // the mode's log file, or null
        bool hasLog;     // without a log file, the log is the standard output
        // It also tells the player in a box and ends once that is answered; nobody answers it here.
        bool showsABox = false;
    } programs[] = {
        {"the window program", "Brindleway.exe", {}, "Brindleway", true},
        {"the service mode", "Brindleway.exe", {"--mod=service", "--port=" + port}, "Service", true},
        {"the desktop agent mode",
         "Brindleway.exe",
         {"--mod=desktopagent", "--port=" + port, "--agentid=7"},
         "Desktopagent",
         true},
        {"the first-generation program", "Brindleway_firstgen.exe", {}, "Brindleway", true},
        {"the setup program", "Brindleway_Setup.exe", {}, nullptr, false, true},
        {"the uninstaller", "Brindleway_Setup.exe", {"uninst"}, nullptr, false, true},
        {"KPDesktopAgent.exe",
         "KPDesktopAgent.exe",
         {"--mod=desktopagent", "--port=" + port, "--agentid=7"},
         nullptr,
         true},
    };
    // Where the root is: where BRINDLEWAY_PLATFORM_DIR points, or the default below $HOME.
    const std::string named = env_.platformDir();
    const std::string home = env_.root() + "/home";
    const std::string byDefault = home + "/.local/state/brindleway";
    const struct Root {
        const char* what;
        bool atDefault;
        bool foreign; // made by uid 65534, with a service registration planted in it
        mode_t mode;
        bool danglingLink; // our link to a folder that is not there yet
    } roots[] = {
        {"made by uid 65534 with a planted service", false, true, 0755, false},
        {"made by uid 65534 at the default place", true, true, 0755, false},
        {"ours but writable by everybody", false, false, 0777, false},
        {"ours but writable by the group", false, false, 0770, false},
        {"a link of ours to a folder anybody may make later", false, false, 0700, true},
    };
    // The default place's parent is writable by the other user, who makes the root there.
    ASSERT_TRUE(std::filesystem::create_directories(home + "/.local/state"));
    ASSERT_EQ(::chown((home + "/.local/state").c_str(), testsupport::ForeignUser::kUid, testsupport::ForeignUser::kUid),
              0);
    std::vector<std::string> defaultEnvironment;
    for (char** e = environ; *e; ++e) {
        const std::string var = *e;
        if (var.rfind("BRINDLEWAY_PLATFORM_DIR=", 0) != 0 && var.rfind("XDG_RUNTIME_DIR=", 0) != 0 &&
            var.rfind("HOME=", 0) != 0)
            defaultEnvironment.push_back(var);
    }
    defaultEnvironment.push_back("HOME=" + home);

    for (const Root& r : roots) {
        const std::string root = r.atDefault ? byDefault : named;
        const std::string later = env_.root() + "/later";
        for (const Program& program : programs) {
            const std::string what = std::string(program.what) + ", root " + r.what;
            std::filesystem::remove_all(root);
            std::filesystem::remove_all(later);
            std::filesystem::remove(marker);
            if (r.foreign) {
                const std::string services = root + "/services";
                const std::string serviceDir = services + "/BrindlewayService";
                const std::string configPath = serviceDir + "/config";
                testsupport::ForeignUser attacker;
                ASSERT_TRUE(attacker.start([&](int) {
                    if (::mkdir(root.c_str(), r.mode) != 0 || ::mkdir(services.c_str(), 0755) != 0 ||
                        ::mkdir(serviceDir.c_str(), 0755) != 0)
                        return 1;
                    int fd = ::open(configPath.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
                    bool ok =
                        fd >= 0 && ::write(fd, config.data(), config.size()) == static_cast<ssize_t>(config.size());
                    return ok && ::close(fd) == 0 ? 0 : 1;
                }));
                int planted = -1;
                ASSERT_TRUE(attacker.wait(planted));
                ASSERT_EQ(planted, 0) << what << ": the other user could not plant its root";
            } else if (r.danglingLink) {
                ASSERT_EQ(::symlink(later.c_str(), root.c_str()), 0);
            } else {
                ASSERT_TRUE(std::filesystem::create_directory(root));
                ASSERT_EQ(::chmod(root.c_str(), r.mode), 0);
            }
            const std::set<std::string> before = testsupport::folderContents(root, true);
            if (program.log)
                std::filesystem::remove(logFile(program.log));
            const std::string out = env_.root() + "/out.txt";
            std::filesystem::remove(out);

            testsupport::ChildProcess p;
            ASSERT_TRUE(p.start(testsupport::binPath(program.exe), program.args,
                                r.atDefault ? defaultEnvironment : std::vector<std::string>{}, out));
            const std::string refused = "Brindleway: platform folder refused: " + root + " : ";
            int code = -1;
            if (program.showsABox) {
                EXPECT_TRUE(testsupport::waitFor(
                    [&] { return testsupport::readFile(out).find(refused) != std::string::npos; }, 30s))
                    << what << ": the refusal was not told";
                // Left waiting on its box, or ended as it does once the box is answered.
                if (p.wait(0s, &code)) {
                    EXPECT_EQ(code, 1) << what;
                }
            } else {
                const bool ended = p.wait(30s, &code);
                EXPECT_TRUE(ended) << what << ": the program went on with the root";
                EXPECT_EQ(code, 1) << what;
            }
            p.stop();
            const std::string output = testsupport::readFile(out);
            EXPECT_NE(output.find(refused), std::string::npos) << what << "\n" << output;
            if (program.hasLog) {
                const std::string log = program.log ? testsupport::readFile(logFile(program.log)) : output;
                const std::string line = program.log ? "[ERROR]:platform folder refused : " + root + " : "
                                                     : "* Error *\tplatform folder refused : " + root + " : ";
                EXPECT_NE(log.find(line), std::string::npos) << what << "\n" << log;
            }
            EXPECT_FALSE(std::filesystem::exists(marker)) << what << ": the planted service was run";
            // Nothing of ours was made or written inside it, nor where the link points.
            EXPECT_EQ(testsupport::folderContents(root, true), before) << what;
            EXPECT_FALSE(std::filesystem::exists(later)) << what;
        }
        std::filesystem::remove_all(root);
        std::filesystem::remove_all(later);
    }
    // The fixture's own end meets the root it names: one of ours again.
    ASSERT_TRUE(std::filesystem::create_directory(named));
}

} // namespace
