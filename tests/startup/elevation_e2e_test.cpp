// The elevated relaunch of the real Brindleway.exe, started by another user (uid 65534) with UAC
// on, with nothing on its PATH but what the case gives it: a stand-in pkexec or none. Like pkexec the
// stand-in refuses a caller that has ended and gives its program an environment of its own. A
// granted relaunch ends the first process with exit code 1 without waiting for the elevated copy,
// which runs as root in this user's folders; a dismissed prompt ends it too; a pkexec that may not
// elevate, or none at all, lets it go on unelevated.
#include "platform/registry.h"
#include "tests/startup/startup_fixture.h"
#include "tests/support/foreign_program.h"
#include "tests/support/foreign_user.h"
#include "tests/support/test_env.h"

#include <gtest/gtest.h>

#include <csignal>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <poll.h>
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

// Reads a FIFO to its end: what a writer that opens it meanwhile writes, up to `timeout`.
std::string drainFifo(const std::string& path, std::chrono::milliseconds timeout) {
    // Opened without waiting for a writer; before the first writer it reports no end.
    int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    std::string text;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (fd >= 0 && std::chrono::steady_clock::now() < deadline) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 100) <= 0)
            continue;
        char buf[4096];
        ssize_t n = ::read(fd, buf, sizeof(buf));
        if (n == 0)
            break;
        if (n > 0)
            text.append(buf, static_cast<size_t>(n));
    }
    if (fd >= 0)
        ::close(fd);
    return text;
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

    // A platform root and folder of uid 65534 with UAC on, the program copied where that user
    // reaches it, and a folder of tools for each PATH; false when this machine cannot run the case.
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
        if (::chmod(env_.root().c_str(), 0755) != 0)
            return false;
        exe_ = testsupport::reachableCopy("Brindleway.exe", env_.root() + "/programs", why);
        if (exe_.empty())
            return false;
        std::filesystem::create_directories(env_.appDir());
        for (const std::string& top : {env_.platformDir(), env_.appDir()})
            if (!giveToUser(top))
                return false;
        withPkexec_ = toolFolder("with-pkexec", true, why);
        withoutPkexec_ = toolFolder("without-pkexec", false, why);
        return !withPkexec_.empty() && !withoutPkexec_.empty();
    }

    static bool giveToUser(const std::string& top) {
        if (::chown(top.c_str(), ForeignUser::kUid, ForeignUser::kUid) != 0)
            return false;
        for (const auto& entry : std::filesystem::recursive_directory_iterator(top))
            if (::lchown(entry.path().c_str(), ForeignUser::kUid, ForeignUser::kUid) != 0)
                return false;
        return true;
    }

    // A folder that is the whole PATH of a case: env, which the relaunch needs besides pkexec, and
    // the stand-in installed set-user-id root when asked for. Only the user of the test reaches it.
    std::string toolFolder(const std::string& name, bool pkexec, std::string& why) {
        const std::string folder = env_.root() + "/" + name;
        std::filesystem::create_directories(folder);
        std::error_code ec;
        std::filesystem::create_symlink("/usr/bin/env", folder + "/env", ec);
        if (ec || ::chown(folder.c_str(), 0, ForeignUser::kUid) != 0 || ::chmod(folder.c_str(), 0750) != 0) {
            why = "the tool folder could not be made";
            return std::string();
        }
        if (!pkexec)
            return folder;
        const std::string standIn = folder + "/pkexec";
        std::filesystem::copy_file(testsupport::binPath("pkexec_standin"), standIn, ec);
        if (ec || ::chown(standIn.c_str(), 0, 0) != 0 || ::chmod(standIn.c_str(), 04755) != 0) {
            why = "the stand-in could not be installed";
            return std::string();
        }
        return folder;
    }

    testsupport::ScopedEnvironment env_;
    std::string exe_;
    std::string withPkexec_;
    std::string withoutPkexec_;
};

TEST_F(ElevationTest, TheRelaunchEndsAtOnceAndTheElevatedCopyRunsInTheUsersFolders) {
    std::string why;
    if (!prepare(why))
        GTEST_SKIP() << why;
    // answer: what the stand-in answers (null: it grants); elevated: a copy runs as root, else the
    // first process goes on in the service mode as the user, or (declined) nothing runs.
    const struct {
        const char* what;
        bool pkexecOnPath;
        const char* answer;
        int exitCode;
        bool elevated;
        bool runs;
    } cases[] = {{"pkexec grants", true, nullptr, 1, true, true},
                 {"pkexec's prompt dismissed", true, "126", 1, false, false},
                 {"pkexec may not elevate", true, "127", 0, false, true},
                 {"without pkexec", false, nullptr, 0, false, true}};
    for (const auto& c : cases) {
        std::vector<std::string> env = {"PATH=" + (c.pkexecOnPath ? withPkexec_ : withoutPkexec_),
                                        "HOME=/nonexistent",
                                        marker(),
                                        "BRINDLEWAY_APP_DIR=" + env_.appDir(),
                                        "BRINDLEWAY_SETTINGS=" + env_.settingsPath(),
                                        "BRINDLEWAY_TIME_SCALE=0.01"};
        if (c.answer)
            env.push_back(std::string("PKEXEC_STANDIN_EXIT=") + c.answer);
        // The elevated copy's log is a FIFO: the copy waits in its opening until this test reads,
        // which it does only after the first process has ended.
        const std::string logDir = env_.appDir() + "/log";
        std::filesystem::create_directories(logDir);
        ASSERT_EQ(::chown(logDir.c_str(), ForeignUser::kUid, ForeignUser::kUid), 0);
        if (c.elevated) {
            ASSERT_EQ(::mkfifo(serviceLog().c_str(), 0600), 0);
        }

        ForeignUser user;
        ASSERT_TRUE(testsupport::startAsForeignUser(user, exe_, {exe_, "--mod=service", "--port=9999"}, env));
        int code = -1;
        ASSERT_TRUE(user.wait(code)) << c.what
                                     << ": the first process did not end (did it wait for the elevated copy?)";
        EXPECT_EQ(code, c.exitCode) << c.what;

        const std::string log = c.elevated ? drainFifo(serviceLog(), 30s) : testsupport::readFile(serviceLog());
        if (c.runs) {
            EXPECT_NE(log.find("start by model service,"), std::string::npos) << c.what << ": no copy ran";
            EXPECT_EQ(log.find("platform folder refused"), std::string::npos) << c.what;
            // The copy's service manager looked in this user's platform root, not in root's own, and
            // what it made there belongs to the user it ran as.
            EXPECT_EQ(ownerOf(env_.platformDir() + "/services"), c.elevated ? 0 : ForeignUser::kUid) << c.what;
        } else {
            EXPECT_FALSE(std::filesystem::exists(serviceLog())) << c.what << ": the program went on";
            EXPECT_FALSE(std::filesystem::exists(env_.platformDir() + "/services")) << c.what;
        }
        if (!c.elevated && c.runs) {
            EXPECT_EQ(ownerOf(serviceLog()), ForeignUser::kUid) << c.what;
        }
        // The waiter and the copy end by themselves.
        EXPECT_TRUE(testsupport::waitFor([&] { return processesWithMarker(marker()).empty(); }, 30s)) << c.what;
        // The next case starts from the user's folders.
        std::filesystem::remove_all(env_.platformDir() + "/services");
        std::filesystem::remove_all(logDir);
    }
}

} // namespace
