// Drives the testbed relay (kprelay) and supporter console (kpsupporter) from tests: each runs as a
// real child process on free loopback ports and is steered through its line-based control port.
#pragma once

#include "tests/support/test_env.h"

#include <chrono>
#include <string>
#include <vector>

namespace testsupport {

// One connection to a line-based control port: a command line out, one answer line back.
class LineControl {
public:
    LineControl() = default;
    ~LineControl();
    LineControl(const LineControl&) = delete;
    LineControl& operator=(const LineControl&) = delete;
    // Retries until the port answers PING or the time is up.
    bool connect(int port, std::chrono::milliseconds timeout = std::chrono::milliseconds(10000));
    // The answer line, or empty when the connection failed.
    std::string command(const std::string& line, std::chrono::milliseconds timeout = std::chrono::milliseconds(10000));
    void close();

private:
    bool readLine(std::string* line, std::chrono::milliseconds timeout);
    int fd_ = -1;
    std::string buffer_;
};

class RelayProcess {
public:
    struct Options {
        std::vector<std::string> licences{"test-licence"};
        std::string supporterKey = "supporter-key";
        int maxChannels = 16;
        std::string mode = "accept";
        int delayMs = 0;
    };
    RelayProcess() = default;
    ~RelayProcess() { stop(); }
    bool start() { return start(Options()); }
    bool start(const Options& options, const std::string& logFile = std::string());
    void stop();

    int port() const { return port_; }
    int controlPort() const { return controlPort_; }
    // The address text the SDK logs in to: both entries point at this relay.
    std::string address() const;

    std::string command(const std::string& line) { return control_.command(line); }
    // Holds the relay still (SIGSTOP) and lets it go on (SIGCONT), so that lines sent meanwhile
    // reach it together in one wake-up.
    bool pause();
    bool resume();
    bool setMode(const std::string& mode, int delayMs = 0);
    bool drop(const std::string& clientAddress);
    bool sendEvent(const std::string& clientAddress, int event);
    bool setKind(const std::string& clientAddress, const std::string& session, int kind);
    std::vector<std::string> clients();
    // "name:kind" entries of the sessions a client offers.
    std::vector<std::string> sessions(const std::string& clientAddress);
    int loginAttempts();
    int joinedCount();

private:
    std::vector<std::string> okFields(const std::string& line);
    ChildProcess process_;
    LineControl control_;
    int port_ = 0;
    int controlPort_ = 0;
};

class SupporterProcess {
public:
    SupporterProcess() = default;
    ~SupporterProcess() { stop(); }
    bool start(int relayPort, const std::string& key = "supporter-key", const std::string& logFile = std::string());
    void stop();
    // The kind the relay granted (1 to 3), or 0 when the join failed.
    int join(const std::string& clientAddress, const std::string& session, int kind = 0);
    bool setKind(int kind);
    bool leave();
    // "OK joined ADDR NAME", "OK idle" or "OK left REASON".
    std::string status() { return control_.command("STATUS"); }

private:
    ChildProcess process_;
    LineControl control_;
};

} // namespace testsupport
