/*
 * Checks which files start-up removes beside the setup program. The files are made in a temporary
 * folder, and removeSetupLeftovers gets the setup program's path. The test then expects every name
 * in one list to be gone and every name in the other to remain. A second call, and a call for a
 * path in a folder that does not exist, must both finish without fault.
 */
#include "app/core/startup.h"
#include "tests/support/test_env.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace {

// Start-up clears the setup program and the partial downloads of it, and nothing else.
TEST(SetupLeftovers, SetupAndItsPartialDownloadsGoOthersStay) {
    testsupport::TempDir dir;
    const std::string setup = dir.file("Brindleway_Setup.exe");
    // Removed: the exact name, and the name followed by a dot and exactly six letters or digits.
    const char* removed[] = {"Brindleway_Setup.exe", "Brindleway_Setup.exe.a1B2c3", "Brindleway_Setup.exe.XXXXXX",
                             "Brindleway_Setup.exe.000000"};
    // Kept: five or seven characters after the dot, a hyphen among them, nothing after the dot,
    // another prefix, or no dot at all.
    const char* kept[] = {"Brindleway_Setup.exe.a1B2c",
                          "Brindleway_Setup.exe.a1B2c3d",
                          "Brindleway_Setup.exe.a1-2c3",
                          "Brindleway_Setup.exe.",
                          "Other_Setup.exe.a1B2c3",
                          "Brindleway_Setup.exeXa1B2c3",
                          "update.ini",
                          "Brindleway.exe"};
    for (const char* name : removed)
        testsupport::writeFile(dir.file(name), "x");
    for (const char* name : kept)
        testsupport::writeFile(dir.file(name), "x");
    removeSetupLeftovers(setup);
    for (const char* name : removed)
        EXPECT_FALSE(std::filesystem::exists(dir.file(name))) << name;
    for (const char* name : kept)
        EXPECT_TRUE(std::filesystem::exists(dir.file(name))) << name;
    // Nothing left to remove, or no folder at all: no fault.
    removeSetupLeftovers(setup);
    removeSetupLeftovers(dir.file("missing/Brindleway_Setup.exe"));
}

} // namespace
