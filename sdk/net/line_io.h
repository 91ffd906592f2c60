// Plain TCP helpers for the line protocol of the relay: connect with a time-out, listen on
// loopback, whole-line writes and a buffered line reader. Shared by the SDK and the testbed.
#pragma once

#include <string>
#include <vector>

namespace lineio {

// A connected socket, or -1 with errno-style *error. timeoutMs bounds the connect.
int connectTcp(const std::string& host, int port, int timeoutMs, int* error = nullptr);
// A listening socket on host:port (port 0 picks one; *boundPort tells which), or -1.
int listenTcp(const std::string& host, int port, int* boundPort = nullptr, int* error = nullptr);
// Writes all of text (MSG_NOSIGNAL); false when the peer is gone.
bool sendAll(int fd, const std::string& text);
inline bool sendLine(int fd, const std::string& line) {
    return sendAll(fd, line + "\n");
}
// "a b  c" -> {"a", "b", "c"}
std::vector<std::string> splitFields(const std::string& line);
// True when text is non-empty and has no white space or control characters.
bool isField(const std::string& text);
// "host:port" -> parts; false when the form is wrong or the port is out of range.
bool parseHostPort(const std::string& text, std::string* host, int* port);

// Reads "\n"-terminated lines from a socket it does not own. Lines longer than maxLine end the stream.
class LineReader {
public:
    explicit LineReader(int fd, size_t maxLine = 4096) : fd_(fd), maxLine_(maxLine) {}
    enum Result { Line, Timeout, Closed };
    // Waits up to timeoutMs (-1: no limit) for one line, without its line end (a "\r" is dropped too).
    Result readLine(std::string* line, int timeoutMs);
    // True when a whole line is already buffered.
    bool hasLine() const { return buffer_.find('\n') != std::string::npos; }

private:
    int fd_;
    size_t maxLine_;
    std::string buffer_;
};

} // namespace lineio
