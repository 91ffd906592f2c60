#include "platform/named_mapping.h"

#include "platform/error_codes.h"
#include "platform/object_names.h"

#include <cerrno>
#include <fcntl.h>
#include <random>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace platform {

namespace {

std::string mappingPath(const std::string& name) {
    return objectPath(name, ".map");
}

bool sameInode(int fd, const std::string& path) {
    struct stat byFd {
    }, byName{};
    return ::fstat(fd, &byFd) == 0 && ::stat(path.c_str(), &byName) == 0 && byFd.st_ino == byName.st_ino &&
           byFd.st_dev == byName.st_dev;
}

} // namespace

bool NamedMapping::mapFd(int fd, bool writable, size_t size, uid_t owner) {
    if (size == 0)
        return false;
    size_ = size;
    owner_ = owner;
    void* p = ::mmap(nullptr, size_, writable ? PROT_READ | PROT_WRITE : PROT_READ, MAP_SHARED, fd, 0);
    if (p == MAP_FAILED)
        return false;
    data_ = p;
    fd_ = fd;
    writable_ = writable;
    return true;
}

std::unique_ptr<NamedMapping> NamedMapping::create(const std::string& name, size_t size, unsigned long& error) {
    std::string path = mappingPath(name);
    for (int attempt = 0; attempt < 4; ++attempt) {
        std::unique_ptr<NamedMapping> existing = open(name, true, error);
        if (existing) {
            existing->error_ = error = kErrorAlreadyExists;
            return existing;
        }
        std::random_device rd;
        std::string tmp = path + ".new" + std::to_string(rd());
        int fd = ::open(tmp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd < 0) {
            error = static_cast<unsigned long>(errno);
            return nullptr;
        }
        // The space is reserved now: a size alone reserves nothing, and the first write into a
        // view of a full disk would end the process with a bus error instead of a reported failure.
        int reserved = ::posix_fallocate(fd, 0, static_cast<off_t>(size));
        bool ok = reserved == 0 && ::flock(fd, LOCK_SH) == 0;
        if (ok && ::link(tmp.c_str(), path.c_str()) == 0) {
            ::unlink(tmp.c_str());
            std::unique_ptr<NamedMapping> m(new NamedMapping());
            struct stat st {};
            if (::fstat(fd, &st) != 0 || !m->mapFd(fd, true, static_cast<size_t>(st.st_size), st.st_uid)) {
                ::close(fd);
                ::unlink(path.c_str());
                error = kErrorAccessDenied;
                return nullptr;
            }
            error = m->error_ = kErrorSuccess;
            return m;
        }
        int e = reserved != 0 ? reserved : errno;
        ::close(fd);
        ::unlink(tmp.c_str());
        if (!ok || e != EEXIST) {
            error = static_cast<unsigned long>(e ? e : EIO);
            return nullptr;
        }
        // Another creator won the race: open theirs on the next pass.
    }
    error = kErrorAccessDenied;
    return nullptr;
}

namespace {

// The descriptor of the live mapping `name`, holding its shared lock, and the file's status in
// `st`; -1 with `error` set when there is none or it cannot be opened.
int openLive(const std::string& name, bool writable, struct stat& st, unsigned long& error) {
    std::string path = mappingPath(name);
    int fd = ::open(path.c_str(), (writable ? O_RDWR : O_RDONLY) | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) {
        error = errno == ENOENT ? kErrorFileNotFound : kErrorAccessDenied;
        return -1;
    }
    // Every holder keeps a shared lock. An exclusive lock taken at once means nobody holds the
    // object: it is gone, as it would be on Windows, and the file goes while we still hold that
    // lock, only while the name still points at the inode we found stale. An exclusive lock
    // refused may also be another opener's probe: a shared one refused too means exactly that,
    // so look again; a shared one granted right after such a probe let go finds the file unlinked.
    for (;;) {
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
            if (sameInode(fd, path))
                ::unlink(path.c_str());
            ::close(fd);
            error = kErrorFileNotFound;
            return -1;
        }
        if (::flock(fd, LOCK_SH | LOCK_NB) == 0)
            break;
        if (errno != EWOULDBLOCK) {
            ::close(fd);
            error = kErrorAccessDenied;
            return -1;
        }
        std::this_thread::yield();
    }
    if (::fstat(fd, &st) != 0 || st.st_nlink == 0) {
        ::close(fd);
        error = kErrorFileNotFound;
        return -1;
    }
    return fd;
}

} // namespace

std::unique_ptr<NamedMapping> NamedMapping::open(const std::string& name, bool writable, unsigned long& error) {
    struct stat st {};
    int fd = openLive(name, writable, st, error);
    if (fd < 0)
        return nullptr;
    std::unique_ptr<NamedMapping> m(new NamedMapping());
    if (!m->mapFd(fd, writable, static_cast<size_t>(st.st_size), st.st_uid)) {
        ::close(fd);
        error = kErrorAccessDenied;
        return nullptr;
    }
    error = m->error_ = kErrorSuccess;
    return m;
}

bool NamedMapping::read(const std::string& name, void* out, size_t n, Snapshot& found, unsigned long& error) {
    struct stat st {};
    int fd = openLive(name, false, st, error);
    if (fd < 0)
        return false;
    bool ok = st.st_size > 0;
    if (ok) {
        found.size = static_cast<size_t>(st.st_size);
        found.owner = st.st_uid;
        size_t want = n < found.size ? n : found.size;
        ssize_t got = want ? ::pread(fd, out, want, 0) : 0;
        ok = got == static_cast<ssize_t>(want);
    }
    ::close(fd);
    if (!ok) {
        error = kErrorAccessDenied;
        return false;
    }
    error = kErrorSuccess;
    return true;
}

NamedMapping::~NamedMapping() {
    if (data_)
        ::munmap(data_, size_);
    if (fd_ >= 0)
        ::close(fd_);
}

} // namespace platform
