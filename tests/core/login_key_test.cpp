// The login public key the programs encrypt the password with: this build's own (the backend's in
// a build given it), whose private half only its owner can read, that nothing beside the programs or
// in the setup payload carries, and that no private key in the sources matches.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <QByteArray>

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "app/core/cutils.h"
#include "tests/support/signing.h"
#include "tests/support/test_env.h"

namespace {

using CommonUtils::CUtils;
namespace fs = std::filesystem;

// SHA-256 of the public key (SubjectPublicKeyInfo, DER) that every build once carried: the private
// half of its pair was in the repository and is public now.
constexpr const char* kPublishedKeyDigest = "977e460afc85989e910ec8255fde1d085597fcdec5df2e6dccecedb1bb1ccdad";

struct PkeyFree {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

// An encrypted key asks for no pass phrase: it simply does not parse.
int noPassphrase(char*, int, int, void*) {
    return 0;
}

Pkey readPem(const std::string& pem, bool isPrivate) {
    std::unique_ptr<BIO, decltype(&BIO_free_all)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())),
                                                      BIO_free_all);
    if (!bio)
        return nullptr;
    Pkey key(isPrivate ? PEM_read_bio_PrivateKey(bio.get(), nullptr, noPassphrase, nullptr)
                       : PEM_read_bio_PUBKEY(bio.get(), nullptr, noPassphrase, nullptr));
    // Most tries fail; their errors must not stay behind for the next caller of OpenSSL.
    ERR_clear_error();
    return key;
}

std::string publicKeyDigest(EVP_PKEY* key) {
    unsigned char* der = nullptr;
    const int len = i2d_PUBKEY(key, &der);
    if (len <= 0)
        return std::string();
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int mdLen = 0;
    EVP_Digest(der, static_cast<size_t>(len), md, &mdLen, EVP_sha256(), nullptr);
    OPENSSL_free(der);
    return QByteArray(reinterpret_cast<const char*>(md), static_cast<int>(mdLen)).toHex().toStdString();
}

// Every PEM private key in `bytes` that parses, whatever file it sits in.
std::vector<Pkey> privateKeysIn(const std::string& bytes) {
    std::vector<Pkey> keys;
    const std::string begin = "-----BEGIN ";
    for (size_t at = bytes.find(begin); at != std::string::npos; at = bytes.find(begin, at + 1)) {
        const size_t eol = bytes.find("-----", at + begin.size());
        if (eol == std::string::npos || eol - at > 64)
            continue;
        if (bytes.compare(eol - 11, 11, "PRIVATE KEY") != 0)
            continue;
        if (Pkey key = readPem(bytes.substr(at, 16384), true))
            keys.push_back(std::move(key));
    }
    return keys;
}

// What would give this build's login private key away wherever it was copied: its PEM body line
// and its private exponent as the bytes every DER form of the key holds.
std::vector<std::string> privateKeyMarks(const std::string& keyPath) {
    const std::string pem = testsupport::readFile(keyPath);
    std::vector<std::string> marks;
    const size_t bodyStart = pem.find('\n');
    if (bodyStart != std::string::npos)
        marks.push_back(pem.substr(bodyStart + 1, 64));
    Pkey key = readPem(pem, true);
    BIGNUM* d = nullptr;
    if (key && EVP_PKEY_get_bn_param(key.get(), "d", &d) == 1) {
        std::string raw(static_cast<size_t>(BN_num_bytes(d)), '\0');
        BN_bn2bin(d, reinterpret_cast<unsigned char*>(raw.data()));
        marks.push_back(raw);
    }
    BN_free(d);
    return marks;
}

std::vector<std::string> regularFilesUnder(const std::string& folder) {
    std::vector<std::string> files;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(folder, fs::directory_options::skip_permission_denied, ec), end;
         !ec && it != end; it.increment(ec))
        if (it->is_regular_file(ec) && !it->is_symlink(ec))
            files.push_back(it->path().string());
    return files;
}

TEST(LoginKey, OnlyThisBuildsPrivateKeyDecryptsTheProgramsPassword) {
    const std::string pem = CUtils::login_public_key();
    Pkey builtIn = readPem(pem, false);
    ASSERT_TRUE(builtIn);
    EXPECT_NE(publicKeyDigest(builtIn.get()), kPublishedKeyDigest)
        << "the programs encrypt the password with the key whose private half is public";
    if (!testsupport::buildDecryptsLogin())
        GTEST_SKIP() << testsupport::kNoLoginKey;

    testsupport::TempDir dir;
    ASSERT_TRUE(testsupport::makeAnotherBuildsKeys(dir.path()));
    const std::string password = "Hollow-2026";
    const std::string sent = CUtils::rsa_public_encrypt(password, pem);
    ASSERT_FALSE(sent.empty());
    const struct {
        const char* name;
        std::string privateKey;
        bool decrypts;
    } cases[] = {
        {"this build", testsupport::buildLoginPrivateKey(), true},
        {"another build", dir.file("login_private.key"), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(testsupport::decryptLoginPassword(sent, c.privateKey) == password, c.decrypts);
    }
}

TEST(LoginKey, ThePrivateKeyIsItsOwnersAlone) {
    if (!testsupport::buildDecryptsLogin())
        GTEST_SKIP() << testsupport::kNoLoginKey;
    const std::string key = testsupport::buildLoginPrivateKey();
    // It is the pair of what the programs carry: the key whose reader reads their passwords.
    Pkey privateKey = readPem(testsupport::readFile(key), true);
    Pkey builtIn = readPem(CUtils::login_public_key(), false);
    ASSERT_TRUE(privateKey && builtIn);
    EXPECT_EQ(EVP_PKEY_eq(privateKey.get(), builtIn.get()), 1) << key << " is not the pair of the programs' key";
    testsupport::expectOwnersAlone(key);
}

// Every file beside the programs and every file the setup program installs.
TEST(LoginKey, NoPrivateKeyBesideTheProgramsNorInTheSetupPayload) {
    testsupport::TempDir dir;
    const std::string unpacked = dir.path() + "/payload";
    testsupport::ChildProcess unpack;
    int code = -1;
    ASSERT_TRUE(unpack.start(SEVENZIP_EXECUTABLE, {"x", "-bd", "-y", "-o" + unpacked, BRINDLEWAY_SETUP_PAYLOAD}, {},
                             dir.file("unpack.out")));
    ASSERT_TRUE(unpack.wait(std::chrono::seconds(120), &code));
    ASSERT_EQ(code, 0) << testsupport::readFile(dir.file("unpack.out"));
    std::vector<std::string> files = regularFilesUnder(fs::path(testsupport::binPath("maker_ca.pem")).parent_path());
    const std::vector<std::string> payload = regularFilesUnder(unpacked);
    ASSERT_FALSE(payload.empty());
    files.insert(files.end(), payload.begin(), payload.end());

    std::vector<std::string> marks;
    if (testsupport::buildDecryptsLogin()) {
        marks = privateKeyMarks(testsupport::buildLoginPrivateKey());
        ASSERT_EQ(marks.size(), 2u);
    }
    for (const std::string& file : files) {
        const std::string bytes = testsupport::readFile(file);
        EXPECT_TRUE(privateKeysIn(bytes).empty()) << file << " holds a private key";
        for (const std::string& mark : marks)
            EXPECT_EQ(bytes.find(mark), std::string::npos) << file << " holds this build's login private key";
    }
}

// The source tree (build folders and dot folders such as the repository's own store left out): no
// private key in it is the pair of a key the programs use.
TEST(LoginKey, NoPrivateKeyInTheSourcesMatchesTheProgramsKeys) {
    std::vector<Pkey> used;
    used.push_back(readPem(CUtils::login_public_key(), false));
    {
        const std::string cert = testsupport::readFile(testsupport::binPath("maker_ca.pem"));
        std::unique_ptr<BIO, decltype(&BIO_free_all)> bio(BIO_new_mem_buf(cert.data(), static_cast<int>(cert.size())),
                                                          BIO_free_all);
        std::unique_ptr<X509, decltype(&X509_free)> x509(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr),
                                                         X509_free);
        ASSERT_TRUE(x509);
        used.push_back(Pkey(X509_get_pubkey(x509.get())));
    }
    for (const Pkey& key : used)
        ASSERT_TRUE(key);

    const fs::path source = testsupport::sourceDir();
    size_t seen = 0;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(source, fs::directory_options::skip_permission_denied, ec), end;
         !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (it.depth() == 0 && it->is_directory(ec) && (name.rfind("build", 0) == 0 || name[0] == '.')) {
            it.disable_recursion_pending();
            continue;
        }
        if (!it->is_regular_file(ec) || it->is_symlink(ec) || it->file_size(ec) > (4u << 20))
            continue;
        ++seen;
        for (const Pkey& found : privateKeysIn(testsupport::readFile(it->path().string())))
            for (const Pkey& key : used)
                EXPECT_NE(EVP_PKEY_eq(found.get(), key.get()), 1)
                    << it->path() << " holds the private key of a key the programs use";
    }
    EXPECT_GT(seen, 100u) << "the sources were not found at " << source;
}

} // namespace
