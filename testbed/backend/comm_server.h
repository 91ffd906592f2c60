// The testbed's communication server: accepts the window program's TCP link, cuts the stream
// into frames, records every message with its time, and sends requests, deliberately broken
// deliveries and floods on command.
#pragma once

#include <QByteArray>
#include <QJsonObject>
#include <QString>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace backend {

struct ReceivedMessage {
    int index = 0;
    long long timeMs = 0; // wall clock, ms since the epoch
    long long monoNs = 0; // CLOCK_MONOTONIC when the frame was read off the socket
    int connection = 0;
    uint32_t type = 0;
    QByteArray payload;
    QString text; // the payload decoded as GB2312
    QString method;
    QJsonObject toJson() const;
};

// How a batch of frames is written to the client.
enum class Delivery {
    Normal, // one write per frame
    Joined, // all frames in one write
    Split,  // each frame in two writes, cut at `splitAt`
};

class CommServer {
public:
    CommServer() = default;
    ~CommServer();
    CommServer(const CommServer&) = delete;
    CommServer& operator=(const CommServer&) = delete;

    // Listens on 127.0.0.1:port (0 picks one); false when the port cannot be bound.
    bool start(int port);
    void stop();
    int port() const { return port_; }

    // Frames to the newest connection; false when there is none or the write failed. `mark` gets
    // the index of the last message received before the write, `sentNs` the CLOCK_MONOTONIC time
    // right before the first write, so that a caller can time the answer without a second call.
    bool send(const std::vector<QByteArray>& frames, Delivery delivery, int splitAt, int pauseMs, int* mark = nullptr,
              long long* sentNs = nullptr);
    // Closes every connection (FIN), or resets it (RST); a flood ends first.
    void closeAll(bool reset);
    // Writes `frame` over and over to the newest connection, `rate` frames a second (0: as fast as
    // it takes them), until stopFlood or the connection fails. Without `read` that connection is
    // read no more, as by a server that has stopped reading; with it, what comes back on it is
    // counted, not recorded. Once the flood has stopped that connection is read again, its frames
    // still only counted; later connections are read and recorded as ever.
    bool startFlood(const QByteArray& frame, int rate, bool read);
    void stopFlood();
    // Stops listening so that connects are refused; resume listens on the same port again.
    void refuse();
    bool resume();

    std::vector<ReceivedMessage> messages(int since) const;
    // Waits for the first message after `after` whose method (or, when `type` is non-zero, type)
    // matches; false at the time-out.
    bool waitFor(const QString& method, uint32_t type, int after, int timeoutMs, ReceivedMessage& out) const;
    // Waits until at least `count` connections have been accepted since start.
    bool waitAccepted(int count, int timeoutMs) const;
    QJsonObject state() const;
    QString deviceSn() const;
    QString qvid() const;

private:
    struct Connection {
        int id = 0;
        int fd = -1;
        bool read = true;
        bool keep = true; // frames recorded as messages, else only counted
        QByteArray rx;
    };
    struct Flood {
        std::thread thread;
        std::atomic<bool> stop{false};
        std::atomic<bool> running{false};
        std::atomic<long long> frames{0};
        std::atomic<long long> bytes{0};
        std::atomic<long long> answers{0}; // frames that came back on the flooded connection
        int connection = 0;
    };
    void flood(int fd, QByteArray frame, int rate);
    void loop();
    bool listenOn(int port);
    void acceptOne();
    // Reads what is there; false when the connection ended.
    bool readFrom(Connection& c);
    void record(int connection, const QByteArray& frame, long long monoNs);
    void wake();

    int port_ = 0;
    int listenFd_ = -1;
    int reserveFd_ = -1; // holds the port while connects are refused
    int wakePipe_[2] = {-1, -1};
    std::thread thread_;
    std::atomic<bool> stopping_{false};

    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::vector<Connection> connections_;
    std::vector<ReceivedMessage> messages_;
    int accepted_ = 0;
    int nextConnection_ = 1;
    QString deviceSn_;
    QString qvid_;
    Flood flood_;
};

// One frame: big-endian total length, big-endian type, payload.
QByteArray makeFrame(uint32_t type, const QByteArray& payload);

// CLOCK_MONOTONIC in ns; the clock of the stamps above, the same in every process of the machine.
long long monotonicNs();

} // namespace backend
