// The CA whose certificate the programs trust with their built-in settings: this build's own, its
// key out of other users' reach, and no other build's signature trusted.
#include <gtest/gtest.h>

#include <cerrno>
#include <fcntl.h>
#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

#include "app/core/settings.h"
#include "app/core/signtool.h"
#include "platform/environment.h"
#include "tests/support/foreign_user.h"
#include "tests/support/signing.h"
#include "tests/support/test_env.h"

namespace {

using testsupport::SigningAuthority;

TEST(BuildCa, TheKeyIsItsOwnersAlone) {
    if (!testsupport::buildSignsAsMaker())
        GTEST_SKIP() << testsupport::kNoMakerKey;
    testsupport::TempDir dir;
    SigningAuthority maker = SigningAuthority::maker(dir.path());
    ASSERT_TRUE(maker.ok());
    const std::string key = maker.caKeyPath();
    const std::string folder = std::filesystem::path(key).parent_path().string();
    struct stat st {};
    ASSERT_EQ(::stat(key.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 077, 0u) << std::oct << st.st_mode;
    ASSERT_EQ(::stat(folder.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 077, 0u) << std::oct << st.st_mode;
    // Nothing the build installs or copies beside the programs is the key.
    EXPECT_NE(testsupport::readFile(testsupport::binPath("maker_ca.pem")).find("BEGIN CERTIFICATE"), std::string::npos);
    EXPECT_EQ(testsupport::readFile(testsupport::binPath("maker_ca.pem")).find("PRIVATE KEY"), std::string::npos);

    if (!testsupport::ForeignUser::available())
        GTEST_SKIP() << "another user's try needs a test run as root";
    testsupport::ForeignUser stranger;
    // 0: refused, 1: the key was read, 2: another failure.
    ASSERT_TRUE(stranger.start([&key](int) {
        char byte = 0;
        int fd = ::open(key.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd >= 0)
            return ::read(fd, &byte, 1) == 1 ? 1 : 2;
        return errno == EACCES ? 0 : 2;
    }));
    int code = -1;
    ASSERT_TRUE(stranger.wait(code));
    EXPECT_EQ(code, 0) << "another local user could read " << key;
}

// Through the trust check the programs run with no setting at all: maker_ca.pem beside them.
TEST(BuildCa, OnlyThisBuildsSignaturesAreTrustedAsInstalled) {
    if (!testsupport::buildSignsAsMaker())
        GTEST_SKIP() << testsupport::kNoMakerKey;
    testsupport::ScopedEnvironment env;
    ASSERT_EQ(settings().SIGNER_CA_CERT.toStdString(), platform::exeDir() + "/maker_ca.pem");
    testsupport::TempDir dir;
    const struct {
        const char* name;
        SigningAuthority authority;
        bool trusted;
    } cases[] = {
        {"this build", SigningAuthority::maker(dir.path() + "/this"), true},
        {"another build", SigningAuthority::anotherBuild(dir.path() + "/other"), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(c.authority.ok());
        const std::string out = dir.file(std::string(c.name) + ".exe");
        ASSERT_TRUE(c.authority.signAsMaker(testsupport::binPath("recordargs"), out));
        auto file = CommonUtils::SignedFile::open(out);
        ASSERT_TRUE(file);
        EXPECT_TRUE(file->verifySigner());
        EXPECT_EQ(file->verifyTrust(), c.trusted);
    }
}

} // namespace
