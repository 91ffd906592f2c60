#include "tests/support/signing.h"

#include <chrono>
#include <filesystem>

#include "tests/support/test_env.h"

namespace testsupport {

bool runBwsign(const std::vector<std::string>& args) {
    ChildProcess p;
    if (!p.start(binPath("bwsign"), args))
        return false;
    int code = -1;
    return p.wait(std::chrono::seconds(60), &code) && code == 0;
}

SigningAuthority::SigningAuthority(const std::string& folder, const std::string& name)
    : folder_(folder), name_(name), caKey_(folder + "/" + name + ".key"), caCert_(folder + "/" + name + ".pem") {
    ok_ = runBwsign({"ca", "--key", caKey_, "--cert", caCert_, "--subject", "/O=" + name + "/CN=" + name + " Root"});
}

bool buildSignsAsMaker() {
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
    a.ok_ = buildSignsAsMaker() && std::filesystem::exists(a.caKey_) && std::filesystem::exists(a.caCert_);
    return a;
}

SigningAuthority SigningAuthority::anotherBuild(const std::string& folder) {
    SigningAuthority a;
    a.folder_ = folder;
    a.name_ = "otherbuild";
    a.caKey_ = folder + "/maker_ca.key";
    a.caCert_ = folder + "/maker_ca.pem";
    ChildProcess p;
    int code = -1;
    a.ok_ =
        p.start(BRINDLEWAY_CMAKE_COMMAND, {"-DCA_DIR=" + folder, "-P", sourceDir() + "/cmake/make_build_ca.cmake"}) &&
        p.wait(std::chrono::seconds(60), &code) && code == 0 && std::filesystem::exists(a.caKey_) &&
        std::filesystem::exists(a.caCert_);
    return a;
}

SignerCert SigningAuthority::makeSigner(const std::string& subject, bool codeSigning) const {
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
    return !maker.cert.empty() && sign(in, out, maker);
}

} // namespace testsupport
