// The download component: each download's own target file, progress window and message, its
// result on the owner's thread, and its stop.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QThread>

#include "app/core/download.h"
#include "app/core/network.h"
#include "app/core/qappmanager.h"
#include "app/core/window_messages.h"
#include "tests/support/window_sink.h"
#include "tests/update/update_fixture.h"

#include <optional>

namespace updatetest {
namespace {

using namespace std::chrono_literals;
using Utils::Download;
using Utils::DownloadRequest;
using Utils::Network;

// A download whose result the test reads, checked to arrive on the test's (the owner's) thread.
struct Watched {
    std::optional<int> result;
    int results = 0;
    bool onOwnerThread = true;
    Download download{[this](int r) {
        result = r;
        ++results;
        onOwnerThread = onOwnerThread && QThread::currentThread() == QCoreApplication::instance()->thread();
    }};
};

class DownloadTest : public UpdateTest {};

TEST_F(DownloadTest, TwoDownloadsKeepTheirOwnTargetsAndProgressWindows) {
    testsupport::WindowSink first("BrindlewayTestSink", "first");
    testsupport::WindowSink second("BrindlewayTestSink", "second");
    // The process-wide window hears nothing of downloads that name their own.
    testsupport::WindowSink shared("BrindlewayTestSink", "shared");
    Utils::QAppManager::setProgressWindow(shared.handle());

    const std::string firstBody(300000, 'a');
    const std::string secondBody(500000, 'b');

    struct Run {
        std::string path;
        const std::string& body;
        std::string target;
        const testsupport::WindowSink& window;
        uint32_t message;
        uint32_t otherMessage;
        Watched watched;
    };
    Run runs[] = {
        {"/first.bin",
         firstBody,
         appDir() + "/first.bin",
         first,
         WM_DOWNLOAD_PROGRESS,
         WM_DOWNLOAD_PROGRESS_FIRSTGEN,
         {}},
        {"/second.bin",
         secondBody,
         appDir() + "/second.bin",
         second,
         WM_DOWNLOAD_PROGRESS_FIRSTGEN,
         WM_DOWNLOAD_PROGRESS,
         {}},
    };
    for (Run& run : runs) {
        server().setFile(run.path, run.body);
        DownloadRequest request;
        request.url = QString::fromStdString(server().url(run.path));
        request.targetPath = QString::fromStdString(run.target);
        request.progress = {run.window.handle(), run.message};
        ASSERT_TRUE(run.watched.download.start(request));
        EXPECT_FALSE(run.watched.download.start(request)) << "one transfer per download at a time";
        EXPECT_EQ(run.watched.download.targetPath(), request.targetPath);
    }

    for (Run& run : runs) {
        SCOPED_TRACE(run.target);
        ASSERT_TRUE(testsupport::pumpUntil([&] { return run.watched.result.has_value(); }, 60s));
        EXPECT_EQ(*run.watched.result, Network::OK);
        EXPECT_TRUE(run.watched.onOwnerThread);
        EXPECT_EQ(testsupport::readFile(run.target), run.body);
        // The report that completes the download arrives, and every report is this download's.
        ASSERT_TRUE(testsupport::pumpUntil(
            [&] {
                auto m = run.window.messages(run.message);
                return !m.empty() && m.back().wparam == run.body.size();
            },
            20s));
        for (const auto& m : run.window.messages(run.message)) {
            EXPECT_EQ(m.lparam, static_cast<intptr_t>(run.body.size()));
            EXPECT_LE(m.wparam, run.body.size());
        }
        EXPECT_EQ(run.window.count(run.otherMessage), 0u);
    }
    EXPECT_EQ(shared.messages().size(), 0u);
    for (Run& run : runs)
        EXPECT_EQ(run.watched.results, 1);
}

TEST_F(DownloadTest, WithoutAWindowOfItsOwnReportsToTheProcessWideOne) {
    testsupport::WindowSink shared;
    Utils::QAppManager::setProgressWindow(shared.handle());
    const std::string body(200000, 'c');
    server().setSetup(body);
    Watched watched;
    DownloadRequest request;
    request.url = QString::fromStdString(server().setupUrl());
    request.targetPath = QString::fromStdString(setupPath());
    ASSERT_TRUE(watched.download.start(request));
    ASSERT_TRUE(testsupport::pumpUntil([&] { return watched.result.has_value(); }, 60s));
    EXPECT_EQ(*watched.result, Network::OK);
    EXPECT_TRUE(testsupport::pumpUntil(
        [&] {
            auto m = shared.messages(WM_DOWNLOAD_PROGRESS);
            return !m.empty() && m.back().wparam == body.size();
        },
        20s));
}

TEST_F(DownloadTest, StoppedDownloadReportsNothingAndLeavesNoFile) {
    server().setSetup(std::string(400000, 'd'), SetupMode::Stall);
    Watched watched;
    DownloadRequest request;
    request.url = QString::fromStdString(server().setupUrl());
    request.targetPath = QString::fromStdString(setupPath());
    ASSERT_TRUE(watched.download.start(request));
    ASSERT_TRUE(testsupport::pumpUntil([&] { return server().stalling() > 0; }, 30s));
    watched.download.stop();
    EXPECT_FALSE(watched.download.running());
    testsupport::pumpFor(200ms);
    EXPECT_FALSE(watched.result.has_value());
    EXPECT_TRUE(setupFiles().empty());

    // Stopped, it takes a further download, whose result is its own.
    server().releaseStalls();
    const std::string body(1000, 'e');
    server().setSetup(body);
    ASSERT_TRUE(watched.download.start(request));
    ASSERT_TRUE(testsupport::pumpUntil([&] { return watched.result.has_value(); }, 60s));
    EXPECT_EQ(*watched.result, Network::OK);
    EXPECT_EQ(watched.results, 1);
    EXPECT_EQ(testsupport::readFile(setupPath()), body);
}

} // namespace
} // namespace updatetest
