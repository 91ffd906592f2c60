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

// The platform root holds the service's registration, which the window program starts. A root that
// another user made, or that others may write, is refused before anything in it is used; the
// program says so in its log and on the standard error and ends.
TEST_F(StartupTest, APlatformRootOfAnotherUserOrWritableByOthersIsRefused) {
    if (!testsupport::ForeignUser::available())
        GTEST_SKIP() << "needs root to act as another user";
    // A shared folder above the root, as /tmp is, where anybody may make the root first.
    ASSERT_EQ(::chmod(env_.root().c_str(), 01777), 0);
    const std::string root = env_.platformDir();
    const std::string marker = env_.root() + "/planted-service-ran";
    const std::string serviceDir = root + "/services/BrindlewayService";
    std::string config;
    for (const std::string& field :
         {std::string("BrindlewayService"), std::string("BrindlewayService"), std::string("272"), std::string("2"),
          std::string("1"), std::string("/usr/bin/touch"), marker})
        config += field + std::string(1, '\0');

    const struct {
        const char* what;
        bool foreign;
        mode_t mode;
    } cases[] = {{"made by uid 65534 with a planted service", true, 0755},
                 {"ours but writable by everybody", false, 0777},
                 {"ours but writable by the group", false, 0770}};
    for (const auto& c : cases) {
        std::filesystem::remove_all(root);
        if (c.foreign) {
            const std::string services = root + "/services";
            const std::string configPath = serviceDir + "/config";
            testsupport::ForeignUser attacker;
            ASSERT_TRUE(attacker.start([&](int) {
                if (::mkdir(root.c_str(), c.mode) != 0 || ::mkdir(services.c_str(), 0755) != 0 ||
                    ::mkdir(serviceDir.c_str(), 0755) != 0)
                    return 1;
                int fd = ::open(configPath.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
                bool ok = fd >= 0 && ::write(fd, config.data(), config.size()) == static_cast<ssize_t>(config.size());
                return ok && ::close(fd) == 0 ? 0 : 1;
            }));
            int planted = -1;
            ASSERT_TRUE(attacker.wait(planted));
            ASSERT_EQ(planted, 0) << "the other user could not plant its root";
        } else {
            ASSERT_TRUE(std::filesystem::create_directory(root));
            ASSERT_EQ(::chmod(root.c_str(), c.mode), 0);
        }
        std::filesystem::remove(logFile("Brindleway"));

        testsupport::ChildProcess p;
        ASSERT_TRUE(start(p, {}));
        int code = -1;
        bool ended = p.wait(30s, &code);
        p.stop();
        EXPECT_TRUE(ended) << c.what << ": the program went on with the root";
        EXPECT_EQ(code, 1) << c.what;
        std::string log = testsupport::readFile(logFile("Brindleway"));
        EXPECT_NE(log.find("[ERROR]:platform folder refused : " + root + " : "), std::string::npos) << c.what << "\n"
                                                                                                    << log;
        EXPECT_NE(testsupport::readFile(env_.root() + "/out.txt").find("platform folder refused"), std::string::npos)
            << c.what;
        EXPECT_FALSE(std::filesystem::exists(marker)) << c.what << ": the planted service was run";
        // Nothing of ours was made inside it.
        EXPECT_FALSE(std::filesystem::exists(root + "/registry")) << c.what;
    }
}

} // namespace
