/*
 * Tests the QAppManager helpers against real files and processes: clearing log folders by age,
 * starting a child process, looking up error texts, reading a version from a file marker, and
 * deleting files. The cleanup and start fixtures derive from LoggedTest, which supplies logText().
 * Each fixture's TearDown checks that no secret setting value appears in that text before the base
 * TearDown runs. setAge and plant build log files with a chosen modification time, so the age rule
 * can be checked at exact day edges. The enumeration seam lets a test fix the order of entries and
 * make chosen deletions fail. ClearExpiredLogs.TearDown resets the seam so it never carries into
 * the next test.
 */
#include "app/core/qappmanager.h"
#include "app/core/settings.h"
#include "platform/file_enum.h"
#include "tests/support/logged_test.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <ctime>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sys/stat.h>

namespace fs = std::filesystem;
using Utils::QAppManager;

namespace {

// Converts the secret setting values to std::string so they can be searched for in the log text.
std::vector<std::string> secrets() {
    std::vector<std::string> out;
    for (const QString& s : secretSettingValues())
        out.push_back(s.toStdString());
    return out;
}

// Sets the file's last write to `daysAgo` UTC calendar days before today, at the given UTC time of day.
void setAge(const std::string& path, int daysAgo, int secondOfDay) {
    const std::time_t now = std::time(nullptr);
    // Truncating to a multiple of 86400 gives the current UTC midnight, since time_t counts
    // seconds from a UTC epoch. For example, daysAgo 7 and secondOfDay 3600 gives that midnight
    // minus 604800 plus 3600.
    const std::time_t midnight = now - now % 86400;
    const std::time_t t = midnight - static_cast<std::time_t>(daysAgo) * 86400 + secondOfDay;
    struct timespec times[2] = {{t, 0}, {t, 0}};
    // Both the access time and the modification time get t. AT_SYMLINK_NOFOLLOW changes a link's
    // own time, which the symbolic-link test relies on to make the link itself look old.
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

// The default time of day is noon UTC. Parent folders are created first, so a nested path such as
// sub/deeper/old.log can be planted directly.
void plant(const std::string& path, int daysAgo, int secondOfDay = 12 * 3600) {
    fs::create_directories(fs::path(path).parent_path());
    testsupport::writeFile(path, "log line\r\n");
    setAge(path, daysAgo, secondOfDay);
}

class ClearExpiredLogs : public testsupport::LoggedTest {
protected:
    void TearDown() override {
        platform::files::resetEnumerationSeam();
        testsupport::expectNoSecrets(logText(), secrets(), "the log");
        LoggedTest::TearDown();
    }
    // Path inside the temp folder's log folder; an empty rel gives the folder itself.
    std::string logs(const std::string& rel = "") const { return dir_.file("log/" + rel); }
    testsupport::TempDir dir_;
};

struct AgeCase {
    int daysAgo;
    int secondOfDay;
    bool deleted;
};

// The rows show the rule: a file is deleted once its UTC calendar date is seven or more days
// before today, whatever its time of day. Day 6 at 23:59:59 is kept, day 7 at 00:00:00 is deleted,
// and a date in the future is kept.
TEST_F(ClearExpiredLogs, AgeCountsUtcCalendarDays) {
    const AgeCase table[] = {
        {0, 0, false},    {1, 0, false},   {1, 86399, false}, {6, 0, false},  {6, 86399, false}, {7, 0, true},
        {7, 86399, true}, {8, 3600, true}, {30, 0, true},     {-2, 0, false}, // written in the future: kept
    };
    // Files are named by row index so the second loop can find each row's file again.
    int i = 0;
    for (const auto& c : table)
        plant(logs("f" + std::to_string(i++) + ".log"), c.daysAgo, c.secondOfDay);
    EXPECT_TRUE(QAppManager::clearExpiredLogs(logs()));
    i = 0;
    for (const auto& c : table) {
        EXPECT_EQ(!fs::exists(logs("f" + std::to_string(i) + ".log")), c.deleted)
            << "age " << c.daysAgo << " days, second " << c.secondOfDay;
        ++i;
    }
    // Deletions that succeed write nothing to the log.
    EXPECT_EQ(logText(), "");
}

// Read-only files are still deleted and subfolders are searched at any depth. A subfolder itself
// stays in place even when files inside it are deleted.
TEST_F(ClearExpiredLogs, ReadOnlyFilesAndSubFolders) {
    plant(logs("readonly.log"), 8);
    ::chmod(logs("readonly.log").c_str(), 0444);
    plant(logs("sub/old.log"), 9);
    plant(logs("sub/new.log"), 2);
    plant(logs("sub/deeper/old.log"), 10);
    EXPECT_TRUE(QAppManager::clearExpiredLogs(logs()));
    EXPECT_FALSE(fs::exists(logs("readonly.log")));
    EXPECT_FALSE(fs::exists(logs("sub/old.log")));
    EXPECT_FALSE(fs::exists(logs("sub/deeper/old.log")));
    EXPECT_TRUE(fs::exists(logs("sub/new.log")));
    EXPECT_TRUE(fs::is_directory(logs("sub/deeper")));
}

// A folder that does not exist counts as success, with or without a trailing slash, and logs
// nothing.
TEST_F(ClearExpiredLogs, MissingFolderIsFine) {
    EXPECT_TRUE(QAppManager::clearExpiredLogs(dir_.file("no-such-folder")));
    EXPECT_TRUE(QAppManager::clearExpiredLogs(dir_.file("no-such-folder/")));
    EXPECT_EQ(logText(), "");
}

// Sorting by name puts a.log first, so its failure decides that b.log is never tried.
// removeFailure returns 5 for a.log, whose text in the format table is Access is denied, and 0 for
// everything else.
TEST_F(ClearExpiredLogs, FirstFailureStopsTheFolder) {
    plant(logs("a.log"), 9);
    plant(logs("b.log"), 9);
    platform::files::EnumerationSeam seam;
    seam.arrange = [](const std::string&, std::vector<platform::files::FolderEntry>& entries) {
        std::sort(entries.begin(), entries.end(), [](auto& x, auto& y) { return x.name < y.name; });
    };
    seam.removeFailure = [this](const std::string& path) { return path == logs("a.log") ? 5ul : 0ul; };
    platform::files::setEnumerationSeam(seam);
    EXPECT_FALSE(QAppManager::clearExpiredLogs(logs()));
    EXPECT_TRUE(fs::exists(logs("a.log")));
    EXPECT_TRUE(fs::exists(logs("b.log"))) << "the second file waits for the next run";
    const std::string text = logText();
    // The system's text keeps its own line end in front of the log line's.
    EXPECT_NE(text.find("[ERROR]:delete log file err : Access is denied.\r\r\n\r\n"), std::string::npos) << text;
    // find and rfind agree only when [ERROR] occurs exactly once.
    EXPECT_EQ(text.find("[ERROR]"), text.rfind("[ERROR]")) << "logged once";
}

// A failure inside a subfolder stops only that subfolder. The top-level result stays true and
// top.log is still deleted.
TEST_F(ClearExpiredLogs, SubFolderFailureLeavesTheParentResult) {
    plant(logs("sub/stuck.log"), 9);
    plant(logs("top.log"), 9);
    platform::files::EnumerationSeam seam;
    seam.removeFailure = [this](const std::string& path) { return path == logs("sub/stuck.log") ? 5ul : 0ul; };
    platform::files::setEnumerationSeam(seam);
    EXPECT_TRUE(QAppManager::clearExpiredLogs(logs()));
    EXPECT_TRUE(fs::exists(logs("sub/stuck.log")));
    EXPECT_FALSE(fs::exists(logs("top.log")));
}

// A link to a folder is not followed, and a link to a file is neither removed nor followed, even
// though the targets and the file link all carry times 30 days old. Only the real old file is
// deleted.
TEST_F(ClearExpiredLogs, PlantedSymbolicLinksAreLeftAlone) {
    plant(dir_.file("elsewhere/precious.log"), 30);
    plant(dir_.file("elsewhere/inner/precious.log"), 30);
    fs::create_directories(logs());
    fs::create_symlink(dir_.file("elsewhere"), logs("linked-folder"));
    fs::create_symlink(dir_.file("elsewhere/precious.log"), logs("linked-file.log"));
    setAge(logs("linked-file.log"), 30, 0); // the link itself looks old too
    plant(logs("old.log"), 30);
    EXPECT_TRUE(QAppManager::clearExpiredLogs(logs()));
    EXPECT_FALSE(fs::exists(logs("old.log")));
    EXPECT_TRUE(fs::exists(dir_.file("elsewhere/precious.log")));
    EXPECT_TRUE(fs::exists(dir_.file("elsewhere/inner/precious.log")));
    EXPECT_TRUE(fs::is_symlink(logs("linked-folder")));
    EXPECT_TRUE(fs::is_symlink(logs("linked-file.log")));
}

class StartProcess : public testsupport::LoggedTest {
protected:
    void TearDown() override {
        testsupport::expectNoSecrets(logText(), secrets(), "the log");
        LoggedTest::TearDown();
    }
    testsupport::TempDir dir_;
};

// The missing program yields error code 2. The regex accepts any line number, and exactly one
// newline shows that the failure wrote a single log line.
TEST_F(StartProcess, MissingProgramLogsErrorTwo) {
    EXPECT_FALSE(QAppManager::startProcess(dir_.file("Brindleway_Setup.exe"), "silence"));
    const std::string text = logText();
    // A class method's line: the place piece (method and line number) comes before the text.
    EXPECT_TRUE(std::regex_search(
        text, std::regex("\\[ERROR\\]:Utils::QAppManager::startProcess[0-9]+createprocess failed,err : 2\r\n")))
        << text;
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1);
}

// startProcess passes its second argument as the child's full command line, so the quoted path
// with a space reaches touch as one argument. If the line were split at the space, a file named a
// would appear.
TEST_F(StartProcess, CommandLineIsTheChildsWholeCommandLine) {
    // touch gets the first word as its own name and creates the quoted file.
    const std::string target = dir_.file("a b.txt");
    ASSERT_TRUE(QAppManager::startProcess("/usr/bin/touch", "touch \"" + target + "\""));
    // The child runs on its own, so the test polls for up to 20 seconds for the file to appear.
    EXPECT_TRUE(testsupport::waitFor([&] { return fs::exists(target); }, std::chrono::seconds(20)));
    EXPECT_FALSE(fs::exists(dir_.file("a")));
    EXPECT_EQ(logText(), "");
}

// Known codes give a fixed text ending in CRLF. Codes with no text, such as 999999 and 4000, give
// an empty string rather than a generic message.
TEST(FormatErrorMessage, CodeTable) {
    const std::pair<unsigned long, const char*> table[] = {
        {2, "The system cannot find the file specified.\r\n"},
        {5, "Access is denied.\r\n"},
        {183, "Cannot create a file when that file already exists.\r\n"},
        {1060, "The specified service does not exist as an installed service.\r\n"},
        {1223, "The operation was canceled by the user.\r\n"},
        {10061, "No connection could be made because the target machine actively refused it.\r\n"},
        {28, "No space left on device\r\n"}, // other numbers are errno values
        {999999, ""},
        {4000, ""},
    };
    for (auto& [code, text] : table)
        EXPECT_EQ(QAppManager::formatErrorMessage(code), text) << code;
}

TEST(GetFileVersion, OurProgramsCarryTheProjectVersion) {
    EXPECT_EQ(QAppManager::getFileVersion(testsupport::binPath("Brindleway.exe")), BRINDLEWAY_VERSION);
    EXPECT_EQ(std::string(BRINDLEWAY_VERSION), "2.0.1.11");
}

TEST(GetFileVersion, MarkerTable) {
    testsupport::TempDir dir;
    const std::string marker = std::string("BRINDLEWAY_FILE_") + "VERSION=";
    const std::string filler(200000, 'z'); // more than one read chunk
    // A version must be exactly four dot-separated numbers, each at most 65535, ending at a NUL or
    // at the end of the file. Three parts, a part of 65536, or letters give an empty result. A
    // marker with nothing valid after it is skipped in favour of a later marker.
    const std::pair<std::string, std::string> table[] = {
        {"\x7f"
         "ELF" +
             marker + "2.0.1.11" + std::string(1, '\0'),
         "2.0.1.11"},
        {filler + marker + "1.2.3.4", "1.2.3.4"},
        {std::string(65536 - 10, 'q') + marker + "65535.0.0.7" + '\0', "65535.0.0.7"}, // across a chunk edge
        {marker + std::string(1, '\0') + "x" + marker + "9.8.7.6", "9.8.7.6"},         // a bare marker first
        {marker + "2.0.1", ""},
        {marker + "2.0.1.65536", ""},
        {marker + "a.b.c.d", ""},
        {"no marker here", ""},
        {"", ""},
    };
    int i = 0;
    for (auto& [content, expected] : table) {
        const std::string path = dir.file("f" + std::to_string(i++));
        testsupport::writeFile(path, content);
        EXPECT_EQ(QAppManager::getFileVersion(path), expected) << "case " << i - 1;
    }
    // A missing file also gives an empty string.
    EXPECT_EQ(QAppManager::getFileVersion(dir.file("missing")), "");
}

// Read-only mode does not stop the deletion, and the second call covers a path that no longer
// exists.
TEST(DeleteFile, RemovesReadOnlyFilesAndIgnoresMissingOnes) {
    testsupport::TempDir dir;
    const std::string path = dir.file("x.exe");
    testsupport::writeFile(path, "x");
    ::chmod(path.c_str(), 0444);
    QAppManager::deleteFile(path);
    EXPECT_FALSE(fs::exists(path));
    QAppManager::deleteFile(path);
}

} // namespace
