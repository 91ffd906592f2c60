// Signing fixtures: a certificate authority of the test's own, signer certificates under it and
// signed copies of files, made with the testbed's bwsign in a folder the caller owns; this build's
// login key pair and the one another build makes.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace testsupport {

// The name the maker's programs are signed with.
constexpr const char* MAKER_SIGNER_NAME = "Marlowen Softworks Co., Ltd.";

// Whether this build made a CA of its own and so can sign files its programs trust with their
// built-in settings; a build given the maker's certificate cannot. Tests that need such a file skip
// with kNoMakerKey when it is false.
bool buildSignsAsMaker();
constexpr const char* kNoMakerKey =
    "this build trusts the maker's certificate (BRINDLEWAY_MAKER_CA) and holds no key to sign a file as the maker";

// Whether this build made a login key pair of its own, whose private half decrypts the password its
// programs send; a build given the backend's public key holds no private half. Tests that decrypt a
// password skip with kNoLoginKey when it is false.
bool buildDecryptsLogin();
constexpr const char* kNoLoginKey = "this build carries the backend's login public key (BRINDLEWAY_LOGIN_KEY) and "
                                    "holds no private key to decrypt a password";
// The private half of this build's login key pair (PEM), where kpbackend reads it; empty without one.
std::string buildLoginPrivateKey();

// The keys another build of the same sources makes for itself, made the same way in `folder`:
// maker_ca.key and maker_ca.pem, login_private.key and login_public.pem. False when they were not made.
bool makeAnotherBuildsKeys(const std::string& folder);

// The password field of a login request decrypted as the backend does (base64, then PKCS #1 v1.5
// block by block) with the private key in `privateKeyPath`; nothing, or some other text, when that
// key is not the pair of the one it was encrypted with.
std::optional<std::string> decryptLoginPassword(const std::string& base64, const std::string& privateKeyPath);

struct SignerCert {
    std::string key;
    std::string cert;
};

struct SignOptions {
    bool includeCerts = true; // false: the signature carries no certificate at all
};

class SigningAuthority {
public:
    // Makes a CA (key and certificate) in `folder`; `name` tells several CAs apart.
    explicit SigningAuthority(const std::string& folder, const std::string& name = "testca");
    // This build's own CA (its key in the build tree, its certificate shipped beside the programs),
    // which the built-in SIGNER_CA_CERT trusts; signer certificates and signed files go to `folder`.
    // Not ok() in a build given the maker's certificate.
    static SigningAuthority maker(const std::string& folder);
    // The CA another build of the same sources makes for itself, made the same way in `folder`.
    static SigningAuthority anotherBuild(const std::string& folder);
    bool ok() const { return ok_; }
    // The CA certificate (PEM): what settings().SIGNER_CA_CERT should name.
    const std::string& caCertPath() const { return caCert_; }
    const std::string& caKeyPath() const { return caKey_; }

    // A code-signing certificate under this CA with `subject` (a plain name becomes the common name,
    // "/O=x/CN=y" gives the whole subject). Empty paths on failure.
    SignerCert makeSigner(const std::string& subject, bool codeSigning = true) const;
    // Writes `in`'s bytes with a signature by `signer` appended to `out`.
    bool sign(const std::string& in, const std::string& out, const SignerCert& signer,
              const SignOptions& options = {}) const;
    // Shortcut: signs `in` into `out` as the maker (a signer named MAKER_SIGNER_NAME).
    bool signAsMaker(const std::string& in, const std::string& out) const;

private:
    SigningAuthority() = default;
    std::string folder_;
    std::string name_;
    std::string caKey_;
    std::string caCert_;
    bool ok_ = false;
    mutable int serial_ = 0;
};

// Runs bwsign with `args`; true when it ended with 0.
bool runBwsign(const std::vector<std::string>& args);

// Checks that a private key of this build is its owner's alone: neither the file nor its folder is
// open to the group or others, and another local user's read of it is refused (skipped unless the
// test runs as root). A fatal failure or the skip ends only this check: call it last.
void expectOwnersAlone(const std::string& key);

} // namespace testsupport
