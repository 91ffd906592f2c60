/*
 * Serves HTTP/1.1 on a loopback port the kernel picks, so update tests can control exactly what
 * the update code downloads. One thread polls for connections and hands each one to its own
 * thread. That thread reads the request head, records it, and answers from state guarded by
 * mutex_: the manifest, the setup program in one of several failure modes, extra files, or a 404.
 * Tests change that state through the setters, and reset restores the 404 defaults. stall and
 * trickle hold a connection open until releaseStalls bumps stallGeneration_, 30 s pass, or the
 * server is destroyed.
 */
#include "tests/update/update_server.h"

#include <arpa/inet.h>
#include <chrono>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace updatetest {

namespace {

// Loops over partial sends; MSG_NOSIGNAL turns a closed peer into a false return instead of
// SIGPIPE.
bool sendAll(int fd, const std::string& data) {
    size_t off = 0;
    while (off < data.size()) {
        ssize_t n = ::send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
        if (n <= 0)
            return false;
        off += static_cast<size_t>(n);
    }
    return true;
}

std::string header(const std::string& head, const std::string& name) {
    // Case-insensitive search for "\r\nName:".
    std::string lower = head, key = "\r\n" + name + ":";
    for (char& c : lower)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    for (char& c : key)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    size_t pos = lower.find(key);
    if (pos == std::string::npos)
        return std::string();
    size_t begin = pos + key.size();
    size_t end = head.find("\r\n", begin);
    std::string v = head.substr(begin, end - begin);
    while (!v.empty() && v.front() == ' ')
        v.erase(v.begin());
    return v;
}

// extra must end with its own "\r\n"; statuses other than 200, 302 and 404 get the reason "Error".
std::string answer(int status, const std::string& type, size_t length, const std::string& extra = std::string()) {
    const char* reason = status == 200 ? "OK" : status == 302 ? "Found" : status == 404 ? "Not Found" : "Error";
    return "HTTP/1.1 " + std::to_string(status) + " " + reason + "\r\nContent-Type: " + type +
           "\r\nContent-Length: " + std::to_string(length) + "\r\nConnection: close\r\n" + extra + "\r\n";
}

// Chunk sizes are hexadecimal, e.g. 4096 gives "1000".
std::string hexSize(size_t n) {
    char buf[32];
    std::snprintf(buf, sizeof(buf), "%zx", n);
    return buf;
}

} // namespace

// The zeroed address has port 0, so the kernel chooses a free port; getsockname reads it back.
UpdateServer::UpdateServer() {
    listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int on = 1;
    ::setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listenFd_, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    ::listen(listenFd_, 64);
    socklen_t len = sizeof(a);
    ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    acceptThread_ = std::thread([this] { acceptLoop(); });
}

// The accept thread is joined first so no new connection threads are added. The list is then taken
// under the lock and joined.
UpdateServer::~UpdateServer() {
    stopping_ = true;
    releaseStalls();
    if (acceptThread_.joinable())
        acceptThread_.join();
    std::vector<std::thread> conns;
    {
        std::lock_guard<std::mutex> lock(connMutex_);
        conns.swap(connections_);
    }
    for (std::thread& t : conns)
        t.join();
    ::close(listenFd_);
}

void UpdateServer::acceptLoop() {
    while (!stopping_) {
        pollfd p{listenFd_, POLLIN, 0};
        // The 50 ms poll lets the loop notice stopping_ quickly.
        if (::poll(&p, 1, 50) <= 0)
            continue;
        int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0)
            continue;
        std::lock_guard<std::mutex> lock(connMutex_);
        connections_.emplace_back([this, fd] {
            serve(fd);
            ::close(fd);
        });
    }
}

// Counted in stalling_ while waiting for a new generation, stop, or 30 s.
void UpdateServer::stall() {
    ++stalling_;
    std::unique_lock<std::mutex> lock(mutex_);
    unsigned generation = stallGeneration_;
    stallCv_.wait_for(lock, std::chrono::seconds(30),
                      [&] { return stallGeneration_ != generation || stopping_.load(); });
    --stalling_;
}

// After the head, sends one body byte about every 20 ms, cycling through the body, with the lock
// released around each send. Content-Length claims 1000000 extra bytes, and 30 s at 20 ms per byte
// is only about 1500 bytes, so the download never completes.
void UpdateServer::trickle(int fd, const std::string& head, const std::string& body) {
    if (!sendAll(fd, head))
        return;
    ++stalling_;
    std::unique_lock<std::mutex> lock(mutex_);
    const unsigned generation = stallGeneration_;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    for (size_t i = 0; stallGeneration_ == generation && !stopping_ && std::chrono::steady_clock::now() < end; ++i) {
        lock.unlock();
        bool sent = sendAll(fd, std::string(1, body.empty() ? 'x' : body[i % body.size()]));
        lock.lock();
        if (!sent)
            break;
        stallCv_.wait_for(lock, std::chrono::milliseconds(20),
                          [&] { return stallGeneration_ != generation || stopping_.load(); });
    }
    --stalling_;
}

void UpdateServer::serve(int fd) {
    std::string head;
    char buf[4096];
    // Reads until the blank line or 64 KiB; 5 s without data drops the connection unanswered.
    while (head.find("\r\n\r\n") == std::string::npos && head.size() < 65536) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 5000) <= 0)
            return;
        ssize_t n = ::recv(fd, buf, sizeof(buf), 0);
        if (n <= 0)
            return;
        head.append(buf, static_cast<size_t>(n));
    }
    // "GET <target> HTTP/1.1"
    size_t sp1 = head.find(' '), sp2 = head.find(' ', sp1 + 1);
    if (sp1 == std::string::npos || sp2 == std::string::npos)
        return;
    const std::string method = head.substr(0, sp1);
    const std::string target = head.substr(sp1 + 1, sp2 - sp1 - 1);
    const std::string path = target.substr(0, target.find('?'));
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Recorded before routing, so redirects and 404s also appear in requests().
        seen_.push_back(SeenRequest{path, target, header(head, "Host"), header(head, "Authorization")});
    }
    // Only the manifest route looks at this.
    const bool withBody = method != "HEAD";

    if (path == "/redirect") {
        std::string to = target.substr(target.find("to=") + 3);
        sendAll(fd, answer(302, "text/plain", 0, "Location: " + to + "\r\n"));
        return;
    }

    // State is copied under the lock and released before sending, so a slow client does not block
    // the setters.
    std::unique_lock<std::mutex> lock(mutex_);
    if (path == "/download/update.ini") {
        std::string body = manifestBody_;
        int status = manifestStatus_;
        lock.unlock();
        sendAll(fd, answer(status, "text/plain", body.size()) + (withBody ? body : std::string()));
        return;
    }
    if (path == "/download/Brindleway_Setup.exe") {
        const std::string body = setup_;
        const SetupMode mode = setupMode_;
        lock.unlock();
        const std::string type = "application/octet-stream";
        switch (mode) {
        case SetupMode::Normal:
            sendAll(fd, answer(200, type, body.size()) + body);
            return;
        case SetupMode::NotFound: {
            const std::string page = "<html>404 Not Found</html>";
            sendAll(fd, answer(404, "text/html", page.size()) + page);
            return;
        }
        case SetupMode::NoLength: {
            std::string out = "HTTP/1.1 200 OK\r\nContent-Type: " + type +
                              "\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n";
            // Example: 10000 bytes become chunks of 4096, 4096 and 1808, written as "1000", "1000"
            // and "710".
            for (size_t off = 0; off < body.size(); off += 4096) {
                size_t n = std::min<size_t>(4096, body.size() - off);
                out += hexSize(n) + "\r\n" + body.substr(off, n) + "\r\n";
            }
            out += "0\r\n\r\n";
            sendAll(fd, out);
            return;
        }
        case SetupMode::Cut:
            // The full length is announced but only half of the body is sent.
            sendAll(fd, answer(200, type, body.size()) + body.substr(0, body.size() / 2));
            return; // the connection closes with half of the body
        case SetupMode::Stall:
            // Holds the connection open after half of the body until it is released.
            if (sendAll(fd, answer(200, type, body.size()) + body.substr(0, body.size() / 2)))
                stall();
            return;
        case SetupMode::Trickle:
            trickle(fd, answer(200, type, body.size() + 1000000), body);
            return;
        }
    }
    // Exact path match; the query is ignored.
    auto it = files_.find(path);
    if (it != files_.end()) {
        const std::string body = it->second;
        lock.unlock();
        sendAll(fd, answer(200, "application/octet-stream", body.size()) + body);
        return;
    }
    lock.unlock();
    sendAll(fd, answer(404, "text/plain", 0));
}

std::string UpdateServer::url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
}

// Lines end in "\r\n", and the Version line is left out when version is empty, e.g.
// "[UPDATE]\r\nURL=u\r\n".
void UpdateServer::setManifest(const std::string& version, const std::string& setupUrl, int status) {
    std::string body = "[UPDATE]\r\n";
    if (!version.empty())
        body += "Version=" + version + "\r\n";
    body += "URL=" + setupUrl + "\r\n";
    setManifestBody(body, status);
}

void UpdateServer::setManifestBody(const std::string& body, int status) {
    std::lock_guard<std::mutex> lock(mutex_);
    manifestBody_ = body;
    manifestStatus_ = status;
}

void UpdateServer::setSetup(const std::string& bytes, SetupMode mode) {
    std::lock_guard<std::mutex> lock(mutex_);
    setup_ = bytes;
    setupMode_ = mode;
}

void UpdateServer::setSetupMode(SetupMode mode) {
    std::lock_guard<std::mutex> lock(mutex_);
    setupMode_ = mode;
}

void UpdateServer::setFile(const std::string& path, const std::string& bytes) {
    std::lock_guard<std::mutex> lock(mutex_);
    files_[path] = bytes;
}

// The generation is bumped under the mutex so waiting predicates see the change; notify happens
// after unlocking.
void UpdateServer::releaseStalls() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        ++stallGeneration_;
    }
    stallCv_.notify_all();
}

// Releases held connections before restoring the 404 manifest and NotFound setup.
void UpdateServer::reset() {
    releaseStalls();
    std::lock_guard<std::mutex> lock(mutex_);
    manifestBody_.clear();
    manifestStatus_ = 404;
    setup_.clear();
    setupMode_ = SetupMode::NotFound;
    files_.clear();
    seen_.clear();
}

// Returns copies of the requests for that query-less path, in arrival order.
std::vector<SeenRequest> UpdateServer::requests(const std::string& path) const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<SeenRequest> out;
    for (const SeenRequest& r : seen_) {
        if (r.path == path)
            out.push_back(r);
    }
    return out;
}

} // namespace updatetest
