// Named file mapping: a file in the platform root's objects/ folder mapped shared. It lives while
// some process holds it: every holder keeps a shared lock, and an opener that can take the
// exclusive lock has found a stale object, which counts as missing. The creator publishes the
// file complete and already locked (made under a temporary name, then linked into place), so an
// opener never sees a half-made object; it is writable by its owner only.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <sys/types.h>

namespace platform {

class NamedMapping {
public:
    // Creates the mapping `name` of `size` bytes, or opens the live one of that name.
    // error(): 0 when created, 183 when it existed already; null with `error` set on failure.
    static std::unique_ptr<NamedMapping> create(const std::string& name, size_t size, unsigned long& error);
    // Opens a live mapping; null with error 2 when there is none, 5 when it cannot be opened.
    static std::unique_ptr<NamedMapping> open(const std::string& name, bool writable, unsigned long& error);

    // What a reader that looks once finds in a live mapping.
    struct Snapshot {
        size_t size = 0; // the object's whole size
        uid_t owner = 0;
    };
    // Copies the first `n` bytes (at most the object's size) of the live mapping `name` to `out`
    // as a view would show them, without making a view: undoing a view stops every CPU the process
    // runs on, which costs more than the read itself. false with `error` as open() gives it.
    static bool read(const std::string& name, void* out, size_t n, Snapshot& found, unsigned long& error);
    ~NamedMapping();
    NamedMapping(const NamedMapping&) = delete;
    NamedMapping& operator=(const NamedMapping&) = delete;

    void* data() const { return data_; }
    size_t size() const { return size_; }
    bool writable() const { return writable_; }
    // The user that owns the object (its creator); readers check it before trusting the contents.
    uid_t owner() const { return owner_; }
    unsigned long error() const { return error_; }

private:
    NamedMapping() = default;
    // Maps the whole object behind `fd`, whose size and owner the caller has read already.
    bool mapFd(int fd, bool writable, size_t size, uid_t owner);

    int fd_ = -1;
    void* data_ = nullptr;
    size_t size_ = 0;
    bool writable_ = false;
    uid_t owner_ = 0;
    unsigned long error_ = 0;
};

} // namespace platform
