/*
 * Tests the folder enumeration layer. Folder::open gives a handle on a real directory, and list
 * reports each entry's kind without following symbolic links. openChild and removeFile refuse to
 * act through links or on the wrong kind, and a seam can reorder listings and force removal
 * failures. SetUp builds logs with a file, a subfolder and two links into a sibling outside
 * folder, so any act that followed a link would show on outside/victim.log.
 */
#include "platform/file_enum.h"
#include "tests/support/test_env.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <unistd.h>

namespace fs = std::filesystem;
using platform::files::EntryKind;
using platform::files::Folder;
using platform::files::FolderEntry;

namespace {

class FileEnumTest : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(dir_.file("logs/sub"));
        fs::create_directories(dir_.file("outside"));
        testsupport::writeFile(dir_.file("logs/a.log"), "a");
        testsupport::writeFile(dir_.file("outside/victim.log"), "v");
        fs::create_symlink(dir_.file("outside"), dir_.file("logs/linked-folder"));
        fs::create_symlink(dir_.file("outside/victim.log"), dir_.file("logs/linked-file"));
    }
    // The seam is process-wide, so it is reset after every test; otherwise a failing test could
    // leave reordering or forced failures for the next.
    void TearDown() override { platform::files::resetEnumerationSeam(); }
    testsupport::TempDir dir_;
};

TEST_F(FileEnumTest, ListsKindsWithoutFollowingLinks) {
    auto folder = Folder::open(dir_.file("logs"));
    ASSERT_TRUE(folder);
    std::vector<FolderEntry> entries;
    ASSERT_EQ(folder->list(entries), 0u);
    std::map<std::string, EntryKind> kinds;
    for (auto& e : entries)
        kinds[e.name] = e.kind;
    // Both links come out as SymbolicLink whatever they point at, so the kind is taken from the
    // entry itself and not its target.
    EXPECT_EQ(kinds, (std::map<std::string, EntryKind>{{"a.log", EntryKind::File},
                                                       {"sub", EntryKind::Folder},
                                                       {"linked-folder", EntryKind::SymbolicLink},
                                                       {"linked-file", EntryKind::SymbolicLink}}));
}

TEST_F(FileEnumTest, NeverEntersOrRemovesThroughALink) {
    auto folder = Folder::open(dir_.file("logs"));
    ASSERT_TRUE(folder);
    EXPECT_TRUE(folder->openChild("sub"));
    // openChild succeeds only for a real subfolder; a link to a folder and a plain file both give
    // null.
    EXPECT_FALSE(folder->openChild("linked-folder"));
    EXPECT_FALSE(folder->openChild("a.log"));
    // removeFile returns 5 for a link or a folder, 2 for a missing name and 0 after removing a
    // regular file; the link and its target both survive.
    EXPECT_EQ(folder->removeFile("linked-file"), 5u);
    EXPECT_EQ(folder->removeFile("sub"), 5u);
    EXPECT_EQ(folder->removeFile("missing"), 2u);
    EXPECT_TRUE(fs::exists(dir_.file("outside/victim.log")));
    EXPECT_TRUE(fs::is_symlink(dir_.file("logs/linked-file")));
    EXPECT_EQ(folder->removeFile("a.log"), 0u);
    EXPECT_FALSE(fs::exists(dir_.file("logs/a.log")));
}

TEST_F(FileEnumTest, MissingFolderCannotBeOpened) {
    EXPECT_FALSE(Folder::open(dir_.file("nothing-here")));
}

TEST_F(FileEnumTest, SeamSetsTheOrderAndFailsRemovals) {
    platform::files::EnumerationSeam seam;
    // arrange receives the folder path and the listed entries and may reorder them in place; here
    // names are sorted descending.
    seam.arrange = [](const std::string&, std::vector<FolderEntry>& entries) {
        std::sort(entries.begin(), entries.end(),
                  [](const FolderEntry& a, const FolderEntry& b) { return a.name > b.name; });
    };
    // removeFailure returns the code a removal of that path fails with, 0 letting it proceed; only
    // logs/a.log fails, with 5, and the file stays.
    seam.removeFailure = [this](const std::string& path) { return path == dir_.file("logs/a.log") ? 5ul : 0ul; };
    platform::files::setEnumerationSeam(seam);
    auto folder = Folder::open(dir_.file("logs"));
    ASSERT_TRUE(folder);
    std::vector<FolderEntry> entries;
    ASSERT_EQ(folder->list(entries), 0u);
    std::vector<std::string> names;
    for (auto& e : entries)
        names.push_back(e.name);
    EXPECT_EQ(names, (std::vector<std::string>{"sub", "linked-folder", "linked-file", "a.log"}));
    EXPECT_EQ(folder->removeFile("a.log"), 5u);
    EXPECT_TRUE(fs::exists(dir_.file("logs/a.log")));
    // After the reset the same Folder removes normally, so the seam is consulted at each call, not
    // fixed when the folder was opened.
    platform::files::resetEnumerationSeam();
    EXPECT_EQ(folder->removeFile("a.log"), 0u);
}

} // namespace
