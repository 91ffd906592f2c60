// The window program's login and server information on the player's own route, with real processes
// only: through the proxy that the proxy variables name, past a name whose first address never
// answers, and with nothing of the window program listening while a login waits.
#include "tests/support/road.h"

#include "tests/support/test_env.h"

#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonObject>

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <set>
#include <signal.h>
#include <spawn.h>
#include <sstream>
#include <string>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char** environ;

using namespace std::chrono_literals;
using testsupport::RoadFixture;
using testsupport::RoadOptions;

namespace {

// A forward HTTP proxy on loopback, as a player's network may have one. It takes requests in the
// absolute form and sends each to 127.0.0.1 at the port its address names, whatever the host, so a
// backend named by a host that resolves nowhere is reached through it alone. It notes every
// request's method and address.
class ForwardProxy {
public:
    ForwardProxy() : listener_(testsupport::loopbackSocket(SOCK_STREAM, 16, port_)) {
        if (listener_ >= 0)
            accepter_ = std::thread([this] { acceptLoop(); });
    }
    ~ForwardProxy() {
        stop_ = true;
        if (accepter_.joinable())
            accepter_.join();
        for (std::thread& t : handlers_)
            t.join();
        if (listener_ >= 0)
            ::close(listener_);
    }
    bool ok() const { return listener_ >= 0; }
    uint16_t port() const { return port_; }
    std::vector<std::string> requests() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return requests_;
    }

private:
    bool ready(int fd, short events) {
        while (!stop_) {
            pollfd p{fd, events, 0};
            const int r = ::poll(&p, 1, 50);
            if (r > 0)
                return true;
            if (r < 0 && errno != EINTR)
                return false;
        }
        return false;
    }
    void acceptLoop() {
        while (ready(listener_, POLLIN)) {
            const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd >= 0)
                handlers_.emplace_back([this, fd] {
                    serve(fd);
                    ::close(fd);
                });
        }
    }
    // The request's head up to its empty line and the body its length announces.
    bool readRequest(int fd, std::string& head, std::string& body) {
        std::string got;
        char buf[4096];
        size_t end = std::string::npos;
        while ((end = got.find("\r\n\r\n")) == std::string::npos && got.size() < 64 * 1024 && ready(fd, POLLIN)) {
            const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            if (n <= 0)
                return false;
            got.append(buf, static_cast<size_t>(n));
        }
        if (end == std::string::npos)
            return false;
        head = got.substr(0, end + 2);
        body = got.substr(end + 4);
        size_t length = 0;
        std::istringstream lines(head);
        for (std::string line; std::getline(lines, line);) {
            std::string lower = line;
            for (char& c : lower)
                c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            if (lower.rfind("content-length:", 0) == 0)
                length = std::strtoul(line.c_str() + 15, nullptr, 10);
        }
        while (body.size() < length && ready(fd, POLLIN)) {
            const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            if (n <= 0)
                return false;
            body.append(buf, static_cast<size_t>(n));
        }
        return body.size() == length;
    }
    bool sendAll(int fd, const std::string& bytes) {
        size_t done = 0;
        while (done < bytes.size() && ready(fd, POLLOUT)) {
            const ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
            if (n <= 0)
                return false;
            done += static_cast<size_t>(n);
        }
        return done == bytes.size();
    }
    void serve(int client) {
        std::string head;
        std::string body;
        if (!readRequest(client, head, body))
            return;
        // "POST http://host:port/path HTTP/1.1"
        const size_t sp1 = head.find(' ');
        const size_t sp2 = sp1 == std::string::npos ? sp1 : head.find(' ', sp1 + 1);
        if (sp2 == std::string::npos)
            return;
        const std::string method = head.substr(0, sp1);
        const std::string target = head.substr(sp1 + 1, sp2 - sp1 - 1);
        {
            std::lock_guard<std::mutex> lock(mutex_);
            requests_.push_back(method + " " + target);
        }
        if (target.rfind("http://", 0) != 0)
            return;
        const size_t pathAt = target.find('/', 7);
        const std::string authority = target.substr(7, pathAt == std::string::npos ? std::string::npos : pathAt - 7);
        const std::string path = pathAt == std::string::npos ? "/" : target.substr(pathAt);
        const size_t colon = authority.rfind(':');
        const int port = colon == std::string::npos ? 80 : std::atoi(authority.c_str() + colon + 1);

        // The request again in the origin form, closed after its answer.
        std::string forwarded = method + " " + path + head.substr(sp2, head.find("\r\n") - sp2) + "\r\n";
        std::istringstream lines(head.substr(head.find("\r\n") + 2));
        for (std::string line; std::getline(lines, line);) {
            if (!line.empty() && line.back() == '\r')
                line.pop_back();
            std::string lower = line;
            for (char& c : lower)
                c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            if (line.empty() || lower.rfind("proxy-connection:", 0) == 0 || lower.rfind("connection:", 0) == 0)
                continue;
            forwarded += line + "\r\n";
        }
        forwarded += "Connection: close\r\n\r\n" + body;

        const int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(static_cast<uint16_t>(port));
        if (server < 0 || ::connect(server, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
            !sendAll(server, forwarded)) {
            if (server >= 0)
                ::close(server);
            return;
        }
        char buf[16384];
        while (ready(server, POLLIN)) {
            const ssize_t n = ::recv(server, buf, sizeof buf, 0);
            if (n <= 0 || !sendAll(client, std::string(buf, static_cast<size_t>(n))))
                break;
        }
        ::close(server);
    }

    uint16_t port_ = 0;
    int listener_ = -1;
    std::atomic<bool> stop_{false};
    std::thread accepter_;
    std::vector<std::thread> handlers_;
    mutable std::mutex mutex_;
    std::vector<std::string> requests_;
};

// Runs `args` (a program found on PATH and its arguments) and waits for it; its exit code, -1 when
// it did not run or was killed.
int run(const std::vector<std::string>& args, const std::vector<std::string>& extraEnv = {}) {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e)
        env.emplace_back(*e);
    env.insert(env.end(), extraEnv.begin(), extraEnv.end());
    std::vector<char*> argv;
    for (const std::string& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (const std::string& e : env)
        envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    pid_t pid = -1;
    if (::posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), envp.data()) != 0)
        return -1;
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The inodes of the sockets `pid` holds.
std::set<unsigned long> socketInodes(pid_t pid) {
    std::set<unsigned long> inodes;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
        std::error_code linkError;
        const std::string target = std::filesystem::read_symlink(e.path(), linkError).string();
        if (!linkError && target.rfind("socket:[", 0) == 0)
            inodes.insert(std::strtoul(target.c_str() + 8, nullptr, 10));
    }
    return inodes;
}

struct TcpSocket {
    unsigned long inode = 0;
    int state = 0; // 0x0A: listening, 0x01: established
    int remotePort = 0;
};

// The TCP sockets of `pid`'s network, both families, from its own view of /proc.
std::vector<TcpSocket> tcpSockets(pid_t pid) {
    std::vector<TcpSocket> out;
    for (const char* table : {"tcp", "tcp6"}) {
        std::istringstream lines(testsupport::readFile("/proc/" + std::to_string(pid) + "/net/" + table));
        std::string line;
        std::getline(lines, line); // the column names
        while (std::getline(lines, line)) {
            std::istringstream f(line);
            std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout;
            TcpSocket s;
            if (!(f >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> s.inode))
                continue;
            s.state = static_cast<int>(std::strtol(state.c_str(), nullptr, 16));
            const size_t colon = remote.rfind(':');
            s.remotePort =
                colon == std::string::npos ? 0 : static_cast<int>(std::strtol(&remote[colon + 1], nullptr, 16));
            out.push_back(s);
        }
    }
    return out;
}

class LoginRouteTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!testsupport::buildSignsAsMaker())
            GTEST_SKIP() << testsupport::kNoMakerKey;
        if (!testsupport::buildDecryptsLogin())
            GTEST_SKIP() << testsupport::kNoLoginKey;
    }
    void TearDown() override {
        if (!road_)
            return;
        if (HasFailure())
            dumpWindowLog();
        road_->stop();
        EXPECT_TRUE(road_->leftoverProcesses().empty()) << "a process of the road outlived it";
    }
    // The road with `options`, its steps told as they come; a fatal failure when a piece did not
    // come up.
    void startRoad(RoadOptions options) {
        options.timeScale = 0.05;
        options.onStep = testsupport::stepsToStandardError();
        road_ = std::make_unique<RoadFixture>(options);
        ASSERT_TRUE(road_->start()) << road_->error();
    }
    std::string windowLog() const {
        std::string all;
        std::error_code ec;
        for (const auto& e : std::filesystem::directory_iterator(road_->windowLogFolder(), ec))
            if (e.path().filename().string().rfind("Brindleway_", 0) == 0)
                all += testsupport::readFile(e.path().string());
        return all;
    }
    void dumpWindowLog() const {
        std::string text = windowLog();
        if (text.size() > 6000)
            text = "...\n" + text.substr(text.size() - 6000);
        std::fprintf(stderr, "--- window program log ---\n%s\n", text.c_str());
    }
    int backendRequests(const QString& path) const {
        int n = 0;
        for (const QJsonValue& v : road_->backend().httpRequests())
            n += v.toObject().value("path").toString() == path;
        return n;
    }

    std::unique_ptr<RoadFixture> road_;
};

// The backend is named by a host that resolves nowhere and is reached only through the player's
// proxy, which http_proxy names: the login and the server information go through it and the device
// registers. With no_proxy naming that host the proxy hears nothing, and the login fails as a
// request that got no answer.
struct ProxyCase {
    const char* name;
    bool bypassed;
};

class LoginThroughProxy : public LoginRouteTest, public ::testing::WithParamInterface<ProxyCase> {};

TEST_P(LoginThroughProxy, TakesTheRouteTheProxyVariablesName) {
    const ProxyCase& c = GetParam();
    ForwardProxy proxy;
    ASSERT_TRUE(proxy.ok());
    RoadOptions options;
    options.backendHost = "backend.invalid";
    options.windowEnvironment = {"http_proxy=http://127.0.0.1:" + std::to_string(proxy.port())};
    if (c.bypassed)
        options.windowEnvironment.push_back("no_proxy=backend.invalid");
    ASSERT_NO_FATAL_FAILURE(startRoad(options));
    const std::string base = "http://backend.invalid:" + std::to_string(road_->backendHttpPort());

    if (!c.bypassed) {
        ASSERT_TRUE(road_->waitForRegistration(30s)) << "the window program never registered the device";
        const std::vector<std::string> seen = proxy.requests();
        for (const char* path : {"/remoteLogin.aspx", "/register/getServerInfo"}) {
            SCOPED_TRACE(path);
            EXPECT_EQ(std::count(seen.begin(), seen.end(), "POST " + base + path), 1);
            EXPECT_EQ(backendRequests(QString::fromLatin1(path)), 1);
        }
        return;
    }
    EXPECT_TRUE(
        road_->waitUntil([&] { return windowLog().find("账号登录失败，错误码：802") != std::string::npos; }, 30s))
        << "the login did not fail as a request without an answer";
    EXPECT_EQ(backendRequests("/remoteLogin.aspx"), 0);
    EXPECT_TRUE(proxy.requests().empty()) << proxy.requests().front();
}

INSTANTIATE_TEST_SUITE_P(Route, LoginThroughProxy,
                         ::testing::Values(ProxyCase{"ThroughTheProxy", false}, ProxyCase{"HostInNoProxy", true}),
                         [](const auto& info) { return std::string(info.param.name); });

// While the login waits for its answer, the window program holds its connection to the backend and
// no listening socket, of either family.
TEST_F(LoginRouteTest, NothingOfTheWindowProgramListensWhileTheLoginWaits) {
    RoadOptions options;
    options.beforeWindowProgram = [](const testsupport::BackendControl& backend) {
        // Well within the login's 2 s on this road's time scale.
        ASSERT_TRUE(backend.setLoginMode("slow", 800));
    };
    ASSERT_NO_FATAL_FAILURE(startRoad(options));
    const pid_t window = road_->windowProgram();
    ASSERT_GT(window, 0);
    const int http = road_->backendHttpPort();
    int looks = 0;
    int looksWithTheLoginOpen = 0;
    std::set<unsigned long> listening;
    road_->waitUntil(
        [&] {
            const std::set<unsigned long> own = socketInodes(window);
            bool loginOpen = false;
            for (const TcpSocket& s : tcpSockets(window)) {
                if (!own.count(s.inode))
                    continue;
                if (s.state == 0x0A)
                    listening.insert(s.inode);
                loginOpen |= s.state == 0x01 && s.remotePort == http;
            }
            ++looks;
            looksWithTheLoginOpen += loginOpen;
            return backendRequests("/remoteLogin.aspx") > 0;
        },
        30s);
    EXPECT_GT(looksWithTheLoginOpen, 0) << "no look saw the login's connection, in " << looks;
    EXPECT_TRUE(listening.empty()) << listening.size() << " listening sockets of the window program";
    ASSERT_TRUE(road_->waitForRegistration(30s)) << "the slow login did not go through";
}

// A name whose first address (IPv6) takes no connection and whose second (IPv4) answers, as on a
// network with broken IPv6: the login goes over the second well within its time-out. The case runs
// again in a network and mount namespace of its own: a veth pair with an IPv4 and an IPv6 address
// (so that the resolver gives both families), a made-up neighbour for the silent address, and a
// hosts file of its own that names both.
constexpr const char* kInNamespace = "BRINDLEWAY_TEST_IN_NAMESPACE";

// The namespace's network and names; an empty text when all is set, else what failed.
std::string setUpNamespace(const std::string& hostsFile) {
    const std::vector<std::vector<std::string>> commands = {
        {"ip", "link", "set", "lo", "up"},
        {"ip", "link", "add", "bw0", "type", "veth", "peer", "name", "bw1"},
        {"ip", "link", "set", "bw0", "up"},
        {"ip", "link", "set", "bw1", "up"},
        {"ip", "addr", "add", "192.0.2.1/24", "dev", "bw0"},
        {"ip", "-6", "addr", "add", "2001:db8::1/64", "dev", "bw0", "nodad"},
        {"ip", "-6", "neigh", "add", "2001:db8::2", "lladdr", "02:00:00:00:00:02", "dev", "bw0", "nud", "permanent"},
    };
    for (const auto& c : commands) {
        if (run(c) != 0) {
            std::string text;
            for (const std::string& a : c)
                text += a + " ";
            return "failed: " + text;
        }
    }
    testsupport::writeFile(hostsFile, "127.0.0.1 localhost\n::1 localhost\n2001:db8::2 backend.test\n"
                                      "127.0.0.1 backend.test\n");
    if (::mount(hostsFile.c_str(), "/etc/hosts", nullptr, MS_BIND, nullptr) != 0)
        return std::string("the hosts file could not be put in place: ") + std::strerror(errno);
    return std::string();
}

// The families of the addresses the resolver gives for `host`, in its order.
std::vector<int> addressFamilies(const char* host) {
    std::vector<int> families;
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_ADDRCONFIG;
    addrinfo* found = nullptr;
    if (::getaddrinfo(host, "80", &hints, &found) != 0)
        return families;
    for (addrinfo* a = found; a; a = a->ai_next)
        families.push_back(a->ai_family);
    ::freeaddrinfo(found);
    return families;
}

TEST_F(LoginRouteTest, ANameWhoseFirstAddressIsSilentLogsInOverTheOther) {
    if (!std::getenv(kInNamespace)) {
        if (::geteuid() != 0)
            GTEST_SKIP() << "a network namespace of its own needs root";
        if (run({"unshare", "--net", "--mount", "--", "true"}) != 0)
            GTEST_SKIP() << "this machine gives no network and mount namespace";
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
        const std::string filter = std::string("--gtest_filter=") + info->test_suite_name() + "." + info->name();
        EXPECT_EQ(run({"unshare", "--net", "--mount", "--propagation", "private", "--", self, filter},
                      {std::string(kInNamespace) + "=1"}),
                  0)
            << "the case failed in its namespace (its output is above)";
        return;
    }
    testsupport::TempDir dir;
    const std::string failed = setUpNamespace(dir.path() + "/hosts");
    ASSERT_EQ(failed, "");
    const std::vector<int> families = addressFamilies("backend.test");
    ASSERT_GE(families.size(), 2u);
    ASSERT_EQ(families.front(), AF_INET6) << "the silent address must come first";
    ASSERT_NE(std::find(families.begin(), families.end(), AF_INET), families.end());

    RoadOptions options;
    options.backendHost = "backend.test";
    ASSERT_NO_FATAL_FAILURE(startRoad(options));
    ASSERT_TRUE(road_->waitForRegistration(30s)) << "the window program never registered the device";
    EXPECT_EQ(windowLog().find("账号登录失败"), std::string::npos);
    EXPECT_EQ(backendRequests("/remoteLogin.aspx"), 1);
}

} // namespace
