/*
 * Runs a loopback TCP server that accepts clients and splits their bytes into frames. Each frame
 * has a 4-byte big-endian total length (header included), a 4-byte big-endian type and a payload.
 * Frames are kept as numbered ReceivedMessage records with decoded text and JSON method. One
 * thread runs loop(); calls from other threads reach connections_, messages_ and the listening
 * socket under mutex_, then write to a pipe so loop() rebuilds its poll set. changed_ wakes
 * waiters on new messages and connections. start() must come first, and stop() ends the flood and
 * the loop.
 */
#include "testbed/backend/comm_server.h"

#include <QDateTime>
#include <QJsonDocument>
#include <QTextCodec>

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace backend {

namespace {

// Frames the client sends are small; anything claiming more is a broken stream.
constexpr uint32_t kMaxAcceptedFrame = 1 << 20;

uint32_t readBe32(const char* p) {
    uint32_t v;
    std::memcpy(&v, p, 4);
    return ntohl(v);
}

// The descriptors are non-blocking, so a full send buffer is waited out with poll. One stall
// longer than 2 s ends the write with false.
bool writeAll(int fd, const char* data, size_t n) {
    size_t done = 0;
    while (done < n) {
        ssize_t w = ::send(fd, data + done, n - done, MSG_NOSIGNAL);
        if (w > 0) {
            done += static_cast<size_t>(w);
            continue;
        }
        if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
            pollfd p{fd, POLLOUT, 0};
            if (::poll(&p, 1, 2000) <= 0)
                return false;
            continue;
        }
        return false;
    }
    return true;
}

void setNonBlocking(int fd) {
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
}

} // namespace

QByteArray makeFrame(uint32_t type, const QByteArray& payload) {
    QByteArray f(8, '\0');
    // The length counts the 8 header bytes, so a 2-byte payload gives a length of 10.
    uint32_t len = htonl(static_cast<uint32_t>(payload.size() + 8));
    uint32_t t = htonl(type);
    std::memcpy(f.data(), &len, 4);
    std::memcpy(f.data() + 4, &t, 4);
    f.append(payload);
    return f;
}

long long monotonicNs() {
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

QJsonObject ReceivedMessage::toJson() const {
    QJsonObject o;
    o["index"] = index;
    o["time_ms"] = static_cast<double>(timeMs);
    // The 64-bit values go out as doubles because JSON numbers in Qt are doubles.
    o["mono_ns"] = static_cast<double>(monoNs); // exact below 2^53 ns (104 days of uptime)
    o["connection"] = connection;
    o["type"] = static_cast<double>(type);
    o["payload_base64"] = QString::fromLatin1(payload.toBase64());
    o["text"] = text;
    o["method"] = method;
    return o;
}

CommServer::~CommServer() {
    stop();
}

bool CommServer::listenOn(int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    // Binds loopback only. With port 0 the kernel chooses, and getsockname below records the
    // number in port_.
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 || ::listen(fd, 16) != 0) {
        ::close(fd);
        return false;
    }
    socklen_t len = sizeof(a);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    // Non-blocking, so an accept after a client has already gone returns an error instead of
    // stalling the loop.
    setNonBlocking(fd);
    port_ = ntohs(a.sin_port);
    listenFd_ = fd;
    return true;
}

bool CommServer::start(int port) {
    // The wake pipe must exist before the loop thread polls it.
    if (::pipe2(wakePipe_, O_CLOEXEC | O_NONBLOCK) != 0)
        return false;
    if (!listenOn(port))
        return false;
    thread_ = std::thread([this] { loop(); });
    return true;
}

void CommServer::stop() {
    // The flood goes first so that no thread is still writing when the connections close below.
    stopFlood();
    if (!thread_.joinable())
        return;
    // The wake byte makes poll return at once instead of after up to 200 ms, and the descriptors
    // are closed only after the join, once the loop no longer polls them.
    stopping_ = true;
    wake();
    thread_.join();
    std::lock_guard<std::mutex> lock(mutex_);
    for (Connection& c : connections_)
        ::close(c.fd);
    connections_.clear();
    if (listenFd_ >= 0)
        ::close(listenFd_);
    listenFd_ = -1;
    if (reserveFd_ >= 0)
        ::close(reserveFd_);
    reserveFd_ = -1;
    ::close(wakePipe_[0]);
    ::close(wakePipe_[1]);
}

void CommServer::wake() {
    char b = 1;
    // The pipe is non-blocking, so a full pipe drops this byte; it is still readable, so the loop
    // still wakes.
    [[maybe_unused]] ssize_t n = ::write(wakePipe_[1], &b, 1);
}

void CommServer::loop() {
    while (!stopping_) {
        // A snapshot of the descriptors; each event is checked again under the lock, because a
        // control command may have closed a connection while poll waited.
        std::vector<pollfd> fds;
        std::vector<int> ids;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            // Entry 0 is always the wake pipe, marked -1; the listener is marked 0, and
            // connections by their id, because a descriptor number can be reused after a close.
            fds.push_back({wakePipe_[0], POLLIN, 0});
            ids.push_back(-1);
            if (listenFd_ >= 0) {
                fds.push_back({listenFd_, POLLIN, 0});
                ids.push_back(0);
            }
            for (const Connection& c : connections_) {
                // A connection that is not read is still watched for its end.
                fds.push_back({c.fd, static_cast<short>(c.read ? POLLIN : 0), 0});
                ids.push_back(c.id);
            }
        }
        // The 200 ms limit bounds how long a set stopping_ goes unnoticed.
        if (::poll(fds.data(), fds.size(), 200) <= 0)
            continue;
        if (fds[0].revents) {
            char buf[64];
            // The pipe is drained completely, so many wake calls cost one pass.
            while (::read(wakePipe_[0], buf, sizeof(buf)) > 0) {
            }
        }
        std::lock_guard<std::mutex> lock(mutex_);
        for (size_t i = 1; i < fds.size(); ++i) {
            if (!fds[i].revents)
                continue;
            if (ids[i] == 0) {
                // refuse() or resume() may have replaced the listener while poll waited, so only
                // the socket that was actually polled is accepted on.
                if (listenFd_ == fds[i].fd)
                    acceptOne();
                continue;
            }
            for (auto it = connections_.begin(); it != connections_.end(); ++it) {
                if (it->id != ids[i])
                    continue;
                const bool ended = it->read ? !readFrom(*it) : (fds[i].revents & (POLLERR | POLLHUP)) != 0;
                if (ended) {
                    ::close(it->fd);
                    // erase invalidates `it`, which is why the scan stops right after.
                    connections_.erase(it);
                    changed_.notify_all();
                }
                break;
            }
        }
    }
}

void CommServer::acceptOne() {
    int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0)
        return;
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    Connection c;
    // accepted_ counts every connection ever accepted, so a reconnect raises it even though the
    // earlier connection is gone.
    c.id = nextConnection_++;
    c.fd = fd;
    connections_.push_back(std::move(c));
    ++accepted_;
    changed_.notify_all();
}

bool CommServer::readFrom(Connection& c) {
    char buf[4096];
    bool open = true;
    long long readNs = 0;
    // A client that sends without pause gets its turn again at the next poll, so that the loop (and
    // the lock it holds) is never held by one connection for long.
    for (int round = 0; round < 64; ++round) {
        ssize_t n = ::recv(c.fd, buf, sizeof(buf), 0);
        if (n > 0) {
            if (readNs == 0)
                readNs = monotonicNs();
            c.rx.append(buf, static_cast<int>(n));
            continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
            break;
        // A recv of 0, or an error other than EAGAIN, EWOULDBLOCK or EINTR, marks the end; bytes
        // already buffered are still parsed below before the caller closes.
        open = false;
        break;
    }
    int at = 0;
    // With 20 bytes buffered and a first length of 12, one frame is taken. The second header then
    // needs 16 bytes but only 8 remain, so they wait for the next turn.
    while (c.rx.size() - at >= 8) {
        uint32_t len = readBe32(c.rx.constData() + at);
        if (len < 8 || len > kMaxAcceptedFrame) {
            at = c.rx.size(); // out of step: nothing after this can be trusted
            break;
        }
        if (static_cast<uint32_t>(c.rx.size() - at) < len)
            break;
        // Frames on a connection that is not kept, the flooded one, only raise flood_.answers.
        if (c.keep)
            record(c.id, c.rx.mid(at, static_cast<int>(len)), readNs);
        else
            ++flood_.answers;
        at += static_cast<int>(len);
    }
    c.rx.remove(0, at);
    return open;
}

void CommServer::record(int connection, const QByteArray& frame, long long monoNs) {
    ReceivedMessage m;
    // Indexes are 1-based and equal position + 1, which messages() and waitFor() rely on.
    m.index = static_cast<int>(messages_.size()) + 1;
    m.timeMs = QDateTime::currentMSecsSinceEpoch();
    m.monoNs = monoNs;
    m.connection = connection;
    m.type = readBe32(frame.constData() + 4);
    m.payload = frame.mid(8);
    QTextCodec* gb = QTextCodec::codecForName("GB2312");
    // GB2312 is used when Qt offers that codec, otherwise UTF-8. Text that is not JSON gives an
    // empty object and an empty method.
    m.text = gb ? gb->toUnicode(m.payload) : QString::fromUtf8(m.payload);
    QJsonObject o = QJsonDocument::fromJson(m.text.toUtf8()).object();
    m.method = o.value("method").toString();
    // device_sn is replaced only by a string value, while qvid is taken from every
    // register_device_info message, even one without it.
    if (o.value("device_sn").isString())
        deviceSn_ = o.value("device_sn").toString();
    if (m.method == QLatin1String("register_device_info"))
        qvid_ = o.value("qvid").toString();
    messages_.push_back(std::move(m));
    changed_.notify_all();
}

bool CommServer::send(const std::vector<QByteArray>& frames, Delivery delivery, int splitAt, int pauseMs, int* mark,
                      long long* sentNs) {
    int fd = -1;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (connections_.empty())
            return false;
        // Frames always go to the newest connection.
        fd = connections_.back().fd;
        // Taken under the lock before the write: no answer to these frames can be older.
        if (mark)
            *mark = static_cast<int>(messages_.size());
    }
    if (sentNs)
        *sentNs = monotonicNs();
    // A pauseMs of zero or less falls back to 50 ms.
    auto pause = [&] { std::this_thread::sleep_for(std::chrono::milliseconds(pauseMs > 0 ? pauseMs : 50)); };
    switch (delivery) {
    case Delivery::Normal:
        for (const QByteArray& f : frames) {
            if (!writeAll(fd, f.constData(), static_cast<size_t>(f.size())))
                return false;
        }
        return true;
    case Delivery::Joined: {
        QByteArray all;
        for (const QByteArray& f : frames)
            all.append(f);
        return writeAll(fd, all.constData(), static_cast<size_t>(all.size()));
    }
    case Delivery::Split:
        for (const QByteArray& f : frames) {
            // A 30-byte frame with splitAt 0, or with splitAt at 30 or more, is cut at 15.
            int cut = splitAt > 0 && splitAt < f.size() ? splitAt : f.size() / 2;
            if (!writeAll(fd, f.constData(), static_cast<size_t>(cut)))
                return false;
            pause();
            if (!writeAll(fd, f.constData() + cut, static_cast<size_t>(f.size() - cut)))
                return false;
        }
        return true;
    }
    return false;
}

void CommServer::closeAll(bool reset) {
    stopFlood();
    std::lock_guard<std::mutex> lock(mutex_);
    for (Connection& c : connections_) {
        if (reset) {
            // Linger on with a time of 0 makes close send RST instead of FIN.
            linger l{1, 0}; // close with linger 0 sends RST
            ::setsockopt(c.fd, SOL_SOCKET, SO_LINGER, &l, sizeof(l));
        }
        ::close(c.fd);
    }
    connections_.clear();
    changed_.notify_all();
    // The wake makes the loop drop the closed descriptors from its poll set.
    wake();
}

bool CommServer::startFlood(const QByteArray& frame, int rate, bool read) {
    stopFlood();
    int fd = -1;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (connections_.empty() || frame.isEmpty())
            return false;
        Connection& c = connections_.back();
        // With read false, the loop stops reading this connection and only watches it for a
        // hang-up, so what the client sends back stays unread while the flood runs.
        c.read = read;
        c.keep = false;
        // A descriptor of its own: the loop may close the connection's while the flood writes.
        fd = ::fcntl(c.fd, F_DUPFD_CLOEXEC, 0);
        if (fd < 0)
            return false;
        flood_.connection = c.id;
    }
    // The counters are reset before the thread starts, so state() never shows the previous flood's
    // numbers for this one.
    flood_.stop = false;
    flood_.frames = 0;
    flood_.bytes = 0;
    flood_.answers = 0;
    flood_.running = true;
    flood_.thread = std::thread([this, fd, frame, rate] { flood(fd, frame, rate); });
    // The wake makes the loop pick up the changed read flag.
    wake();
    return true;
}

void CommServer::stopFlood() {
    // stop is set before the join so that the flood thread leaves its loop; poll's 100 ms limit
    // keeps that wait short.
    flood_.stop = true;
    if (!flood_.thread.joinable())
        return;
    flood_.thread.join();
    // The connection, when it is still there, is read again; what comes back on it, the answers to
    // the flood among it, is still only counted.
    std::lock_guard<std::mutex> lock(mutex_);
    // keep stays false, so frames from that connection are still only counted, never recorded.
    for (Connection& c : connections_) {
        if (c.id == flood_.connection)
            c.read = true;
    }
    wake();
}

void CommServer::flood(int fd, QByteArray frame, int rate) {
    // Whole frames back to back; a write that stops inside a frame goes on from there.
    QByteArray chunk;
    // For a 100-byte frame the chunk holds 656 frames, 65600 bytes. Because the chunk is a whole
    // number of frames, the offset written % chunk.size() is always in step with the stream's
    // frame boundaries.
    while (chunk.size() < 64 * 1024)
        chunk += frame;
    const long long frameSize = frame.size();
    const long long start = monotonicNs();
    long long written = 0;
    while (!flood_.stop) {
        const long long due =
            rate > 0 ? (monotonicNs() - start) * rate / 1000000000LL * frameSize : written + chunk.size();
        const long long at = written % chunk.size();
        // Each send stops at the chunk's end, so the send never reads past the chunk; the next
        // turn starts again at offset 0.
        const long long n = std::min(due - written, static_cast<long long>(chunk.size()) - at);
        if (n <= 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            continue;
        }
        pollfd p{fd, POLLOUT, 0};
        if (::poll(&p, 1, 100) <= 0)
            continue;
        // MSG_DONTWAIT keeps this duplicated descriptor from blocking, whatever its flags.
        ssize_t w = ::send(fd, chunk.constData() + at, static_cast<size_t>(n), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
            continue;
        if (w <= 0)
            break; // the client is gone
        written += w;
        flood_.bytes = written;
        // frames counts only whole frames written, e.g. 250 bytes of 100-byte frames gives 2.
        flood_.frames = written / frameSize;
    }
    ::close(fd);
    // running is cleared only after the duplicate descriptor is closed.
    flood_.running = false;
}

void CommServer::refuse() {
    std::lock_guard<std::mutex> lock(mutex_);
    // The loop's poll may still hold the listening socket, and close alone would leave it
    // listening until that poll returns; shutdown ends the listening at once.
    if (listenFd_ >= 0) {
        ::shutdown(listenFd_, SHUT_RDWR);
        ::close(listenFd_);
    }
    listenFd_ = -1;
    // The port stays bound, without listening: connects are refused, and no other socket (nor a
    // client's own ephemeral port) can take the number meanwhile.
    if (reserveFd_ < 0) {
        reserveFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int one = 1;
        ::setsockopt(reserveFd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(static_cast<uint16_t>(port_));
        ::bind(reserveFd_, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    }
    // The wake makes the loop drop the old listener from its poll set.
    wake();
}

bool CommServer::resume() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (listenFd_ >= 0)
        return true;
    // The reserving socket is closed first, so listenOn can bind the same number again.
    if (reserveFd_ >= 0)
        ::close(reserveFd_);
    reserveFd_ = -1;
    bool ok = listenOn(port_);
    wake();
    return ok;
}

std::vector<ReceivedMessage> CommServer::messages(int since) const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<ReceivedMessage> out;
    for (const ReceivedMessage& m : messages_) {
        // since 0 returns everything, and since n returns the messages after the nth.
        if (m.index > since)
            out.push_back(m);
    }
    return out;
}

bool CommServer::waitFor(const QString& method, uint32_t type, int after, int timeoutMs, ReceivedMessage& out) const {
    std::unique_lock<std::mutex> lock(mutex_);
    auto found = [&] {
        // Indexes are positions + 1, so the scan starts right after `after`, however many came before.
        for (size_t i = static_cast<size_t>(std::max(after, 0)); i < messages_.size(); ++i) {
            const ReceivedMessage& m = messages_[i];
            // A non-zero type matches by type alone; type 0 matches by method.
            if ((type != 0 && m.type == type) || (type == 0 && m.method == method)) {
                out = m;
                return true;
            }
        }
        return false;
    };
    // The predicate is checked before any wait, so a match already recorded returns at once. The
    // result is false when the time runs out without a match.
    return changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs), found);
}

bool CommServer::waitAccepted(int count, int timeoutMs) const {
    std::unique_lock<std::mutex> lock(mutex_);
    // accepted_ counts every connection ever accepted, so connections that have since closed still
    // count toward `count`.
    return changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return accepted_ >= count; });
}

QJsonObject CommServer::state() const {
    std::lock_guard<std::mutex> lock(mutex_);
    QJsonObject o;
    o["port"] = port_;
    o["listening"] = listenFd_ >= 0;
    o["connections"] = static_cast<int>(connections_.size());
    o["accepted"] = accepted_;
    o["messages"] = static_cast<int>(messages_.size());
    o["device_sn"] = deviceSn_;
    o["qvid"] = qvid_;
    // The flood counters are atomics written by the flood and loop threads, and load() reads their
    // current values.
    o["flood"] = QJsonObject{{"running", flood_.running.load()},
                             {"connection", flood_.connection},
                             {"frames", static_cast<double>(flood_.frames.load())},
                             {"bytes", static_cast<double>(flood_.bytes.load())},
                             {"answers", static_cast<double>(flood_.answers.load())}};
    return o;
}

QString CommServer::deviceSn() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return deviceSn_;
}

QString CommServer::qvid() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return qvid_;
}

} // namespace backend
