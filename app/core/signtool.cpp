#include "app/core/signtool.h"

#include <QString>
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <openssl/bio.h>
#include <openssl/cms.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>
#include <sys/mman.h>
#include <unistd.h>

#include "app/core/settings.h"
#include "platform/process.h"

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

// The signature must be exactly one DER element filling its bytes: nothing unsigned may hide
// between it and the trailer.
CmsPtr parseSignature(const unsigned char* der, size_t size) {
    if (size == 0 || size > static_cast<size_t>(INT32_MAX))
        return nullptr;
    const unsigned char* p = der;
    CmsPtr cms(d2i_CMS_ContentInfo(nullptr, &p, static_cast<long>(size)));
    if (!cms || p != der + size || OBJ_obj2nid(CMS_get0_type(cms.get())) != NID_pkcs7_signed)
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

// False at the end of the file and on a read error; `error` tells the two apart.
bool readAt(int fd, unsigned char* out, size_t n, uint64_t offset, bool* error = nullptr) {
    while (n > 0) {
        ssize_t got = ::pread(fd, out, n, static_cast<off_t>(offset));
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0 && error)
            *error = true;
        if (got <= 0)
            return false;
        out += got;
        n -= static_cast<size_t>(got);
        offset += static_cast<uint64_t>(got);
    }
    return true;
}

// A read-only BIO over the bytes [0, end) of a descriptor, read in large blocks, so the digest
// streams the content without holding it.
struct RangeSource {
    int fd = -1;
    uint64_t pos = 0;
    uint64_t end = 0;
    bool failed = false;
    bool readError = false; // a failed read, not a shorter file
};

int rangeRead(BIO* b, char* out, int len) {
    auto* r = static_cast<RangeSource*>(BIO_get_data(b));
    if (len <= 0 || r->pos >= r->end)
        return 0;
    size_t want = static_cast<size_t>(std::min<uint64_t>(static_cast<uint64_t>(len), r->end - r->pos));
    while (true) {
        ssize_t got = ::pread(r->fd, out, want, static_cast<off_t>(r->pos));
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0) {
            // A file that shrank under the check: the digest then fails.
            r->failed = true;
            r->readError = got < 0;
            return -1;
        }
        r->pos += static_cast<uint64_t>(got);
        return static_cast<int>(got);
    }
}

long rangeCtrl(BIO* b, int cmd, long, void*) {
    auto* r = static_cast<RangeSource*>(BIO_get_data(b));
    switch (cmd) {
    case BIO_CTRL_EOF:
        return r->pos >= r->end ? 1 : 0;
    case BIO_CTRL_FLUSH:
        return 1;
    default:
        return 0;
    }
}

int rangeCreate(BIO* b) {
    BIO_set_init(b, 1);
    return 1;
}

const BIO_METHOD* rangeMethod() {
    static BIO_METHOD* method = [] {
        BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "signed file content");
        BIO_meth_set_read(m, rangeRead);
        BIO_meth_set_ctrl(m, rangeCtrl);
        BIO_meth_set_create(m, rangeCreate);
        return m;
    }();
    return method;
}

std::string signerOf(CMS_ContentInfo* cms) {
    STACK_OF(CMS_SignerInfo)* infos = CMS_get0_SignerInfos(cms);
    if (!infos || sk_CMS_SignerInfo_num(infos) < 1)
        return std::string();
    CMS_SignerInfo* first = sk_CMS_SignerInfo_value(infos, 0);
    // The signer's certificate is looked up in the signature's own certificates by issuer and serial.
    std::unique_ptr<STACK_OF(X509), CertsDeleter> certs(CMS_get1_certs(cms));
    if (!certs)
        return std::string();
    for (int i = 0; i < sk_X509_num(certs.get()); ++i) {
        X509* cert = sk_X509_value(certs.get(), i);
        if (CMS_SignerInfo_cert_cmp(first, cert) == 0)
            return simpleDisplayName(cert);
    }
    return std::string();
}

enum class Trust { Yes, No, Unknown };

Trust trusted(CMS_ContentInfo* cms, int fd, uint64_t contentSize, const std::string& caCertPath) {
    std::unique_ptr<X509_STORE, StoreDeleter> store(X509_STORE_new());
    // Without the CA nothing can be said either way.
    if (!store || X509_STORE_load_file(store.get(), caCertPath.c_str()) != 1)
        return Trust::Unknown;
    // Code is not mail: the signer's extended usage is checked below instead of the S/MIME purpose.
    X509_STORE_set_purpose(store.get(), X509_PURPOSE_ANY);
    RangeSource source{fd, 0, contentSize, false, false};
    BioPtr data(BIO_new(rangeMethod()));
    if (!data)
        return Trust::Unknown;
    BIO_set_data(data.get(), &source);
    const bool verified = CMS_verify(cms, nullptr, store.get(), data.get(), nullptr, CMS_BINARY) == 1;
    if (source.readError)
        return Trust::Unknown;
    if (!verified || source.failed || source.pos != contentSize)
        return Trust::No;
    std::unique_ptr<STACK_OF(X509), SignersDeleter> signers(CMS_get0_signers(cms));
    if (!signers || sk_X509_num(signers.get()) < 1)
        return Trust::No;
    for (int i = 0; i < sk_X509_num(signers.get()); ++i) {
        if (!allowsCodeSigning(sk_X509_value(signers.get(), i)))
            return Trust::No;
    }
    return Trust::Yes;
}

// The signature of the file behind `fd`, read from its end; null when it carries none, or when
// it could not be read (`readError`).
CmsPtr readSignature(int fd, uint64_t size, SignatureLayout& layout, bool* readError = nullptr) {
    if (size < SIGNATURE_TRAILER_SIZE)
        return nullptr;
    unsigned char trailer[SIGNATURE_TRAILER_SIZE];
    if (!readAt(fd, trailer, sizeof(trailer), size - SIGNATURE_TRAILER_SIZE, readError) ||
        !parseSignatureTrailer(trailer, size, layout))
        return nullptr;
    std::vector<unsigned char> der(layout.signatureSize);
    if (!readAt(fd, der.data(), der.size(), layout.contentSize, readError))
        return nullptr;
    return parseSignature(der.data(), der.size());
}

// An open that failed for want of resources says nothing about the file.
bool passingOpenFailure(int error) {
    return error == EMFILE || error == ENFILE || error == ENOMEM || error == EINTR || error == EAGAIN;
}

constexpr time_t kSettledSeconds = 2;

std::string utf8Path(const std::wstring& path) {
    return QString::fromStdWString(path).toStdString();
}

// Copies all of `from` into `to`; false on a read or write error.
bool copyAll(int from, int to, uint64_t& copied) {
    copied = 0;
    std::vector<unsigned char> buf(1 << 20);
    while (true) {
        ssize_t n = ::read(from, buf.data(), buf.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return false;
        if (n == 0)
            return true;
        for (ssize_t off = 0; off < n;) {
            ssize_t w = ::write(to, buf.data() + off, static_cast<size_t>(n - off));
            if (w < 0 && errno == EINTR)
                continue;
            if (w <= 0)
                return false;
            off += w;
        }
        copied += static_cast<uint64_t>(n);
    }
}

bool sameTime(const timespec& a, const timespec& b) {
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

} // namespace

bool parseSignatureTrailer(const unsigned char* trailer, uint64_t fileSize, SignatureLayout& layout) {
    if (fileSize < SIGNATURE_TRAILER_SIZE ||
        std::memcmp(trailer, SIGNATURE_TRAILER_MAGIC, sizeof(SIGNATURE_TRAILER_MAGIC)) != 0)
        return false;
    const unsigned char* len = trailer + sizeof(SIGNATURE_TRAILER_MAGIC);
    uint32_t n = static_cast<uint32_t>(len[0]) | static_cast<uint32_t>(len[1]) << 8 |
                 static_cast<uint32_t>(len[2]) << 16 | static_cast<uint32_t>(len[3]) << 24;
    uint64_t body = fileSize - SIGNATURE_TRAILER_SIZE;
    if (n == 0 || n > body)
        return false;
    layout.contentSize = body - n;
    layout.signatureSize = n;
    return true;
}

SignatureVerdict checkSignature(int fd, uint64_t size, const std::string& caCertPath) {
    SignatureVerdict verdict;
    SignatureLayout layout;
    bool readError = false;
    CmsPtr cms = readSignature(fd, size, layout, &readError);
    if (!cms) {
        verdict.decided = !readError;
        return verdict;
    }
    verdict.signer = signerOf(cms.get());
    if (caCertPath.empty())
        return verdict;
    const Trust trust = trusted(cms.get(), fd, layout.contentSize, caCertPath);
    verdict.trusted = trust == Trust::Yes;
    verdict.decided = trust != Trust::Unknown;
    return verdict;
}

FileStamp FileStamp::of(const struct stat& st) {
    FileStamp s;
    s.device = st.st_dev;
    s.inode = st.st_ino;
    s.size = st.st_size;
    s.modified = st.st_mtim;
    s.changed = st.st_ctim;
    return s;
}

bool FileStamp::operator==(const FileStamp& o) const {
    return device == o.device && inode == o.inode && size == o.size && sameTime(modified, o.modified) &&
           sameTime(changed, o.changed);
}

SignatureVerdict SignatureVerdictCache::check(const std::string& path, const std::string& caCertPath) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        SignatureVerdict none;
        none.decided = !passingOpenFailure(errno);
        return none;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return SignatureVerdict();
    }
    const FileStamp stamp = FileStamp::of(st);
    timespec began{};
    ::clock_gettime(CLOCK_REALTIME, &began);
    {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = entries_.find(path);
        if (it != entries_.end() && it->second.stamp == stamp && it->second.caCertPath == caCertPath) {
            ::close(fd);
            return it->second.verdict;
        }
    }
    SignatureVerdict verdict = checkSignature(fd, static_cast<uint64_t>(st.st_size), caCertPath);
    struct stat after {};
    // A file written while it was read is judged again next time.
    bool unchanged = ::fstat(fd, &after) == 0 && FileStamp::of(after) == stamp;
    // The file system's clock ticks coarsely: a file changed just now could change again within
    // the same tick and keep its stamp, so only a verdict on a settled file is kept.
    bool settled = st.st_ctim.tv_sec + kSettledSeconds < began.tv_sec;
    ::close(fd);
    std::lock_guard<std::mutex> lock(mutex_);
    // A check that could not be made is no verdict: the next one tries again.
    if (unchanged && settled && verdict.decided)
        entries_[path] = Entry{stamp, caCertPath, verdict};
    else
        entries_.erase(path);
    return verdict;
}

std::unique_ptr<SignedFile> SignedFile::open(const std::string& path) {
    std::unique_ptr<SignedFile> f(new SignedFile());
    f->path_ = path;
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return nullptr;
    bool ok = ::fstat(fd, &f->stat_) == 0 && S_ISREG(f->stat_.st_mode);
    if (ok) {
        f->copy_ = ::memfd_create("signed-file", MFD_CLOEXEC | MFD_ALLOW_SEALING);
        ok = f->copy_ >= 0 && copyAll(fd, f->copy_, f->size_);
    }
    ::close(fd);
    // Sealed, the copy can no longer change: not written, grown or shrunk, and the seals stay.
    if (!ok || ::fcntl(f->copy_, F_ADD_SEALS, F_SEAL_WRITE | F_SEAL_GROW | F_SEAL_SHRINK | F_SEAL_SEAL) != 0)
        return nullptr;
    return f;
}

SignedFile::~SignedFile() {
    if (copy_ >= 0)
        ::close(copy_);
}

std::string SignedFile::signerName() const {
    SignatureLayout layout;
    CmsPtr cms = readSignature(copy_, size_, layout);
    return cms ? signerOf(cms.get()) : std::string();
}

bool SignedFile::verifySigner() const {
    return signerName() == SIGNER_NAME;
}

bool SignedFile::verifyTrust() const {
    return verifyTrust(settings().SIGNER_CA_CERT.toStdString());
}

bool SignedFile::verifyTrust(const std::string& caCertPath) const {
    return checkSignature(copy_, size_, caCertPath).trusted;
}

bool SignedFile::start(const std::vector<std::string>& argv, int& error, pid_t* pid) const {
    platform::process::Command command;
    command.argv = argv;
    command.descriptor = copy_;
    unsigned long rc = platform::process::startDetached(command, pid);
    error = static_cast<int>(rc);
    return rc == 0;
}

void SignedFile::discard() const {
    struct stat named {};
    if (::stat(path_.c_str(), &named) == 0 && named.st_dev == stat_.st_dev && named.st_ino == stat_.st_ino)
        ::unlink(path_.c_str());
}

bool SignTool::verifySigner(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    struct stat st {};
    bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
              checkSignature(fd, static_cast<uint64_t>(st.st_size), std::string()).signer == SIGNER_NAME;
    ::close(fd);
    return ok;
}

bool SignTool::verifySigner(const std::wstring& path) {
    return verifySigner(utf8Path(path));
}

bool SignTool::verifyTrust(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    struct stat st {};
    bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
              checkSignature(fd, static_cast<uint64_t>(st.st_size), settings().SIGNER_CA_CERT.toStdString()).trusted;
    ::close(fd);
    return ok;
}

bool SignTool::verifyTrust(const std::wstring& path) {
    return verifyTrust(utf8Path(path));
}

} // namespace CommonUtils
