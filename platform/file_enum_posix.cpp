/*
 * Walks folders through open descriptors for the cleanup: open takes a path, openChild descends
 * with openat, list reads each entry's kind and modification time without following links, and
 * removeFile unlinks a regular file relative to its open folder. Errors are reported as Windows
 * numbers through fromErrno. A process-wide seam, copied under its lock at each use, lets tests
 * reorder listings and force removal failures.
 */
#include "platform/file_enum.h"

#include "platform/error_codes.h"

#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>

namespace platform::files {

namespace {

std::mutex g_seamLock;
EnumerationSeam g_seam;

// Returns a copy so the callbacks run without holding the lock; a seam set meanwhile affects only
// later calls.
EnumerationSeam currentSeam() {
    std::lock_guard<std::mutex> lock(g_seamLock);
    return g_seam;
}

// ENOENT and ENOTDIR become 2; permission, read-only, busy and is-a-folder errors become 5; any
// other errno passes through as its own number.
unsigned long fromErrno(int e) {
    switch (e) {
    case ENOENT:
    case ENOTDIR:
        return kErrorFileNotFound;
    case EACCES:
    case EPERM:
    case EROFS:
    case EBUSY:
    case EISDIR:
        return kErrorAccessDenied;
    default:
        return static_cast<unsigned long>(e);
    }
}

EntryKind kindOf(mode_t mode) {
    if (S_ISREG(mode))
        return EntryKind::File;
    if (S_ISDIR(mode))
        return EntryKind::Folder;
    if (S_ISLNK(mode))
        return EntryKind::SymbolicLink;
    return EntryKind::Other;
}

std::string join(const std::string& folder, const std::string& name) {
    if (!folder.empty() && folder.back() == '/')
        return folder + name;
    return folder + "/" + name;
}

} // namespace

void setEnumerationSeam(EnumerationSeam seam) {
    std::lock_guard<std::mutex> lock(g_seamLock);
    g_seam = std::move(seam);
}

void resetEnumerationSeam() {
    setEnumerationSeam(EnumerationSeam{});
}

std::unique_ptr<Folder> Folder::open(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return nullptr;
    return std::unique_ptr<Folder>(new Folder(fd, path));
}

Folder::~Folder() {
    ::close(fd_);
}

std::unique_ptr<Folder> Folder::openChild(const std::string& name) const {
    // O_NOFOLLOW makes a link fail here and O_DIRECTORY refuses anything but a folder, so both
    // come back as null.
    int fd = ::openat(fd_, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return nullptr;
    return std::unique_ptr<Folder>(new Folder(fd, join(path_, name)));
}

unsigned long Folder::list(std::vector<FolderEntry>& out) const {
    out.clear();
    // fdopendir takes the descriptor it is given; keep ours for the *at calls.
    int dupFd = ::fcntl(fd_, F_DUPFD_CLOEXEC, 0);
    if (dupFd < 0)
        return fromErrno(errno);
    DIR* dir = ::fdopendir(dupFd);
    if (!dir) {
        int e = errno;
        ::close(dupFd);
        return fromErrno(e);
    }
    ::rewinddir(dir);
    while (dirent* d = ::readdir(dir)) {
        std::string name = d->d_name;
        if (name == "." || name == "..")
            continue;
        struct stat st {};
        if (::fstatat(fd_, d->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0)
            continue; // gone since the listing
        FolderEntry e;
        e.name = std::move(name);
        e.kind = kindOf(st.st_mode);
        e.lastWriteUtc = static_cast<std::int64_t>(st.st_mtim.tv_sec);
        out.push_back(std::move(e));
    }
    ::closedir(dir);
    EnumerationSeam seam = currentSeam();
    if (seam.arrange)
        seam.arrange(path_, out);
    return 0;
}

unsigned long Folder::removeFile(const std::string& name) const {
    EnumerationSeam seam = currentSeam();
    if (seam.removeFailure) {
        if (unsigned long err = seam.removeFailure(join(path_, name)))
            return err;
    }
    struct stat st {};
    if (::fstatat(fd_, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        return fromErrno(errno);
    // A link, folder or other entry returns 5 and is left in place.
    if (!S_ISREG(st.st_mode))
        return kErrorAccessDenied;
    if (::unlinkat(fd_, name.c_str(), 0) != 0)
        return fromErrno(errno);
    return 0;
}

} // namespace platform::files
