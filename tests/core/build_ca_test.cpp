// The CA whose certificate the programs trust with their built-in settings: this build's own, its
// key out of other users' reach, and no other build's signature trusted.
#include <gtest/gtest.h>

#include "app/core/settings.h"
#include "app/core/signtool.h"
#include "platform/environment.h"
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
    // Nothing the build installs or copies beside the programs is the key.
    EXPECT_NE(testsupport::readFile(testsupport::binPath("maker_ca.pem")).find("BEGIN CERTIFICATE"), std::string::npos);
    EXPECT_EQ(testsupport::readFile(testsupport::binPath("maker_ca.pem")).find("PRIVATE KEY"), std::string::npos);
    testsupport::expectOwnersAlone(maker.caKeyPath());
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
