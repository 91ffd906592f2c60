// Signer and trust checks of an executable. A signed file carries its signature appended:
//   [the file's bytes][DER CMS SignedData, detached, over those bytes, with the signer's chain][trailer]
// The trailer is SIGNATURE_TRAILER_MAGIC (8 bytes) followed by the DER length as 4 bytes little-endian.
// The trust check verifies the signature and its chain against the maker's CA certificate
// (settings().SIGNER_CA_CERT); the signer check compares the signer certificate's subject name.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <sys/types.h>
#include <vector>

namespace CommonUtils {

constexpr char SIGNATURE_TRAILER_MAGIC[8] = {'B', 'W', 'C', 'M', 'S', 'S', 'I', 'G'};
constexpr size_t SIGNATURE_TRAILER_SIZE = 12;
// The subject name the maker's programs are signed with, compared exactly.
constexpr const char* SIGNER_NAME = "Marlowen Softworks Co., Ltd.";

// A file opened once: its bytes are read through that one descriptor, both checks run on what was
// read, and start() runs that same file, so what is started is what was checked.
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

    // Starts the opened file with `argv` as its whole argument vector (argv[0] included); the file
    // must not have changed since it was read. False with errno-style `error` when it did not start.
    bool start(const std::vector<std::string>& argv, int& error, pid_t* pid = nullptr) const;
    // Deletes the file, when its path still names the file that was opened.
    void discard() const;

private:
    SignedFile() = default;
    // The signed content and the DER signature; false when the file carries no signature.
    bool split(const unsigned char*& content, size_t& contentSize, const unsigned char*& der, size_t& derSize) const;

    std::string path_;
    int fd_ = -1;
    std::vector<unsigned char> bytes_;
    struct stat stat_ {};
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
