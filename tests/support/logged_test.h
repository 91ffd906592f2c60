// A test fixture whose process-wide Logger writes to a private file, and a check that a text holds
// none of the given secret values. Header only: it needs the core library, which not every test
// module links.
#pragma once

#include "app/core/logger.h"
#include "tests/support/test_env.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace testsupport {

// Adds a failure for every secret (non-empty) that occurs in `text`.
inline void expectNoSecrets(const std::string& text, const std::vector<std::string>& secrets, const std::string& what) {
    for (const auto& s : secrets) {
        if (!s.empty() && text.find(s) != std::string::npos)
            ADD_FAILURE() << what << " holds a secret setting value";
    }
}

// Opens the Logger on logPath() for the test and closes it afterwards.
class LoggedTest : public ::testing::Test {
protected:
    void SetUp() override {
        Logger::destroyInstance();
        Logger::instance(logPath(), true);
    }
    void TearDown() override { Logger::destroyInstance(); }
    std::string logPath() const { return logDir_.file("log/Test.log"); }
    std::string logText() const { return readFile(logPath()); }

private:
    TempDir logDir_;
};

} // namespace testsupport
