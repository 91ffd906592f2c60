// kprelay: the relay that SDK clients log in to and supporters join sessions through.
#include "testbed/relay/relay_server.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// Prints the option and control command summary to stdout. It is shown for --help and for an
// unknown argument.
void usage() {
    std::printf("usage: kprelay --port N [options]\n"
                "  --port N            port for SDK clients and supporters (0 picks one)\n"
                "  --control-port N    line-based control port on 127.0.0.1 (0 picks one)\n"
                "  --license KEY       an accepted licence key (repeatable, or comma-separated)\n"
                "  --supporter-key KEY the key supporters authenticate with\n"
                "  --max-channels N    most sessions joined at once (default 16)\n"
                "  --mode M            login mode: accept, refuse, silent, delay, full (default accept)\n"
                "  --delay-ms N        answer delay of the mode delay\n"
                "Control commands (one line each, answered with OK ... or ERR ...):\n"
                "  PING | MODE accept|refuse|silent|full | MODE delay MS | CLIENTS | SESSIONS ADDR\n"
                "  DROP ADDR | EVENT ADDR 4|5 | KIND ADDR NAME N | LOGINS | JOINS | QUIT\n");
}

} // namespace

int main(int argc, char** argv) {
    RelayOptions options;
    // Options are read left to right, and a later one overrides an earlier one. A value that is
    // not a number parses as 0 through atoi, so "--port x" lets the relay pick a port.
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        // Takes the next argument as the value. When the flag is the last argument, the program
        // exits with status 2.
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) {
                std::fprintf(stderr, "kprelay: %s needs a value\n", a.c_str());
                std::exit(2);
            }
            return argv[++i];
        };
        if (a == "--help" || a == "-h") {
            usage();
            return 0;
        } else if (a == "--port") {
            options.port = std::atoi(value().c_str());
        } else if (a == "--control-port") {
            options.controlPort = std::atoi(value().c_str());
        } else if (a == "--license") {
            // Splits the value at commas and skips empty pieces. For example, "k1,,k2," adds k1
            // and k2; the loop ends once start passes the string's end.
            std::string keys = value();
            size_t start = 0;
            while (start <= keys.size()) {
                size_t end = keys.find(',', start);
                if (end == std::string::npos)
                    end = keys.size();
                if (end > start)
                    options.licences.insert(keys.substr(start, end - start));
                start = end + 1;
            }
        } else if (a == "--supporter-key") {
            options.supporterKey = value();
        } else if (a == "--max-channels") {
            options.maxChannels = std::atoi(value().c_str());
        } else if (a == "--mode") {
            options.mode = value();
        } else if (a == "--delay-ms") {
            options.delayMs = std::atoi(value().c_str());
        } else {
            std::fprintf(stderr, "kprelay: unknown argument %s\n", a.c_str());
            usage();
            return 2;
        }
    }
    RelayServer relay(options);
    // Binding failure exits with 1; open has already printed the reason.
    if (!relay.open())
        return 1;
    // Printed after open, so ports given as 0 show the ports actually bound. The flush lets a
    // reader of the pipe see the line at once.
    std::printf("kprelay listening on 127.0.0.1:%d, control on 127.0.0.1:%d\n", relay.port(), relay.controlPort());
    std::fflush(stdout);
    relay.run();
    return 0;
}
