// The signer and trust checks on signed files made with our own CA.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <sys/wait.h>
#include <unistd.h>

#include "app/core/signtool.h"
#include "tests/support/signing.h"
#include "tests/support/test_env.h"

namespace {

using CommonUtils::SignedFile;
using testsupport::SigningAuthority;

class SignToolTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        dir_ = new testsupport::TempDir();
        maker_ = new SigningAuthority(dir_->path(), "maker");
        stranger_ = new SigningAuthority(dir_->path(), "stranger");
        ASSERT_TRUE(maker_->ok());
        ASSERT_TRUE(stranger_->ok());
    }
    static void TearDownTestSuite() {
        delete stranger_;
        delete maker_;
        delete dir_;
    }

    static std::string file(const std::string& name) { return dir_->file(name); }
    // The program every case signs: a real executable.
    static std::string program() { return testsupport::binPath("recordargs"); }

    static testsupport::TempDir* dir_;
    static SigningAuthority* maker_;
    static SigningAuthority* stranger_;
};

testsupport::TempDir* SignToolTest::dir_ = nullptr;
SigningAuthority* SignToolTest::maker_ = nullptr;
SigningAuthority* SignToolTest::stranger_ = nullptr;

void flipByte(const std::string& path, long offset) {
    std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
    f.seekg(offset);
    char c = 0;
    f.read(&c, 1);
    f.seekp(offset);
    c = static_cast<char>(c ^ 0x01);
    f.write(&c, 1);
}

struct SignatureCase {
    const char* name;
    // Makes the file under test at `out`.
    std::function<bool(const std::string& out)> make;
    bool signer;
    bool trust;
};

TEST_F(SignToolTest, OnlyTheMakersValidSignaturePassesBothChecks) {
    const std::string in = program();
    const SignatureCase cases[] = {
        {"valid", [&](const std::string& out) { return maker_->signAsMaker(in, out); }, true, true},
        {"other signer",
         [&](const std::string& out) { return maker_->sign(in, out, maker_->makeSigner("Other Games Ltd.")); }, false,
         true},
        {"name differing in case",
         [&](const std::string& out) {
             return maker_->sign(in, out, maker_->makeSigner("Marlowen Softworks Co., LTD."));
         },
         false, true},
        {"name differing by a space",
         [&](const std::string& out) {
             return maker_->sign(in, out, maker_->makeSigner("Marlowen Softworks Co.,Ltd."));
         },
         false, true},
        {"name only as organisation, another common name",
         [&](const std::string& out) {
             return maker_->sign(in, out, maker_->makeSigner("/O=Marlowen Softworks Co., Ltd./CN=Build Robot"));
         },
         false, true},
        {"no certificate in the signature",
         [&](const std::string& out) {
             testsupport::SignOptions o;
             o.includeCerts = false;
             return maker_->sign(in, out, maker_->makeSigner(testsupport::MAKER_SIGNER_NAME), o);
         },
         false, false},
        {"no signature at all",
         [&](const std::string& out) {
             testsupport::writeFile(out, testsupport::readFile(in));
             return true;
         },
         false, false},
        {"untrusted root with the maker's name",
         [&](const std::string& out) { return stranger_->signAsMaker(in, out); }, true, false},
        {"not a code-signing certificate",
         [&](const std::string& out) {
             return maker_->sign(in, out, maker_->makeSigner(testsupport::MAKER_SIGNER_NAME, false));
         },
         true, false},
        {"a changed byte in the program",
         [&](const std::string& out) {
             if (!maker_->signAsMaker(in, out))
                 return false;
             flipByte(out, 100);
             return true;
         },
         true, false},
        {"a changed byte in the signature",
         [&](const std::string& out) {
             if (!maker_->signAsMaker(in, out))
                 return false;
             long size = static_cast<long>(testsupport::readFile(out).size());
             flipByte(out, size - 40);
             return true;
         },
         true, false},
        {"a trailer whose length points outside the file",
         [&](const std::string& out) {
             if (!maker_->signAsMaker(in, out))
                 return false;
             std::string bytes = testsupport::readFile(out);
             bytes[bytes.size() - 1] = '\x7f';
             testsupport::writeFile(out, bytes);
             return true;
         },
         false, false},
        {"the signature cut off",
         [&](const std::string& out) {
             if (!maker_->signAsMaker(in, out))
                 return false;
             std::string bytes = testsupport::readFile(out);
             testsupport::writeFile(out, bytes.substr(0, bytes.size() - 20));
             return true;
         },
         false, false},
        {"an empty file",
         [&](const std::string& out) {
             testsupport::writeFile(out, "");
             return true;
         },
         false, false},
    };
    int n = 0;
    for (const SignatureCase& c : cases) {
        SCOPED_TRACE(c.name);
        std::string out = file("case" + std::to_string(++n) + ".exe");
        ASSERT_TRUE(c.make(out));
        auto f = SignedFile::open(out);
        ASSERT_TRUE(f);
        EXPECT_EQ(f->verifySigner(), c.signer);
        EXPECT_EQ(f->verifyTrust(maker_->caCertPath()), c.trust);
        EXPECT_EQ(CommonUtils::SignTool::verifySigner(out), c.signer);
        EXPECT_EQ(CommonUtils::SignTool::verifySigner(std::wstring(out.begin(), out.end())), c.signer);
    }
}

TEST_F(SignToolTest, AcceptsASignatureMadeWithTheOpensslTool) {
    const std::string openssl = "/usr/bin/openssl";
    if (::access(openssl.c_str(), X_OK) != 0)
        GTEST_SKIP() << "no openssl program";
    auto signer = maker_->makeSigner(testsupport::MAKER_SIGNER_NAME);
    const std::string der = file("openssl.der");
    testsupport::ChildProcess p;
    ASSERT_TRUE(p.start(openssl, {"cms", "-sign", "-binary", "-outform", "DER", "-in", program(), "-signer",
                                  signer.cert, "-inkey", signer.key, "-certfile", maker_->caCertPath(), "-out", der}));
    int code = -1;
    ASSERT_TRUE(p.wait(std::chrono::seconds(60), &code));
    ASSERT_EQ(code, 0);
    std::string signature = testsupport::readFile(der);
    std::string bytes = testsupport::readFile(program()) + signature;
    bytes.append(CommonUtils::SIGNATURE_TRAILER_MAGIC, sizeof(CommonUtils::SIGNATURE_TRAILER_MAGIC));
    for (int i = 0; i < 4; ++i)
        bytes.push_back(static_cast<char>((signature.size() >> (8 * i)) & 0xFF));
    const std::string out = file("openssl.exe");
    testsupport::writeFile(out, bytes);
    auto f = SignedFile::open(out);
    ASSERT_TRUE(f);
    EXPECT_TRUE(f->verifySigner());
    EXPECT_TRUE(f->verifyTrust(maker_->caCertPath()));
}

TEST_F(SignToolTest, SignerNameIsTheSimpleDisplayName) {
    struct NameCase {
        const char* subject;
        const char* shown;
    };
    const NameCase cases[] = {
        {"/C=CN/O=Org/OU=Unit/CN=Common", "Common"},
        {"/C=CN/O=Org/OU=Unit", "Unit"},
        {"/C=CN/O=Org", "Org"},
        {"/C=CN/L=Town", "CN"},
        {"Marlowen 远程", "Marlowen 远程"},
    };
    int n = 0;
    for (const NameCase& c : cases) {
        SCOPED_TRACE(c.subject);
        std::string out = file("name" + std::to_string(++n) + ".exe");
        ASSERT_TRUE(maker_->sign(program(), out, maker_->makeSigner(c.subject)));
        auto f = SignedFile::open(out);
        ASSERT_TRUE(f);
        EXPECT_EQ(f->signerName(), c.shown);
    }
}

TEST_F(SignToolTest, TrustNeedsARealCaFile) {
    std::string out = file("trust.exe");
    ASSERT_TRUE(maker_->signAsMaker(program(), out));
    auto f = SignedFile::open(out);
    ASSERT_TRUE(f);
    EXPECT_TRUE(f->verifyTrust(maker_->caCertPath()));
    EXPECT_FALSE(f->verifyTrust(file("missing.pem")));
    testsupport::writeFile(file("garbage.pem"), "not a certificate");
    EXPECT_FALSE(f->verifyTrust(file("garbage.pem")));
    EXPECT_FALSE(SignedFile::open(file("no-such-file.exe")));
}

TEST_F(SignToolTest, StartRunsTheCheckedFileWithExactlyTheGivenArguments) {
    testsupport::ScopedEnvironment env;
    std::string out = file("start.exe");
    ASSERT_TRUE(maker_->signAsMaker(program(), out));
    auto f = SignedFile::open(out);
    ASSERT_TRUE(f);
    ASSERT_TRUE(f->verifySigner() && f->verifyTrust(maker_->caCertPath()));
    // The path is replaced after the check; what starts is still the file that was checked.
    testsupport::writeFile(out + ".other", "#!/bin/sh\nexit 3\n");
    ASSERT_EQ(::rename((out + ".other").c_str(), out.c_str()), 0);
    int error = -1;
    ASSERT_TRUE(f->start({"silence"}, error)) << std::strerror(error);
    EXPECT_EQ(error, 0);
    const std::string record = env.appDir() + "/recorded_args.txt";
    ASSERT_TRUE(testsupport::waitFor([&] { return ::access(record.c_str(), F_OK) == 0; }, std::chrono::seconds(20)));
    EXPECT_EQ(testsupport::readFile(record), "silence\n");
}

TEST_F(SignToolTest, StartRefusesAFileChangedAfterItWasRead) {
    std::string out = file("changed.exe");
    ASSERT_TRUE(maker_->signAsMaker(program(), out));
    auto f = SignedFile::open(out);
    ASSERT_TRUE(f);
    {
        std::ofstream append(out, std::ios::binary | std::ios::app);
        append << "tail";
    }
    int error = 0;
    EXPECT_FALSE(f->start({"silence"}, error));
    EXPECT_NE(error, 0);
}

TEST_F(SignToolTest, DiscardDeletesOnlyTheFileThatWasOpened) {
    std::string out = file("discard.exe");
    testsupport::writeFile(out, "first");
    auto first = SignedFile::open(out);
    ASSERT_TRUE(first);
    testsupport::writeFile(out + ".new", "second");
    ASSERT_EQ(::rename((out + ".new").c_str(), out.c_str()), 0);
    first->discard();
    EXPECT_EQ(testsupport::readFile(out), "second");
    auto second = SignedFile::open(out);
    ASSERT_TRUE(second);
    second->discard();
    EXPECT_NE(::access(out.c_str(), F_OK), 0);
}

} // namespace
