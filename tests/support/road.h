// The whole road of a remote-control request on loopback: the testbed backend, relay, supporter and
// game with the real window program (which installs and starts the service itself), all with their
// state in one temporary folder. Tests and the demo drive it step by step; it stops what it started.
#pragma once

#include "tests/support/backend_control.h"
#include "tests/support/game_control.h"
#include "tests/support/kprelay_control.h"
#include "tests/support/signing.h"
#include "tests/support/test_env.h"

#include <QJsonObject>
#include <QString>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace testsupport {

struct RoadOptions {
    double timeScale = 0.05;
    std::string account = "player01@qq.com";
    std::string password = "Hollow-2026";
    std::string accountId = "80012345";
    std::string supporterKey = "road-supporter-key";
    // Each step of the fixture is told here as it happens (the demo prints them).
    std::function<void(const std::string&)> onStep;
    // When set and true, every wait of the fixture ends at once (the demo's Ctrl-C).
    const std::atomic<bool>* cancel = nullptr;
    // All control calls to the backend over one kept connection (long runs, the benchmarks).
    bool keepControlConnection = false;
    // When set, the settings name the backend's HTTP services by this host instead of its address
    // (it still listens on 127.0.0.1): a name for the resolver, or for a proxy to map.
    std::string backendHost;
    // More "NAME=value" entries for the window program's environment alone.
    std::vector<std::string> windowEnvironment;
    // Run once the backend is up, before the window program starts (to set its answers, say).
    std::function<void(const BackendControl&)> beforeWindowProgram;
};

// A step reporter for RoadOptions::onStep that writes each step to the standard error with the
// seconds since it was made.
std::function<void(const std::string&)> stepsToStandardError();

class RoadFixture {
public:
    explicit RoadFixture(RoadOptions options = RoadOptions());
    ~RoadFixture();
    RoadFixture(const RoadFixture&) = delete;
    RoadFixture& operator=(const RoadFixture&) = delete;

    // Brings up backend, relay, supporter and game, writes the settings, the signed game and
    // configure.ini, and starts the window program. False with error() when a piece did not come up.
    bool start();
    // Stops every process of the road, the service included; safe to call twice.
    void stop();
    const std::string& error() const { return error_; }

    const ScopedEnvironment& env() const { return *env_; }
    const BackendControl& backend() const { return backend_.control(); }
    // "http://127.0.0.1:<port>" of the backend's login, information and download services.
    QString backendUrl() const { return backend_.baseUrl(); }
    int backendHttpPort() const { return backend_.ports().http; }
    RelayProcess& relay() { return relay_; }
    GameControl& game() { return *game_; }
    std::string windowLogFolder() const;

    // --- the road, step by step ---

    // The device's registration at the communication server; its device_sn is kept.
    std::optional<BackendMessage> waitForRegistration(std::chrono::milliseconds timeout);
    const QString& deviceSn() const { return deviceSn_; }
    // The main window in the desktop layer (0 until it exists).
    uint32_t mainWindow() const;
    // Until the service has published its port (and still runs); the port, 0 at the time-out.
    int waitForService(std::chrono::milliseconds timeout);
    // The port in SERVICE_PORT_MAPPING, 0 when none is published.
    int servicePort() const;
    bool serviceRunning() const;
    // stop_remotecontrol to the service, as the window program sends it: every session ends.
    bool stopSessions();
    // Holds the service processes stopped (SIGSTOP) as a hung service, or lets them go on (SIGCONT).
    bool holdService(bool held);
    // Ends the service process (it had crashed, as far as anyone can tell) and waits until it is gone.
    bool killService();

    // The index of the last message the backend holds, for waits that look only at later ones.
    int mark() const;
    // The communication server sends the remote-control request; the mark before it.
    int sendRequest();
    std::optional<BackendMessage> waitForMethod(const QString& method, std::chrono::milliseconds timeout, int after);
    // The feedback after `after`; its session object is kept for the supporter.
    std::optional<BackendMessage> waitForFeedback(std::chrono::milliseconds timeout, int after);
    // The request and the wait for its feedback in one call, timed by the backend's monotonic
    // stamps (its write of the request, its read of the feedback); the session object is kept.
    TimedRequest requestFeedback(std::chrono::milliseconds timeout);
    const QString& linkAddress() const { return linkAddress_; }
    const QString& desktopSession() const { return desktopSession_; }

    // The supporter joins the desktop session of the last feedback; the kind granted, 0 on failure.
    int supporterJoin(int kind = 1);
    bool supporterSetKind(int kind);
    bool supporterLeave();
    // "OK joined ADDR NAME", "OK idle" or "OK left REASON".
    std::string supporterStatus() { return supporter_.status(); }

    // The game's window: opened at start, registered with the main window and put in front.
    uint32_t gameWindow() const { return gameWindow_; }
    bool registerGame(int state = 1);
    bool gameToFront();
    // A window of another program (another class, same process) takes the foreground.
    bool otherWindowToFront();
    // The game's two token-carrying messages to the service; `token` empty: the right one.
    bool gameSyncStatus(int status, const std::string& token = std::string());
    bool gamePullKeyboard(const std::string& token = std::string());
    // WM_GAME_CONTROL_STATUS notices the game windows received with that status.
    size_t controlStatusCount(int status) const;
    // Key strokes the game received, "+57" (down) and "-57" (up) with the code in hex, in order.
    std::vector<std::string> gameKeys() const;
    // The agent's short-cut command from the communication server.
    bool shortkey(int cmd, std::optional<int> duration = std::nullopt);

    // SIGKILLs the window program as a crash would; it stays unreaped (a zombie) until stop().
    bool crashWindowProgram();
    // Starts another window program beside whatever is left of the first.
    bool startAnotherWindowProgram();
    // The process of the window `h`, 0 when there is none.
    int windowProcess(uint32_t h) const;
    // The window program the fixture started, also before it has a window.
    pid_t windowProgram() const { return window_.pid(); }

    // Processes of this road that are still alive (window program, service, restarted copies).
    std::vector<pid_t> leftoverProcesses() const;
    // The road's service processes that are still alive.
    std::vector<pid_t> serviceProcesses() const;
    // Waits that also end on cancel; the fixture's own periods are scaled like the programs'.
    bool waitUntil(const std::function<bool()>& cond, std::chrono::milliseconds timeout) const;
    bool cancelled() const { return options_.cancel && options_.cancel->load(); }

private:
    void step(const std::string& text) const;
    bool fail(const std::string& text);
    void noteFeedback(const BackendMessage& m);
    bool writeConfiguration();
    std::vector<std::string> childEnv() const;

    RoadOptions options_;
    std::unique_ptr<ScopedEnvironment> env_;
    BackendProcess backend_;
    RelayProcess relay_;
    SupporterProcess supporter_;
    std::unique_ptr<GameControl> game_;
    ChildProcess window_;
    ChildProcess secondWindow_;
    std::unique_ptr<SigningAuthority> ca_;
    std::string error_;
    QString deviceSn_;
    QString linkAddress_;
    QString desktopSession_;
    uint32_t gameWindow_ = 0;
    uint32_t otherWindow_ = 0;
    bool stopped_ = false;
};

} // namespace testsupport
