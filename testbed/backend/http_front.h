// The public HTTP port of the backend. The client's manifest request carries its query twice
// ("?sid=...?sid=..."), which the HTTP library refuses; this front takes each connection, turns
// every "?" after the first one of the request line into "&", and relays the bytes both ways to
// the library's server on an internal port.
#pragma once

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

namespace backend {

class HttpFront {
public:
    HttpFront() = default;
    ~HttpFront();
    HttpFront(const HttpFront&) = delete;
    HttpFront& operator=(const HttpFront&) = delete;

    // Listens on 127.0.0.1:port (0 picks one) and relays to 127.0.0.1:target; false when it cannot bind.
    bool start(int port, int target);
    void stop();
    int port() const { return port_; }

private:
    void acceptLoop();
    void relay(int client);

    int port_ = 0;
    int target_ = 0;
    int listenFd_ = -1;
    std::atomic<bool> stopping_{false};
    std::thread acceptThread_;
    std::mutex mutex_;
    std::vector<std::thread> relays_;
};

} // namespace backend
