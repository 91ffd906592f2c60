// bwsign: makes a CA, signer certificates under it, and signed files.
//
//   bwsign ca   --key CA.key --cert CA.pem --subject NAME [--days N]
//   bwsign cert [--ca-key CA.key --ca-cert CA.pem] --key S.key --cert S.pem --subject NAME
//               [--days N] [--no-codesign]
//   bwsign sign --key S.key --cert S.pem [--chain CA.pem] [--no-certs] --in FILE --out FILE
//
// A subject is either a plain name (it becomes the common name) or "/K=V/K=V..." (for example
// "/O=Maker/CN=Name"). Keys are EC P-256. "sign" writes the input's bytes, a detached DER CMS
// signature over them (with the signer's certificate and the chain unless --no-certs) and the
// trailer: 8 magic bytes and the signature's length as 4 bytes little-endian. Without --ca-key and
// --ca-cert, "cert" issues under the CA of the build bwsign belongs to, the CA its programs trust
// with their built-in settings; a build given the maker's certificate has no key for that.
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <memory>
#include <openssl/bio.h>
#include <openssl/cms.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <string>
#include <unistd.h>
#include <vector>

#include "app/core/signtool.h"

namespace {

using Options = std::map<std::string, std::string>;

// Prints the tool's message, then drains OpenSSL's error queue to stderr so the library's own
// reason follows it. Returns 1 so a caller can write `return fail(...)` as its exit status.
int fail(const std::string& what) {
    std::cerr << "bwsign: " << what << "\n";
    ERR_print_errors_fp(stderr);
    return 1;
}

// Reads options from argv[2] on, since argv[1] is the command that main dispatches on. no-certs
// and no-codesign are flags stored as "1". Every other key takes the next argument as its value,
// so "--days 30" gives {"days","30"}. A repeated key keeps its last value. A word without "--", or
// a value-taking key given last, returns false, which main reports as usage.
bool parse(int argc, char** argv, Options& out) {
    for (int i = 2; i < argc; ++i) {
        std::string a = argv[i];
        if (a.rfind("--", 0) != 0)
            return false;
        std::string key = a.substr(2);
        if (key == "no-certs" || key == "no-codesign") {
            out[key] = "1";
            continue;
        }
        if (i + 1 >= argc)
            return false;
        out[key] = argv[++i];
    }
    return true;
}

// Gives an empty string for an absent option. Callers treat empty as missing, so "--subject ''"
// counts as not given.
std::string need(const Options& o, const char* key) {
    auto it = o.find(key);
    return it == o.end() ? std::string() : it->second;
}

// Binary mode and a whole-stream copy keep the bytes exactly as on disk, which matters because the
// signature covers them unchanged.
bool readFile(const std::string& path, std::string& out) {
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return false;
    out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return true;
}

// Reads the first PEM private key with no passphrase callback. Returns nullptr when the file
// cannot be opened or holds no readable key. The caller owns the key and frees it with
// EVP_PKEY_free.
EVP_PKEY* loadKey(const std::string& path) {
    FILE* f = std::fopen(path.c_str(), "rb");
    if (!f)
        return nullptr;
    EVP_PKEY* k = PEM_read_PrivateKey(f, nullptr, nullptr, nullptr);
    std::fclose(f);
    return k;
}

// Like loadKey, for the first PEM certificate; the caller frees it with X509_free.
X509* loadCert(const std::string& path) {
    FILE* f = std::fopen(path.c_str(), "rb");
    if (!f)
        return nullptr;
    X509* c = PEM_read_X509(f, nullptr, nullptr, nullptr);
    std::fclose(f);
    return c;
}

// open() with mode 0600 gives a newly created key file owner-only permissions from its first
// moment, which fopen could not do. An existing file keeps its own mode. The key is written
// unencrypted. Success needs both the write and fclose, since buffered data can fail on close.
bool saveKey(EVP_PKEY* key, const std::string& path) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    FILE* f = fd >= 0 ? ::fdopen(fd, "wb") : nullptr;
    if (!f)
        return false;
    bool ok = PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
    return std::fclose(f) == 0 && ok;
}

// Certificates carry no secret, so fopen's default mode is used. As in saveKey, a failing fclose
// also counts as failure.
bool saveCert(X509* cert, const std::string& path) {
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f)
        return false;
    bool ok = PEM_write_X509(f, cert) == 1;
    return std::fclose(f) == 0 && ok;
}

bool setSubject(X509_NAME* name, const std::string& subject) {
    if (subject.empty())
        return false;
    // A subject that does not start with '/' is taken whole as the common name, slashes or '='
    // inside it included.
    if (subject[0] != '/')
        return X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                                          reinterpret_cast<const unsigned char*>(subject.c_str()), -1, -1, 0) == 1;
    // Splits on '/'. For example, "/O=Maker/CN=Name" first takes "O=Maker" (pos 1, next 7), then
    // "CN=Name" from pos 8 with no further '/'. A part without '=', such as the empty part in
    // "//", fails. A key OpenSSL does not know fails in X509_NAME_add_entry_by_txt.
    size_t pos = 1;
    while (pos < subject.size()) {
        size_t next = subject.find('/', pos);
        std::string part = subject.substr(pos, next == std::string::npos ? std::string::npos : next - pos);
        size_t eq = part.find('=');
        if (eq == std::string::npos)
            return false;
        std::string key = part.substr(0, eq), value = part.substr(eq + 1);
        if (X509_NAME_add_entry_by_txt(name, key.c_str(), MBSTRING_UTF8,
                                       reinterpret_cast<const unsigned char*>(value.c_str()), -1, -1, 0) != 1)
            return false;
        // The last part ends the loop. A trailing '/' sets pos to size(), which also ends it and
        // returns true.
        if (next == std::string::npos)
            break;
        pos = next + 1;
    }
    return true;
}

// Builds an extension from config-style text such as "critical,CA:TRUE" and appends it. The
// context names issuer and subject so that "hash" for the subject key identifier can be computed.
// With no config database, values that refer to config sections cannot resolve. The temporary
// extension is freed after X509_add_ext has added it.
bool addExtension(X509* cert, X509* issuer, int nid, const char* value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    if (!ext)
        return false;
    bool ok = X509_add_ext(cert, ext, -1) == 1;
    X509_EXTENSION_free(ext);
    return ok;
}

// A new certificate for `key`, signed by `issuerKey` (itself when issuer is null).
X509* makeCertificate(EVP_PKEY* key, const std::string& subject, long days, X509* issuer, EVP_PKEY* issuerKey, bool ca,
                      bool codeSigning) {
    X509* cert = X509_new();
    if (!cert)
        return nullptr;
    // Version value 2 is X.509 v3, which the extensions below require.
    X509_set_version(cert, 2);
    unsigned char serial[16];
    RAND_bytes(serial, sizeof(serial));
    // Clearing the top bit keeps the serial positive, so its DER INTEGER needs no leading zero
    // byte and stays within 16 octets.
    serial[0] &= 0x7F;
    BIGNUM* bn = BN_bin2bn(serial, sizeof(serial), nullptr);
    BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert));
    BN_free(bn);
    // Validity starts an hour back, so a verifier whose clock lags slightly still accepts a fresh
    // certificate. It ends `days` from now; 825 days is 71,280,000 seconds.
    X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert), days * 24L * 3600L);
    X509_set_pubkey(cert, key);
    bool ok = setSubject(X509_get_subject_name(cert), subject);
    // With no issuer the certificate is self-signed: the issuer name is its own subject, and it is
    // its own extension context.
    X509* signer = issuer ? issuer : cert;
    X509_set_issuer_name(cert, X509_get_subject_name(signer));
    if (ca) {
        ok = ok && addExtension(cert, signer, NID_basic_constraints, "critical,CA:TRUE") &&
             addExtension(cert, signer, NID_key_usage, "critical,keyCertSign,cRLSign");
    } else {
        // End-entity certificates get an extended key usage of codeSigning, or emailProtection
        // with --no-codesign.
        ok = ok && addExtension(cert, signer, NID_basic_constraints, "CA:FALSE") &&
             addExtension(cert, signer, NID_key_usage, "critical,digitalSignature") &&
             addExtension(cert, signer, NID_ext_key_usage, codeSigning ? "codeSigning" : "emailProtection");
    }
    ok = ok && addExtension(cert, signer, NID_subject_key_identifier, "hash");
    // Signing comes last because any later change to fields or extensions would invalidate the
    // signature. A null issuerKey signs with the certificate's own key. Any earlier failure skips
    // the signing, and the partly built certificate is freed.
    ok = ok && X509_sign(cert, issuerKey ? issuerKey : key, EVP_sha256()) > 0;
    if (!ok) {
        X509_free(cert);
        return nullptr;
    }
    return cert;
}

// Generates a new P-256 key and a self-signed CA certificate, valid 3650 days unless --days is
// given. The key is saved before the certificate. Both objects are freed on every path; the free
// functions accept null.
int makeCa(const Options& o) {
    std::string keyPath = need(o, "key"), certPath = need(o, "cert"), subject = need(o, "subject");
    if (keyPath.empty() || certPath.empty() || subject.empty())
        return fail("ca needs --key, --cert and --subject");
    long days = o.count("days") ? std::stol(need(o, "days")) : 3650;
    EVP_PKEY* key = EVP_EC_gen("P-256");
    X509* cert = key ? makeCertificate(key, subject, days, nullptr, nullptr, true, false) : nullptr;
    bool ok = cert && saveKey(key, keyPath) && saveCert(cert, certPath);
    X509_free(cert);
    EVP_PKEY_free(key);
    return ok ? 0 : fail("could not make the CA");
}

int makeSignerCert(const Options& o) {
    std::string caKeyPath = need(o, "ca-key"), caCertPath = need(o, "ca-cert"), keyPath = need(o, "key"),
                certPath = need(o, "cert"), subject = need(o, "subject");
    // Only when neither CA option is given does it fall back to the build's compiled-in paths.
    // Giving just one of them fails the check below and is never mixed with the built-in value. An
    // empty built-in key path marks a build with no CA key.
    if (caKeyPath.empty() && caCertPath.empty()) {
        caKeyPath = BWSIGN_MAKER_CA_KEY;
        caCertPath = BWSIGN_MAKER_CA_CERT;
        if (caKeyPath.empty())
            return fail("this build trusts the maker's own certificate and holds no key for it: "
                        "name --ca-key and --ca-cert");
    }
    if (caKeyPath.empty() || caCertPath.empty() || keyPath.empty() || certPath.empty() || subject.empty())
        return fail("cert needs --ca-key, --ca-cert, --key, --cert and --subject");
    long days = o.count("days") ? std::stol(need(o, "days")) : 825;
    EVP_PKEY* caKey = loadKey(caKeyPath);
    X509* caCert = loadCert(caCertPath);
    EVP_PKEY* key = EVP_EC_gen("P-256");
    // A failed load of the CA key, the CA certificate or the new key leaves cert null, so all
    // three end in the same failure message.
    X509* cert = caKey && caCert && key
                     ? makeCertificate(key, subject, days, caCert, caKey, false, !o.count("no-codesign"))
                     : nullptr;
    bool ok = cert && saveKey(key, keyPath) && saveCert(cert, certPath);
    X509_free(cert);
    EVP_PKEY_free(key);
    X509_free(caCert);
    EVP_PKEY_free(caKey);
    return ok ? 0 : fail("could not make the certificate");
}

int signFile(const Options& o) {
    std::string keyPath = need(o, "key"), certPath = need(o, "cert"), in = need(o, "in"), out = need(o, "out");
    if (keyPath.empty() || certPath.empty() || in.empty() || out.empty())
        return fail("sign needs --key, --cert, --in and --out");
    std::string content;
    if (!readFile(in, content))
        return fail("cannot read " + in);
    EVP_PKEY* key = loadKey(keyPath);
    X509* cert = loadCert(certPath);
    // The stack is always created and freed with its certificates at the end; --chain adds exactly
    // one certificate to it.
    STACK_OF(X509)* chain = sk_X509_new_null();
    if (o.count("chain")) {
        if (X509* c = loadCert(need(o, "chain")))
            sk_X509_push(chain, c);
        else
            return fail("cannot read the chain");
    }
    // CMS_BINARY signs the bytes as they are, with no MIME line-ending conversion. CMS_DETACHED
    // keeps the content out of the CMS structure, since the output file already holds the content
    // in front of the signature.
    unsigned flags = CMS_BINARY | CMS_DETACHED;
    if (o.count("no-certs"))
        flags |= CMS_NOCERTS;
    BIO* data = BIO_new_mem_buf(content.data(), static_cast<int>(content.size()));
    CMS_ContentInfo* cms =
        key && cert ? CMS_sign(cert, key, o.count("no-certs") ? nullptr : chain, data, flags) : nullptr;
    unsigned char* der = nullptr;
    // i2d_CMS_ContentInfo allocates der and returns its length. -1 stands for no CMS, so both
    // failures reach the same branch.
    int derSize = cms ? i2d_CMS_ContentInfo(cms, &der) : -1;
    int rc = 0;
    if (derSize <= 0) {
        rc = fail("signing failed");
    } else {
        // The output is the content, then the DER signature, then the magic, then the DER length
        // in little-endian order. For example, 1234 bytes (0x04D2) are written as D2 04 00 00. A
        // reader can then find the signature by counting back from the end of the file.
        std::string signedFile = content;
        signedFile.append(reinterpret_cast<char*>(der), static_cast<size_t>(derSize));
        signedFile.append(CommonUtils::SIGNATURE_TRAILER_MAGIC, sizeof(CommonUtils::SIGNATURE_TRAILER_MAGIC));
        uint32_t n = static_cast<uint32_t>(derSize);
        for (int i = 0; i < 4; ++i)
            signedFile.push_back(static_cast<char>((n >> (8 * i)) & 0xFF));
        std::ofstream f(out, std::ios::binary | std::ios::trunc);
        f.write(signedFile.data(), static_cast<std::streamsize>(signedFile.size()));
        f.close();
        // Checking the stream after close catches a failed open, write or flush alike.
        if (!f)
            rc = fail("cannot write " + out);
    }
    OPENSSL_free(der);
    CMS_ContentInfo_free(cms);
    BIO_free(data);
    sk_X509_pop_free(chain, X509_free);
    X509_free(cert);
    EVP_PKEY_free(key);
    return rc;
}

} // namespace

// Exit status is 2 for a usage error or an unknown command. Otherwise it is the command's own
// status: 0 on success, 1 from fail.
int main(int argc, char** argv) {
    Options o;
    if (argc < 2 || !parse(argc, argv, o)) {
        std::cerr << "usage: bwsign ca|cert|sign --option value ...\n";
        return 2;
    }
    std::string cmd = argv[1];
    if (cmd == "ca")
        return makeCa(o);
    if (cmd == "cert")
        return makeSignerCert(o);
    if (cmd == "sign")
        return signFile(o);
    std::cerr << "bwsign: unknown command " << cmd << "\n";
    return 2;
}
