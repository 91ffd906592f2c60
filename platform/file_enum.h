// Folder enumeration for the log cleanup. Folders are opened through descriptors and a child is
// entered only when it is a real folder, so a symbolic link planted below is never entered, and a
// file is removed relative to its open folder, never through a link.
// Tests steer the order of the entries and make removals fail through the seam at the bottom.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace platform::files {

enum class EntryKind { File, Folder, SymbolicLink, Other };

struct FolderEntry {
    std::string name;
    EntryKind kind = EntryKind::Other;
    std::int64_t lastWriteUtc = 0; // seconds since the epoch
};

class Folder {
public:
    // Opens the folder at `path` (the caller's own path; a link there is followed). Null when it
    // can't be opened.
    static std::unique_ptr<Folder> open(const std::string& path);
    ~Folder();
    Folder(const Folder&) = delete;
    Folder& operator=(const Folder&) = delete;

    // Opens the sub-folder `name`; null when it is missing, not a folder or a symbolic link.
    std::unique_ptr<Folder> openChild(const std::string& name) const;
    // The entries other than "." and "..", in the order the system returns them. 0 or an error number.
    unsigned long list(std::vector<FolderEntry>& out) const;
    // Removes the regular file `name` of this folder: 0, 2 when it is missing, 5 when it may not be
    // removed or is not a regular file, else errno.
    unsigned long removeFile(const std::string& name) const;
    // The folder's path as it was opened, with "/" between the parts.
    const std::string& path() const { return path_; }

private:
    Folder(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
    int fd_;
    std::string path_;
};

// The test seam: `arrange` may reorder (or drop) the listed entries of a folder; `removeFailure`,
// given a file's path, returns an error number to make its removal fail, or 0 to let it proceed.
struct EnumerationSeam {
    std::function<void(const std::string& folder, std::vector<FolderEntry>& entries)> arrange;
    std::function<unsigned long(const std::string& path)> removeFailure;
};
void setEnumerationSeam(EnumerationSeam seam);
void resetEnumerationSeam();

} // namespace platform::files
