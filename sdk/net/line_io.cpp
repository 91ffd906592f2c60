/*
 * Provides IPv4-only TCP connect and listen, complete sends, and parsing of blank-separated fields
 * and "host:port" text. LineReader buffers received bytes and cuts them into lines. Both connect
 * and listen go through resolve(), which tries a dotted address before a name lookup. connectTcp
 * hands back a blocking socket with TCP_NODELAY, so callers can pair sendAll or sendLine with a
 * LineReader, which polls before each recv.
 */
#include "sdk/net/line_io.h"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace lineio {

namespace {

bool resolve(const std::string& host, int port, sockaddr_in* out) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    if (::inet_pton(AF_INET, host.c_str(), &a.sin_addr) != 1) {
        addrinfo hints{};
        hints.ai_family = AF_INET;
        hints.ai_socktype = SOCK_STREAM;
        addrinfo* res = nullptr;
        if (::getaddrinfo(host.c_str(), nullptr, &hints, &res) != 0 || !res)
            return false;
        a.sin_addr = reinterpret_cast<sockaddr_in*>(res->ai_addr)->sin_addr;
        ::freeaddrinfo(res);
    }
    *out = a;
    return true;
}

void setError(int* error, int value) {
    if (error)
        *error = value;
}

} // namespace

int connectTcp(const std::string& host, int port, int timeoutMs, int* error) {
    sockaddr_in a{};
    // Port 0 is refused here, though listenTcp accepts it, because a connect needs a real port.
    if (port <= 0 || port > 65535 || !resolve(host, port, &a)) {
        setError(error, EINVAL);
        return -1;
    }
    // The socket starts non-blocking so that poll, not the system's own connect time-out, bounds
    // the wait.
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
        setError(error, errno);
        return -1;
    }
    int rc = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    // An immediate success, or a failure other than EINPROGRESS, skips the wait.
    if (rc != 0 && errno == EINPROGRESS) {
        pollfd p{fd, POLLOUT, 0};
        int ready = ::poll(&p, 1, timeoutMs);
        if (ready == 1) {
            int soErr = 0;
            socklen_t len = sizeof(soErr);
            ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soErr, &len);
            rc = soErr == 0 ? 0 : -1;
            errno = soErr;
        } else {
            // A poll result of 0 becomes ETIMEDOUT; a poll error keeps poll's own errno.
            errno = ready == 0 ? ETIMEDOUT : errno;
            rc = -1;
        }
    }
    if (rc != 0) {
        setError(error, errno);
        ::close(fd);
        return -1;
    }
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    // The fcntl above put the socket back into blocking mode for later sends and receives.
    // TCP_NODELAY sends short lines at once instead of holding them back.
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    return fd;
}

int listenTcp(const std::string& host, int port, int* boundPort, int* error) {
    sockaddr_in a{};
    if (port < 0 || port > 65535 || !resolve(host, port, &a)) {
        setError(error, EINVAL);
        return -1;
    }
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        setError(error, errno);
        return -1;
    }
    // SO_REUSEADDR lets the port be bound again while older connections on it are still in
    // TIME_WAIT.
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 || ::listen(fd, 64) != 0) {
        setError(error, errno);
        ::close(fd);
        return -1;
    }
    // With port 0 the kernel picks the number, and getsockname reads it back.
    if (boundPort) {
        socklen_t len = sizeof(a);
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
        *boundPort = ntohs(a.sin_port);
    }
    return fd;
}

bool sendAll(int fd, const std::string& text) {
    size_t done = 0;
    while (done < text.size()) {
        // With MSG_NOSIGNAL, a send to a closed peer returns an error instead of raising SIGPIPE.
        // EINTR retries; a zero or failed send returns false, and part of the text may already be
        // sent.
        ssize_t n = ::send(fd, text.data() + done, text.size() - done, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

// Only spaces and tabs separate fields. Runs of them, and leading or trailing ones, add no empty
// fields, so a blank line gives an empty vector.
std::vector<std::string> splitFields(const std::string& line) {
    std::vector<std::string> out;
    size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t'))
            ++i;
        size_t start = i;
        while (i < line.size() && line[i] != ' ' && line[i] != '\t')
            ++i;
        if (i > start)
            out.push_back(line.substr(start, i - start));
    }
    return out;
}

bool isField(const std::string& text) {
    if (text.empty())
        return false;
    for (unsigned char c : text) {
        // c is unsigned, so bytes from 0x80 upward pass, while space, tab, NUL, other control
        // bytes and DEL fail.
        if (c <= ' ' || c == 0x7f)
            return false;
    }
    return true;
}

bool parseHostPort(const std::string& text, std::string* host, int* port) {
    // The text is split at the last colon, so "a:b:80" gives host "a:b". ":80" and "host:" are
    // refused.
    size_t colon = text.rfind(':');
    if (colon == std::string::npos || colon == 0 || colon + 1 >= text.size())
        return false;
    std::string digits = text.substr(colon + 1);
    // At most five digits keeps stoi within int; the range check then rejects "0" and values such
    // as "70000".
    if (digits.size() > 5 || digits.find_first_not_of("0123456789") != std::string::npos)
        return false;
    int p = std::stoi(digits);
    if (p <= 0 || p > 65535)
        return false;
    *host = text.substr(0, colon);
    *port = p;
    return true;
}

LineReader::Result LineReader::readLine(std::string* line, int timeoutMs) {
    // The deadline is fixed once, so several partial receives together still stay within
    // timeoutMs.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs < 0 ? 0 : timeoutMs);
    while (true) {
        // A line already in the buffer is returned before any poll, so even a call with timeout 0
        // can return Line.
        size_t nl = buffer_.find('\n');
        if (nl != std::string::npos) {
            *line = buffer_.substr(0, nl);
            buffer_.erase(0, nl + 1);
            if (!line->empty() && line->back() == '\r')
                line->pop_back();
            return Line;
        }
        // This is reached only when no newline is buffered. More than maxLine_ bytes without one
        // ends the stream instead of growing the buffer further.
        if (buffer_.size() > maxLine_)
            return Closed;
        int wait = -1;
        if (timeoutMs >= 0) {
            auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            // With -1 the wait is unlimited. After the deadline, poll gets 0 and reports Timeout
            // unless data is already waiting.
            wait = left.count() > 0 ? static_cast<int>(left.count()) : 0;
        }
        pollfd p{fd_, POLLIN, 0};
        int rc = ::poll(&p, 1, wait);
        if (rc < 0 && errno == EINTR)
            continue;
        if (rc < 0)
            return Closed;
        if (rc == 0)
            return Timeout;
        char chunk[1024];
        ssize_t n = ::recv(fd_, chunk, sizeof(chunk), 0);
        if (n < 0 && errno == EINTR)
            continue;
        // recv returning 0 means the peer closed; an unfinished line left in buffer_ is never
        // returned.
        if (n <= 0)
            return Closed;
        buffer_.append(chunk, static_cast<size_t>(n));
    }
}

} // namespace lineio
