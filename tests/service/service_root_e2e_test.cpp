// The window program starts the service that the platform root registers. Another user who owns a
// folder above that root can exchange the root with a folder of their own at any moment, so that
// the check of the root sees one folder and the service start reads the other's command. The real
// Brindleway.exe refuses such a root before it uses anything in it, whichever folder stands there.
#include "tests/startup/startup_fixture.h"
#include "tests/support/foreign_program.h"
#include "tests/support/foreign_user.h"
#include "tests/support/test_env.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fcntl.h>
#include <filesystem>
#include <poll.h>
#include <set>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;
using testsupport::ForeignUser;

// A service registration as the service manager keeps it (NUL-separated fields), made by hand:
// the test itself must not use a root that it expects to be refused.
void registerByHand(const std::string& root, const std::vector<std::string>& command) {
    const std::string dir = root + "/services/BrindlewayService";
    std::filesystem::create_directories(dir);
    std::string config;
    for (const std::string& field : {std::string("BrindlewayService"), std::string("BrindlewayService"),
                                     std::string("272"), std::string("2"), std::string("1")})
        config += field + std::string(1, '\0');
    for (const std::string& arg : command)
        config += arg + std::string(1, '\0');
    testsupport::writeFile(dir + "/config", config);
}

bool chownAll(const std::string& top, uid_t uid) {
    if (::chown(top.c_str(), uid, uid) != 0)
        return false;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(top))
        if (::lchown(entry.path().c_str(), uid, uid) != 0)
            return false;
    return true;
}

// For the other user: exchanges `a` and `b` and back again, over and over, until told to stop or
// `limit` has passed, and leaves them as they were. It tells 'r' after the first exchange. Its exit code is 0
// when it exchanged at all.
int exchangeUntilTold(int control, const char* a, const char* b, std::chrono::seconds limit) {
    struct timespec start {};
    ::clock_gettime(CLOCK_MONOTONIC, &start);
    long long exchanges = 0;
    while (true) {
        struct pollfd p = {control, POLLIN, 0};
        if (::poll(&p, 1, 0) != 0)
            break;
        struct timespec now {};
        ::clock_gettime(CLOCK_MONOTONIC, &now);
        if (now.tv_sec - start.tv_sec > limit.count())
            break;
        if (::renameat2(AT_FDCWD, a, AT_FDCWD, b, RENAME_EXCHANGE) != 0)
            return 2;
        if (++exchanges == 1)
            testsupport::foreignTell(control, 'r');
        // Their folder stands in for a moment only, then a pause: a check then rarely sees it,
        // and now and then a use right after a check does.
        if (exchanges % 2 == 0) {
            struct timespec pause = {0, 300000};
            ::nanosleep(&pause, nullptr);
        }
    }
    if (exchanges % 2 != 0 && ::renameat2(AT_FDCWD, a, AT_FDCWD, b, RENAME_EXCHANGE) != 0)
        return 2;
    return exchanges > 0 ? 0 : 1;
}

TEST(PlatformRootExchange, TheWindowProgramRefusesARootBelowAnotherUsersFolderWhileTheyExchangeIt) {
    if (!ForeignUser::available())
        GTEST_SKIP() << "needs root to act as another user";
    testsupport::ScopedEnvironment env(0.01);
    // Nothing answers on these addresses, so the window program's network steps fail at once.
    env.writeSettings({{"UPDATE_INI_URL", "http://127.0.0.1:1/update.ini"},
                       {"LOGIN_BASE_URL", "http://127.0.0.1:1"},
                       {"SIGNAL_BASE_URL", "http://127.0.0.1:1"}});
    ASSERT_EQ(::chmod(env.root().c_str(), 0755), 0);
    // The other user's folder, holding our root and a stand-in of their own whose service runs
    // their command (as whoever starts it).
    const std::string theirs = env.root() + "/theirs";
    const std::string root = theirs + "/platform";
    const std::string standIn = theirs + "/stand-in";
    const std::string marker = env.root() + "/their-service-ran";
    ASSERT_TRUE(std::filesystem::create_directories(root));
    ASSERT_EQ(::chmod(root.c_str(), 0700), 0);
    registerByHand(root, {"/bin/true"});
    registerByHand(standIn, {"/usr/bin/touch", marker});
    ASSERT_TRUE(chownAll(standIn, ForeignUser::kUid));
    ASSERT_EQ(::chown(theirs.c_str(), ForeignUser::kUid, ForeignUser::kUid), 0);
    const std::set<std::string> ours = testsupport::folderContents(root, true);
    const std::set<std::string> their = testsupport::folderContents(standIn, true);
    ::setenv("BRINDLEWAY_PLATFORM_DIR", root.c_str(), 1);
    const std::vector<std::string> environment = env.childEnvironment();

    ForeignUser attacker;
    const std::string a = root, b = standIn;
    ASSERT_TRUE(attacker.start(
        [&](int control) { return exchangeUntilTold(control, a.c_str(), b.c_str(), std::chrono::seconds(120)); }));
    char ready = 0;
    ASSERT_TRUE(attacker.hear(ready));
    ASSERT_EQ(ready, 'r');

    // Each start meets the root in whichever state the exchange has left it; every one is refused
    // for the folder above it, before anything in either folder is used.
    const std::string why = root + " : the folder " + theirs + " above it is owned by uid 65534";
    const std::string log = startuptest::todaysLog(env.appDir(), "Brindleway");
    const auto bound = testsupport::sanitizedBuild() ? 120s : 30s;
    for (int start = 0; start < 10 && !::testing::Test::HasFailure(); ++start) {
        const std::string out = env.root() + "/out.txt";
        std::filesystem::remove(out);
        std::filesystem::remove(log);
        testsupport::ChildProcess window;
        ASSERT_TRUE(window.start(testsupport::binPath("Brindleway.exe"), {}, environment, out));
        int code = -1;
        bool ended = false;
        testsupport::waitFor([&] { return (ended = window.wait(0ms, &code)) || std::filesystem::exists(marker); },
                             bound);
        window.stop();
        EXPECT_TRUE(ended) << "start " << start << ": the window program went on with the root";
        EXPECT_EQ(code, 1) << "start " << start;
        const std::string output = testsupport::readFile(out);
        EXPECT_NE(output.find("Brindleway: platform folder refused: " + why), std::string::npos)
            << "start " << start << "\n"
            << output;
        EXPECT_NE(testsupport::readFile(log).find("[ERROR]:platform folder refused : " + why), std::string::npos)
            << "start " << start;
        EXPECT_FALSE(std::filesystem::exists(marker)) << "start " << start << ": their service ran as root";
    }
    ASSERT_TRUE(attacker.tell('s'));
    int exchanged = -1;
    ASSERT_TRUE(attacker.wait(exchanged));
    EXPECT_EQ(exchanged, 0);
    // Neither folder was used: nothing was made, written or started in them.
    EXPECT_EQ(testsupport::folderContents(root, true), ours);
    EXPECT_EQ(testsupport::folderContents(standIn, true), their);
    EXPECT_FALSE(std::filesystem::exists(marker));
    // The fixture's end removes the folders as root.
}

// A root of another user's own where such roots usually are: right in a sticky shared folder of
// root's, as under /tmp, or below folders of root's. Their copy of the program uses it.
TEST(PlatformRootExchange, AUsersRootInASharedStickyFolderOrBelowRootsFoldersIsUsed) {
    if (!ForeignUser::available())
        GTEST_SKIP() << "needs root to act as another user";
    const struct {
        const char* what;
        mode_t above;      // the mode of the test's folder, root's
        const char* below; // a folder of root's between it and the root, or null
    } cases[] = {{"in a sticky shared folder", 01777, nullptr}, {"below folders of root's", 0755, "system/state"}};
    for (const auto& c : cases) {
        testsupport::ScopedEnvironment env(0.01);
        ASSERT_EQ(::chmod(env.root().c_str(), c.above), 0);
        std::string why;
        const std::string exe = testsupport::reachableCopy("Brindleway.exe", env.root() + "/programs", why);
        ASSERT_FALSE(exe.empty()) << why;
        std::string root = env.platformDir();
        if (c.below) {
            ASSERT_TRUE(std::filesystem::create_directories(env.root() + "/" + c.below));
            root = env.root() + "/" + c.below + "/platform";
            ASSERT_TRUE(std::filesystem::create_directory(root));
        }
        ASSERT_TRUE(chownAll(root, ForeignUser::kUid));
        ASSERT_TRUE(chownAll(env.appDir(), ForeignUser::kUid));
        const std::vector<std::string> environment = {"PATH=/usr/bin:/bin",
                                                      "HOME=/nonexistent",
                                                      "BRINDLEWAY_PLATFORM_DIR=" + root,
                                                      "BRINDLEWAY_APP_DIR=" + env.appDir(),
                                                      "BRINDLEWAY_SETTINGS=" + env.settingsPath(),
                                                      "BRINDLEWAY_TIME_SCALE=0.01"};
        ForeignUser user;
        ASSERT_TRUE(testsupport::startAsForeignUser(
            user, exe, {exe, "--mod=service", "--port=" + std::to_string(testsupport::freePort())}, environment));
        int code = -1;
        ASSERT_TRUE(user.wait(code)) << c.what;
        EXPECT_NE(code, 1) << c.what;
        const std::string log = testsupport::readFile(startuptest::todaysLog(env.appDir(), "Service"));
        EXPECT_NE(log.find("start by model service,"), std::string::npos) << c.what << "\n" << log;
        EXPECT_EQ(log.find("platform folder refused"), std::string::npos) << c.what << "\n" << log;
        struct stat st {};
        ASSERT_EQ(::stat((root + "/services").c_str(), &st), 0) << c.what << ": its service manager did not look";
        EXPECT_EQ(st.st_uid, ForeignUser::kUid) << c.what;
    }
}

} // namespace
