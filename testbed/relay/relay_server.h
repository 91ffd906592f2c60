// The testbed relay: SDK clients log in and offer sessions, supporters join them, and a control
// port lets tests and the demo steer it (login modes, dropping clients, client events, queries).
// The line protocol is the one documented in sdk/kpsdk.h.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

struct RelayOptions {
    int port = 0;
    int controlPort = 0;
    std::set<std::string> licences;
    std::string supporterKey;
    int maxChannels = 16;
    std::string mode = "accept"; // accept, refuse, silent, delay, full
    int delayMs = 0;
};

class RelayServer {
public:
    explicit RelayServer(RelayOptions options);
    ~RelayServer();
    RelayServer(const RelayServer&) = delete;
    RelayServer& operator=(const RelayServer&) = delete;

    // Binds both ports; false with a message on stderr when one cannot be bound.
    bool open();
    int port() const { return port_; }
    int controlPort() const { return controlPort_; }
    // Serves until a control "QUIT".
    void run();

private:
    enum class Role { Unknown, Client, Supporter, Control };
    struct Conn {
        int fd = -1;
        Role role = Role::Unknown;
        std::string buffer;
        bool closing = false;
        // client
        std::string address;                 // empty until logged in
        std::map<std::string, int> sessions; // name -> session kind
        // supporter
        bool authenticated = false;
        std::string joinedClient;
        std::string joinedSession;
    };
    struct PendingLogin {
        int fd;
        std::chrono::steady_clock::time_point due;
        bool accept;
    };

    void accept(int listenFd, Role role);
    void readFrom(Conn& c);
    void handleLine(Conn& c, const std::string& line);
    void handleClient(Conn& c, const std::vector<std::string>& f);
    void handleSupporter(Conn& c, const std::vector<std::string>& f);
    std::string handleControl(const std::vector<std::string>& f);
    void answerLogin(int fd, bool accept);
    void send(Conn& c, const std::string& line);
    void close(Conn& c);
    Conn* clientByAddress(const std::string& address);
    Conn* supporterOf(const std::string& address, const std::string& session);
    int joinedCount() const;
    void endSupport(Conn& supporter, const std::string& reason);

    RelayOptions options_;
    int listenFd_ = -1;
    int controlFd_ = -1;
    int port_ = 0;
    int controlPort_ = 0;
    bool quit_ = false;
    int nextAddress_ = 100001;
    int loginAttempts_ = 0;
    std::map<int, std::unique_ptr<Conn>> conns_;
    std::vector<PendingLogin> pending_;
};
