// Named mutex of the current user: a lock file under the platform root's objects/ folder,
// held with flock while the handle is open and released by the system when the process dies.
#pragma once

#include <memory>
#include <string>

namespace platform {

class NamedMutex {
public:
    // Creates (or opens) the mutex `name`, asking for initial ownership.
    // error() is 0 when this handle owns it, 183 when another process already holds it,
    // or an errno value when the lock file could not be made at all (then valid() is false).
    static std::unique_ptr<NamedMutex> create(const std::string& name);
    ~NamedMutex();
    NamedMutex(const NamedMutex&) = delete;
    NamedMutex& operator=(const NamedMutex&) = delete;

    bool valid() const { return fd_ >= 0; }
    bool owned() const { return owned_; }
    unsigned long error() const { return error_; }
    // True when some process (this one included) holds the mutex `name`.
    static bool isHeld(const std::string& name);
    // The lock file that stands for `name` ("Global\" is dropped, other separators escaped).
    static std::string filePath(const std::string& name);

private:
    NamedMutex() = default;
    int fd_ = -1;
    bool owned_ = false;
    unsigned long error_ = 0;
};

} // namespace platform
