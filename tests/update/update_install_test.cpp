// An update's whole way with the real setup program: downloaded, checked, started from the sealed
// copy in memory, installed through its dialog, and what the installation leaves behind.
#include <gtest/gtest.h>

#include <QLibraryInfo>

#include <arpa/inet.h>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <netinet/in.h>
#include <optional>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "app/core/network.h"
#include "app/ui/mainframe.h"
#include "platform/registry.h"
#include "tests/update/update_fixture.h"

namespace updatetest {
namespace {

using namespace std::chrono_literals;

// A keyboard on the setup program's screen: the toolkit's VNC platform serves the program's
// windows on a local port, and this client types into the active one.
class VncKeyboard {
public:
    ~VncKeyboard() {
        if (fd_ >= 0)
            ::close(fd_);
    }
    // Connects and completes the handshake (protocol 3.3, no authentication).
    bool connect(int port) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (fd_ < 0 || ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
            if (fd_ >= 0)
                ::close(fd_);
            fd_ = -1;
            return false;
        }
        std::string version;
        if (!receive(12, version) || version.rfind("RFB ", 0) != 0 || !send("RFB 003.003\n"))
            return false;
        std::string security, init, name;
        if (!receive(4, security) || security != std::string("\0\0\0\1", 4) || !send(std::string(1, '\1')) ||
            !receive(24, init))
            return false;
        uint32_t nameLength = 0;
        std::memcpy(&nameLength, init.data() + 20, 4);
        return receive(ntohl(nameLength), name);
    }
    // One press and release of a key (an X keysym).
    bool tap(uint32_t keysym) {
        std::string event(8, '\0');
        event[0] = 4;
        uint32_t key = htonl(keysym);
        std::memcpy(&event[4], &key, 4);
        event[1] = 1;
        bool ok = send(event);
        event[1] = 0;
        return send(event) && ok;
    }
    static constexpr uint32_t kReturn = 0xff0d;
    static constexpr uint32_t kEscape = 0xff1b;

private:
    bool send(const std::string& bytes) {
        return ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
    }
    bool receive(size_t size, std::string& out) {
        out.assign(size, '\0');
        size_t got = 0;
        while (got < size) {
            ssize_t n = ::recv(fd_, &out[got], size - got, 0);
            if (n <= 0)
                return false;
            got += static_cast<size_t>(n);
        }
        return true;
    }
    int fd_ = -1;
};

// Processes whose environment names `platformDir` as their platform root: this test's own.
std::vector<pid_t> processesOfPlatform(const std::string& platformDir) {
    std::vector<pid_t> pids;
    const std::string marker = "BRINDLEWAY_PLATFORM_DIR=" + platformDir;
    DIR* proc = ::opendir("/proc");
    if (!proc)
        return pids;
    while (dirent* e = ::readdir(proc)) {
        std::string name = e->d_name;
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos || std::stoi(name) == ::getpid())
            continue;
        std::string environment = testsupport::readFile("/proc/" + name + "/environ");
        size_t at = 0;
        while (at < environment.size()) {
            size_t end = environment.find('\0', at);
            if (end == std::string::npos)
                end = environment.size();
            if (environment.compare(at, end - at, marker) == 0) {
                pids.push_back(static_cast<pid_t>(std::stoi(name)));
                break;
            }
            at = end + 1;
        }
    }
    ::closedir(proc);
    return pids;
}

class UpdateInstallTest : public UpdateTest {
protected:
    void TearDown() override {
        // Whatever this test started and left running goes, found by the test's platform root.
        for (pid_t pid : processesOfPlatform(env_->platformDir()))
            ::kill(pid, SIGKILL);
        testsupport::waitFor([&] { return processesOfPlatform(env_->platformDir()).empty(); }, 20s);
        if (savedPlatform_)
            ::setenv("QT_QPA_PLATFORM", savedPlatform_->c_str(), 1);
        else
            ::unsetenv("QT_QPA_PLATFORM");
        UpdateTest::TearDown();
    }
    std::string folder(const std::string& shell) const { return env_->platformDir() + "/folders/" + shell; }
    std::string installDir() const { return folder("AppData") + "/Marlowen/Brindleway"; }
    std::string uninstaller() const { return folder("ProgramData") + "/Marlowen/Brindleway/Brindleway_Setup.exe"; }
    std::string uninstallValue(const std::string& name) const {
        std::string v;
        platform::registry::getString(platform::registry::Hive::CurrentUser,
                                      "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Brindleway", name, v);
        return v;
    }
    // Programs this test starts show their windows on a VNC screen at `port`.
    void screenAt(int port) {
        if (const char* p = std::getenv("QT_QPA_PLATFORM"))
            savedPlatform_ = std::string(p);
        ::setenv("QT_QPA_PLATFORM", ("vnc:size=800x600:port=" + std::to_string(port)).c_str(), 1);
    }

    std::optional<std::string> savedPlatform_;
};

TEST_F(UpdateInstallTest, SetupStartedFromTheCheckedCopyInstallsWithUninstallerAndVersion) {
    const QString vncPlugin = QLibraryInfo::location(QLibraryInfo::PluginsPath) + "/platforms/libqvnc.so";
    if (::access(vncPlugin.toLocal8Bit().constData(), R_OK) != 0)
        GTEST_SKIP() << "the toolkit's VNC platform is not installed";
    // The real setup program, signed by the maker, is what the server offers.
    const std::string signedSetup = env_->root() + "/signed_setup.exe";
    ASSERT_TRUE(maker().signAsMaker(testsupport::binPath("Brindleway_Setup.exe"), signedSetup));
    const std::string setup = testsupport::readFile(signedSetup);
    server().setSetup(setup);
    ASSERT_EQ(
        Utils::Network::downloadFile(QString::fromStdString(server().setupUrl()), QString::fromStdString(setupPath())),
        Utils::Network::OK);

    // The main window's answer to the finished download: checks and starts the sealed copy.
    const int port = testsupport::freePort();
    screenAt(port);
    MainFrameHooks hooks;
    hooks.questionBox = [](const QString&, const QString&) { return true; };
    CMainFrame frame(nullptr, std::move(hooks));
    frame.onUpdateCompleted(QString::fromStdString(setupPath()));

    // The setup program runs from memory: no program file of it on disk.
    std::vector<pid_t> running;
    ASSERT_TRUE(
        testsupport::waitFor([&] { return !(running = processesOfPlatform(env_->platformDir())).empty(); }, 20s));
    char exe[4096] = {};
    ASSERT_GT(::readlink(("/proc/" + std::to_string(running[0]) + "/exe").c_str(), exe, sizeof(exe) - 1), 0);
    EXPECT_EQ(std::string(exe).rfind("/memfd:", 0), 0u) << exe;

    VncKeyboard keyboard;
    ASSERT_TRUE(testsupport::waitFor([&] { return keyboard.connect(port); }, 20s));
    // The player accepts the agreement and then installs: Return presses the dialog's first button,
    // until the installation has begun (a press before the window is up is lost).
    const std::string program = installDir() + "/Brindleway.exe";
    ASSERT_TRUE(testsupport::waitFor(
        [&] {
            if (::access(program.c_str(), F_OK) == 0)
                return true;
            keyboard.tap(VncKeyboard::kReturn);
            return false;
        },
        60s));
    // The last step refreshes the uninstaller after the shortcuts; then the dialog may be closed,
    // which it refuses while the installation runs.
    const std::string startMenuLink = folder("StartMenu") + "/Programs/Marlowen/Glimmerhall/Skyhollow远程助手.desktop";
    ASSERT_TRUE(testsupport::waitFor([&] { return ::access(startMenuLink.c_str(), F_OK) == 0; }, 60s));
    EXPECT_TRUE(testsupport::waitFor(
        [&] {
            if (processesOfPlatform(env_->platformDir()).empty())
                return true;
            keyboard.tap(VncKeyboard::kEscape);
            return false;
        },
        60s));

    EXPECT_EQ(uninstallValue("DisplayVersion"), "2.0.1.11");
    EXPECT_EQ(uninstallValue("UninstallString"), "\"" + uninstaller() + "\" uninst");
    // The uninstaller is the very program that ran, and a program's mode at most.
    EXPECT_TRUE(testsupport::readFile(uninstaller()) == setup);
    struct stat st {};
    ASSERT_EQ(::stat(uninstaller().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0755u);
    EXPECT_EQ(::access(program.c_str(), X_OK), 0);
}

} // namespace
} // namespace updatetest
