// A small tmpfs mounted by the test over a folder and filled to the last block, for what the
// programs do when the disk under the platform folder is full. Only a test that runs as root can
// mount one; it is unmounted with the object.
#pragma once

#include <string>

namespace testsupport {

class FullTmpfs {
public:
    // Mounts a tmpfs of `kilobytes` at `folder` (made when missing). Nothing is filled yet.
    FullTmpfs(const std::string& folder, unsigned kilobytes = 256);
    ~FullTmpfs();
    FullTmpfs(const FullTmpfs&) = delete;
    FullTmpfs& operator=(const FullTmpfs&) = delete;

    // False with why() when the mount was refused (not root, no mount permission).
    bool mounted() const { return mounted_; }
    const std::string& why() const { return why_; }
    // Writes a file until the disk refuses another byte; true when it ended with "no space".
    bool fill();

private:
    std::string folder_;
    std::string why_;
    bool mounted_ = false;
};

} // namespace testsupport
