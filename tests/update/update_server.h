// A small download server for the update tests, on a loopback port of its own: it serves the
// manifest and the setup program in the modes the tests need and records what it was asked.
// It is a plain HTTP/1.1 responder (one answer per connection) because the manifest request
// carries two "?" in its target, which stricter server libraries refuse.
#pragma once

#include <atomic>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace updatetest {

enum class SetupMode {
    Normal,   // 200 with a content length
    NoLength, // 200, chunked, no length
    Stall,    // 200 with a length, half of the body, then silence
    Cut,      // 200 with a length, half of the body, then the connection closes
    NotFound, // 404 with an error page
    Trickle,  // 200 with a length, then one byte every few milliseconds, never complete
};

struct SeenRequest {
    std::string path;
    std::string target; // as sent, query included
    std::string host;
    std::string authorization;
};

class UpdateServer {
public:
    UpdateServer();
    ~UpdateServer();

    int port() const { return port_; }
    std::string url(const std::string& path) const;
    std::string manifestUrl() const { return url("/download/update.ini"); }
    std::string setupUrl() const { return url("/download/Brindleway_Setup.exe"); }

    // The manifest's answer; `version` empty leaves the key out.
    void setManifest(const std::string& version, const std::string& setupUrl, int status = 200);
    void setManifestBody(const std::string& body, int status = 200);
    void setSetup(const std::string& bytes, SetupMode mode = SetupMode::Normal);
    void setSetupMode(SetupMode mode);
    // Serves `bytes` at `path` (any other path than the two above).
    void setFile(const std::string& path, const std::string& bytes);
    // Ends every stalled or trickling answer.
    void releaseStalls();
    // Back to no manifest, no setup, nothing seen.
    void reset();

    std::vector<SeenRequest> requests(const std::string& path) const;
    size_t count(const std::string& path) const { return requests(path).size(); }
    // Stalled answers now in progress.
    int stalling() const { return stalling_.load(); }

private:
    void acceptLoop();
    void serve(int fd);
    // Waits until the stalls are released or the server stops; bounded.
    void stall();
    // Sends `head`, then `body` a byte at a time, until released or stopped; bounded.
    void trickle(int fd, const std::string& head, const std::string& body);

    int listenFd_ = -1;
    std::atomic<bool> stopping_{false};
    std::thread acceptThread_;
    std::mutex connMutex_;
    std::vector<std::thread> connections_;
    int port_ = 0;
    mutable std::mutex mutex_;
    std::condition_variable stallCv_;
    unsigned stallGeneration_ = 0;
    std::atomic<int> stalling_{0};
    std::string manifestBody_;
    int manifestStatus_ = 404;
    std::string setup_;
    SetupMode setupMode_ = SetupMode::NotFound;
    std::map<std::string, std::string> files_;
    std::vector<SeenRequest> seen_;
};

} // namespace updatetest
