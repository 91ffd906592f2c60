// The real elevation layer: the system version the program is told, and how a relaunch is answered
// (only a declined prompt or a missing program file ends the program). Each case brings its own
// PATH: a folder with env and, where the case has one, a stand-in pkexec.
#include "platform/elevation.h"
#include "platform/environment.h"
#include "platform/error_codes.h"
#include "tests/support/test_env.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

// PATH and the stand-in's answer for the time of a case, restored after it.
class ScopedVariable {
public:
    ScopedVariable(const char* name, const char* value) : name_(name) {
        const char* old = std::getenv(name);
        had_ = old != nullptr;
        old_ = old ? old : "";
        if (value)
            ::setenv(name, value, 1);
        else
            ::unsetenv(name);
    }
    ~ScopedVariable() {
        if (had_)
            ::setenv(name_, old_.c_str(), 1);
        else
            ::unsetenv(name_);
    }

private:
    const char* name_;
    bool had_ = false;
    std::string old_;
};

TEST(Elevation, SystemVersionIsTheOneTheProgramIsTold) {
    int major = 0, minor = 0;
    ASSERT_TRUE(platform::elevation().systemVersion(major, minor));
    EXPECT_EQ(major, 6);
    EXPECT_EQ(minor, 2);
}

// Two folders for PATH, each with env: one with the stand-in pkexec, one without any.
struct ToolFolders {
    ToolFolders() {
        for (const std::string& folder : {withPkexec, withoutPkexec}) {
            std::filesystem::create_directory(folder);
            std::filesystem::create_symlink("/usr/bin/env", folder + "/env");
        }
        std::filesystem::copy_file(testsupport::binPath("pkexec_standin"), withPkexec + "/pkexec");
    }
    testsupport::TempDir dir;
    const std::string withPkexec = dir.file("with-pkexec");
    const std::string withoutPkexec = dir.file("without-pkexec");
};

// The stand-in becomes root only for a caller that is root already (it is not set-user-id here).
bool grantable() {
    return ::geteuid() == 0;
}

TEST(Elevation, ARelaunchIsAnsweredAsTheToolAnswersIt) {
    ToolFolders tools;
    const struct {
        const char* what;
        std::string path;
        const char* answer; // the stand-in's, null: granted
        std::string exe;
        std::vector<std::string> args;
        unsigned long result;
    } cases[] = {
        {"a missing program file",
         tools.withPkexec,
         nullptr,
         "/no/such/folder/Brindleway.exe",
         {"x"},
         platform::kErrorFileNotFound},
        {"no elevation tool", tools.withoutPkexec, nullptr, platform::exePath(), {"x"}, platform::kErrorNoAssociation},
        {"the prompt dismissed", tools.withPkexec, "126", platform::exePath(), {"x"}, platform::kErrorCancelled},
        {"not authorised", tools.withPkexec, "127", platform::exePath(), {"x"}, platform::kErrorAccessDenied},
        // pkexec ends with its program's code: a 127 of the program is no refusal.
        {"granted, the program ends at once with 127",
         tools.withPkexec,
         nullptr,
         "/bin/sh",
         {"-c", "exit 127"},
         platform::kErrorSuccess},
    };
    for (const auto& c : cases) {
        if (!c.answer && c.result == platform::kErrorSuccess && !grantable()) {
            std::cout << "skipped without root: " << c.what << "\n";
            continue;
        }
        ScopedVariable path("PATH", c.path.c_str());
        ScopedVariable answer("PKEXEC_STANDIN_EXIT", c.answer);
        EXPECT_EQ(platform::elevation().relaunchElevated(c.exe, c.args), c.result) << c.what;
    }
}

TEST(Elevation, AWaitedElevatedStartIsAnsweredAsTheToolAnswersIt) {
    ToolFolders tools;
    const struct {
        const char* what;
        std::string path;
        const char* answer;
        unsigned long result;
        unsigned long exitCode; // when started
    } cases[] = {
        {"no elevation tool", tools.withoutPkexec, nullptr, platform::kErrorFileNotFound, 0},
        {"the prompt dismissed", tools.withPkexec, "126", platform::kErrorCancelled, 0},
        {"not authorised", tools.withPkexec, "127", platform::kErrorAccessDenied, 0},
        {"granted, the program ends at once with 127", tools.withPkexec, nullptr, platform::kErrorSuccess, 127},
    };
    for (const auto& c : cases) {
        if (!c.answer && c.result == platform::kErrorSuccess && !grantable()) {
            std::cout << "skipped without root: " << c.what << "\n";
            continue;
        }
        ScopedVariable path("PATH", c.path.c_str());
        ScopedVariable answer("PKEXEC_STANDIN_EXIT", c.answer);
        unsigned long exitCode = 0;
        EXPECT_EQ(platform::elevation().startElevatedAndWait("/bin/sh", {"-c", "exit 127"}, std::chrono::seconds(30),
                                                             &exitCode),
                  c.result)
            << c.what;
        if (c.result == platform::kErrorSuccess) {
            EXPECT_EQ(exitCode, c.exitCode) << c.what;
        }
    }
}

} // namespace
