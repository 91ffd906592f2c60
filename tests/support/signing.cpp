/*
 * Implements the signing fixtures by running the testbed's bwsign as a child process for each CA,
 * signer certificate and signature, and decrypts login passwords with OpenSSL. A SigningAuthority
 * comes from its constructor (a fresh CA), from maker (this build's CA key with the certificate
 * copied beside the programs) or from anotherBuild (keys made by the build's cmake script).
 * makeSigner then makes numbered signer certificates under it, and sign appends signatures made
 * with them. expectOwnersAlone checks a key file's mode bits and, as root, tries a read as another
 * user.
 */
#include "tests/support/signing.h"

#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <filesystem>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <QByteArray>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include "tests/support/foreign_user.h"
#include "tests/support/test_env.h"

namespace testsupport {

// A failed start, a run past 60 seconds or any non-zero exit gives false; a child killed by a
// signal reports 128 plus the signal number, so it fails too.
bool runBwsign(const std::vector<std::string>& args) {
    ChildProcess p;
    if (!p.start(binPath("bwsign"), args))
        return false;
    int code = -1;
    return p.wait(std::chrono::seconds(60), &code) && code == 0;
}

void expectOwnersAlone(const std::string& key) {
    const std::string folder = std::filesystem::path(key).parent_path().string();
    struct stat st {};
    ASSERT_EQ(::stat(key.c_str(), &st), 0);
    // The 077 mask keeps only the group and other bits: a key of mode 0600 gives 0, while 0640
    // gives 040 and fails, shown in octal.
    EXPECT_EQ(st.st_mode & 077, 0u) << std::oct << st.st_mode;
    ASSERT_EQ(::stat(folder.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 077, 0u) << std::oct << st.st_mode;

    if (!ForeignUser::available())
        GTEST_SKIP() << "another user's try needs a test run as root";
    ForeignUser stranger;
    // 0: refused, 1: the key was read, 2: another failure.
    ASSERT_TRUE(stranger.start([&key](int) {
        char byte = 0;
        int fd = ::open(key.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd >= 0)
            return ::read(fd, &byte, 1) == 1 ? 1 : 2;
        // Only EACCES counts as a refusal; a missing file or any other error gives 2, so it cannot
        // pass as a protected key.
        return errno == EACCES ? 0 : 2;
    }));
    int code = -1;
    ASSERT_TRUE(stranger.wait(code));
    EXPECT_EQ(code, 0) << "another local user could read " << key;
}

SigningAuthority::SigningAuthority(const std::string& folder, const std::string& name)
    : folder_(folder), name_(name), caKey_(folder + "/" + name + ".key"), caCert_(folder + "/" + name + ".pem") {
    // ok_ records only bwsign's exit; with the default name the subject is "/O=testca/CN=testca
    // Root".
    ok_ = runBwsign({"ca", "--key", caKey_, "--cert", caCert_, "--subject", "/O=" + name + "/CN=" + name + " Root"});
}

bool buildSignsAsMaker() {
    // The macro is a path fixed at compile time; an empty one means the build holds no CA key of
    // its own.
    return std::string(BRINDLEWAY_BUILD_CA_KEY).size() > 0;
}

SigningAuthority SigningAuthority::maker(const std::string& folder) {
    SigningAuthority a;
    a.folder_ = folder;
    a.name_ = "maker";
    a.caKey_ = BRINDLEWAY_BUILD_CA_KEY;
    // The copy the programs read, not the build's original: what they trust is what is tested.
    a.caCert_ = binPath("maker_ca.pem");
    std::filesystem::create_directories(folder);
    // The folder is made even when the result is not ok; ok needs the build's own key and both
    // files present.
    a.ok_ = buildSignsAsMaker() && std::filesystem::exists(a.caKey_) && std::filesystem::exists(a.caCert_);
    return a;
}

bool makeAnotherBuildsKeys(const std::string& folder) {
    ChildProcess p;
    int code = -1;
    if (!p.start(BRINDLEWAY_CMAKE_COMMAND,
                 {"-DKEY_DIR=" + folder, "-P", sourceDir() + "/cmake/make_build_keys.cmake"}) ||
        !p.wait(std::chrono::seconds(120), &code) || code != 0)
        return false;
    // A zero exit from the script is not enough: all four files must exist afterwards.
    for (const char* name : {"maker_ca.key", "maker_ca.pem", "login_private.key", "login_public.pem"})
        if (!std::filesystem::exists(folder + "/" + name))
            return false;
    return true;
}

SigningAuthority SigningAuthority::anotherBuild(const std::string& folder) {
    SigningAuthority a;
    a.folder_ = folder;
    a.name_ = "otherbuild";
    a.caKey_ = folder + "/maker_ca.key";
    a.caCert_ = folder + "/maker_ca.pem";
    a.ok_ = makeAnotherBuildsKeys(folder);
    return a;
}

bool buildDecryptsLogin() {
    return !buildLoginPrivateKey().empty();
}

std::string buildLoginPrivateKey() {
    return BRINDLEWAY_BUILD_LOGIN_PRIVATE_KEY;
}

std::optional<std::string> decryptLoginPassword(const std::string& base64, const std::string& privateKeyPath) {
    const std::string pem = readFile(privateKeyPath);
    std::unique_ptr<BIO, decltype(&BIO_free_all)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())),
                                                      BIO_free_all);
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
        bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr) : nullptr, EVP_PKEY_free);
    if (!key)
        return std::nullopt;
    std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(EVP_PKEY_CTX_new(key.get(), nullptr),
                                                                    EVP_PKEY_CTX_free);
    if (!ctx || EVP_PKEY_decrypt_init(ctx.get()) != 1 ||
        EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) != 1)
        return std::nullopt;
    // A wrong key fails here, or (where OpenSSL rejects bad padding implicitly) gives random bytes:
    // callers compare the text with the password.
    const QByteArray cipher = QByteArray::fromBase64(QByteArray::fromStdString(base64));
    // k is the key size in bytes, for example 256 for a 2048-bit RSA key; the ciphertext must be
    // whole blocks, so 512 bytes decrypt as two blocks and 300 bytes are refused.
    const int k = EVP_PKEY_get_size(key.get());
    if (k <= 0 || cipher.isEmpty() || cipher.size() % k != 0)
        return std::nullopt;
    std::string plain;
    std::vector<unsigned char> out(static_cast<size_t>(k));
    for (int at = 0; at < cipher.size(); at += k) {
        // len is reset for each block because EVP_PKEY_decrypt replaces it with that block's
        // plaintext length.
        size_t len = out.size();
        if (EVP_PKEY_decrypt(ctx.get(), out.data(), &len,
                             reinterpret_cast<const unsigned char*>(cipher.constData() + at),
                             static_cast<size_t>(k)) != 1)
            return std::nullopt;
        plain.append(reinterpret_cast<const char*>(out.data()), len);
    }
    return plain;
}

SignerCert SigningAuthority::makeSigner(const std::string& subject, bool codeSigning) const {
    // serial_ is mutable so a const authority still numbers its signers: the first from "testca"
    // is testca_signer1.key and .pem, and later ones never overwrite it.
    std::string base = folder_ + "/" + name_ + "_signer" + std::to_string(++serial_);
    SignerCert s{base + ".key", base + ".pem"};
    std::vector<std::string> args{"cert", "--ca-key", caKey_, "--ca-cert", caCert_, "--key",
                                  s.key,  "--cert",   s.cert, "--subject", subject};
    if (!codeSigning)
        args.push_back("--no-codesign");
    if (!runBwsign(args))
        return SignerCert{};
    return s;
}

bool SigningAuthority::sign(const std::string& in, const std::string& out, const SignerCert& signer,
                            const SignOptions& options) const {
    std::vector<std::string> args{"sign", "--key", signer.key, "--cert", signer.cert, "--in", in, "--out", out};
    // With includeCerts the CA certificate goes along as the chain; otherwise bwsign is told to
    // put no certificate in the signature.
    if (options.includeCerts) {
        args.push_back("--chain");
        args.push_back(caCert_);
    } else {
        args.push_back("--no-certs");
    }
    return runBwsign(args);
}

bool SigningAuthority::signAsMaker(const std::string& in, const std::string& out) const {
    SignerCert maker = makeSigner(MAKER_SIGNER_NAME);
    // An empty certificate path is makeSigner's sign of failure, so no signing is tried.
    return !maker.cert.empty() && sign(in, out, maker);
}

} // namespace testsupport
