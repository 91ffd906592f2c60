/*
 * Each create opens or makes the lock file and tries a non-blocking exclusive flock once, so a
 * handle either owns the mutex from the start or never does. Closing the descriptor in the
 * destructor releases it. isHeld probes the same file without creating it.
 */
#include "platform/named_mutex.h"

#include "platform/error_codes.h"
#include "platform/object_names.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace platform {

std::string NamedMutex::filePath(const std::string& name) { return objectPath(name, ".mutex"); }

std::unique_ptr<NamedMutex> NamedMutex::create(const std::string& name) {
    std::unique_ptr<NamedMutex> m(new NamedMutex());
    m->fd_ = ::open(filePath(name).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (m->fd_ < 0) {
        m->error_ = static_cast<unsigned long>(errno);
        return m;
    }
    if (::flock(m->fd_, LOCK_EX | LOCK_NB) == 0) {
        m->owned_ = true;
        m->error_ = kErrorSuccess;
    } else {
        m->error_ = kErrorAlreadyExists;
    }
    return m;
}

NamedMutex::~NamedMutex() {
    if (fd_ >= 0)
        ::close(fd_);
}

bool NamedMutex::isHeld(const std::string& name) {
    int fd = ::open(filePath(name).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    // flock locks belong to the open file, so this fresh descriptor is refused even when this same
    // process holds the mutex through another handle. A probe that succeeds is released by the
    // close.
    bool held = ::flock(fd, LOCK_EX | LOCK_NB) != 0;
    ::close(fd);
    return held;
}

} // namespace platform
