/*
 * Builds what every update test shares, once per process, and resets the per-test state around
 * each case. A temporary folder, the download server, the maker CA and the setup program bytes of
 * each kind are created on first use in function-local statics. The server and CA are allocated
 * with new and never deleted, so they stay alive until the process exits. UpdateTest::SetUp resets
 * the server and creates a fresh environment whose settings point the update code at the server's
 * manifest URL. TearDown wakes held server connections before dropping that environment.
 */
#include "tests/update/update_fixture.h"

#include <QApplication>
#include <dirent.h>
#include <unistd.h>

#include "app/core/qappmanager.h"

namespace updatetest {

namespace {

testsupport::TempDir& processDir() {
    // Removed at process exit with everything the cases left in it.
    static testsupport::TempDir dir;
    return dir;
}

// Creates a QApplication only when none exists yet; argc and argv are static because the
// application keeps using them for its whole lifetime.
void ensureApplication() {
    if (QCoreApplication::instance())
        return;
    static int argc = 1;
    static char name[] = "update_tests";
    static char* argv[] = {name, nullptr};
    static QApplication* app = new QApplication(argc, argv);
    (void)app;
}

} // namespace

UpdateServer& server() {
    static UpdateServer* s = new UpdateServer();
    return *s;
}

const testsupport::SigningAuthority& maker() {
    // The maker's own CA: the programs trust it through their built-in settings.
    static testsupport::SigningAuthority* ca =
        new testsupport::SigningAuthority(testsupport::SigningAuthority::maker(processDir().path()));
    return *ca;
}

// Each kind is built and signed only on its first request; later calls return the cached bytes and
// never touch the file again. The file name carries the enum's value, e.g. ChangedByte writes
// "setup5".
std::string setupBytes(SetupKind kind) {
    static std::map<SetupKind, std::string> made;
    auto it = made.find(kind);
    if (it != made.end())
        return it->second;
    const std::string program = testsupport::binPath("recordargs");
    const std::string out = processDir().file("setup" + std::to_string(static_cast<int>(kind)));
    bool ok = true;
    switch (kind) {
    case SetupKind::Valid:
        ok = maker().signAsMaker(program, out);
        break;
    case SetupKind::Unsigned:
        // Unsigned is a plain byte copy of the program.
        testsupport::writeFile(out, testsupport::readFile(program));
        break;
    case SetupKind::OtherSigner:
        ok = maker().sign(program, out, maker().makeSigner("Other Games Ltd."));
        break;
    case SetupKind::UntrustedRoot: {
        // A separate authority, made once under the process folder; the program is signed as the
        // maker under it instead of under maker().
        static testsupport::SigningAuthority stranger(processDir().path(), "stranger");
        ok = stranger.signAsMaker(program, out);
        break;
    }
    case SetupKind::OtherBuild: {
        static testsupport::SigningAuthority other =
            testsupport::SigningAuthority::anotherBuild(processDir().path() + "/otherbuild");
        // Signing is attempted only when the other build's authority was created.
        ok = other.ok() && other.signAsMaker(program, out);
        break;
    }
    case SetupKind::ChangedByte: {
        ok = maker().signAsMaker(program, out);
        std::string bytes = testsupport::readFile(out);
        // Flips bit 0x20 of the byte at offset 64 after signing, e.g. 0x41 becomes 0x61, so the
        // content no longer matches its signature.
        bytes[64] = static_cast<char>(bytes[64] ^ 0x20);
        testsupport::writeFile(out, bytes);
        break;
    }
    }
    // A failure is reported but the result is still cached, so later calls for that kind do not
    // retry.
    EXPECT_TRUE(ok);
    return made[kind] = testsupport::readFile(out);
}

void UpdateTest::SetUp() {
    ensureApplication();
    QCoreApplication::setApplicationVersion(QStringLiteral("2.0.1.11"));
    // The setup programs are signed as the maker, for the built-in trust.
    if (!testsupport::buildSignsAsMaker())
        GTEST_SKIP() << testsupport::kNoMakerKey;
    ASSERT_TRUE(maker().ok());
    // Drops the previous case's manifest, setup, files and recorded requests.
    server().reset();
    env_ = std::make_unique<testsupport::ScopedEnvironment>(kTimeScale);
    // The update code reads its manifest address from these settings, so it talks to this
    // process's server.
    env_->writeSettings({{"UPDATE_INI_URL", server().manifestUrl()}});
    logPath_ = env_->appDir() + "/test.log";
    Utils::QAppManager::initLogger(QString::fromStdString(logPath_));
}

void UpdateTest::TearDown() {
    // Wakes connections held by stall or trickle before the logger and environment go away.
    server().releaseStalls();
    Utils::QAppManager::uninitLogger();
    Utils::QAppManager::setProgressWindow(0);
    env_.reset();
}

bool UpdateTest::started() const {
    return ::access(recordPath().c_str(), F_OK) == 0;
}

std::string UpdateTest::waitForStart(std::chrono::milliseconds timeout) const {
    // Returns "" on time-out without reading the record.
    if (!testsupport::pumpUntil([&] { return started(); }, timeout))
        return std::string();
    return testsupport::readFile(recordPath());
}

std::string UpdateTest::logText() const {
    return testsupport::readFile(logPath_);
}

std::vector<std::string> UpdateTest::setupFiles() const {
    std::vector<std::string> out;
    // Returns an empty list when the folder cannot be opened; names come in readdir order,
    // unsorted.
    if (DIR* d = ::opendir(appDir().c_str())) {
        while (dirent* e = ::readdir(d)) {
            std::string name = e->d_name;
            if (name.rfind("Brindleway_Setup.exe", 0) == 0)
                out.push_back(name);
        }
        ::closedir(d);
    }
    return out;
}

} // namespace updatetest
