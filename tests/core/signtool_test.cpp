// The signer and trust checks on signed files made with our own CA.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "app/core/signtool.h"
#include "tests/support/signing.h"
#include "tests/support/test_env.h"

namespace {

using CommonUtils::SignedFile;
using testsupport::SigningAuthority;

// Suite-wide fixture: one temporary folder holds two signing authorities, each with its own root.
// Only maker_'s CA is ever passed as the trust root. stranger_ stands for a root that is not
// trusted, even when it signs with the maker's name.
class SignToolTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        dir_ = new testsupport::TempDir();
        maker_ = new SigningAuthority(dir_->path(), "maker");
        stranger_ = new SigningAuthority(dir_->path(), "stranger");
        ASSERT_TRUE(maker_->ok());
        ASSERT_TRUE(stranger_->ok());
    }
    // Both authorities are deleted before the folder they were created in.
    static void TearDownTestSuite() {
        delete stranger_;
        delete maker_;
        delete dir_;
    }

    static std::string file(const std::string& name) { return dir_->file(name); }
    // The program every case signs: a real executable.
    static std::string program() { return testsupport::binPath("recordargs"); }

    // Static raw pointers, so the authorities are built once for the whole suite rather than once
    // for each test.
    static testsupport::TempDir* dir_;
    static SigningAuthority* maker_;
    static SigningAuthority* stranger_;
};

testsupport::TempDir* SignToolTest::dir_ = nullptr;
SigningAuthority* SignToolTest::maker_ = nullptr;
SigningAuthority* SignToolTest::stranger_ = nullptr;

// XOR with 0x01 toggles the lowest bit, so a second call at the same offset restores the original
// byte. The cache test relies on this.
void flipByte(const std::string& path, long offset) {
    std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
    f.seekg(offset);
    char c = 0;
    f.read(&c, 1);
    f.seekp(offset);
    c = static_cast<char>(c ^ 0x01);
    f.write(&c, 1);
}

// Reads the trailer's last four bytes as a little-endian 32-bit length. For example, the bytes
// 0x10 0x02 0x00 0x00 give 0x0210 = 528.
uint32_t trailerLength(const std::string& bytes) {
    uint32_t n = 0;
    for (int i = 0; i < 4; ++i)
        n |= static_cast<uint32_t>(static_cast<unsigned char>(bytes[bytes.size() - 4 + i])) << (8 * i);
    return n;
}

// Builds the trailer layout: body, then the magic, then the length in little-endian order, lowest
// byte first.
std::string withTrailer(const std::string& body, uint32_t length) {
    std::string out = body;
    out.append(CommonUtils::SIGNATURE_TRAILER_MAGIC, sizeof(CommonUtils::SIGNATURE_TRAILER_MAGIC));
    for (int i = 0; i < 4; ++i)
        out.push_back(static_cast<char>((length >> (8 * i)) & 0xFF));
    return out;
}

// Rewrites a signed file: content, signature, what goes between the signature and the trailer,
// the trailer's length (the signature's plus `lengthDelta`) and what follows the trailer.
bool reshape(const std::string& path, const std::string& gap, int lengthDelta, const std::string& after) {
    // The body kept below still includes the old signature; only the trailer is cut off and
    // rewritten.
    std::string bytes = testsupport::readFile(path);
    if (bytes.size() < CommonUtils::SIGNATURE_TRAILER_SIZE)
        return false;
    // The signature length recorded by the signer; lengthDelta is applied to this value.
    uint32_t der = trailerLength(bytes);
    std::string body = bytes.substr(0, bytes.size() - CommonUtils::SIGNATURE_TRAILER_SIZE);
    testsupport::writeFile(path,
                           withTrailer(body + gap, static_cast<uint32_t>(static_cast<int>(der) + lengthDelta)) + after);
    return true;
}

// One row of the main table: how to make the file, and the expected results of the signer-name
// check and the trust check.
struct SignatureCase {
    const char* name;
    // Makes the file under test at `out`.
    std::function<bool(const std::string& out)> make;
    bool signer;
    bool trust;
};

// verifySigner and verifyTrust are judged separately. A changed byte keeps the signer name
// readable but fails trust, while a stranger's root with the right name passes the signer check
// and fails trust.
TEST_F(SignToolTest, OnlyTheMakersValidSignaturePassesBothChecks) {
    const std::string in = program();
    const SignatureCase cases[] = {
        {"valid", [&](const std::string& out) { return maker_->signAsMaker(in, out); }, true, true},
        {"other signer",
         [&](const std::string& out) { return maker_->sign(in, out, maker_->makeSigner("Other Games Ltd.")); }, false,
         true},
        {"name differing in case",
         [&](const std::string& out) {
             // Only the letter case of the last word differs from the maker's name, and the signer
             // check expects false, so the name comparison is case-sensitive.
             return maker_->sign(in, out, maker_->makeSigner("Marlowen Softworks Co., LTD."));
         },
         false, true},
        {"name differing by a space",
         [&](const std::string& out) {
             // Only the space after the comma is missing; a near match still fails the signer
             // check.
             return maker_->sign(in, out, maker_->makeSigner("Marlowen Softworks Co.,Ltd."));
         },
         false, true},
        {"name only as organisation, another common name",
         [&](const std::string& out) {
             // The expected name appears as the organisation, but the common name differs and the
             // signer check still fails.
             return maker_->sign(in, out, maker_->makeSigner("/O=Marlowen Softworks Co., Ltd./CN=Build Robot"));
         },
         false, true},
        {"no certificate in the signature",
         [&](const std::string& out) {
             // Without the certificate inside the signature, there is nothing to read a name from
             // or build a chain with, so both checks fail.
             testsupport::SignOptions o;
             o.includeCerts = false;
             return maker_->sign(in, out, maker_->makeSigner(testsupport::MAKER_SIGNER_NAME), o);
         },
         false, false},
        {"no signature at all",
         [&](const std::string& out) {
             // A plain copy of the program with no signature and no trailer.
             testsupport::writeFile(out, testsupport::readFile(in));
             return true;
         },
         false, false},
        {"untrusted root with the maker's name",
         [&](const std::string& out) { return stranger_->signAsMaker(in, out); }, true, false},
        {"not a code-signing certificate",
         [&](const std::string& out) {
             // The second argument false makes a certificate that is not for code signing. The
             // name still matches, but trust must fail.
             return maker_->sign(in, out, maker_->makeSigner(testsupport::MAKER_SIGNER_NAME, false));
         },
         true, false},
        {"a changed byte in the program",
         [&](const std::string& out) {
             if (!maker_->signAsMaker(in, out))
                 return false;
             // Offset 100 lies in the content, which the signature covers.
             flipByte(out, 100);
             return true;
         },
         true, false},
        {"a changed byte in the signature",
         [&](const std::string& out) {
             if (!maker_->signAsMaker(in, out))
                 return false;
             long size = static_cast<long>(testsupport::readFile(out).size());
             // The last 12 bytes are the trailer, so size - 40 lands 28 bytes before it, inside
             // the signature itself.
             flipByte(out, size - 40);
             return true;
         },
         true, false},
        {"a trailer whose length points outside the file",
         [&](const std::string& out) {
             if (!maker_->signAsMaker(in, out))
                 return false;
             std::string bytes = testsupport::readFile(out);
             // The last byte is the length's highest byte, so setting it to 0x7f makes the length
             // at least 0x7f000000, far beyond the file's size.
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
             // Cutting 20 bytes removes the 12-byte trailer and 8 signature bytes, so the file no
             // longer ends with the trailer the signer wrote.
             testsupport::writeFile(out, bytes.substr(0, bytes.size() - 20));
             return true;
         },
         false, false},
        {"an unsigned byte between the signature and the trailer",
         [&](const std::string& out) { return maker_->signAsMaker(in, out) && reshape(out, "X", 1, ""); }, false,
         false},
        {"a gap the trailer's length does not cover",
         [&](const std::string& out) { return maker_->signAsMaker(in, out) && reshape(out, "X", 0, ""); }, false,
         false},
        {"a trailer's length one short of the signature",
         [&](const std::string& out) { return maker_->signAsMaker(in, out) && reshape(out, "", -1, ""); }, false,
         false},
        {"a trailer's length one beyond the signature (the content's last byte)",
         [&](const std::string& out) { return maker_->signAsMaker(in, out) && reshape(out, "", 1, ""); }, false, false},
        {"an extra byte after the trailer",
         [&](const std::string& out) { return maker_->signAsMaker(in, out) && reshape(out, "", 0, "X"); }, false,
         false},
        {"an empty file",
         [&](const std::string& out) {
             // An empty file is smaller than a trailer, yet it must still open; only the checks
             // fail.
             testsupport::writeFile(out, "");
             return true;
         },
         false, false},
    };
    // The counter gives each case its own output file: case1.exe, case2.exe, and so on.
    int n = 0;
    for (const SignatureCase& c : cases) {
        SCOPED_TRACE(c.name);
        std::string out = file("case" + std::to_string(++n) + ".exe");
        ASSERT_TRUE(c.make(out));
        auto f = SignedFile::open(out);
        ASSERT_TRUE(f);
        EXPECT_EQ(f->verifySigner(), c.signer);
        // Trust is always checked against the maker's CA, whichever authority signed the file.
        EXPECT_EQ(f->verifyTrust(maker_->caCertPath()), c.trust);
        // The static entry points must agree with the opened-file method on every case.
        EXPECT_EQ(CommonUtils::SignTool::verifySigner(out), c.signer);
        // Widens the path byte by byte to check the wide-string overload with the same name.
        EXPECT_EQ(CommonUtils::SignTool::verifySigner(std::wstring(out.begin(), out.end())), c.signer);
    }
}

TEST_F(SignToolTest, AcceptsASignatureMadeWithTheOpensslTool) {
    // Interoperability check: a signature made outside the project's signing support must pass
    // both checks once wrapped in the same layout.
    const std::string openssl = "/usr/bin/openssl";
    if (::access(openssl.c_str(), X_OK) != 0)
        GTEST_SKIP() << "no openssl program";
    auto signer = maker_->makeSigner(testsupport::MAKER_SIGNER_NAME);
    const std::string der = file("openssl.der");
    testsupport::ChildProcess p;
    // -binary signs the bytes exactly as they are, and -certfile adds the CA certificate to the
    // signature next to the signer's.
    ASSERT_TRUE(p.start(openssl, {"cms", "-sign", "-binary", "-outform", "DER", "-in", program(), "-signer",
                                  signer.cert, "-inkey", signer.key, "-certfile", maker_->caCertPath(), "-out", der}));
    int code = -1;
    ASSERT_TRUE(p.wait(std::chrono::seconds(60), &code));
    ASSERT_EQ(code, 0);
    std::string signature = testsupport::readFile(der);
    // Builds the same layout withTrailer makes: content, DER signature, magic, then the
    // signature's size as four little-endian bytes.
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
    // The name shown falls back from CN to OU to O. With only C and L present, the expected value
    // is the country's value, here "CN", not the locality. A subject not in slash form comes back
    // as given, non-ASCII characters included.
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
    // A missing CA file and a file that is not a certificate both give false.
    EXPECT_FALSE(f->verifyTrust(file("missing.pem")));
    testsupport::writeFile(file("garbage.pem"), "not a certificate");
    EXPECT_FALSE(f->verifyTrust(file("garbage.pem")));
    // open on a path that does not exist gives an empty result.
    EXPECT_FALSE(SignedFile::open(file("no-such-file.exe")));
}

// recordargs writes its arguments, one per line, to recorded_args.txt in the app folder. Reading
// that file shows both which program ran and with what arguments.
TEST_F(SignToolTest, StartRunsTheCheckedFileWithExactlyTheGivenArguments) {
    testsupport::ScopedEnvironment env;
    std::string out = file("start.exe");
    ASSERT_TRUE(maker_->signAsMaker(program(), out));
    auto f = SignedFile::open(out);
    ASSERT_TRUE(f);
    ASSERT_TRUE(f->verifySigner() && f->verifyTrust(maker_->caCertPath()));
    // The path is replaced after the check; what starts is still the file that was checked.
    testsupport::writeFile(out + ".other", "#!/bin/sh\nexit 3\n");
    // rename swaps in a new file under the same path after the check, while f was opened on the
    // old one.
    ASSERT_EQ(::rename((out + ".other").c_str(), out.c_str()), 0);
    int error = -1;
    // error is meant to be strerror-style, and it is expected to be 0 on success.
    ASSERT_TRUE(f->start({"silence"}, error)) << std::strerror(error);
    EXPECT_EQ(error, 0);
    const std::string record = env.appDir() + "/recorded_args.txt";
    // The child runs on its own, so the test polls for its record for up to 20 seconds.
    ASSERT_TRUE(testsupport::waitFor([&] { return ::access(record.c_str(), F_OK) == 0; }, std::chrono::seconds(20)));
    EXPECT_EQ(testsupport::readFile(record), "silence\n");
}

TEST_F(SignToolTest, AChangeAfterTheCheckDoesNotChangeWhatRuns) {
    testsupport::ScopedEnvironment env;
    std::string out = file("changed.exe");
    ASSERT_TRUE(maker_->signAsMaker(program(), out));
    auto f = SignedFile::open(out);
    ASSERT_TRUE(f);
    ASSERT_TRUE(f->verifySigner() && f->verifyTrust(maker_->caCertPath()));
    // The same file (same inode) is overwritten in place after the check.
    {
        // Truncates and rewrites the same file. If this script ran, the record would read
        // "replaced".
        std::ofstream over(out, std::ios::binary | std::ios::trunc);
        over << "#!/bin/sh\necho replaced > \"$BRINDLEWAY_APP_DIR/recorded_args.txt\"\n";
    }
    ::chmod(out.c_str(), 0755);
    int error = -1;
    ASSERT_TRUE(f->start({"checked"}, error)) << error;
    EXPECT_EQ(error, 0);
    // The already-opened file still passes trust after its path's bytes were rewritten.
    EXPECT_TRUE(f->verifyTrust(maker_->caCertPath()));
    const std::string record = env.appDir() + "/recorded_args.txt";
    // The record must show the checked program's argument, not the text the replacing script would
    // write.
    ASSERT_TRUE(
        testsupport::waitFor([&] { return testsupport::readFile(record) == "checked\n"; }, std::chrono::seconds(20)))
        << testsupport::readFile(record);
}

TEST_F(SignToolTest, AScriptIsReportedAsNotStarted) {
    testsupport::ScopedEnvironment env;
    const std::string script = file("setup.sh");
    const std::string marker = env.appDir() + "/script-ran";
    testsupport::writeFile(script, "#!/bin/sh\ntouch \"" + marker + "\"\n");
    ::chmod(script.c_str(), 0755);
    std::string out = file("script.exe");
    // The script is signed exactly as a program would be and passes both checks. start must still
    // refuse it.
    ASSERT_TRUE(maker_->signAsMaker(script, out));
    ::chmod(out.c_str(), 0755);
    auto f = SignedFile::open(out);
    ASSERT_TRUE(f);
    ASSERT_TRUE(f->verifySigner() && f->verifyTrust(maker_->caCertPath()));
    int error = 0;
    pid_t pid = 0;
    // start reports failure with a non-zero error, and the missing marker shows the script never
    // ran.
    EXPECT_FALSE(f->start({"silence"}, error, &pid));
    EXPECT_NE(error, 0);
    EXPECT_NE(::access(marker.c_str(), F_OK), 0);
}

// Only the trailer bytes are passed, with the file size given separately. The parser must place
// content, signature and trailer wholly within that size.
TEST(SignatureTrailer, ThePartsLieInsideTheFile) {
    struct Case {
        uint64_t fileSize;
        uint32_t length;
        bool ok;
        uint64_t contentSize;
    };
    // From {100, 10, true, 78}: 78 + 10 + trailer = 100, so the trailer is 12 bytes. Length 88
    // leaves empty content, and 89 does not fit. Length 0 is rejected. 13 bytes fit a 1-byte
    // signature, 12 and 11 do not, and 0xFFFFFFFF must not wrap around.
    const Case cases[] = {
        {100, 10, true, 78}, {100, 88, true, 0}, {100, 89, false, 0}, {100, 0, false, 0},
        {12, 1, false, 0},   {13, 1, true, 0},   {11, 1, false, 0},   {100, 0xFFFFFFFFu, false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.fileSize) + "/" + std::to_string(c.length));
        std::string t = withTrailer("", c.length);
        CommonUtils::SignatureLayout layout;
        bool ok =
            CommonUtils::parseSignatureTrailer(reinterpret_cast<const unsigned char*>(t.data()), c.fileSize, layout);
        EXPECT_EQ(ok, c.ok);
        if (ok) {
            EXPECT_EQ(layout.contentSize, c.contentSize);
            EXPECT_EQ(layout.contentSize + layout.signatureSize + CommonUtils::SIGNATURE_TRAILER_SIZE, c.fileSize);
        }
    }
    // The same valid lengths, but with a changed first magic byte, must be rejected.
    std::string wrong = withTrailer("", 10);
    wrong[0] = 'X';
    CommonUtils::SignatureLayout layout;
    EXPECT_FALSE(CommonUtils::parseSignatureTrailer(reinterpret_cast<const unsigned char*>(wrong.data()), 100, layout));
}

TEST_F(SignToolTest, AnUnchangedFileIsJudgedOnceAndAChangedOneAgain) {
    std::string out = file("cached.exe");
    ASSERT_TRUE(maker_->signAsMaker(program(), out));
    // Results are keyed by both the file and the CA path, so a check against another CA does not
    // reuse the first verdict.
    CommonUtils::SignatureVerdictCache cache;
    EXPECT_TRUE(cache.check(out, maker_->caCertPath()).genuine());
    EXPECT_TRUE(cache.check(out, maker_->caCertPath()).genuine());
    // Another CA is another question.
    EXPECT_FALSE(cache.check(out, file("missing.pem")).trusted);
    // A byte changed in place (same inode, same size) changes the stamp's times.
    flipByte(out, 100);
    // The file now fails, so the cache must not keep returning the verdict from before the change.
    EXPECT_FALSE(cache.check(out, maker_->caCertPath()).genuine());
    flipByte(out, 100);
    // Restoring the byte changes the times again, so the file is judged afresh and passes.
    EXPECT_TRUE(cache.check(out, maker_->caCertPath()).genuine());
    // Replaced by another file under the same name.
    testsupport::writeFile(out + ".new", testsupport::readFile(program()));
    // Renaming another file over the path gives a new file with no signature, and it must not
    // inherit the old verdict.
    ASSERT_EQ(::rename((out + ".new").c_str(), out.c_str()), 0);
    EXPECT_FALSE(cache.check(out, maker_->caCertPath()).genuine());
    // A path with no file gives a verdict that is not genuine.
    EXPECT_FALSE(cache.check(file("nothing-here.exe"), maker_->caCertPath()).genuine());
}

// For as long as it lives, the process may hold only the descriptors it holds now and one more.
class OneMoreDescriptor {
public:
    // open returns the lowest free number, so every descriptor below lowestFree is in use. For
    // example, if 0 to 5 are open, open gives 6 and the soft limit becomes 7, leaving room for one
    // more.
    OneMoreDescriptor() {
        ::getrlimit(RLIMIT_NOFILE, &saved_);
        const int lowestFree = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        ::close(lowestFree);
        rlimit tight = saved_;
        tight.rlim_cur = static_cast<rlim_t>(lowestFree) + 1;
        ::setrlimit(RLIMIT_NOFILE, &tight);
    }
    // Restores the saved limit, so the restriction ends when the object goes out of scope.
    ~OneMoreDescriptor() { ::setrlimit(RLIMIT_NOFILE, &saved_); }

private:
    rlimit saved_{};
};

// A passing fault while the CA is read (it is being replaced, or no descriptor is free) leaves no
// verdict behind: the same unchanged file is judged genuine as soon as the CA can be read again.
TEST_F(SignToolTest, ACheckThatCouldNotBeMadeIsNotKept) {
    const std::string out = file("passing.exe");
    ASSERT_TRUE(maker_->signAsMaker(program(), out));
    // Only a file that has not changed for a few seconds has its verdict kept.
    struct stat st {};
    ASSERT_EQ(::stat(out.c_str(), &st), 0);
    // Polls until the clock is more than three seconds past the file's change time, so that a
    // decided verdict can be kept.
    ASSERT_TRUE(
        testsupport::waitFor([&] { return ::time(nullptr) > st.st_ctim.tv_sec + 3; }, std::chrono::seconds(30)));

    const std::string ca = maker_->caCertPath();
    struct Case {
        const char* name;
        std::function<void(const std::function<void()>&)> duringFault;
    };
    const Case cases[] = {
        {"the CA moved away for a moment",
         [&](const std::function<void()>& check) {
             ASSERT_EQ(::rename(ca.c_str(), (ca + ".away").c_str()), 0);
             check();
             ASSERT_EQ(::rename((ca + ".away").c_str(), ca.c_str()), 0);
         }},
        {"no descriptor free for the CA",
         [&](const std::function<void()>& check) {
             // While the limit holds, the check is expected to be unable to open the CA file.
             OneMoreDescriptor limit;
             check();
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets a fresh cache, so the later check can only reuse what this case's faulty
        // check stored.
        CommonUtils::SignatureVerdictCache cache;
        CommonUtils::SignatureVerdict during;
        c.duringFault([&] { during = cache.check(out, ca); });
        EXPECT_FALSE(during.genuine());
        // decided false marks a verdict made without reading the CA.
        EXPECT_FALSE(during.decided);
        // The same cache judges the unchanged file genuine here, so the undecided result was not
        // stored.
        const CommonUtils::SignatureVerdict after = cache.check(out, ca);
        EXPECT_TRUE(after.decided);
        EXPECT_TRUE(after.genuine());
    }
    // A verdict that was made is a verdict: a foreign signature stays judged as it was.
    const std::string foreign = file("foreign-passing.exe");
    ASSERT_TRUE(stranger_->signAsMaker(program(), foreign));
    CommonUtils::SignatureVerdictCache cache;
    // A stranger's signature is a decided result, judged not genuine on every check.
    EXPECT_TRUE(cache.check(foreign, ca).decided);
    EXPECT_FALSE(cache.check(foreign, ca).genuine());
}

TEST_F(SignToolTest, DiscardDeletesOnlyTheFileThatWasOpened) {
    std::string out = file("discard.exe");
    testsupport::writeFile(out, "first");
    // Opened on the first file. The rename below replaces the path with a different file.
    auto first = SignedFile::open(out);
    ASSERT_TRUE(first);
    testsupport::writeFile(out + ".new", "second");
    ASSERT_EQ(::rename((out + ".new").c_str(), out.c_str()), 0);
    // discard leaves the newer file under the path alone, since first was opened on the file that
    // was replaced.
    first->discard();
    EXPECT_EQ(testsupport::readFile(out), "second");
    auto second = SignedFile::open(out);
    ASSERT_TRUE(second);
    // second was opened on the file now at the path, so discard removes it.
    second->discard();
    EXPECT_NE(::access(out.c_str(), F_OK), 0);
}

} // namespace
