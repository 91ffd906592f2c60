/*
 * Drives child processes through a line-based TCP control port on loopback. LineControl sends one
 * line and reads one reply line, buffering whatever arrives beyond the first newline. RelayProcess
 * and SupporterProcess each pick free ports and launch their binary through ChildProcess. They
 * then connect their LineControl only while the child is still running, so the child must be
 * started before any command is sent. Replies that begin with "OK" are split into
 * whitespace-separated fields. stop() closes the connection before stopping the process.
 */
#include "tests/support/kprelay_control.h"

#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <netinet/in.h>
#include <poll.h>
#include <sstream>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace testsupport {

namespace {

// Splits on runs of whitespace, so "OK  3" gives {"OK","3"} with no empty fields. An empty reply
// gives an empty vector.
std::vector<std::string> fields(const std::string& line) {
    std::istringstream in(line);
    std::vector<std::string> out;
    std::string f;
    while (in >> f)
        out.push_back(f);
    return out;
}

// Connects to a child's control port, giving up at once when the child has ended (a refused key).
bool connectWhileRunning(ChildProcess& process, LineControl& control, int port) {
    // Each attempt blocks at most 200 ms, so a child that has exited is noticed within about that
    // time rather than after the full 10 s.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
        if (!process.running())
            return false;
        if (control.connect(port, std::chrono::milliseconds(200)))
            return true;
    }
    return false;
}

} // namespace

LineControl::~LineControl() {
    close();
}

// Clearing the buffer as well means a reconnect never hands out a partial line left over from the
// old socket.
void LineControl::close() {
    if (fd_ >= 0)
        ::close(fd_);
    fd_ = -1;
    buffer_.clear();
}

bool LineControl::connect(int port, std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        // Closing at the top of each retry frees the socket from the failed attempt before a new
        // one is made.
        close();
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(static_cast<uint16_t>(port));
        // An accepted connection counts only when PING is answered with exactly "OK" within 2 s.
        // Otherwise the loop retries until the deadline.
        if (fd_ >= 0 && ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0 &&
            command("PING", std::chrono::milliseconds(2000)) == "OK")
            return true;
        // A 20 ms pause between attempts keeps the retry loop from spinning.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    close();
    return false;
}

bool LineControl::readLine(std::string* line, std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (true) {
        // A full line may already be buffered from an earlier recv, so it is returned without
        // polling. The returned line excludes its '\n'.
        size_t nl = buffer_.find('\n');
        if (nl != std::string::npos) {
            *line = buffer_.substr(0, nl);
            buffer_.erase(0, nl + 1);
            return true;
        }
        // The remaining time is recomputed on every pass, so the whole read, across several recv
        // calls, stays within the one timeout.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            return false;
        pollfd p{fd_, POLLIN, 0};
        int rc = ::poll(&p, 1, static_cast<int>(left.count()));
        // A poll interrupted by a signal is retried with the time that is left.
        if (rc < 0 && errno == EINTR)
            continue;
        if (rc <= 0)
            return false;
        char chunk[1024];
        ssize_t n = ::recv(fd_, chunk, sizeof(chunk), 0);
        // Zero means the peer closed the connection. Bytes of an unfinished line stay in the
        // buffer.
        if (n <= 0)
            return false;
        buffer_.append(chunk, static_cast<size_t>(n));
    }
}

std::string LineControl::command(const std::string& line, std::chrono::milliseconds timeout) {
    if (fd_ < 0)
        return std::string();
    std::string out = line + "\n";
    // MSG_NOSIGNAL turns a write to a closed peer into an error instead of SIGPIPE. A short send
    // is treated as failure.
    if (::send(fd_, out.data(), out.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(out.size()))
        return std::string();
    std::string reply;
    // The timeout covers only waiting for the reply, not the send.
    return readLine(&reply, timeout) ? reply : std::string();
}

bool RelayProcess::start(const Options& options, const std::string& logFile) {
    // Two separate free ports: one for clients and one for the control connection.
    port_ = freePort();
    controlPort_ = freePort();
    // Licences are joined with commas, so {"a","b"} becomes "a,b". An empty list leaves out
    // --license entirely.
    std::string licences;
    for (const std::string& l : options.licences)
        licences += (licences.empty() ? "" : ",") + l;
    std::vector<std::string> args{"--port",         std::to_string(port_),
                                  "--control-port", std::to_string(controlPort_),
                                  "--max-channels", std::to_string(options.maxChannels),
                                  "--mode",         options.mode,
                                  "--delay-ms",     std::to_string(options.delayMs)};
    if (!licences.empty()) {
        args.push_back("--license");
        args.push_back(licences);
    }
    if (!options.supporterKey.empty()) {
        args.push_back("--supporter-key");
        args.push_back(options.supporterKey);
    }
    if (!process_.start(binPath("kprelay"), args, {}, logFile))
        return false;
    // Start fails if the relay exits or never answers PING within 10 s.
    return connectWhileRunning(process_, control_, controlPort_);
}

void RelayProcess::stop() {
    control_.close();
    process_.stop();
}

bool RelayProcess::pause() {
    pid_t pid = process_.pid();
    // A pid of 0 or less means the process was never started.
    if (pid <= 0 || ::kill(pid, SIGSTOP) != 0)
        return false;
    // The stop takes effect a moment later: wait until the process state says so.
    return waitFor(
        [pid] {
            // The state letter sits one space after the last ')' in stat, because the command name
            // in parentheses may itself contain ')'. 'T' means stopped.
            std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
            size_t paren = stat.rfind(')');
            return paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] == 'T';
        },
        std::chrono::seconds(10));
}

bool RelayProcess::resume() {
    return process_.pid() > 0 && ::kill(process_.pid(), SIGCONT) == 0;
}

std::string RelayProcess::address() const {
    std::string hp = "127.0.0.1:" + std::to_string(port_);
    return "TRVLX://" + hp + ";TRVLX_HTTPS://" + hp + ";";
}

// "OK a b" yields {"a","b"}. Any other reply, including a failed connection, yields an empty
// vector, which looks the same as an OK carrying no fields.
std::vector<std::string> RelayProcess::okFields(const std::string& line) {
    std::vector<std::string> f = fields(command(line));
    if (f.empty() || f[0] != "OK")
        return {};
    f.erase(f.begin());
    return f;
}

bool RelayProcess::setMode(const std::string& mode, int delayMs) {
    // The delay is appended only in "delay" mode: setMode("delay", 50) sends "MODE delay 50",
    // while setMode("accept", 50) sends "MODE accept".
    return command("MODE " + mode + (mode == "delay" ? " " + std::to_string(delayMs) : std::string())) == "OK";
}

bool RelayProcess::drop(const std::string& clientAddress) {
    return command("DROP " + clientAddress) == "OK";
}

bool RelayProcess::sendEvent(const std::string& clientAddress, int event) {
    return command("EVENT " + clientAddress + " " + std::to_string(event)) == "OK";
}

bool RelayProcess::setKind(const std::string& clientAddress, const std::string& session, int kind) {
    return command("KIND " + clientAddress + " " + session + " " + std::to_string(kind)) == "OK";
}

std::vector<std::string> RelayProcess::clients() {
    return okFields("CLIENTS");
}

std::vector<std::string> RelayProcess::sessions(const std::string& clientAddress) {
    return okFields("SESSIONS " + clientAddress);
}

int RelayProcess::loginAttempts() {
    auto f = okFields("LOGINS");
    // Returns -1 when the reply is not OK. A non-numeric first field makes std::stoi throw.
    return f.empty() ? -1 : std::stoi(f[0]);
}

int RelayProcess::joinedCount() {
    auto f = okFields("JOINS");
    return f.empty() ? -1 : std::stoi(f[0]);
}

bool SupporterProcess::start(int relayPort, const std::string& key, const std::string& logFile) {
    int controlPort = freePort();
    std::vector<std::string> args{"--relay",        "127.0.0.1:" + std::to_string(relayPort),
                                  "--key",          key,
                                  "--control-port", std::to_string(controlPort)};
    if (!process_.start(binPath("kpsupporter"), args, {}, logFile))
        return false;
    return connectWhileRunning(process_, control_, controlPort);
}

void SupporterProcess::stop() {
    control_.close();
    process_.stop();
}

int SupporterProcess::join(const std::string& clientAddress, const std::string& session, int kind) {
    // A kind of 0 or less is left off the line: join("A", "S") sends "JOIN A S".
    std::string line = "JOIN " + clientAddress + " " + session + (kind > 0 ? " " + std::to_string(kind) : "");
    std::vector<std::string> f = fields(control_.command(line));
    // Reads the granted kind from the second field: "OK 2 ..." returns 2.
    if (f.size() < 2 || f[0] != "OK")
        return 0;
    return std::stoi(f[1]);
}

bool SupporterProcess::setKind(int kind) {
    // Only an "OK" prefix is required here, whereas leave() needs the reply to be exactly "OK".
    return control_.command("KIND " + std::to_string(kind)).rfind("OK", 0) == 0;
}

bool SupporterProcess::leave() {
    return control_.command("LEAVE") == "OK";
}

} // namespace testsupport
