#include "tests/support/full_tmpfs.h"

#include "platform/environment.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>
#include <vector>

namespace testsupport {

FullTmpfs::FullTmpfs(const std::string& folder, unsigned kilobytes) : folder_(folder) {
    if (!platform::makePath(folder_, 0700)) {
        why_ = folder_ + " could not be made";
        return;
    }
    std::string options = "size=" + std::to_string(kilobytes) + "k,mode=0700";
    if (::mount("tmpfs", folder_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) != 0) {
        why_ = "mount tmpfs on " + folder_ + ": " + std::strerror(errno);
        return;
    }
    mounted_ = true;
}

FullTmpfs::~FullTmpfs() {
    // Lazily: a program of the test that still holds a file there lets go when it ends.
    if (mounted_)
        ::umount2(folder_.c_str(), MNT_DETACH);
}

bool FullTmpfs::fill() {
    int fd = ::open((folder_ + "/filler").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0)
        return false;
    std::vector<char> block(4096, 'f');
    int err = 0;
    // Whole blocks first, then single bytes for the last partial block.
    for (size_t size : {block.size(), size_t{1}}) {
        for (;;) {
            if (::write(fd, block.data(), size) < 0) {
                err = errno;
                break;
            }
        }
    }
    ::close(fd);
    return err == ENOSPC;
}

} // namespace testsupport
