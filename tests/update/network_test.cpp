// Downloads against the test's download server: the manifest, the setup program, and every way a
// transfer can end.
#include <gtest/gtest.h>

#include <QRegularExpression>
#include <arpa/inet.h>
#include <csignal>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "app/core/network.h"
#include "app/core/qappmanager.h"
#include "app/core/settings.h"
#include "app/core/update_manifest.h"
#include "app/core/window_messages.h"
#include "tests/support/debug_capture.h"
#include "tests/support/full_tmpfs.h"
#include "tests/support/test_env.h"
#include "tests/update/update_fixture.h"

#include <cerrno>
#include <filesystem>

namespace updatetest {
namespace {

using Utils::Network;

class NetworkTest : public UpdateTest {
protected:
    QString target() const { return QString::fromStdString(setupPath()); }
    int download(const std::string& url, const Utils::TransferControl& control = {}) {
        return Network::downloadFile(QString::fromStdString(url), target(), control);
    }
};

// A port that accepts connections (the kernel completes them) but never answers.
class SilentPort {
public:
    SilentPort() : fd_(testsupport::loopbackSocket(SOCK_STREAM, 8, port_)) {}
    ~SilentPort() { ::close(fd_); }
    std::string url(const std::string& path, const std::string& scheme = "http") const {
        return scheme + "://127.0.0.1:" + std::to_string(port_) + path;
    }
    // Whether any client has connected (connections wait in the backlog until accepted).
    bool contacted() const {
        pollfd p{fd_, POLLIN, 0};
        return ::poll(&p, 1, 0) > 0;
    }

private:
    uint16_t port_ = 0;
    int fd_ = -1;
};

TEST_F(NetworkTest, ManifestRequestGoesOutWithUuidThenTime) {
    server().setManifest("2.0.1.12", server().setupUrl());
    QString version;
    ASSERT_TRUE(Utils::QAppManager::hasNewVersion(version));
    auto seen = server().requests("/download/update.ini");
    ASSERT_EQ(seen.size(), 1u);
    const QRegularExpression shape("^/download/update\\.ini\\?sid=\\{[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-"
                                   "[0-9a-f]{4}-[0-9a-f]{12}\\}\\?sid=[0-9]{17}$");
    EXPECT_TRUE(shape.match(QString::fromStdString(seen[0].target)).hasMatch()) << seen[0].target;
}

TEST_F(NetworkTest, HasNewVersionAnswersOnlyForANewerManifestVersion) {
    struct Case {
        const char* body;
        int status;
        bool newer;
    };
    const Case cases[] = {
        {"[UPDATE]\r\nVersion=2.0.1.12\r\nURL=x\r\n", 200, true},
        {"[update]\nversion = 2.0.2.0\n", 200, true},
        {"[UPDATE]\r\nVersion=2.0.1.11\r\n", 200, false},
        {"[UPDATE]\r\nVersion=2.0.1.10\r\n", 200, false},
        {"[UPDATE]\r\nVersion=2.0.2\r\n", 200, false},
        {"[UPDATE]\r\nURL=x\r\n", 200, false},
        {"[OTHER]\r\nVersion=9.0.0.0\r\n", 200, false},
        {"not an ini file at all", 200, false},
        {"[UPDATE]\r\nVersion=2.0.1.12\r\n", 404, false},
        {"[UPDATE]\r\nVersion=2.0.1.12\r\n", 500, false},
        // Read as the private-profile calls read it: one pair of quotes dropped, the first key counts.
        {"[UPDATE]\r\nVersion=\"2.0.1.12\"\r\n", 200, true},
        {"[UPDATE]\r\nVersion='2.0.1.12'\r\n", 200, true},
        {"[UPDATE]\r\nVersion=2.0.1.12\r\nVersion=2.0.1.10\r\n", 200, true},
        {"[UPDATE]\r\nVersion=2.0.1.10\r\nVersion=2.0.1.12\r\n", 200, false},
        {"[UPDATE]\r\n  Version  =  2.0.1.12  \r\n", 200, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body);
        server().setManifestBody(c.body, c.status);
        QString version = QStringLiteral("untouched");
        EXPECT_EQ(Utils::QAppManager::hasNewVersion(version), c.newer);
        if (!c.newer) {
            EXPECT_EQ(version, QStringLiteral("untouched"));
        }
        // The manifest file is the last answer, error pages included.
        EXPECT_EQ(testsupport::readFile(appDir() + "/update.ini"), c.body);
    }
    server().setManifest("2.0.1.12", "x");
    QString version;
    ASSERT_TRUE(Utils::QAppManager::hasNewVersion(version));
    EXPECT_EQ(version, QStringLiteral("2.0.1.12"));
}

TEST_F(NetworkTest, ManifestAboveItsLimitIsRefusedAndNotKept) {
    const std::string head = "[UPDATE]\r\nVersion=2.0.1.12\r\nURL=x\r\n";
    auto padded = [&](size_t size) { return head + std::string(size - head.size() - 2, ';') + "\r\n"; };
    const size_t limit = static_cast<size_t>(Utils::UpdateManifest::kMaxManifestBytes);
    server().setManifestBody(padded(limit));
    QString version;
    EXPECT_TRUE(Utils::QAppManager::hasNewVersion(version));
    EXPECT_EQ(testsupport::readFile(appDir() + "/update.ini").size(), limit);

    for (int status : {200, 404}) {
        SCOPED_TRACE(status);
        server().setManifestBody(padded(limit + 1), status);
        EXPECT_EQ(Network::downloadTinyFile(QString::fromStdString(server().manifestUrl()), QString()),
                  Network::HTTP_FAILED);
        EXPECT_FALSE(std::filesystem::exists(appDir() + "/update.ini"));
        EXPECT_FALSE(Utils::QAppManager::hasNewVersion(version));
    }
    // A manifest that got there some other way is not read above the limit either.
    testsupport::writeFile(appDir() + "/update.ini", padded(limit + 1));
    EXPECT_TRUE(Utils::UpdateManifest::read().version.isEmpty());
}

TEST_F(NetworkTest, DebuggerLinesCarryTheirSeparatorsOnce) {
    testsupport::DebugCapture debug;
    server().setSetup("body");
    const std::string url = server().setupUrl();
    ASSERT_EQ(download(url), Network::OK);
    EXPECT_EQ(debug.lineStartingWith("the File Size"), "the File Size : 4 the file url: " + url);
    // The manifest cannot be created where a folder of its name stands.
    std::filesystem::create_directory(appDir() + "/update.ini");
    EXPECT_EQ(Network::downloadTinyFile(QString::fromStdString(server().manifestUrl()), QString()),
              Network::FILE_FAILED);
    EXPECT_EQ(debug.lineStartingWith("fopen error!"), "fopen error! errorcode : " + std::to_string(EISDIR));
}

TEST_F(NetworkTest, TinyFileEndsWith22WhenTheServerNeverAnswers) {
    SilentPort silent;
    auto begin = std::chrono::steady_clock::now();
    EXPECT_EQ(Network::downloadTinyFile(QString::fromStdString(silent.url("/update.ini")), QString()),
              Network::HTTP_FAILED);
    // The 60 s limit, scaled.
    EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(20));
}

TEST_F(NetworkTest, OnlyHttpAndHttpsAreFetchedAlsoAfterARedirection) {
    const std::string secret = appDir() + "/secret.txt";
    testsupport::writeFile(secret, "[UPDATE]\nVersion=9.9.9.9\n");
    const std::string fileUrl = "file://" + secret;

    EXPECT_EQ(Network::downloadTinyFile(QString::fromStdString(fileUrl), QString()), Network::HTTP_FAILED);
    EXPECT_EQ(testsupport::readFile(appDir() + "/update.ini"), "");

    EXPECT_EQ(Network::downloadTinyFile(QString::fromStdString(server().url("/redirect?to=" + fileUrl)), QString()),
              Network::HTTP_FAILED);
    EXPECT_EQ(testsupport::readFile(appDir() + "/update.ini").find("9.9.9.9"), std::string::npos);

    EXPECT_NE(download(fileUrl), Network::OK);
    EXPECT_TRUE(setupFiles().empty());

    // An ordinary redirection to another http address is followed.
    server().setManifestBody("[UPDATE]\nVersion=2.0.1.12\n");
    EXPECT_EQ(Network::downloadTinyFile(QString::fromStdString(server().url("/redirect?to=" + server().manifestUrl())),
                                        QString()),
              Network::OK);
    EXPECT_EQ(testsupport::readFile(appDir() + "/update.ini"), "[UPDATE]\nVersion=2.0.1.12\n");
}

TEST_F(NetworkTest, OtherSchemesAreNeverContacted) {
    // libcurl would speak FTP by itself, also after a redirection; nothing but HTTP(S) may reach the network.
    SilentPort ftp;
    const std::string ftpUrl = ftp.url("/update.ini", "ftp");
    EXPECT_EQ(Network::downloadTinyFile(QString::fromStdString(ftpUrl), QString()), Network::HTTP_FAILED);
    EXPECT_EQ(Network::downloadTinyFile(QString::fromStdString(server().url("/redirect?to=" + ftpUrl)), QString()),
              Network::HTTP_FAILED);
    EXPECT_NE(download(ftpUrl), Network::OK);
    EXPECT_FALSE(ftp.contacted());
    EXPECT_TRUE(setupFiles().empty());
}

TEST_F(NetworkTest, CredentialsStayWithTheHostTheyWereGivenFor) {
    server().setManifestBody("[UPDATE]\n");
    const std::string other = "http://localhost:" + std::to_string(server().port()) + "/download/update.ini";
    const std::string start =
        "http://user:secret@127.0.0.1:" + std::to_string(server().port()) + "/redirect?to=" + other;
    EXPECT_EQ(Network::downloadTinyFile(QString::fromStdString(start), QString()), Network::OK);
    auto first = server().requests("/redirect");
    auto second = server().requests("/download/update.ini");
    ASSERT_EQ(first.size(), 1u);
    ASSERT_EQ(second.size(), 1u);
    EXPECT_FALSE(first[0].authorization.empty());
    EXPECT_EQ(second[0].host.rfind("localhost", 0), 0u);
    EXPECT_TRUE(second[0].authorization.empty()) << second[0].authorization;
}

TEST_F(NetworkTest, CompleteDownloadReportsProgressToTheProgressWindow) {
    testsupport::WindowSink window;
    Utils::QAppManager::setProgressWindow(window.handle());
    const std::string body = setupBytes(SetupKind::Valid);
    server().setSetup(body);
    ASSERT_EQ(download(server().setupUrl()), Network::OK);
    EXPECT_EQ(testsupport::readFile(setupPath()), body);
    EXPECT_EQ(setupFiles(), std::vector<std::string>{"Brindleway_Setup.exe"});
    // The last report says received == total.
    ASSERT_TRUE(testsupport::pumpUntil(
        [&] {
            auto m = window.messages(WM_DOWNLOAD_PROGRESS);
            return !m.empty() && m.back().wparam == body.size();
        },
        std::chrono::seconds(10)));
    for (const auto& m : window.messages(WM_DOWNLOAD_PROGRESS)) {
        EXPECT_EQ(m.lparam, static_cast<intptr_t>(body.size()));
        EXPECT_GT(m.wparam, 0u);
        EXPECT_LE(m.wparam, body.size());
    }
    EXPECT_NE(logText().find("[INFO]:"), std::string::npos);
    EXPECT_NE(logText().find("begin time : "), std::string::npos);
}

TEST_F(NetworkTest, NoLengthStillCompletesWithoutProgressReports) {
    testsupport::WindowSink window;
    Utils::QAppManager::setProgressWindow(window.handle());
    const std::string body = setupBytes(SetupKind::Valid);
    server().setSetup(body, SetupMode::NoLength);
    ASSERT_EQ(download(server().setupUrl()), Network::OK);
    EXPECT_EQ(testsupport::readFile(setupPath()), body);
    testsupport::pumpFor(std::chrono::milliseconds(200));
    EXPECT_EQ(window.count(WM_DOWNLOAD_PROGRESS), 0u);
}

TEST_F(NetworkTest, FailedDownloadsLeaveNoFile) {
    struct Case {
        const char* name;
        SetupMode mode;
        int result;
    };
    const Case cases[] = {
        {"error page", SetupMode::NotFound, Network::HTTP_FAILED},
        {"cut after 200", SetupMode::Cut, Network::RECEIVE_FAILED},
        {"stall after 200", SetupMode::Stall, Network::RECEIVE_FAILED},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        server().setSetup(setupBytes(SetupKind::Valid), c.mode);
        EXPECT_EQ(download(server().setupUrl()), c.result);
        EXPECT_TRUE(setupFiles().empty());
        server().releaseStalls();
    }
    EXPECT_NE(logText().find("[ERROR]:"), std::string::npos);
    EXPECT_NE(logText().find("download failed error msg : "), std::string::npos);
}

TEST_F(NetworkTest, AnErrorPageDoesNotReplaceAnEarlierCompleteFile) {
    server().setSetup("complete", SetupMode::Normal);
    ASSERT_EQ(download(server().setupUrl()), Network::OK);
    server().setSetupMode(SetupMode::NotFound);
    EXPECT_EQ(download(server().setupUrl()), Network::HTTP_FAILED);
    EXPECT_EQ(testsupport::readFile(setupPath()), "complete");
}

TEST_F(NetworkTest, MissingFolderFailsAfterTheProbeWithoutTheTransfer) {
    server().setSetup("body");
    EXPECT_EQ(Network::downloadFile(QString::fromStdString(server().setupUrl()),
                                    QString::fromStdString(appDir() + "/no/such/folder/setup.exe")),
              Network::FILE_FAILED);
    EXPECT_EQ(server().count("/download/Brindleway_Setup.exe"), 1u); // the size probe only
}

TEST_F(NetworkTest, CancelEndsAStalledTransferPromptly) {
    server().setSetup(std::string(200000, 'x'), SetupMode::Stall);
    std::atomic<bool> cancel{false};
    Utils::TransferControl control;
    control.cancel = &cancel;
    control.stallTimeout = std::chrono::hours(1);
    std::atomic<bool> done{false};
    int result = 0;
    std::thread t([&] {
        result = download(server().setupUrl(), control);
        done = true;
    });
    // Cancelled once the answer and part of the body have arrived: the partial file exists before
    // the request is even sent, so its name alone does not say the answer was read.
    auto bodyArrived = [&] {
        for (const std::string& name : setupFiles()) {
            std::error_code ec;
            if (std::filesystem::file_size(appDir() + "/" + name, ec) > 0 && !ec)
                return true;
        }
        return false;
    };
    ASSERT_TRUE(
        testsupport::waitFor([&] { return server().stalling() >= 1 && bodyArrived(); }, std::chrono::seconds(20)));
    auto begin = std::chrono::steady_clock::now();
    cancel = true;
    EXPECT_TRUE(testsupport::waitFor([&] { return done.load(); }, std::chrono::seconds(10)));
    t.join();
    EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(5));
    EXPECT_EQ(result, Network::RECEIVE_FAILED);
    EXPECT_TRUE(setupFiles().empty());
}

TEST_F(NetworkTest, SetupLargerThanTheLimitIsRefusedAndRemoved) {
    struct Case {
        const char* name;
        SetupMode mode;
        size_t size;
        int64_t limit;
        int result;
    };
    const Case cases[] = {
        {"announced length above the limit", SetupMode::Normal, 100001, 100000, Network::RECEIVE_FAILED},
        {"no length, bytes above the limit", SetupMode::NoLength, 100001, 100000, Network::RECEIVE_FAILED},
        {"announced length at the limit", SetupMode::Normal, 100000, 100000, Network::OK},
        {"no length, bytes at the limit", SetupMode::NoLength, 100000, 100000, Network::OK},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ::unlink(setupPath().c_str());
        server().setSetup(std::string(c.size, 's'), c.mode);
        Utils::TransferControl control;
        control.maxSize = c.limit;
        EXPECT_EQ(download(server().setupUrl(), control), c.result);
        if (c.result == Network::OK)
            EXPECT_EQ(testsupport::readFile(setupPath()).size(), c.size);
        else
            EXPECT_TRUE(setupFiles().empty());
    }
    EXPECT_NE(logText().find("download failed error msg : "), std::string::npos);
}

TEST_F(NetworkTest, TheBuiltInSizeLimitIs512MiB) {
    EXPECT_EQ(settings().MAX_SETUP_DOWNLOAD_SIZE, 512LL * 1024 * 1024);
    const std::string body = setupBytes(SetupKind::Valid);
    server().setSetup(body, SetupMode::Normal);
    ASSERT_EQ(download(server().setupUrl()), Network::OK);
    EXPECT_EQ(testsupport::readFile(setupPath()), body);
}

TEST_F(NetworkTest, ATricklingServerIsGivenUpAfterTheTotalLimit) {
    server().setSetup(std::string(1000, 't'), SetupMode::Trickle);
    Utils::TransferControl control;
    control.stallTimeout = std::chrono::hours(1); // bytes keep coming: no stall
    control.totalTimeout = std::chrono::milliseconds(1500);
    auto begin = std::chrono::steady_clock::now();
    EXPECT_EQ(download(server().setupUrl(), control), Network::RECEIVE_FAILED);
    EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(25));
    EXPECT_TRUE(setupFiles().empty());
    server().releaseStalls();
}

TEST_F(NetworkTest, DownloadedFilesAreTheOwnersOnly) {
    server().setSetup("owner only", SetupMode::Normal);
    ASSERT_EQ(download(server().setupUrl()), Network::OK);
    struct stat st {};
    ASSERT_EQ(::stat(setupPath().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// The manifest too, under the usual umask, fresh or over a readable one an older build left.
TEST_F(NetworkTest, ManifestIsTheOwnersOnly) {
    server().setManifestBody("[UPDATE]\r\nVersion=1.0.0.1\r\n");
    const mode_t oldMask = ::umask(022);
    const std::string manifest = appDir() + "/update.ini";
    for (bool existing : {false, true}) {
        SCOPED_TRACE(existing ? "over an existing file" : "fresh");
        std::filesystem::remove(manifest);
        if (existing) {
            testsupport::writeFile(manifest, "old");
            ::chmod(manifest.c_str(), 0644);
        }
        ASSERT_EQ(Network::downloadTinyFile(QString::fromStdString(server().manifestUrl()), QString()), Network::OK);
        struct stat st {};
        ASSERT_EQ(::stat(manifest.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u);
    }
    ::umask(oldMask);
}

TEST_F(NetworkTest, TwoDownloadsToOneFileNeverMix) {
    const std::string a(300000, 'a'), b(300000, 'b');
    server().setFile("/a.bin", a);
    server().setFile("/b.bin", b);
    int ra = -9, rb = -9;
    std::thread ta([&] { ra = download(server().url("/a.bin")); });
    std::thread tb([&] { rb = download(server().url("/b.bin")); });
    ta.join();
    tb.join();
    EXPECT_EQ(ra, Network::OK);
    EXPECT_EQ(rb, Network::OK);
    std::string got = testsupport::readFile(setupPath());
    EXPECT_TRUE(got == a || got == b);
    EXPECT_EQ(setupFiles(), std::vector<std::string>{"Brindleway_Setup.exe"});
}

// The last manifest stays whole when the next one cannot be had whole: the program killed while
// it comes, or a disk too full for it. A complete answer then replaces it as before.
TEST_F(NetworkTest, AManifestKilledOnTheWayLeavesTheLastOneWhole) {
    const std::string manifest = appDir() + "/update.ini";
    const std::string last = "[UPDATE]\r\nVersion=2.0.1.12\r\nURL=x\r\n";
    server().setManifestBody(last);
    ASSERT_EQ(Network::downloadTinyFile(QString::fromStdString(server().manifestUrl()), QString()), Network::OK);

    // Half of the next answer has come when the program is killed.
    server().setSetup("[UPDATE]\r\nVersion=2.0.1.13\r\nURL=" + std::string(20000, 'y') + "\r\n", SetupMode::Stall);
    const int stalledBefore = server().stalling();
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        Network::downloadTinyFile(QString::fromStdString(server().setupUrl()), QString());
        ::_exit(0);
    }
    const bool stalled =
        testsupport::waitFor([&] { return server().stalling() > stalledBefore; }, std::chrono::seconds(30));
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    server().releaseStalls();
    ASSERT_TRUE(stalled);
    EXPECT_TRUE(WIFSIGNALED(status));
    const std::string kept = testsupport::readFile(manifest);
    EXPECT_TRUE(kept == last) << kept.size() << " bytes: " << kept.substr(0, 40);
    EXPECT_EQ(Utils::UpdateManifest::read().version, QStringLiteral("2.0.1.12"));
}

TEST_F(NetworkTest, AFullDiskLeavesTheLastManifestWhole) {
    testsupport::FullTmpfs disk(appDir());
    if (!disk.mounted())
        GTEST_SKIP() << disk.why();
    const std::string manifest = appDir() + "/update.ini";
    const std::string last = "[UPDATE]\r\nVersion=2.0.1.12\r\nURL=x\r\n";
    server().setManifestBody(last);
    ASSERT_EQ(Network::downloadTinyFile(QString::fromStdString(server().manifestUrl()), QString()), Network::OK);
    ASSERT_TRUE(disk.fill());

    // Larger than the last one, so that even the room the last one takes could not hold it.
    server().setManifestBody("[UPDATE]\r\nVersion=2.0.1.13\r\nURL=" + std::string(20000, 'y') + "\r\n");
    EXPECT_EQ(Network::downloadTinyFile(QString::fromStdString(server().manifestUrl()), QString()),
              Network::FILE_FAILED);
    const std::string kept = testsupport::readFile(manifest);
    EXPECT_TRUE(kept == last) << kept.size() << " bytes: " << kept.substr(0, 40);
    QString version;
    EXPECT_FALSE(Utils::QAppManager::hasNewVersion(version));
    EXPECT_EQ(Utils::UpdateManifest::read().version, QStringLiteral("2.0.1.12"));
}

TEST(DownloadProgress, ZeroTotalIsIgnored) {
    // No division, no report, and the transfer goes on.
    EXPECT_EQ(Network::onDownloadProgress(nullptr, 0, 0, 0, 0), 0);
    EXPECT_EQ(Network::onDownloadProgress(nullptr, -1, 100, 0, 0), 0);
}

} // namespace
} // namespace updatetest
