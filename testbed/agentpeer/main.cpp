// kpagentpeer: the other end of the SDK's desktop-agent and drag-server roles.
//   --agent PORT  listens on 127.0.0.1:PORT, takes one desktop agent, prints its hello, checks that
//                 it answers PING, then closes (the agent call then returns).
//   --drag PORT   connects to a drag server on 127.0.0.1:PORT, checks PING, then sends QUIT.
#include "sdk/net/line_io.h"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

namespace {

void usage() {
    std::printf("usage: kpagentpeer --agent PORT [--timeout-ms N] | --drag PORT [--timeout-ms N]\n");
}

// Sends one line and reads exactly one reply. After its line end is stripped, the reply must equal
// `expected` exactly. A failed send, a time-out or a close gives false.
bool ask(int fd, lineio::LineReader& reader, const std::string& line, const std::string& expected, int timeoutMs) {
    std::string reply;
    return lineio::sendLine(fd, line) && reader.readLine(&reply, timeoutMs) == lineio::LineReader::Line &&
           reply == expected;
}

int runAgentPeer(int port, int timeoutMs) {
    int bound = 0;
    // Port 0 lets the system choose, and the chosen port is printed so a caller can pass it on.
    int listenFd = lineio::listenTcp("127.0.0.1", port, &bound);
    if (listenFd < 0) {
        std::fprintf(stderr, "kpagentpeer: cannot listen on port %d\n", port);
        return 1;
    }
    std::printf("kpagentpeer: waiting for an agent on 127.0.0.1:%d\n", bound);
    std::fflush(stdout);
    // accept4 waits without a time-out; timeoutMs only bounds the reads after it. The listener is
    // closed right away, so only one agent is ever taken.
    int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
    ::close(listenFd);
    if (fd < 0)
        return 1;
    lineio::LineReader reader(fd);
    std::string hello;
    if (reader.readLine(&hello, timeoutMs) != lineio::LineReader::Line) {
        std::fprintf(stderr, "kpagentpeer: no hello\n");
        ::close(fd);
        return 1;
    }
    std::printf("kpagentpeer: %s\n", hello.c_str());
    bool ok = ask(fd, reader, "PING", "PONG", timeoutMs);
    std::printf("kpagentpeer: agent %s\n", ok ? "answered" : "did not answer");
    std::fflush(stdout);
    ::close(fd);
    // Success needs both PONG and a hello that starts with "HELLO AGENT "; rfind at position 0 is
    // a prefix test.
    return ok && hello.rfind("HELLO AGENT ", 0) == 0 ? 0 : 1;
}

int runDragPeer(int port, int timeoutMs) {
    int fd = lineio::connectTcp("127.0.0.1", port, timeoutMs);
    if (fd < 0) {
        std::fprintf(stderr, "kpagentpeer: no drag server on port %d\n", port);
        return 1;
    }
    lineio::LineReader reader(fd);
    // Because of &&, QUIT is sent only after PING got PONG.
    bool ok = ask(fd, reader, "PING", "PONG", timeoutMs) && ask(fd, reader, "QUIT", "BYE", timeoutMs);
    std::printf("kpagentpeer: drag server %s\n", ok ? "answered and quit" : "did not answer");
    std::fflush(stdout);
    ::close(fd);
    return ok ? 0 : 1;
}

} // namespace

int main(int argc, char** argv) {
    std::string mode;
    int port = -1;
    int timeoutMs = 10000;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--help" || a == "-h") {
            usage();
            return 0;
        }
        // Apart from help, every option takes a value, so an option in last place is a usage
        // error.
        if (i + 1 >= argc) {
            usage();
            return 2;
        }
        if (a == "--agent" || a == "--drag") {
            mode = a;
            // atoi gives 0 for text that is not a number, and a later --agent or --drag replaces
            // the earlier one.
            port = std::atoi(argv[++i]);
        } else if (a == "--timeout-ms") {
            timeoutMs = std::atoi(argv[++i]);
        } else {
            usage();
            return 2;
        }
    }
    // Agent mode accepts port 0, meaning any port; drag mode needs a real port. Anything else
    // prints usage and exits with 2.
    if (mode == "--agent" && port >= 0)
        return runAgentPeer(port, timeoutMs);
    if (mode == "--drag" && port > 0)
        return runDragPeer(port, timeoutMs);
    usage();
    return 2;
}
