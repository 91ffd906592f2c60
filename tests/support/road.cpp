/*
 * Stands up a complete end-to-end setup for tests. start() launches, in order, a relay, a fake
 * backend, a supporter console, a signed copy of the game and the window program, all sharing one
 * environment. The settings and login file they read are written before the game starts. Processes
 * the setup spawns on its own, such as the service, are found by scanning /proc for the
 * platform-directory marker in each environment. The service is reached with UDP datagrams
 * carrying an 8-byte header. Progress is reported through onStep, and stop() tears everything down
 * once, in a fixed order.
 */
#include "tests/support/road.h"

#include "platform/udp_socket.h"

#include "app/core/cutils.h"
#include "app/core/packet_types.h"
#include "app/core/settings.h"
#include "app/core/window_messages.h"
#include "platform/desktop.h"
#include "platform/named_mapping.h"
#include "platform/udp_socket.h"

#include <QJsonDocument>

#include <arpa/inet.h>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <filesystem>
#include <iterator>
#include <netinet/in.h>
#include <sstream>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <thread>
#include <unistd.h>

namespace testsupport {

namespace {

// The NUL-separated entries of a /proc file.
std::vector<std::string> procEntries(pid_t pid, const char* what) {
    // For example, "a\0b\0" gives {"a","b"}: a trailing NUL adds no empty entry, and an unreadable
    // file gives nothing.
    std::string raw = readFile("/proc/" + std::to_string(pid) + "/" + what);
    std::vector<std::string> out;
    size_t start = 0;
    while (start < raw.size()) {
        size_t end = raw.find('\0', start);
        if (end == std::string::npos)
            end = raw.size();
        out.push_back(raw.substr(start, end - start));
        start = end + 1;
    }
    return out;
}

// Live processes (not this one) whose environment names this platform root: every program of the
// road gets it, and so does every program they start (the service and restarted copies).
std::vector<pid_t> processesOfRoot(const std::string& platformDir, const std::string& argument = std::string()) {
    std::vector<pid_t> out;
    // Entries are compared whole, so a root that is merely a prefix of another root does not
    // match.
    const std::string marker = "BRINDLEWAY_PLATFORM_DIR=" + platformDir;
    DIR* d = ::opendir("/proc");
    if (!d)
        return out;
    while (dirent* e = ::readdir(d)) {
        char* end = nullptr;
        // Only names made entirely of digits are pids, and this test process is skipped.
        long pid = std::strtol(e->d_name, &end, 10);
        if (pid <= 0 || *end != '\0' || pid == ::getpid())
            continue;
        std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
        size_t close = stat.rfind(')');
        // Zombies are skipped, and so is a process that vanished before its stat could be read.
        if (close == std::string::npos || close + 2 >= stat.size() || stat[close + 2] == 'Z')
            continue;
        bool mine = false;
        for (const std::string& v : procEntries(static_cast<pid_t>(pid), "environ"))
            mine = mine || v == marker;
        if (!mine)
            continue;
        // The argument must equal one whole command-line entry, for example "--mod=service".
        if (!argument.empty()) {
            bool has = false;
            for (const std::string& a : procEntries(static_cast<pid_t>(pid), "cmdline"))
                has = has || a == argument;
            if (!has)
                continue;
        }
        out.push_back(static_cast<pid_t>(pid));
    }
    ::closedir(d);
    return out;
}

bool sendDatagram(int port, uint32_t type, const std::string& payload) {
    if (port <= 0)
        return false;
    // The header holds the total length, header included, then the type, each as 4 bytes in
    // network order. A 10-byte payload gives a length of 18.
    std::string frame(8, '\0');
    uint32_t length = htonl(static_cast<uint32_t>(8 + payload.size()));
    uint32_t t = htonl(type);
    std::memcpy(&frame[0], &length, 4);
    std::memcpy(&frame[4], &t, 4);
    frame += payload;
    // The service serves only senders whose socket it still finds when it reads the datagram.
    unsigned long err = 0;
    platform::UdpSocket* sock = platform::UdpSocket::processSender(err);
    // Succeeds only when the whole frame went out in one datagram.
    return sock &&
           sock->sendTo(frame.data(), frame.size(), platform::Ipv4Address::loopback(static_cast<uint16_t>(port)),
                        err) == static_cast<int>(frame.size());
}

// Two lowercase hex digits at least: 10 gives "0a", 0x57 gives "57". Values above 0xff produce
// more digits.
std::string hex2(int vk) {
    char buf[8];
    std::snprintf(buf, sizeof(buf), "%02x", vk);
    return buf;
}

} // namespace

// --- the road ---

std::function<void(const std::string&)> stepsToStandardError() {
    // The start time is captured when this function is called, so every line shows seconds elapsed
    // since then.
    const auto started = std::chrono::steady_clock::now();
    return [started](const std::string& text) {
        const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        std::fprintf(stderr, "[%7.3f s] %s\n", s, text.c_str());
    };
}

// The environment is built from options_.timeScale, so options_ must be initialised before env_.
RoadFixture::RoadFixture(RoadOptions options)
    : options_(std::move(options)), env_(std::make_unique<ScopedEnvironment>(options_.timeScale)) {}

RoadFixture::~RoadFixture() {
    stop();
}

void RoadFixture::step(const std::string& text) const {
    if (options_.onStep)
        options_.onStep(text);
}

// Always returns false, so callers can write `return fail(...)`. error_ keeps only the latest
// message.
bool RoadFixture::fail(const std::string& text) {
    error_ = text;
    step("failed: " + text);
    return false;
}

std::vector<std::string> RoadFixture::childEnv() const {
    return env_->childEnvironment();
}

std::string RoadFixture::windowLogFolder() const {
    return env_->appDir() + "/log";
}

// A cancel ends the wait early and is reported as failure even if cond had become true.
bool RoadFixture::waitUntil(const std::function<bool()>& cond, std::chrono::milliseconds timeout) const {
    return waitFor([&] { return cancelled() || cond(); }, timeout) && !cancelled();
}

bool RoadFixture::start() {
    // Order matters: the backend is given the relay's port, the supporter signs in to the relay,
    // and the settings must exist before the game and window program read them.
    const std::string root = env_->root();
    // The relay accepts the service's built-in relay credential, whatever its value.
    RelayProcess::Options relayOptions;
    relayOptions.licences = {settings().RELAY_ACCESS_KEY.toStdString()};
    relayOptions.supporterKey = options_.supporterKey;
    if (!relay_.start(relayOptions, root + "/relay.log"))
        return fail("the relay did not start");
    step("relay: listening on 127.0.0.1:" + std::to_string(relay_.port()));

    // The account is passed as "name:password:id".
    std::string account = options_.account + ":" + options_.password + ":" + options_.accountId;
    if (!backend_.start(*env_,
                        {"--account", account, "--p2p-host", "127.0.0.1", "--p2p-port", std::to_string(relay_.port())}))
        return fail("the backend did not start");
    if (options_.keepControlConnection)
        backend_.control().keepConnection(true);
    // The same version as the program's: the version check finds nothing newer.
    backend().putFile("update.ini", "[UPDATE]\r\nVersion=" BRINDLEWAY_VERSION "\r\n");
    step("backend: http on 127.0.0.1:" + std::to_string(backend_.ports().http) + ", communication server on " +
         std::to_string(backend_.ports().tcp) + ", account " + options_.account + " (id " + options_.accountId + ")");

    if (!supporter_.start(relay_.port(), options_.supporterKey, root + "/supporter.log"))
        return fail("the supporter did not start");
    step("supporter: signed in to the relay");

    if (!writeConfiguration())
        return false;

    game_ = std::make_unique<GameControl>(root + "/game-record.jsonl");
    if (!game_->start(root + "/game/Game.exe", childEnv()))
        return fail("the game did not start");
    // A reply of "ok 123" means window 123. Any other reply leaves the handle at 0, which fails.
    std::string windows = game_->command({"windows"});
    if (windows.rfind("ok ", 0) == 0)
        gameWindow_ = static_cast<uint32_t>(std::strtoul(windows.c_str() + 3, nullptr, 10));
    if (gameWindow_ == 0)
        return fail("the game opened no window");
    step("game: signed Game.exe running, window " + std::to_string(gameWindow_));

    if (options_.beforeWindowProgram)
        options_.beforeWindowProgram(backend());
    std::vector<std::string> windowEnv = childEnv();
    // The window program gets the shared child environment plus the test's extra entries, appended
    // after them.
    windowEnv.insert(windowEnv.end(), options_.windowEnvironment.begin(), options_.windowEnvironment.end());
    if (!window_.start(binPath("Brindleway.exe"), {}, windowEnv, root + "/window-program.out"))
        return fail("the window program did not start");
    step("window program: Brindleway.exe started (offscreen), pid " + std::to_string(window_.pid()));
    return true;
}

bool RoadFixture::writeConfiguration() {
    const std::string root = env_->root();
    std::filesystem::create_directories(root + "/ca");
    // The maker CA lives under root/ca and signs the copy of the game placed in root/game.
    ca_ = std::make_unique<SigningAuthority>(SigningAuthority::maker(root + "/ca"));
    if (!ca_->ok())
        return fail(buildSignsAsMaker() ? "no maker certificate authority" : kNoMakerKey);
    // The window program logs in: the backend must decrypt what it sends.
    if (!buildDecryptsLogin())
        return fail(kNoLoginKey);
    std::filesystem::create_directories(root + "/game");
    std::string game = root + "/game/Game.exe";
    // The signed copy must also be made executable, or the game cannot start from it.
    if (!ca_->signAsMaker(binPath("Game.exe"), game) || ::chmod(game.c_str(), 0755) != 0)
        return fail("Game.exe could not be signed");
    step(std::string("signing: Game.exe signed as \"") + MAKER_SIGNER_NAME + "\" under the maker's CA");

    QString base = backend_.baseUrl();
    // Only the host is replaced. The backend's HTTP port stays the same.
    if (!options_.backendHost.empty())
        base = QString("http://%1:%2").arg(QString::fromStdString(options_.backendHost)).arg(backend_.ports().http);
    env_->writeSettings({{"LOGIN_BASE_URL", base.toStdString()},
                         {"SIGNAL_BASE_URL", base.toStdString()},
                         {"BACKEND_BASE_URL", base.toStdString() + "/"},
                         {"UPDATE_INI_URL", base.toStdString() + "/download/update.ini"},
                         {"P2P_SERVER_ADDRESS", relay_.address()}});

    // The saved login with automatic login, as a player who ticked both boxes left it.
    setConfigIniPath(QString::fromStdString(env_->appDir() + "/configure.ini"));
    using CommonUtils::CUtils;
    if (!CUtils::set_remember_pwd(true) || !CUtils::set_auto_login(true) ||
        !CUtils::set_login_account(options_.account) || !CUtils::set_login_password(options_.password))
        return fail("configure.ini could not be written");
    step("settings: backend, relay and CA written; configure.ini holds " + options_.account + " with auto-login");
    return true;
}

std::optional<BackendMessage> RoadFixture::waitForMethod(const QString& method, std::chrono::milliseconds timeout,
                                                         int after) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    // Short slices so a cancel is seen soon.
    while (!cancelled()) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            break;
        auto slice = std::min(left, std::chrono::milliseconds(500));
        // Each wait lasts at most 500 ms, so a 1200 ms timeout runs as 500, 500 and 200 ms slices,
        // checking for a cancel between them.
        if (auto m = backend().waitForMethod(method, slice, after))
            return m;
    }
    return std::nullopt;
}

std::optional<BackendMessage> RoadFixture::waitForRegistration(std::chrono::milliseconds timeout) {
    auto m = waitForMethod("register_device_info", timeout, 0);
    if (m) {
        // device_sn is kept for later checks against the registered device.
        deviceSn_ = m->json().value("device_sn").toString();
        step("backend: device registered, device_sn=" + deviceSn_.toStdString() +
             ", qvid=" + m->json().value("qvid").toString().toStdString());
    }
    return m;
}

uint32_t RoadFixture::mainWindow() const {
    return platform::desktop::findWindow(MAIN_WINDOW_CLASS, MAIN_WINDOW_TITLE);
}

int RoadFixture::servicePort() const {
    unsigned long error = 0;
    auto mapping = platform::NamedMapping::open(settings().SERVICE_PORT_MAPPING.toStdString(), false, error);
    // The mapping must hold at least the 2 port bytes and belong to this user. The port is read in
    // host byte order.
    if (!mapping || mapping->size() < 2 || mapping->owner() != ::getuid())
        return 0;
    uint16_t port = 0;
    std::memcpy(&port, mapping->data(), sizeof(port));
    return port;
}

bool RoadFixture::serviceRunning() const {
    return !serviceProcesses().empty();
}

int RoadFixture::waitForService(std::chrono::milliseconds timeout) {
    int port = 0;
    waitUntil(
        [&] {
            // Counts as up only when a service process exists and a port has been published.
            // Returns 0 on timeout or cancel.
            port = serviceRunning() ? servicePort() : 0;
            return port != 0;
        },
        timeout);
    if (port)
        step("service: running, UDP port " + std::to_string(port) + " published");
    return port;
}

bool RoadFixture::stopSessions() {
    // Uses whatever port the service currently publishes. If none is published, the port is 0 and
    // sendDatagram refuses to send.
    return sendDatagram(servicePort(), PKT_STOP_REMOTECONTROL, "{\"method\":\"stop_remotecontrol\"}");
}

bool RoadFixture::holdService(bool held) {
    std::vector<pid_t> pids = serviceProcesses();
    for (pid_t p : pids)
        ::kill(p, held ? SIGSTOP : SIGCONT);
    // Each thread stops when it next runs, which on a busy machine may be a while after the
    // signal: the service is held once every thread of it is stopped.
    auto allStopped = [&] {
        for (pid_t p : pids) {
            std::error_code ec;
            for (const auto& t : std::filesystem::directory_iterator("/proc/" + std::to_string(p) + "/task", ec)) {
                const std::string stat = readFile(t.path().string() + "/stat");
                const size_t close = stat.rfind(')');
                if (close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'T' &&
                    stat[close + 2] != 't' && stat[close + 2] != 'Z')
                    return false;
            }
        }
        return true;
    };
    // Only holding is waited on. A release returns at once.
    const bool settled = !held || waitFor(allStopped, std::chrono::seconds(10));
    step(std::string("service: ") + (held ? "held stopped" : "let go on") + " (" + std::to_string(pids.size()) +
         " processes)");
    // Returns false when no service process was found, even though the step is still logged.
    return !pids.empty() && settled;
}

bool RoadFixture::killService() {
    std::vector<pid_t> pids = serviceProcesses();
    for (pid_t p : pids)
        ::kill(p, SIGKILL);
    // A dying process loses its memory (and with it the environment we know it by) before its
    // descriptors, and its first thread may be a zombie while others still hold them: it is gone
    // only once it is no more, or a zombie with no thread left beside it, when its run lock and
    // socket are closed too.
    auto ended = [](pid_t p) {
        const std::string dir = "/proc/" + std::to_string(p);
        std::string stat = readFile(dir + "/stat");
        size_t close = stat.rfind(')');
        if (close == std::string::npos || close + 2 >= stat.size())
            return true;
        // 'Z' is a zombie and 'X' is dead. Any other state means the process is still running.
        if (stat[close + 2] != 'Z' && stat[close + 2] != 'X')
            return false;
        std::error_code ec;
        auto threads = std::distance(std::filesystem::directory_iterator(dir + "/task", ec),
                                     std::filesystem::directory_iterator());
        // A task directory that cannot be read counts as ended.
        return ec || threads <= 1;
    };
    bool gone = waitFor(
        [&] {
            for (pid_t p : pids)
                if (!ended(p))
                    return false;
            // Beyond the killed pids, no process matching the service may remain either.
            return !serviceRunning();
        },
        std::chrono::seconds(10));
    if (gone)
        step("service: process ended from outside (" + std::to_string(pids.size()) + " killed)");
    return gone && !pids.empty();
}

int RoadFixture::mark() const {
    // Indexes count from 1 without gaps: the count is the last index.
    return backend().tcpState().value("messages").toInt();
}

int RoadFixture::sendRequest() {
    // The mark is taken before the request, so waitForFeedback(timeout, mark) sees only messages
    // that arrive after it. Returns -1 when the request could not be sent.
    int before = mark();
    if (!backend().requestRemoteControl())
        return -1;
    step("backend: remote-control request sent");
    return before;
}

std::optional<BackendMessage> RoadFixture::waitForFeedback(std::chrono::milliseconds timeout, int after) {
    auto m = waitForMethod("feedback_request", timeout, after);
    if (m)
        noteFeedback(*m);
    return m;
}

TimedRequest RoadFixture::requestFeedback(std::chrono::milliseconds timeout) {
    TimedRequest t = backend().requestAndWaitFeedback(timeout);
    if (t.sent)
        step("backend: remote-control request sent");
    if (t.feedback)
        noteFeedback(*t.feedback);
    return t;
}

void RoadFixture::noteFeedback(const BackendMessage& m) {
    QJsonObject o = m.json();
    QJsonObject session = o.value("session_object").toObject();
    // These two values are what supporterJoin uses later.
    linkAddress_ = session.value("link_address").toString();
    desktopSession_ = session.value("desktop_session").toString();
    step("backend: feedback_request verify=" + std::to_string(o.value("verify").toInt()) +
         (session.isEmpty()
              ? std::string()
              : ", link_address=" + linkAddress_.toStdString() + ", desktop_session=" + desktopSession_.toStdString() +
                    ", sound_session=" + session.value("sound_session").toString().toStdString()));
}

int RoadFixture::supporterJoin(int kind) {
    // Uses the session from the last feedback. Before any feedback has arrived, both values are
    // empty.
    int granted = supporter_.join(linkAddress_.toStdString(), desktopSession_.toStdString(), kind);
    if (granted > 0)
        step("supporter: joined " + desktopSession_.toStdString() + ", connection kind " + std::to_string(granted));
    return granted;
}

bool RoadFixture::supporterSetKind(int kind) {
    bool ok = supporter_.setKind(kind);
    if (ok)
        step("supporter: connection kind now " + std::to_string(kind));
    return ok;
}

bool RoadFixture::supporterLeave() {
    bool ok = supporter_.leave();
    if (ok)
        step("supporter: left the session");
    return ok;
}

bool RoadFixture::registerGame(int state) {
    // The game can announce itself only to an existing main window, so this waits up to 20 s for
    // it.
    if (!waitUntil([&] { return mainWindow() != 0; }, std::chrono::seconds(20)))
        return false;
    bool ok = game_->ok({"register", std::to_string(gameWindow_), std::to_string(state)});
    if (ok)
        step("game: window announced itself to the main window (state " + std::to_string(state) + ")");
    return ok;
}

bool RoadFixture::gameToFront() {
    bool ok = game_->ok({"foreground", std::to_string(gameWindow_)});
    if (ok)
        step("game: window in the foreground");
    return ok;
}

bool RoadFixture::otherWindowToFront() {
    // The other window is opened once and reused on later calls. A failed open leaves the handle
    // at 0, and the call fails.
    if (otherWindow_ == 0) {
        std::string a = game_->command({"open", "Notepad", "Untitled - Notepad"});
        if (a.rfind("ok ", 0) == 0)
            otherWindow_ = static_cast<uint32_t>(std::strtoul(a.c_str() + 3, nullptr, 10));
    }
    bool ok = otherWindow_ != 0 && game_->ok({"foreground", std::to_string(otherWindow_)});
    if (ok)
        step("desktop: another window took the foreground");
    return ok;
}

bool RoadFixture::gameSyncStatus(int status, const std::string& token) {
    std::vector<std::string> cmd{"sync", std::to_string(status)};
    if (!token.empty())
        cmd.push_back(token);
    // The current service port is handed to the game before each command, so the game sends to
    // wherever the service now listens.
    bool ok = game_->ok({"serviceport", std::to_string(servicePort())}) && game_->ok(cmd);
    if (ok)
        step("game: status " + std::to_string(status) + " sent to the service" + (token.empty() ? "" : " (own token)"));
    return ok;
}

bool RoadFixture::gamePullKeyboard(const std::string& token) {
    std::vector<std::string> cmd{"pullkb"};
    if (!token.empty())
        cmd.push_back(token);
    bool ok = game_->ok({"serviceport", std::to_string(servicePort())}) && game_->ok(cmd);
    if (ok)
        step("game: keyboard request sent to the service" + std::string(token.empty() ? "" : " (own token)"));
    return ok;
}

size_t RoadFixture::controlStatusCount(int status) const {
    size_t n = 0;
    for (const QJsonObject& o : game_->records("control_status"))
        n += o.value("status").toInt() == status ? 1 : 0;
    return n;
}

std::vector<std::string> RoadFixture::gameKeys() const {
    std::vector<std::string> out;
    for (const QJsonObject& o : game_->records("key"))
        out.push_back((o.value("down").toBool() ? "+" : "-") + hex2(o.value("vk").toInt()));
    return out;
}

bool RoadFixture::shortkey(int cmd, std::optional<int> duration) {
    bool ok = backend().shortkey(cmd, duration);
    // The step is logged whether or not the backend accepted the command.
    step("backend: short-cut command " + std::to_string(cmd) +
         (duration ? " duration " + std::to_string(*duration) : std::string()));
    return ok;
}

bool RoadFixture::crashWindowProgram() {
    if (window_.pid() <= 0 || ::kill(window_.pid(), SIGKILL) != 0)
        return false;
    step("window program: pid " + std::to_string(window_.pid()) + " killed (SIGKILL), left unreaped");
    // Gone once its process holds no files any more (a zombie).
    std::string fds = "/proc/" + std::to_string(window_.pid()) + "/fd/0";
    // fd/0 disappears once the killed process releases its files. The process stays unreaped, so
    // its pid stays taken.
    return waitFor([&] { return ::access(fds.c_str(), F_OK) != 0; }, std::chrono::seconds(10));
}

bool RoadFixture::startAnotherWindowProgram() {
    if (!secondWindow_.start(binPath("Brindleway.exe"), {}, childEnv(), env_->root() + "/window-program-2.out"))
        return fail("the second window program did not start");
    step("window program: another Brindleway.exe started, pid " + std::to_string(secondWindow_.pid()));
    return true;
}

int RoadFixture::windowProcess(uint32_t h) const {
    int pid = 0;
    // Returns 0 when the handle maps to no window.
    return platform::desktop::windowThreadProcessId(h, &pid) != 0 ? pid : 0;
}

std::vector<pid_t> RoadFixture::leftoverProcesses() const {
    return processesOfRoot(env_->platformDir());
}

std::vector<pid_t> RoadFixture::serviceProcesses() const {
    return processesOfRoot(env_->platformDir(), "--mod=service");
}

void RoadFixture::stop() {
    // Runs only once, so the destructor can call it again after an explicit stop().
    if (stopped_)
        return;
    stopped_ = true;
    // The supporter and game go first. The service is then asked to stop over UDP before the
    // window program, relay and backend are stopped.
    supporter_.stop();
    if (game_)
        game_->stop();
    // The service ends its sessions and its loop on stopserv; the window program is ended after it.
    if (serviceRunning() && sendDatagram(servicePort(), PKT_STOPSERV, "{\"method\":\"stopserv\"}"))
        waitFor([&] { return !serviceRunning(); }, std::chrono::seconds(10));
    window_.stop();
    secondWindow_.stop();
    relay_.stop();
    backend_.stop();
    // What the road's programs started themselves (the service, a restarted window program).
    std::vector<pid_t> rest = leftoverProcesses();
    // Processes the setup started on its own get SIGTERM, then SIGKILL for any still alive after 5
    // s.
    for (pid_t p : rest)
        ::kill(p, SIGTERM);
    if (!waitFor([&] { return leftoverProcesses().empty(); }, std::chrono::seconds(5))) {
        for (pid_t p : leftoverProcesses())
            ::kill(p, SIGKILL);
        waitFor([&] { return leftoverProcesses().empty(); }, std::chrono::seconds(5));
    }
    step("all processes stopped");
}

} // namespace testsupport
