// kpsupporter: a supporter console that authenticates to the relay and joins a session by client
// address and session name, changes its connection kind and leaves; driven from its command line
// or from a line-based control port.
#include "sdk/net/line_io.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace {

void usage() {
    std::printf("usage: kpsupporter --relay HOST:PORT --key KEY [--control-port N] [--join ADDR NAME] [--kind N]\n"
                "  --relay HOST:PORT  the relay to authenticate to\n"
                "  --key KEY          the supporter key\n"
                "  --control-port N   line-based control port on 127.0.0.1 (0 picks one)\n"
                "  --join ADDR NAME   join the session NAME of client ADDR at once\n"
                "  --kind N           connection kind asked for when joining (1 direct, 2 LAN, 3 relayed)\n"
                "Control commands (answered with OK ... or ERR ...):\n"
                "  PING | JOIN ADDR NAME [KIND] | KIND N | LEAVE | STATUS | QUIT\n");
}

// Holds the one relay connection and the supporter's view of its session. request() is
// synchronous: it sends a line and reads until the answer arrives. Unasked LEFT notices clear the
// joined session and record why it ended, whether they arrive during a request or between requests
// through pollRelay. joinedClient_ and joinedSession_ are set only by a successful JOIN, and are
// cleared by LEAVE or LEFT.
class Supporter {
public:
    // The reader shares the descriptor. The class does not close it; main does.
    Supporter(int relayFd) : relayFd_(relayFd), reader_(relayFd) {}

    // Sends one request to the relay and waits for its OK/FAIL answer, noting LEFT on the way.
    std::string request(const std::string& line) {
        if (!lineio::sendLine(relayFd_, line))
            return "ERR relay";
        std::string reply;
        while (true) {
            // Each line gets up to 10 seconds. A timeout is treated like a closed connection: the
            // relay counts as gone from then on.
            if (reader_.readLine(&reply, 10000) != lineio::LineReader::Line) {
                relayGone_ = true;
                return "ERR relay";
            }
            // LEFT lines are notices rather than answers, so the loop reads on past them to the
            // real reply.
            if (!takeNotice(reply))
                break;
        }
        // A reply starting with OK is returned word for word. Anything else becomes "ERR" plus its
        // second field: "FAIL busy" gives "ERR busy", and a lone "FAIL" gives "ERR refused".
        auto f = lineio::splitFields(reply);
        if (!f.empty() && f[0] == "OK")
            return reply;
        return "ERR " + (f.size() > 1 ? f[1] : std::string("refused"));
    }

    // f must not be empty; callers check this. PING, QUIT and STATUS are answered locally, while
    // JOIN, KIND and LEAVE go to the relay. Too few fields, as in "JOIN addr", fall through to
    // "ERR command".
    std::string command(const std::vector<std::string>& f, bool* quit) {
        if (f[0] == "PING")
            return "OK";
        if (f[0] == "QUIT") {
            *quit = true;
            return "OK";
        }
        if (f[0] == "STATUS") {
            if (!joinedClient_.empty())
                return "OK joined " + joinedClient_ + " " + joinedSession_;
            // A current session takes precedence over the last ended one; lastLeft_ is reported
            // only while idle.
            return lastLeft_.empty() ? "OK idle" : "OK left " + lastLeft_;
        }
        if (f[0] == "JOIN" && f.size() >= 3) {
            // The optional fourth field is the connection kind, passed on unchanged.
            std::string line = "JOIN " + f[1] + " " + f[2] + (f.size() >= 4 ? " " + f[3] : std::string());
            std::string reply = request(line);
            if (reply.rfind("OK", 0) == 0) {
                joinedClient_ = f[1];
                joinedSession_ = f[2];
                // Clearing lastLeft_ keeps a later STATUS after LEAVE from reporting an ended
                // session from before this join.
                lastLeft_.clear();
            }
            return reply;
        }
        // KIND changes no local state; the relay's answer is returned as is.
        if (f[0] == "KIND" && f.size() >= 2)
            return request("KIND " + f[1]);
        if (f[0] == "LEAVE") {
            std::string reply = request("LEAVE");
            if (reply.rfind("OK", 0) == 0) {
                joinedClient_.clear();
                joinedSession_.clear();
            }
            return reply;
        }
        return "ERR command";
    }

    // Reads what the relay sent unasked; false when the relay has gone.
    bool pollRelay() {
        std::string line;
        lineio::LineReader::Result r;
        // A zero timeout takes only lines already available, so this never blocks the event loop.
        while ((r = reader_.readLine(&line, 0)) == lineio::LineReader::Line)
            takeNotice(line);
        // A timeout just ends the draining; only Closed marks the relay as gone.
        if (r == lineio::LineReader::Closed)
            relayGone_ = true;
        return !relayGone_;
    }

private:
    // Returns true only for LEFT lines. "LEFT timeout" records "timeout", and a bare "LEFT"
    // records "relay". The notice is also printed and flushed so the console shows it at once.
    bool takeNotice(const std::string& line) {
        auto f = lineio::splitFields(line);
        if (f.empty() || f[0] != "LEFT")
            return false;
        lastLeft_ = f.size() > 1 ? f[1] : "relay";
        joinedClient_.clear();
        joinedSession_.clear();
        std::printf("kpsupporter: session ended (%s)\n", lastLeft_.c_str());
        std::fflush(stdout);
        return true;
    }

    int relayFd_;
    lineio::LineReader reader_;
    bool relayGone_ = false;
    std::string joinedClient_;
    std::string joinedSession_;
    std::string lastLeft_;
};

} // namespace

int main(int argc, char** argv) {
    std::string relay, key, joinAddr, joinName, kind;
    int controlPort = -1;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        // A missing value exits with status 2 at once. --join calls this twice, for the address
        // and the name.
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) {
                std::fprintf(stderr, "kpsupporter: %s needs a value\n", a.c_str());
                std::exit(2);
            }
            return argv[++i];
        };
        if (a == "--help" || a == "-h") {
            usage();
            return 0;
        } else if (a == "--relay") {
            relay = value();
        } else if (a == "--key") {
            key = value();
        } else if (a == "--control-port") {
            // -1, the default, means no control port. 0 lets the system choose, and the bound port
            // is printed below.
            controlPort = std::atoi(value().c_str());
        } else if (a == "--join") {
            joinAddr = value();
            joinName = value();
        } else if (a == "--kind") {
            kind = value();
        } else {
            std::fprintf(stderr, "kpsupporter: unknown argument %s\n", a.c_str());
            usage();
            return 2;
        }
    }
    std::string host;
    int port = 0;
    // The key must be a single field because it is sent inside the SUPPORTER line.
    if (!lineio::parseHostPort(relay, &host, &port) || !lineio::isField(key)) {
        usage();
        return 2;
    }
    int err = 0;
    int relayFd = lineio::connectTcp(host, port, 5000, &err);
    if (relayFd < 0) {
        std::fprintf(stderr, "kpsupporter: cannot reach the relay %s: errno %d\n", relay.c_str(), err);
        return 1;
    }
    Supporter supporter(relayFd);
    // Authentication must come first, and only an exact "OK" reply is accepted.
    if (supporter.request("SUPPORTER " + key) != "OK") {
        std::fprintf(stderr, "kpsupporter: the relay refused the supporter key\n");
        return 1;
    }
    bool quit = false;
    // The initial join goes through command() so the session state matches a join made over the
    // control port. A failed join exits with 1.
    if (!joinAddr.empty()) {
        std::vector<std::string> f{"JOIN", joinAddr, joinName};
        if (!kind.empty())
            f.push_back(kind);
        std::string reply = supporter.command(f, &quit);
        std::printf("kpsupporter: %s\n", reply.c_str());
        std::fflush(stdout);
        if (reply.rfind("OK", 0) != 0)
            return 1;
    }
    int controlFd = -1;
    if (controlPort >= 0) {
        int bound = 0;
        controlFd = lineio::listenTcp("127.0.0.1", controlPort, &bound, &err);
        if (controlFd < 0) {
            std::fprintf(stderr, "kpsupporter: cannot listen on control port %d: errno %d\n", controlPort, err);
            return 1;
        }
        std::printf("kpsupporter control on 127.0.0.1:%d\n", bound);
        std::fflush(stdout);
    }
    struct Control {
        int fd;
        std::unique_ptr<lineio::LineReader> reader;
    };
    std::vector<Control> controls;
    // The poll set is rebuilt on each pass: the relay at index 0, the listener at 1 if there is
    // one, then the controls in order. revents start at zero, so a poll interrupted by EINTR
    // handles nothing and simply polls again.
    while (!quit) {
        std::vector<pollfd> fds{{relayFd, POLLIN, 0}};
        if (controlFd >= 0)
            fds.push_back({controlFd, POLLIN, 0});
        for (auto& c : controls)
            fds.push_back({c.fd, POLLIN, 0});
        if (::poll(fds.data(), fds.size(), -1) < 0 && errno != EINTR)
            break;
        if (fds[0].revents && !supporter.pollRelay())
            break;
        size_t first = controlFd >= 0 ? 2 : 1;
        // Going backwards lets erase remove a control without shifting the ones still to visit, so
        // first + i keeps matching fds. New connections are accepted only after this loop for the
        // same reason.
        for (size_t i = controls.size(); i-- > 0;) {
            if (!fds[first + i].revents)
                continue;
            std::string line;
            lineio::LineReader::Result r = controls[i].reader->readLine(&line, 0);
            while (r == lineio::LineReader::Line) {
                auto f = lineio::splitFields(line);
                if (!f.empty())
                    lineio::sendLine(controls[i].fd, supporter.command(f, &quit));
                // After the first read, further lines are taken only while already buffered. One
                // wakeup thus answers every complete line without a blocking read.
                r = controls[i].reader->hasLine() ? controls[i].reader->readLine(&line, 0)
                                                  : lineio::LineReader::Timeout;
            }
            // A QUIT sets quit mid-batch; the pass finishes and the loop then ends.
            if (r == lineio::LineReader::Closed) {
                ::close(controls[i].fd);
                controls.erase(controls.begin() + static_cast<long>(i));
            }
        }
        if (controlFd >= 0 && (fds[1].revents & POLLIN)) {
            int c = ::accept4(controlFd, nullptr, nullptr, SOCK_CLOEXEC);
            if (c >= 0)
                controls.push_back({c, std::make_unique<lineio::LineReader>(c)});
        }
    }
    // Control connections, the listener and the relay are closed only here, after the loop.
    for (auto& c : controls)
        ::close(c.fd);
    if (controlFd >= 0)
        ::close(controlFd);
    ::close(relayFd);
    return 0;
}
