#include "app/service/udp_send.h"

#include <arpa/inet.h>
#include <cerrno>
#include <sys/socket.h>
#include <unistd.h>

namespace udpsend {

int sendDatagramOn(int socketFd, const sockaddr_in& to, const void* data, size_t size) {
    ssize_t n = ::sendto(socketFd, data, size, 0, reinterpret_cast<const sockaddr*>(&to), sizeof(to));
    if (n < 0)
        return errno != 0 ? errno : EIO;
    return 0;
}

OwnPortResult sendDatagramToOwnPort(uint16_t port, const void* data, size_t size, int* error) {
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return OwnPortResult::NoSocket;
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(port);
    int err = sendDatagramOn(fd, to, data, size);
    ::close(fd);
    if (err != 0) {
        if (error)
            *error = err;
        return OwnPortResult::Failed;
    }
    return OwnPortResult::Sent;
}

} // namespace udpsend
