// Signer and trust checks of an executable. A signed file carries its signature appended:
//   [the file's bytes][DER CMS SignedData, detached, over those bytes, with the signer's chain][trailer]
// The trailer is SIGNATURE_TRAILER_MAGIC (8 bytes) followed by the DER length as 4 bytes little-endian;
// the DER signature fills exactly the bytes between the content and the trailer.
// The trust check verifies the signature and its chain against the maker's CA certificate
// (settings().SIGNER_CA_CERT); the signer check compares the signer certificate's subject name.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <sys/stat.h>
#include <sys/types.h>
#include <vector>

namespace CommonUtils {

constexpr char SIGNATURE_TRAILER_MAGIC[8] = {'B', 'W', 'C', 'M', 'S', 'S', 'I', 'G'};
constexpr size_t SIGNATURE_TRAILER_SIZE = 12;
// The subject name the maker's programs are signed with, compared exactly.
constexpr const char* SIGNER_NAME = "Marlowen Softworks Co., Ltd.";

// Where the parts of a signed file lie: content [0, contentSize), signature [contentSize,
// contentSize + signatureSize), then the trailer up to the end of the file.
struct SignatureLayout {
    uint64_t contentSize = 0;
    uint32_t signatureSize = 0;
};

// Reads the trailer (the file's last SIGNATURE_TRAILER_SIZE bytes) of a file of `fileSize` bytes.
// False when it is no trailer or its length does not fit inside the file.
bool parseSignatureTrailer(const unsigned char* trailer, uint64_t fileSize, SignatureLayout& layout);

// What the two checks found in one file.
struct SignatureVerdict {
    std::string signer; // the signer certificate's simple display name; empty without a signature
    bool trusted = false;
    // False when a check could not be made at all (the file or the CA could not be read: the CA
    // missing while it is replaced, no descriptor free): then nothing is known about the file,
    // and trusted is false too.
    bool decided = true;
    bool genuine() const { return signer == SIGNER_NAME && trusted; }
};

// Checks the file behind `fd` (`size` bytes) in one pass over its content: the signature is read
// from its end, the content streamed through the digest. An empty `caCertPath` skips the trust check.
SignatureVerdict checkSignature(int fd, uint64_t size, const std::string& caCertPath);

// A file's identity as the file system reports it; equal stamps mean unchanged contents.
struct FileStamp {
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    timespec modified{};
    timespec changed{};
    static FileStamp of(const struct stat& st);
    bool operator==(const FileStamp& o) const;
};

// Verdicts kept per path while the file stays unchanged, so a large file that does not change is
// read once. A file changed in the last seconds is judged anew each time (its stamp could still
// repeat), and so is one whose check could not be made. Safe to use from several threads.
class SignatureVerdictCache {
public:
    SignatureVerdict check(const std::string& path, const std::string& caCertPath);

private:
    struct Entry {
        FileStamp stamp;
        std::string caCertPath;
        SignatureVerdict verdict;
    };
    std::mutex mutex_;
    std::map<std::string, Entry> entries_;
};

// A file read once into a sealed in-memory copy: both checks run on that copy and start() runs it,
// so what is started is byte for byte what was checked, whatever happens to the file afterwards.
class SignedFile {
public:
    // Null when the file cannot be opened or read.
    static std::unique_ptr<SignedFile> open(const std::string& path);
    ~SignedFile();
    SignedFile(const SignedFile&) = delete;
    SignedFile& operator=(const SignedFile&) = delete;

    const std::string& path() const { return path_; }
    // The subject's simple display name of the first signer's certificate, empty when there is none.
    std::string signerName() const;
    bool verifySigner() const;
    bool verifyTrust() const;
    bool verifyTrust(const std::string& caCertPath) const;

    // Starts the checked copy with `argv` as its whole argument vector (argv[0] included). False
    // with an errno-style `error` when it could not be started (a script cannot be run this way).
    bool start(const std::vector<std::string>& argv, int& error, pid_t* pid = nullptr) const;
    // Deletes the file, when its path still names the file that was opened.
    void discard() const;

private:
    SignedFile() = default;

    std::string path_;
    int copy_ = -1; // the sealed memfd
    uint64_t size_ = 0;
    struct stat stat_ {}; // of the file as it was opened
};

class SignTool {
public:
    // True when the file's signer certificate names SIGNER_NAME.
    static bool verifySigner(const std::wstring& path);
    static bool verifySigner(const std::string& path);
    // True when the file's signature and chain verify against the maker's CA.
    static bool verifyTrust(const std::wstring& path);
    static bool verifyTrust(const std::string& path);
};

} // namespace CommonUtils
