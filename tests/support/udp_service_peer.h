// A scripted stand-in for the service's end of the local UDP protocol: a socket bound on
// 127.0.0.1, its port published in the port mapping (at once or later), every datagram recorded,
// and answers to session requests and queries as the test scripts them.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace platform {
class NamedMapping;
}

namespace testsupport {

// One frame: 4-byte big-endian total length, 4-byte big-endian type, payload.
std::string makeFrame(uint32_t type, const std::string& payload);

class UdpServicePeer {
public:
    struct Datagram {
        uint32_t type = 0; // 0 when the bytes were no frame
        std::string payload;
        uint16_t fromPort = 0;
    };

    // Binds the socket; publishes the port in the mapping `mappingName` unless `publish` is false.
    explicit UdpServicePeer(const std::string& mappingName, bool publish = true);
    ~UdpServicePeer();
    UdpServicePeer(const UdpServicePeer&) = delete;
    UdpServicePeer& operator=(const UdpServicePeer&) = delete;

    uint16_t port() const { return port_; }
    // Creates the mapping with the port (once).
    void publishPort();
    // Drops the mapping, as a service that ends.
    void unpublish();

    // The raw bytes sent back to each request of this type (20220211, 20220217); none by default.
    void setAnswer(uint32_t type, const std::string& bytes);
    // Bytes sent to each requester of this type from another socket just before the real answer,
    // as another local program racing the service would.
    void setForeignAnswer(uint32_t type, const std::string& bytes);
    // A frame from the bound socket to the last address that sent a registration (20220212).
    bool sendToRegistered(uint32_t type, const std::string& payload);
    // Raw bytes from the bound socket to the registered address.
    bool sendRawToRegistered(const std::string& bytes);
    uint16_t registeredPort() const { return registeredPort_; }

    std::vector<Datagram> received() const;
    std::vector<uint32_t> receivedTypes() const;
    size_t count(uint32_t type) const;
    bool waitForCount(uint32_t type, size_t n, std::chrono::milliseconds timeout) const;

private:
    void loop();

    std::string mappingName_;
    int fd_ = -1;
    uint16_t port_ = 0;
    std::atomic<uint16_t> registeredPort_{0};
    std::unique_ptr<platform::NamedMapping> mapping_;
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::vector<Datagram> received_;
    std::vector<std::pair<uint32_t, std::string>> answers_;
    std::vector<std::pair<uint32_t, std::string>> foreignAnswers_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

} // namespace testsupport
