// What the emulated system keeps on disk names sessions, serials and addresses: its files are the
// owner's alone, and an interrupted configure.ini write leaves nothing behind.
#include "platform/desktop.h"
#include "platform/named_mapping.h"
#include "platform/private_profile.h"
#include "platform/registry.h"
#include "tests/support/test_env.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <filesystem>
#include <fstream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using platform::registry::Hive;

// Sorted names of a folder's direct entries, so comparisons do not depend on directory order.
std::vector<std::string> namesIn(const std::string& folder) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(folder))
        names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// A process id that no process has any more.
pid_t goneProcess() {
    // The child is reaped before returning, so its pid names no running process unless the system
    // hands it out again.
    pid_t child = ::fork();
    if (child == 0)
        ::_exit(0);
    int status = 0;
    ::waitpid(child, &status, 0);
    return child;
}

TEST(ProfileWrite, LeavesOnlyTheFileAndRemovesStaleTemporaries) {
    testsupport::TempDir dir;
    const std::string ini = dir.file("configure.ini");
    // Five writes in a row must leave only configure.ini: each write's temporary is gone once it
    // returns.
    for (int i = 0; i < 5; ++i)
        ASSERT_EQ(platform::profile::writeString(ini, "LOGIN", "Acount", "player" + std::to_string(i)), 0u);
    EXPECT_EQ(namesIn(dir.path()), std::vector<std::string>{"configure.ini"});

    // A writer killed between naming its file and the rename left one; a live writer's stays.
    const std::string stale = ini + ".tmp." + std::to_string(goneProcess()) + ".0";
    // Temporaries are named file.tmp.<pid>.<n>; a write removes those of its own file whose pid
    // has no process, and keeps one whose pid is alive.
    const std::string live = ini + ".tmp." + std::to_string(::getpid()) + ".999";
    testsupport::writeFile(stale, "[LOGIN]\nAcount=half");
    testsupport::writeFile(live, "[LOGIN]\nAcount=busy");
    // A temporary of a different file is left alone even though its pid differs from ours.
    testsupport::writeFile(dir.file("other.ini.tmp.1.0"), "not ours");
    ASSERT_EQ(platform::profile::writeString(ini, "LOGIN", "autoLogin", "1"), 0u);
    EXPECT_FALSE(fs::exists(stale));
    EXPECT_TRUE(fs::exists(live));
    EXPECT_TRUE(fs::exists(dir.file("other.ini.tmp.1.0")));
    // Earlier keys survive a write of another key; the last Acount written was player4.
    EXPECT_EQ(platform::profile::getString(ini, "LOGIN", "Acount"), "player4");
    EXPECT_EQ(platform::profile::getInt(ini, "LOGIN", "autoLogin", 0), 1);
}

TEST(ProfileWrite, AKilledWriterLeavesTheOldFileWhole) {
    testsupport::TempDir dir;
    const std::string ini = dir.file("configure.ini");
    ASSERT_EQ(platform::profile::writeString(ini, "LOGIN", "Acount", "before"), 0u);
    // Children write as fast as they can and are killed at some point of a write.
    for (int round = 0; round < 5; ++round) {
        pid_t child = ::fork();
        if (child == 0) {
            // The child loops until killed, always rewriting the same value, so any read other
            // than before means a torn or missing file.
            for (int i = 0;; ++i)
                platform::profile::writeString(ini, "LOGIN", "Acount", "before");
        }
        ASSERT_GT(child, 0);
        ::usleep(20000);
        ::kill(child, SIGKILL);
        int status = 0;
        ::waitpid(child, &status, 0);
        // After each kill the file must still read whole, with the old value.
        EXPECT_EQ(platform::profile::getString(ini, "LOGIN", "Acount"), "before");
    }
    ASSERT_EQ(platform::profile::writeString(ini, "LOGIN", "Acount", "after"), 0u);
    // Temporaries left by the killed children carry dead pids, so this write clears them and only
    // configure.ini remains.
    EXPECT_EQ(namesIn(dir.path()), std::vector<std::string>{"configure.ini"});
}

TEST(RegistryValues, ANumberThatIsNoNumberReadsAsMissing) {
    testsupport::ScopedEnvironment env;
    const std::string key = "SOFTWARE\\Marlowen\\Brindleway";
    ASSERT_EQ(platform::registry::setDword(Hive::LocalMachine, key, "EnableLUA", 1), 0u);
    // The hive is a text file holding the value as a tab-separated line; its stored text is
    // swapped in place to see how getDword parses it.
    const std::string hive = env.platformDir() + "/registry/HKLM";
    const std::string text = testsupport::readFile(hive);
    const std::string field = "\tREG_DWORD\t1\n";
    ASSERT_NE(text.find(field), std::string::npos) << text;
    struct Case {
        const char* stored;
        unsigned long rc;
        uint32_t value;
    };
    // Only plain decimal digits within 32 bits are accepted: 4294967295 reads back, while empty
    // text, a sign, trailing letters, a hex prefix and 4294967296 or more give 2.
    const Case cases[] = {
        {"7", 0, 7},          {"4294967295", 0, 4294967295u},
        {"abc", 2, 0},        {"", 2, 0},
        {"12x", 2, 0},        {"-1", 2, 0},
        {"4294967296", 2, 0}, {"99999999999999999999999", 2, 0},
        {"0x10", 2, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.stored);
        std::string edited = text;
        edited.replace(edited.find(field), field.size(), std::string("\tREG_DWORD\t") + c.stored + "\n");
        testsupport::writeFile(hive, edited);
        uint32_t value = 12345;
        EXPECT_EQ(platform::registry::getDword(Hive::LocalMachine, key, "EnableLUA", value), c.rc);
        // On failure the output is left untouched, so value keeps 12345.
        EXPECT_EQ(value, c.rc == 0 ? c.value : 12345u);
    }
}

TEST(OwnerOnly, EveryObjectOnDiskIsTheOwnersAlone) {
    // A window's socket notifier wants an application object.
    if (!QCoreApplication::instance()) {
        static int argc = 1;
        static char name[] = "platform_tests";
        static char* argv[] = {name, nullptr};
        static QCoreApplication app(argc, argv);
    }
    // Each kind of object is created under a fresh platform folder: a registry value, a named
    // mapping, and a window that is renamed and made foreground.
    testsupport::ScopedEnvironment env;
    ASSERT_EQ(platform::registry::setString(Hive::CurrentUser, "SOFTWARE\\Marlowen\\Brindleway", "client_guid",
                                            "FEDCBA9876543210FEDCBA9876543210"),
              0u);
    unsigned long err = 0;
    auto mapping = platform::NamedMapping::create("Xxqsyf\\owner-only", 256, err);
    ASSERT_TRUE(mapping);
    auto window = platform::desktop::Window::create("Qt5QWindowIcon", "owner only", nullptr);
    ASSERT_TRUE(window);
    window->setTitle("owner only, renamed");
    ASSERT_TRUE(platform::desktop::setForegroundWindow(window->handle()));

    size_t seen = 0;
    // lstat judges a link by itself rather than its target; folders and files alike must have no
    // group or other permission bits.
    for (const auto& e : fs::recursive_directory_iterator(env.platformDir())) {
        struct stat st {};
        ASSERT_EQ(::lstat(e.path().c_str(), &st), 0);
        SCOPED_TRACE(e.path().string());
        if (S_ISDIR(st.st_mode))
            EXPECT_EQ(st.st_mode & 0077, 0u);
        else
            EXPECT_EQ(st.st_mode & 0077, 0u);
        ++seen;
    }
    // At least five entries must be found, so a nearly empty folder cannot pass.
    EXPECT_GE(seen, 5u);
}

} // namespace
