#include "app/core/signtool.h"

#include <QString>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <openssl/bio.h>
#include <openssl/cms.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "app/core/settings.h"

extern char** environ;

namespace CommonUtils {

namespace {

struct CmsDeleter {
    void operator()(CMS_ContentInfo* p) const { CMS_ContentInfo_free(p); }
};
struct BioDeleter {
    void operator()(BIO* p) const { BIO_free(p); }
};
struct StoreDeleter {
    void operator()(X509_STORE* p) const { X509_STORE_free(p); }
};
struct CertsDeleter {
    void operator()(STACK_OF(X509) * p) const { sk_X509_pop_free(p, X509_free); }
};
struct SignersDeleter {
    void operator()(STACK_OF(X509) * p) const { sk_X509_free(p); }
};
using CmsPtr = std::unique_ptr<CMS_ContentInfo, CmsDeleter>;
using BioPtr = std::unique_ptr<BIO, BioDeleter>;

std::string utf8(const ASN1_STRING* s) {
    if (!s)
        return std::string();
    unsigned char* out = nullptr;
    int n = ASN1_STRING_to_UTF8(&out, s);
    if (n < 0)
        return std::string();
    std::string text(reinterpret_cast<char*>(out), static_cast<size_t>(n));
    OPENSSL_free(out);
    return text;
}

std::string entryText(const X509_NAME* name, int nid) {
    int i = X509_NAME_get_index_by_NID(name, nid, -1);
    if (i < 0)
        return std::string();
    return utf8(X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, i)));
}

// The subject's simple display name: the first of common name, organisational unit, organisation
// and e-mail address; then an e-mail alternative name; then the first attribute of the subject.
std::string simpleDisplayName(X509* cert) {
    const X509_NAME* name = X509_get_subject_name(cert);
    for (int nid : {NID_commonName, NID_organizationalUnitName, NID_organizationName, NID_pkcs9_emailAddress}) {
        std::string text = entryText(name, nid);
        if (!text.empty())
            return text;
    }
    if (auto* alt = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr))) {
        std::string text;
        for (int i = 0; i < sk_GENERAL_NAME_num(alt) && text.empty(); ++i) {
            const GENERAL_NAME* g = sk_GENERAL_NAME_value(alt, i);
            if (g->type == GEN_EMAIL)
                text = utf8(g->d.rfc822Name);
        }
        GENERAL_NAMES_free(alt);
        if (!text.empty())
            return text;
    }
    if (X509_NAME_entry_count(name) > 0)
        return utf8(X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, 0)));
    return std::string();
}

CmsPtr parseSignature(const unsigned char* der, size_t size) {
    BioPtr bio(BIO_new_mem_buf(der, static_cast<int>(size)));
    if (!bio)
        return nullptr;
    CmsPtr cms(d2i_CMS_bio(bio.get(), nullptr));
    if (!cms || OBJ_obj2nid(CMS_get0_type(cms.get())) != NID_pkcs7_signed)
        return nullptr;
    // The content must be the file's bytes, not something carried inside the signature.
    if (CMS_is_detached(cms.get()) != 1)
        return nullptr;
    return cms;
}

bool allowsCodeSigning(X509* cert) {
    if (!(X509_get_extension_flags(cert) & EXFLAG_XKUSAGE))
        return true;
    return (X509_get_extended_key_usage(cert) & XKU_CODE_SIGN) != 0;
}

bool readAll(int fd, std::vector<unsigned char>& out) {
    unsigned char buf[65536];
    while (true) {
        ssize_t n = ::read(fd, buf, sizeof(buf));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return false;
        if (n == 0)
            return true;
        out.insert(out.end(), buf, buf + n);
    }
}

bool sameTime(const timespec& a, const timespec& b) {
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

std::string utf8Path(const std::wstring& path) {
    return QString::fromStdWString(path).toStdString();
}

} // namespace

std::unique_ptr<SignedFile> SignedFile::open(const std::string& path) {
    std::unique_ptr<SignedFile> f(new SignedFile());
    f->path_ = path;
    f->fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (f->fd_ < 0)
        return nullptr;
    if (::fstat(f->fd_, &f->stat_) != 0 || !S_ISREG(f->stat_.st_mode) || !readAll(f->fd_, f->bytes_))
        return nullptr;
    return f;
}

SignedFile::~SignedFile() {
    if (fd_ >= 0)
        ::close(fd_);
}

bool SignedFile::split(const unsigned char*& content, size_t& contentSize, const unsigned char*& der,
                       size_t& derSize) const {
    if (bytes_.size() < SIGNATURE_TRAILER_SIZE)
        return false;
    const unsigned char* trailer = bytes_.data() + bytes_.size() - SIGNATURE_TRAILER_SIZE;
    if (std::memcmp(trailer, SIGNATURE_TRAILER_MAGIC, sizeof(SIGNATURE_TRAILER_MAGIC)) != 0)
        return false;
    const unsigned char* len = trailer + sizeof(SIGNATURE_TRAILER_MAGIC);
    uint32_t n = static_cast<uint32_t>(len[0]) | static_cast<uint32_t>(len[1]) << 8 |
                 static_cast<uint32_t>(len[2]) << 16 | static_cast<uint32_t>(len[3]) << 24;
    size_t body = bytes_.size() - SIGNATURE_TRAILER_SIZE;
    if (n == 0 || n > body)
        return false;
    content = bytes_.data();
    contentSize = body - n;
    der = bytes_.data() + contentSize;
    derSize = n;
    return true;
}

std::string SignedFile::signerName() const {
    const unsigned char *content, *der;
    size_t contentSize, derSize;
    if (!split(content, contentSize, der, derSize))
        return std::string();
    CmsPtr cms = parseSignature(der, derSize);
    if (!cms)
        return std::string();
    STACK_OF(CMS_SignerInfo)* infos = CMS_get0_SignerInfos(cms.get());
    if (!infos || sk_CMS_SignerInfo_num(infos) < 1)
        return std::string();
    CMS_SignerInfo* first = sk_CMS_SignerInfo_value(infos, 0);
    // The signer's certificate is looked up in the signature's own certificates by issuer and serial.
    std::unique_ptr<STACK_OF(X509), CertsDeleter> certs(CMS_get1_certs(cms.get()));
    if (!certs)
        return std::string();
    for (int i = 0; i < sk_X509_num(certs.get()); ++i) {
        X509* cert = sk_X509_value(certs.get(), i);
        if (CMS_SignerInfo_cert_cmp(first, cert) == 0)
            return simpleDisplayName(cert);
    }
    return std::string();
}

bool SignedFile::verifySigner() const {
    return signerName() == SIGNER_NAME;
}

bool SignedFile::verifyTrust() const {
    return verifyTrust(settings().SIGNER_CA_CERT.toStdString());
}

bool SignedFile::verifyTrust(const std::string& caCertPath) const {
    const unsigned char *content, *der;
    size_t contentSize, derSize;
    if (!split(content, contentSize, der, derSize))
        return false;
    CmsPtr cms = parseSignature(der, derSize);
    if (!cms)
        return false;
    std::unique_ptr<X509_STORE, StoreDeleter> store(X509_STORE_new());
    if (!store || X509_STORE_load_file(store.get(), caCertPath.c_str()) != 1)
        return false;
    // Code is not mail: the signer's extended usage is checked below instead of the S/MIME purpose.
    X509_STORE_set_purpose(store.get(), X509_PURPOSE_ANY);
    BioPtr data(BIO_new_mem_buf(content, static_cast<int>(contentSize)));
    if (!data || CMS_verify(cms.get(), nullptr, store.get(), data.get(), nullptr, CMS_BINARY) != 1)
        return false;
    std::unique_ptr<STACK_OF(X509), SignersDeleter> signers(CMS_get0_signers(cms.get()));
    if (!signers || sk_X509_num(signers.get()) < 1)
        return false;
    for (int i = 0; i < sk_X509_num(signers.get()); ++i) {
        if (!allowsCodeSigning(sk_X509_value(signers.get(), i)))
            return false;
    }
    return true;
}

bool SignedFile::start(const std::vector<std::string>& argv, int& error, pid_t* pidOut) const {
    struct stat now {};
    if (::fstat(fd_, &now) != 0) {
        error = errno;
        return false;
    }
    // A write changes the size or the modification time; renaming or unlinking the path does not matter.
    if (now.st_size != stat_.st_size || !sameTime(now.st_mtim, stat_.st_mtim)) {
        error = ESTALE;
        return false;
    }
    if ((now.st_mode & S_IXUSR) == 0 && ::fchmod(fd_, (now.st_mode & 07777) | S_IXUSR) != 0) {
        error = errno;
        return false;
    }
    // The magic link runs the very file behind the descriptor, whatever its path names by now.
    const std::string self = "/proc/self/fd/" + std::to_string(fd_);
    std::vector<char*> args;
    for (const std::string& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = 0;
    int rc = ::posix_spawn(&pid, self.c_str(), nullptr, nullptr, args.data(), environ);
    if (rc != 0) {
        error = rc;
        return false;
    }
    if (pidOut)
        *pidOut = pid;
    // The started program runs on by itself; a waiter collects its exit so it never stays a zombie.
    std::thread([pid] {
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    }).detach();
    error = 0;
    return true;
}

void SignedFile::discard() const {
    struct stat named {};
    if (::stat(path_.c_str(), &named) == 0 && named.st_dev == stat_.st_dev && named.st_ino == stat_.st_ino)
        ::unlink(path_.c_str());
}

bool SignTool::verifySigner(const std::string& path) {
    auto f = SignedFile::open(path);
    return f && f->verifySigner();
}

bool SignTool::verifySigner(const std::wstring& path) {
    return verifySigner(utf8Path(path));
}

bool SignTool::verifyTrust(const std::string& path) {
    auto f = SignedFile::open(path);
    return f && f->verifyTrust();
}

bool SignTool::verifyTrust(const std::wstring& path) {
    return verifyTrust(utf8Path(path));
}

} // namespace CommonUtils
