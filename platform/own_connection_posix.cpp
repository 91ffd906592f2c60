/*
 * Decides whether an accepted TCP connection's other end is a socket of this same process, by
 * scanning /proc/self/fd. The accepted socket's local and peer endpoints are read first. Every
 * other stream socket is then compared with them crossed: its local end must equal the peer and
 * its peer must equal the local end. toEndpoint normalizes both sides so that IPv4-mapped IPv6
 * addresses compare as IPv4.
 */
#include "platform/own_connection.h"

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace platform {

namespace {

// A TCP endpoint as the comparison needs it: IPv4 peers of an IPv6 socket read as plain IPv4.
struct Endpoint {
    int family = AF_UNSPEC;
    // Holds 4 bytes for IPv4 with the rest zero, or 16 for IPv6. toEndpoint resets the whole
    // struct first so the 16-byte memcmp is well defined.
    unsigned char address[16] = {};
    uint16_t port = 0;

    bool operator==(const Endpoint& o) const {
        return family == o.family && port == o.port && std::memcmp(address, o.address, sizeof address) == 0;
    }
};

bool toEndpoint(const sockaddr_storage& s, Endpoint& out) {
    out = Endpoint{};
    if (s.ss_family == AF_INET) {
        const auto* a = reinterpret_cast<const sockaddr_in*>(&s);
        out.family = AF_INET;
        std::memcpy(out.address, &a->sin_addr, 4);
        // Ports stay in network byte order on both sides, so no conversion is needed for the
        // comparison.
        out.port = a->sin_port;
        return true;
    }
    if (s.ss_family == AF_INET6) {
        const auto* a = reinterpret_cast<const sockaddr_in6*>(&s);
        if (IN6_IS_ADDR_V4MAPPED(&a->sin6_addr)) {
            out.family = AF_INET;
            std::memcpy(out.address, a->sin6_addr.s6_addr + 12, 4);
        } else {
            out.family = AF_INET6;
            std::memcpy(out.address, &a->sin6_addr, 16);
        }
        out.port = a->sin6_port;
        return true;
    }
    // Other families, such as Unix sockets, give false, which skips that descriptor or makes the
    // accepted one Unknown.
    return false;
}

bool localEnd(int fd, Endpoint& out) {
    sockaddr_storage s{};
    socklen_t len = sizeof s;
    return ::getsockname(fd, reinterpret_cast<sockaddr*>(&s), &len) == 0 && toEndpoint(s, out);
}

bool remoteEnd(int fd, Endpoint& out) {
    sockaddr_storage s{};
    socklen_t len = sizeof s;
    return ::getpeername(fd, reinterpret_cast<sockaddr*>(&s), &len) == 0 && toEndpoint(s, out);
}

bool isStream(int fd) {
    int type = 0;
    socklen_t len = sizeof type;
    return ::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &len) == 0 && type == SOCK_STREAM;
}

} // namespace

ConnectionOrigin acceptedConnectionOrigin(int accepted) {
    Endpoint here, there;
    if (!localEnd(accepted, here) || !remoteEnd(accepted, there))
        return ConnectionOrigin::Unknown;
    DIR* dir = ::opendir("/proc/self/fd");
    if (!dir)
        return ConnectionOrigin::Unknown;
    // The directory stream's own descriptor appears in the listing and is skipped.
    const int own = ::dirfd(dir);
    ConnectionOrigin origin = ConnectionOrigin::Elsewhere;
    while (true) {
        // Cleared so that a null from readdir can be told apart: end of listing keeps the result,
        // while an error makes it Unknown.
        errno = 0;
        dirent* e = ::readdir(dir);
        if (!e) {
            if (errno != 0)
                origin = ConnectionOrigin::Unknown;
            break;
        }
        char* end = nullptr;
        const long fd = std::strtol(e->d_name, &end, 10);
        // "." and ".." fail the parse because strtol consumes nothing.
        if (end == e->d_name || *end != '\0' || fd == own || fd == accepted)
            continue;
        // A descriptor closed or reused meanwhile is whatever it is now; any socket held here is ours.
        struct stat st {};
        // Non-sockets and datagram sockets are dropped before any address lookup.
        if (::fstat(static_cast<int>(fd), &st) != 0 || !S_ISSOCK(st.st_mode) || !isStream(static_cast<int>(fd)))
            continue;
        Endpoint local, remote;
        // The remote end is read only after the local end has already matched.
        if (localEnd(static_cast<int>(fd), local) && local == there && remoteEnd(static_cast<int>(fd), remote) &&
            remote == here) {
            origin = ConnectionOrigin::ThisProcess;
            break;
        }
    }
    ::closedir(dir);
    return origin;
}

} // namespace platform
