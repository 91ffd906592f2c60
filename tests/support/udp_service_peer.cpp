#include "tests/support/udp_service_peer.h"

#include "platform/named_mapping.h"

#include <arpa/inet.h>
#include <cstring>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace testsupport {

namespace {

// A datagram of this type makes loop() store its sender's port as the target of sendToRegistered
// and sendRawToRegistered.
constexpr uint32_t kRegistration = 20220212;

// memcpy lets `p` sit at any alignment inside the receive buffer.
uint32_t readBigEndian(const char* p) {
    uint32_t v;
    std::memcpy(&v, p, 4);
    return ntohl(v);
}

sockaddr_in loopbackAddress(uint16_t port) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sa.sin_port = htons(port);
    return sa;
}

} // namespace

std::string makeFrame(uint32_t type, const std::string& payload) {
    // The length field counts the 8-byte header too, so a 3-byte payload gives a length of 11.
    uint32_t header[2] = {htonl(static_cast<uint32_t>(payload.size() + 8)), htonl(type)};
    return std::string(reinterpret_cast<const char*>(header), 8) + payload;
}

UdpServicePeer::UdpServicePeer(const std::string& mappingName, bool publish) : mappingName_(mappingName) {
    // Port 0 asks the system for a free port, and getsockname reads back the one it chose into
    // port_.
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa = loopbackAddress(0);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof(sa));
    socklen_t len = sizeof(sa);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len);
    port_ = ntohs(sa.sin_port);
    if (publish)
        publishPort();
    // The thread starts last, so port_ and any mapping are set before the first datagram is
    // handled.
    thread_ = std::thread([this] { loop(); });
}

UdpServicePeer::~UdpServicePeer() {
    // loop() checks stop_ at least every 20 ms, which bounds the join; the socket closes only
    // after the thread can no longer use it.
    stop_ = true;
    if (thread_.joinable())
        thread_.join();
    ::close(fd_);
}

void UdpServicePeer::publishPort() {
    std::lock_guard<std::mutex> lock(mutex_);
    // A second call keeps the existing mapping rather than creating another.
    if (mapping_)
        return;
    unsigned long error = 0;
    // The 32-byte mapping holds the port in host byte order in its first two bytes; if creation
    // fails, mapping_ stays null and a later call tries again.
    mapping_ = platform::NamedMapping::create(mappingName_, 32, error);
    if (mapping_)
        std::memcpy(mapping_->data(), &port_, sizeof(port_));
}

void UdpServicePeer::unpublish() {
    std::lock_guard<std::mutex> lock(mutex_);
    // Once the mapping is gone, publishPort can create it again.
    mapping_.reset();
}

namespace {
// Each type keeps at most one entry, and a later call replaces the earlier bytes.
void setEntry(std::vector<std::pair<uint32_t, std::string>>& list, uint32_t type, const std::string& bytes) {
    for (auto& a : list) {
        if (a.first == type) {
            a.second = bytes;
            return;
        }
    }
    list.emplace_back(type, bytes);
}
} // namespace

void UdpServicePeer::setAnswer(uint32_t type, const std::string& bytes) {
    std::lock_guard<std::mutex> lock(mutex_);
    setEntry(answers_, type, bytes);
}

void UdpServicePeer::setForeignAnswer(uint32_t type, const std::string& bytes) {
    std::lock_guard<std::mutex> lock(mutex_);
    setEntry(foreignAnswers_, type, bytes);
}

bool UdpServicePeer::sendRawToRegistered(const std::string& bytes) {
    uint16_t to = registeredPort_;
    // 0 means no registration has arrived yet, so nothing is sent.
    if (to == 0)
        return false;
    sockaddr_in sa = loopbackAddress(to);
    // True only when the whole buffer went out as one datagram.
    return ::sendto(fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) ==
           static_cast<ssize_t>(bytes.size());
}

bool UdpServicePeer::sendToRegistered(uint32_t type, const std::string& payload) {
    return sendRawToRegistered(makeFrame(type, payload));
}

std::vector<UdpServicePeer::Datagram> UdpServicePeer::received() const {
    std::lock_guard<std::mutex> lock(mutex_);
    // Returns a copy, so callers can iterate while loop() keeps appending.
    return received_;
}

std::vector<uint32_t> UdpServicePeer::receivedTypes() const {
    std::vector<uint32_t> types;
    for (const Datagram& d : received())
        types.push_back(d.type);
    return types;
}

size_t UdpServicePeer::count(uint32_t type) const {
    size_t n = 0;
    for (const Datagram& d : received())
        n += d.type == type ? 1 : 0;
    return n;
}

bool UdpServicePeer::waitForCount(uint32_t type, size_t n, std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> lock(mutex_);
    // The predicate is checked again after each notify and at the deadline, so a count reached
    // just as time runs out still yields true.
    return changed_.wait_for(lock, timeout, [&] {
        size_t c = 0;
        for (const Datagram& d : received_)
            c += d.type == type ? 1 : 0;
        return c >= n;
    });
}

void UdpServicePeer::loop() {
    char buf[2048];
    while (!stop_) {
        pollfd p{fd_, POLLIN, 0};
        // Timeouts and poll errors just start another turn, which keeps stop_ checked.
        if (::poll(&p, 1, 20) <= 0)
            continue;
        sockaddr_in from{};
        socklen_t len = sizeof(from);
        ssize_t n = ::recvfrom(fd_, buf, sizeof(buf), 0, reinterpret_cast<sockaddr*>(&from), &len);
        if (n < 0)
            continue;
        Datagram d;
        d.fromPort = ntohs(from.sin_port);
        // Only a datagram longer than 8 bytes whose length field equals its size counts as a
        // frame: 11 bytes with length 11 gives a 3-byte payload. A header-only frame or a bad
        // length is kept whole as the payload with type 0.
        if (n > 8 && readBigEndian(buf) == static_cast<uint32_t>(n)) {
            d.type = readBigEndian(buf + 4);
            d.payload.assign(buf + 8, static_cast<size_t>(n - 8));
        } else {
            d.payload.assign(buf, static_cast<size_t>(n));
        }
        // The answers are copied so that the sends happen outside the lock.
        std::string answer, foreign;
        bool answers = false, foreignAnswers = false;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (d.type == kRegistration)
                registeredPort_ = d.fromPort;
            for (auto& a : answers_) {
                if (a.first == d.type) {
                    answer = a.second;
                    answers = true;
                }
            }
            for (auto& a : foreignAnswers_) {
                if (a.first == d.type) {
                    foreign = a.second;
                    foreignAnswers = true;
                }
            }
            // registeredPort_ is set before the datagram is recorded, so a waiter that sees the
            // registration can already send to it.
            received_.push_back(d);
        }
        changed_.notify_all();
        if (foreignAnswers) {
            // A fresh socket sends from a different port than port_, and it goes out before the
            // real answer.
            int other = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
            ::sendto(other, foreign.data(), foreign.size(), 0, reinterpret_cast<sockaddr*>(&from), len);
            ::close(other);
            // Let the stranger's datagram arrive first.
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        // The real answer leaves from the bound socket to the sender's own address.
        if (answers)
            ::sendto(fd_, answer.data(), answer.size(), 0, reinterpret_cast<sockaddr*>(&from), len);
    }
}

} // namespace testsupport
