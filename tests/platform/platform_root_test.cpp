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

// The root is judged as a whole path: whoever owns a folder or link on the way, or may write a
// folder on the way, may put another root in its place at any moment. Root's folders and a sticky
// shared one (as /tmp) leave it ours; one of another user's anywhere above it does not.
TEST(PlatformRoot, EveryFolderAndLinkOnTheWayIsRootsOrTheUsers) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to give folders to another user";
    struct Entry {
        const char* name; // below the case's scratch folder
        uid_t owner;
        mode_t mode;
        const char* link = nullptr; // a link to this (below the scratch folder) in place of a folder
    };
    struct Case {
        const char* what;
        std::vector<Entry> entries; // made in order
        const char* root;           // below the scratch folder
        const char* requester;      // PKEXEC_UID, or null
        const char* named;          // the entry the refusal names, or null where the root is used
    } cases[] = {
        {"below root's folders, the first shared and sticky as /tmp",
         {{"a", 0, 01777}, {"a/b", 0, 0755}, {"a/b/platform", 0, 0700}},
         "a/b/platform",
         nullptr,
         nullptr},
        {"right in a sticky shared folder", {{"a", 0, 0755}, {"a/b", 0, 01777}}, "a/b/platform", nullptr, nullptr},
        {"missing, with a folder on the way missing too", {{"a", 0, 01777}}, "a/b/platform", nullptr, nullptr},
        {"below a folder of another user's",
         {{"a", 0, 0755}, {"a/b", kOther, 0755}, {"a/b/platform", 0, 0700}},
         "a/b/platform",
         nullptr,
         "a/b"},
        {"further below a folder of another user's",
         {{"a", kOther, 0755}, {"a/b", 0, 0755}, {"a/b/platform", 0, 0700}},
         "a/b/platform",
         nullptr,
         "a"},
        {"below a folder everybody may write, not sticky",
         {{"a", 0, 0777}, {"a/platform", 0, 0700}},
         "a/platform",
         nullptr,
         "a"},
        {"below a folder the group may write", {{"a", 0, 0775}, {"a/platform", 0, 0700}}, "a/platform", nullptr, "a"},
        {"below a sticky shared folder of another user's",
         {{"a", kOther, 01777}, {"a/platform", 0, 0700}},
         "a/platform",
         nullptr,
         "a"},
        {"below another user's folder in a sticky shared folder",
         {{"a", 0, 01777}, {"a/b", kOther, 0755}, {"a/b/platform", 0, 0700}},
         "a/b/platform",
         nullptr,
         "a/b"},
        {"below a folder of the user who asked pkexec",
         {{"a", kOther, 0755}, {"a/platform", kOther, 0700}},
         "a/platform",
         "65534",
         nullptr},
        {"below a folder of another user than the one who asked",
         {{"a", kOther - 1, 0755}, {"a/platform", kOther, 0700}},
         "a/platform",
         "65534",
         "a"},
        {"through our link to our folder",
         {{"real", 0, 0755}, {"real/platform", 0, 0700}, {"a", 0, 0777, "real"}},
         "a/platform",
         nullptr,
         nullptr},
        {"through our relative link up and down again",
         {{"real", 0, 0755}, {"real/platform", 0, 0700}, {"a", 0, 0755}, {"a/up", 0, 0777, "../real"}},
         "a/up/platform",
         nullptr,
         nullptr},
        {"through another user's link to our folder",
         {{"real", 0, 0755}, {"real/platform", 0, 0700}, {"a", kOther, 0777, "real"}},
         "a/platform",
         nullptr,
         "a"},
        {"through our link to a folder below another user's",
         {{"theirs", kOther, 0755},
          {"theirs/real", 0, 0755},
          {"theirs/real/platform", 0, 0700},
          {"a", 0, 0777, "theirs/real"}},
         "a/platform",
         nullptr,
         "theirs"},
        {"through another user's link in a sticky shared folder",
         {{"shared", 0, 01777}, {"real", 0, 0755}, {"real/platform", 0, 0700}, {"shared/a", kOther, 0777, "real"}},
         "shared/a/platform",
         nullptr,
         "shared/a"},
    };
    for (const Case& c : cases) {
        testsupport::ScopedEnvironment env;
        const std::string scratch = env.root() + "/scratch";
        ASSERT_TRUE(fs::create_directory(scratch));
        for (const Entry& e : c.entries) {
            const std::string path = scratch + "/" + e.name;
            if (e.link) {
                // Relative targets are read from the link's own folder.
                std::string target = e.link;
                if (target[0] != '.')
                    target = scratch + "/" + target;
                ASSERT_EQ(::symlink(target.c_str(), path.c_str()), 0) << c.what;
                ASSERT_EQ(::lchown(path.c_str(), e.owner, e.owner), 0) << c.what;
                continue;
            }
            ASSERT_TRUE(fs::create_directory(path)) << c.what << ": " << path;
            ASSERT_EQ(::chmod(path.c_str(), e.mode), 0) << c.what;
            ASSERT_EQ(::chown(path.c_str(), e.owner, e.owner), 0) << c.what;
        }
        const std::string root = scratch + "/" + c.root;
        ::setenv("BRINDLEWAY_PLATFORM_DIR", root.c_str(), 1);
        if (c.requester)
            ::setenv("PKEXEC_UID", c.requester, 1);
        std::string why;
        const bool used = platform::checkPlatformRoot(why);
        ::unsetenv("PKEXEC_UID");
        EXPECT_EQ(used, c.named == nullptr) << c.what << ": " << why;
        if (c.named) {
            EXPECT_EQ(why.rfind(root + " : ", 0), 0u) << c.what << ": " << why;
            EXPECT_NE(why.find(" " + scratch + "/" + c.named + " "), std::string::npos) << c.what << ": " << why;
        } else {
            EXPECT_TRUE(fs::is_directory(root)) << c.what;
        }
    }
}

// The name may be relative: the folders on the way to the working folder count as well.
TEST(PlatformRoot, ARelativeNameIsJudgedFromTheWorkingFolderUp) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to give folders to another user";
    char saved[PATH_MAX];
    ASSERT_TRUE(::getcwd(saved, sizeof(saved)));
    const struct {
        const char* what;
        uid_t owner; // of the working folder's parent
        bool used;
    } cases[] = {{"below root's folders", 0, true}, {"below a folder of another user's", kOther, false}};
    for (const auto& c : cases) {
        testsupport::ScopedEnvironment env;
        const std::string above = env.root() + "/above";
        ASSERT_TRUE(fs::create_directories(above + "/work/platform"));
        ASSERT_EQ(::chown(above.c_str(), c.owner, c.owner), 0);
        ASSERT_EQ(::chdir((above + "/work").c_str()), 0);
        ::setenv("BRINDLEWAY_PLATFORM_DIR", "platform", 1);
        std::string why;
        EXPECT_EQ(platform::checkPlatformRoot(why), c.used) << c.what << ": " << why;
        if (!c.used) {
            EXPECT_EQ(why, "platform : the folder " + above + " above it is owned by uid 65534, not by uid 0 or root")
                << c.what;
        }
        ASSERT_EQ(::chdir(saved), 0);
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
    std::fprintf(stderr, "reported after: %s\n", why.c_str());
}

// Whatever part of the layer meets a refused root first ends the process, after the standard error
// line and the program's reporter; nothing is made in the root. Each operation runs in a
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
        bool foreignAbove; // the folder it is in belongs to another user
    } roots[] = {{"writable by everybody", 0777, false},
                 {"writable by the group", 0770, false},
                 {"ours, in a folder of another user's", 0700, true}};
    for (const auto& r : roots) {
        if (r.foreignAbove && ::geteuid() != 0)
            continue; // only root can give a folder to another user
        for (const Use& u : uses) {
            testsupport::ScopedEnvironment env;
            const std::string root = env.platformDir();
            ASSERT_EQ(::chmod(root.c_str(), r.mode), 0);
            testsupport::writeFile(root + "/planted", "x");
            const std::set<std::string> before = contents(root);
            if (r.foreignAbove) {
                ASSERT_EQ(::chown(env.root().c_str(), kOther, kOther), 0);
            }
            const std::string why = r.foreignAbove
                                        ? root + " : the folder " + env.root() + " above it is owned by uid 65534"
                                        : root + " : others may write it \\(mode 0" + std::to_string(r.mode / 64) +
                                              std::to_string(r.mode / 8 % 8) + std::to_string(r.mode % 8) + "\\)";
            EXPECT_EXIT(
                {
                    platform::setRootRefusalReporter(&reportForTest);
                    u.run();
                    std::fprintf(stderr, "went on\n");
                    std::exit(0);
                },
                ::testing::ExitedWithCode(platform::kRootRefusedExitCode),
                "Brindleway: platform folder refused: " + why + "[^\n]*\nreported after: " + why)
                << u.what << ", " << r.what;
            if (r.foreignAbove) {
                ASSERT_EQ(::chown(env.root().c_str(), 0, 0), 0);
            }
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
