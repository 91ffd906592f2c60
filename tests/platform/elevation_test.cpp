// The real elevation layer: the system version the program is told, and how a relaunch that cannot
// start is reported (only a declined prompt or a missing program file ends the program).
#include "platform/elevation.h"
#include "platform/environment.h"
#include "platform/error_codes.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <unistd.h>

namespace {

// Where the relaunch looks for pkexec: on the PATH, as the user's shell would.
bool elevationToolInstalled() {
    const char* path = std::getenv("PATH");
    std::string dirs = path ? path : "";
    for (size_t start = 0; start <= dirs.size();) {
        size_t end = dirs.find(':', start);
        if (end == std::string::npos)
            end = dirs.size();
        std::string dir = dirs.substr(start, end - start);
        start = end + 1;
        if (!dir.empty() && ::access((dir + "/pkexec").c_str(), X_OK) == 0)
            return true;
    }
    return false;
}

TEST(Elevation, SystemVersionIsTheOneTheProgramIsTold) {
    int major = 0, minor = 0;
    ASSERT_TRUE(platform::elevation().systemVersion(major, minor));
    EXPECT_EQ(major, 6);
    EXPECT_EQ(minor, 2);
}

TEST(Elevation, RelaunchFailuresKeepTheirKind) {
    EXPECT_EQ(platform::elevation().relaunchElevated("/no/such/folder/Brindleway.exe", {"x"}),
              platform::kErrorFileNotFound);
    if (elevationToolInstalled())
        GTEST_SKIP() << "an elevation tool is installed; a relaunch would really start it";
    unsigned long rc = platform::elevation().relaunchElevated(platform::exePath(), {"x"});
    EXPECT_EQ(rc, platform::kErrorNoAssociation) << "no tool is neither a refusal nor a missing program";
}

} // namespace
