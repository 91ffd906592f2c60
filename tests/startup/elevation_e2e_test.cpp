// The elevated relaunch of the real Brindleway.exe, started by another user (uid 65534) with UAC
// on, through a stand-in pkexec found where pkexec would be (on the PATH): like pkexec it refuses a
// caller that has ended and gives its program an environment of its own. The first process ends with
// exit code 1 at once; the elevated copy runs as root in this user's folders.
#include "platform/registry.h"
#include "tests/startup/startup_fixture.h"
#include "tests/support/foreign_user.h"
#include "tests/support/test_env.h"

#include <gtest/gtest.h>

#include <csignal>
#include <dirent.h>
#include <filesystem>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

using namespace std::chrono_literals;
using testsupport::ForeignUser;

// Processes whose environment names this test's platform root: ours alone, whoever runs them.
std::vector<pid_t> processesWithMarker(const std::string& marker) {
    std::vector<pid_t> found;
    DIR* d = ::opendir("/proc");
    if (!d)
        return found;
    while (dirent* e = ::readdir(d)) {
        pid_t pid = static_cast<pid_t>(std::atoi(e->d_name));
        if (pid <= 0 || pid == ::getpid())
            continue;
        std::string env = testsupport::readFile("/proc/" + std::to_string(pid) + "/environ");
        if (env.find(marker + '\0') != std::string::npos)
            found.push_back(pid);
    }
    ::closedir(d);
    return found;
}

uid_t ownerOf(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? st.st_uid : static_cast<uid_t>(-1);
}

class ElevationTest : public ::testing::Test {
protected:
    ElevationTest() : env_(0.01) {}
    ~ElevationTest() override {
        // Whatever of this run is left (the waiter, the elevated copy) is found by its root and ended.
        for (pid_t pid : processesWithMarker(marker()))
            ::kill(pid, SIGKILL);
    }
    std::string marker() const { return "BRINDLEWAY_PLATFORM_DIR=" + env_.platformDir(); }
    std::string serviceLog() const { return startuptest::todaysLog(env_.appDir(), "Service"); }

    // A platform root and folder of uid 65534 with UAC on, and the stand-in installed set-user-id
    // root in a folder of its own; false when this machine cannot run the case.
    bool prepare(std::string& why) {
        if (!ForeignUser::available()) {
            why = "needs root to act as another user";
            return false;
        }
        if (platform::registry::setDword(platform::registry::Hive::LocalMachine,
                                         "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Policies\\System", "EnableLUA",
                                         1) != 0) {
            why = "EnableLUA could not be written";
            return false;
        }
        std::filesystem::create_directories(env_.appDir());
        for (const std::string& top : {env_.platformDir(), env_.appDir()}) {
            if (::chown(top.c_str(), ForeignUser::kUid, ForeignUser::kUid) != 0)
                return false;
            for (const auto& entry : std::filesystem::recursive_directory_iterator(top))
                if (::lchown(entry.path().c_str(), ForeignUser::kUid, ForeignUser::kUid) != 0)
                    return false;
        }
        elevator_ = env_.root() + "/elevator";
        std::filesystem::create_directories(elevator_);
        const std::string pkexec = elevator_ + "/pkexec";
        std::filesystem::copy_file(testsupport::binPath("pkexec_standin"), pkexec);
        // Only the user of the test reaches the set-user-id stand-in.
        if (::chmod(env_.root().c_str(), 0755) != 0 || ::chown(elevator_.c_str(), 0, ForeignUser::kUid) != 0 ||
            ::chmod(elevator_.c_str(), 0750) != 0 || ::chown(pkexec.c_str(), 0, 0) != 0 ||
            ::chmod(pkexec.c_str(), 04755) != 0) {
            why = "the stand-in could not be installed";
            return false;
        }
        return true;
    }

    testsupport::ScopedEnvironment env_;
    std::string elevator_;
};

TEST_F(ElevationTest, TheRelaunchEndsAtOnceAndTheElevatedCopyRunsInTheUsersFolders) {
    std::string why;
    if (!prepare(why))
        GTEST_SKIP() << why;
    const struct {
        const char* what;
        bool pkexecOnPath;
        int exitCode;
        uid_t logOwner;
    } cases[] = {{"with pkexec", true, 1, 0}, {"without pkexec", false, 0, ForeignUser::kUid}};
    for (const auto& c : cases) {
        const std::string exe = testsupport::binPath("Brindleway.exe");
        std::vector<std::string> env = {"PATH=" + (c.pkexecOnPath ? elevator_ + ":" : std::string()) + "/usr/bin:/bin",
                                        "HOME=/nonexistent",
                                        marker(),
                                        "BRINDLEWAY_APP_DIR=" + env_.appDir(),
                                        "BRINDLEWAY_SETTINGS=" + env_.settingsPath(),
                                        "BRINDLEWAY_TIME_SCALE=0.01"};
        std::vector<std::string> args = {exe, "--mod=service", "--port=9999"};
        std::vector<char*> argv, envp;
        for (std::string& a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        for (std::string& e : env)
            envp.push_back(e.data());
        envp.push_back(nullptr);

        ForeignUser user;
        ASSERT_TRUE(user.start([&](int) {
            ::execve(exe.c_str(), argv.data(), envp.data());
            return 126;
        }));
        int code = -1;
        ASSERT_TRUE(user.wait(code)) << c.what;
        EXPECT_EQ(code, c.exitCode) << c.what;
        // Ended without waiting: the copy comes only after the request has been decided.
        if (c.pkexecOnPath) {
            EXPECT_FALSE(std::filesystem::exists(serviceLog())) << c.what;
        }

        ASSERT_TRUE(testsupport::waitFor(
            [&] { return testsupport::readFile(serviceLog()).find("start by model service,") != std::string::npos; },
            30s))
            << c.what << ": no copy ran in the user's folder";
        EXPECT_EQ(ownerOf(serviceLog()), c.logOwner) << c.what;
        EXPECT_EQ(testsupport::readFile(serviceLog()).find("platform folder refused"), std::string::npos) << c.what;
        // The copy's service manager looked in this user's platform root, not in root's own.
        EXPECT_TRUE(std::filesystem::exists(env_.platformDir() + "/services")) << c.what;
        // The waiter and the copy end by themselves.
        EXPECT_TRUE(testsupport::waitFor([&] { return processesWithMarker(marker()).empty(); }, 30s)) << c.what;
        // What the elevated copy made belongs to root; the next case starts from the user's folders.
        std::filesystem::remove_all(env_.platformDir() + "/services");
        std::filesystem::remove_all(env_.appDir() + "/log");
    }
}

} // namespace
