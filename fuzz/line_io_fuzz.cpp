// The SDK's relay lines on any bytes: the line reader hands back exactly the lines of the stream
// (without "\n" and a last "\r"), ends on an overlong line, and the field helpers keep their word.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

#include "sdk/net/line_io.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 60000)
        return 0;
    const std::string input(reinterpret_cast<const char*>(data), size);
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0)
        return 0;
    bool sent = lineio::sendAll(pair[0], input);
    ::close(pair[0]);
    if (!sent) {
        ::close(pair[1]);
        return 0;
    }
    const size_t maxLine = 512;
    lineio::LineReader reader(pair[1], maxLine);
    size_t pos = 0;
    std::string line;
    while (reader.readLine(&line, 1000) == lineio::LineReader::Line) {
        size_t nl = input.find('\n', pos);
        if (nl == std::string::npos)
            std::abort();
        std::string want = input.substr(pos, nl - pos);
        if (!want.empty() && want.back() == '\r')
            want.pop_back();
        if (line != want)
            std::abort();
        pos = nl + 1;
        for (const std::string& f : lineio::splitFields(line)) {
            if (f.empty() || f.find_first_of(" \t") != std::string::npos)
                std::abort();
        }
        std::string host;
        int port = -1;
        if (lineio::parseHostPort(line, &host, &port) && (port < 0 || port > 65535))
            std::abort();
    }
    ::close(pair[1]);
    return 0;
}
