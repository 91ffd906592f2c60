// Which platform roots a process may use: its own user's alone; and that the layer refuses any
// other wherever it is first met. The real programs' refusal is tested end to end in the start-up
// tests; here the cases of the rule itself.
#include "platform/desktop.h"
#include "platform/environment.h"
#include "platform/named_mapping.h"
#include "platform/named_mutex.h"
#include "platform/registry.h"
#include "platform/service_manager.h"
#include "platform/shell_folders.h"
#include "tests/support/test_env.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <set>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace {

namespace fs = std::filesystem;

constexpr uid_t kOther = 65534;

mode_t modeOf(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

TEST(PlatformRoot, OnlyAFolderOfThisUserThatOthersCannotWriteIsUsed) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to give folders to another user";
    struct Case {
        const char* what;
        mode_t mode;
        uid_t owner;
        bool link;             // the root is a link to such a folder
        uid_t linkOwner;       // ... owned by this user
        const char* requester; // PKEXEC_UID, or null
        bool used;
    } cases[] = {
        {"ours, owner only", 0700, 0, false, 0, nullptr, true},
        {"ours, readable by others", 0755, 0, false, 0, nullptr, true},
        {"ours, writable by everybody", 0777, 0, false, 0, nullptr, false},
        {"ours, writable by the group", 0770, 0, false, 0, nullptr, false},
        {"ours, sticky and writable by everybody", 01777, 0, false, 0, nullptr, false},
        {"another user's", 0700, kOther, false, 0, nullptr, false},
        {"our link to our folder", 0700, 0, true, 0, nullptr, true},
        {"our link to another user's folder", 0700, kOther, true, 0, nullptr, false},
        {"another user's link to our folder", 0700, 0, true, kOther, nullptr, false},
        {"the folder of the user who asked pkexec", 0700, kOther, false, 0, "65534", true},
        {"another user's than the one who asked", 0700, kOther, false, 0, "65533", false},
        {"the asking user's, writable by everybody", 0777, kOther, false, 0, "65534", false},
    };
    for (const Case& c : cases) {
        testsupport::ScopedEnvironment env;
        fs::remove(env.platformDir());
        const std::string folder = env.root() + "/folder";
        ASSERT_TRUE(fs::create_directory(folder));
        ASSERT_EQ(::chmod(folder.c_str(), c.mode), 0);
        ASSERT_EQ(::chown(folder.c_str(), c.owner, c.owner), 0);
        if (c.link) {
            ASSERT_EQ(::symlink(folder.c_str(), env.platformDir().c_str()), 0);
            ASSERT_EQ(::lchown(env.platformDir().c_str(), c.linkOwner, c.linkOwner), 0);
        } else {
            fs::rename(folder, env.platformDir());
        }
        if (c.requester)
            ::setenv("PKEXEC_UID", c.requester, 1);
        std::string why;
        EXPECT_EQ(platform::checkPlatformRoot(why), c.used) << c.what << ": " << why;
        EXPECT_EQ(why.empty(), c.used) << c.what;
        if (!c.used) {
            EXPECT_EQ(why.rfind(env.platformDir() + " : ", 0), 0u) << c.what << ": " << why;
        }
        ::unsetenv("PKEXEC_UID");
    }
}

// An answer that could not be had is no "yes": a root that cannot be looked at is refused too.
TEST(PlatformRoot, OneThatCannotBeLookedAtIsRefused) {
    struct Case {
        const char* what;
        std::function<std::string(const std::string& scratch)> make; // gives the root's name
    } cases[] = {
        {"our link to a folder that is not there (yet)",
         [](const std::string& scratch) {
             const std::string root = scratch + "/link";
             EXPECT_EQ(::symlink((scratch + "/later").c_str(), root.c_str()), 0);
             return root;
         }},
        {"a link to itself",
         [](const std::string& scratch) {
             const std::string root = scratch + "/loop";
             EXPECT_EQ(::symlink(root.c_str(), root.c_str()), 0);
             return root;
         }},
        {"below a file, so that it cannot be made",
         [](const std::string& scratch) {
             testsupport::writeFile(scratch + "/file", "x");
             return scratch + "/file/root";
         }},
        {"a name too long to look up",
         [](const std::string& scratch) { return scratch + "/" + std::string(PATH_MAX, 'r'); }},
    };
    for (const Case& c : cases) {
        testsupport::ScopedEnvironment env;
        const std::string root = c.make(env.root());
        ::setenv("BRINDLEWAY_PLATFORM_DIR", root.c_str(), 1);
        std::string why;
        EXPECT_FALSE(platform::checkPlatformRoot(why)) << c.what;
        EXPECT_EQ(why.rfind(root + " : cannot be checked (", 0), 0u) << c.what << ": " << why;
        // Nothing was made where the link points.
        EXPECT_FALSE(fs::exists(env.root() + "/later")) << c.what;
    }
}

TEST(PlatformRoot, AMissingOneIsMadeForTheOwnerAlone) {
    testsupport::ScopedEnvironment env;
    fs::remove(env.platformDir());
    mode_t saved = ::umask(0);
    std::string why;
    bool used = platform::checkPlatformRoot(why);
    ::umask(saved);
    EXPECT_TRUE(used) << why;
    EXPECT_EQ(modeOf(env.platformDir()), 0700u);
}

// Every name below the root, for "nothing was made, written or read in it".
std::set<std::string> contents(const std::string& root) {
    std::set<std::string> names;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec))
        names.insert(it->path().string() + " " + std::to_string(modeOf(it->path().string())));
    return names;
}

void reportForTest(const std::string& why) {
    std::fprintf(stderr, "reported first: %s\n", why.c_str());
}

// Whatever part of the layer meets a refused root first ends the process, after the program's
// reporter and the standard error line; nothing is made in the root. Each operation runs in a
// child of the test (a death test).
TEST(PlatformRootDeathTest, EveryUseOfARefusedRootEndsTheProcess) {
    struct Use {
        const char* what;
        std::function<void()> run;
    } uses[] = {
        {"the root itself", [] { platform::platformRoot(); }},
        {"a sub-folder", [] { platform::platformPath("objects"); }},
        {"a registry value",
         [] { platform::registry::setString(platform::registry::Hive::CurrentUser, "Software\\X", "v", "1"); }},
        {"a named mutex", [] { platform::NamedMutex::create("Global\\probe"); }},
        {"a named mapping",
         [] {
             unsigned long err = 0;
             platform::NamedMapping::create("probe", 64, err);
         }},
        {"a shell folder", [] { platform::folders::path(platform::folders::Folder::ProgramData); }},
        {"the window list", [] { platform::desktop::enumWindows(); }},
        {"a service",
         [] {
             unsigned long err = 0;
             platform::scm::Service::open("BrindlewayService", err);
         }},
    };
    const struct {
        const char* what;
        mode_t mode;
    } roots[] = {{"writable by everybody", 0777}, {"writable by the group", 0770}};
    for (const auto& r : roots) {
        for (const Use& u : uses) {
            testsupport::ScopedEnvironment env;
            const std::string root = env.platformDir();
            ASSERT_EQ(::chmod(root.c_str(), r.mode), 0);
            testsupport::writeFile(root + "/planted", "x");
            const std::set<std::string> before = contents(root);
            EXPECT_EXIT(
                {
                    platform::setRootRefusalReporter(&reportForTest);
                    u.run();
                    std::fprintf(stderr, "went on\n");
                    std::exit(0);
                },
                ::testing::ExitedWithCode(platform::kRootRefusedExitCode),
                "reported first: " + root + " : others may write it \\(mode 0" + std::to_string(r.mode / 64) +
                    std::to_string(r.mode / 8 % 8) + std::to_string(r.mode % 8) +
                    "\\)\nBrindleway: platform folder refused: " + root + " : others may write it")
                << u.what << ", " << r.what;
            EXPECT_EQ(contents(root), before) << u.what << ", " << r.what;
            ASSERT_EQ(::chmod(root.c_str(), 0700), 0);
        }
    }
}

// A root that went bad while the process runs is refused at its next use: a good answer is never
// kept for later.
TEST(PlatformRootDeathTest, ARootThatTurnsBadIsRefusedAtItsNextUse) {
    testsupport::ScopedEnvironment env;
    const std::string root = env.platformDir();
    EXPECT_EXIT(
        {
            platform::platformPath("registry");
            ::chmod(root.c_str(), 0777);
            platform::platformPath("objects");
            std::exit(0);
        },
        ::testing::ExitedWithCode(platform::kRootRefusedExitCode), "platform folder refused: " + root + " : others");
    EXPECT_FALSE(fs::exists(root + "/objects"));
    ::chmod(root.c_str(), 0700);
}

// What an elevated copy is handed: the four variables as this process resolves them, absolute, so
// that a copy started in another folder and without this environment meets the same things.
TEST(ResolvedVariables, AreAbsoluteAndFilledInWhereTheyWereNotSet) {
    testsupport::ScopedEnvironment env(0.05);
    char cwd[4096];
    ASSERT_TRUE(::getcwd(cwd, sizeof(cwd)));
    const std::string here = cwd;
    const std::string exeDir = platform::exeDir();
    struct Case {
        const char* what;
        std::vector<std::pair<const char*, const char*>> set; // value null: unset
        std::vector<std::string> expected;
    } cases[] = {
        {"all set",
         {},
         {"BRINDLEWAY_PLATFORM_DIR=" + env.platformDir(), "BRINDLEWAY_APP_DIR=" + env.appDir(),
          "BRINDLEWAY_SETTINGS=" + env.settingsPath(), "BRINDLEWAY_TIME_SCALE=0.05"}},
        {"relative paths",
         {{"BRINDLEWAY_PLATFORM_DIR", "state/root/"}, {"BRINDLEWAY_APP_DIR", "app"}, {"BRINDLEWAY_SETTINGS", "s.ini"}},
         {"BRINDLEWAY_PLATFORM_DIR=" + here + "/state/root", "BRINDLEWAY_APP_DIR=" + here + "/app",
          "BRINDLEWAY_SETTINGS=" + here + "/s.ini", "BRINDLEWAY_TIME_SCALE=0.05"}},
        {"defaults",
         {{"BRINDLEWAY_PLATFORM_DIR", nullptr},
          {"XDG_RUNTIME_DIR", "/run/user/4242"},
          {"BRINDLEWAY_APP_DIR", nullptr},
          {"BRINDLEWAY_SETTINGS", nullptr},
          {"BRINDLEWAY_TIME_SCALE", nullptr}},
         {"BRINDLEWAY_PLATFORM_DIR=/run/user/4242/brindleway", "BRINDLEWAY_APP_DIR=" + exeDir,
          "BRINDLEWAY_SETTINGS=", "BRINDLEWAY_TIME_SCALE=1"}},
    };
    for (const Case& c : cases) {
        std::vector<std::pair<std::string, std::string>> saved;
        for (const auto& [name, value] : c.set) {
            const char* old = std::getenv(name);
            saved.emplace_back(name, old ? old : "\x01");
            if (value)
                ::setenv(name, value, 1);
            else
                ::unsetenv(name);
        }
        EXPECT_EQ(platform::resolvedVariables(), c.expected) << c.what;
        for (const auto& [name, value] : saved) {
            if (value == "\x01")
                ::unsetenv(name.c_str());
            else
                ::setenv(name.c_str(), value.c_str(), 1);
        }
    }
}

} // namespace
