// The update window: its look, its download with the progress bar, and its completion.
#include <gtest/gtest.h>

#include <QHBoxLayout>
#include <QPointer>
#include <QProgressBar>

#include <sys/stat.h>
#include <unistd.h>

#include "app/core/qappmanager.h"
#include "app/core/window_messages.h"
#include "app/ui/mainframe.h"
#include "app/ui/qupdatewidget.h"
#include "tests/update/update_fixture.h"

namespace updatetest {
namespace {

using namespace std::chrono_literals;

class UpdateWidgetTest : public UpdateTest {
protected:
    // Opens the window as main does and follows its bar.
    QPointer<QUpdateWidget> open() {
        // The window is held only by a QPointer; once it closes, WA_DeleteOnClose deletes it and
        // the pointer turns null, which is what waitClosed watches for.
        QPointer<QUpdateWidget> w(new QUpdateWidget());
        QProgressBar* bar = w->findChild<QProgressBar*>(QStringLiteral("progressBar"));
        // EXPECT rather than ASSERT, because gtest's ASSERT macros cannot be used in a function
        // that returns a value; a missing bar fails the test but the window is still returned.
        EXPECT_NE(bar, nullptr);
        if (bar)
            QObject::connect(bar, &QProgressBar::valueChanged, [this](int v) { barValues_.push_back(v); });
        w->show();
        return w;
    }
    bool waitClosed(const QPointer<QUpdateWidget>& w, std::chrono::milliseconds timeout = 30s) {
        // Pumps the event loop until the widget has been deleted; it returns false if the timeout
        // passes first, 30 s by default.
        return testsupport::pumpUntil([&] { return w.isNull(); }, timeout);
    }

    std::vector<int> barValues_;
};

// The setup is served in Stall mode, so the download never finishes and the window stays open
// while its appearance is checked.
TEST_F(UpdateWidgetTest, LooksAsTheSingleInstanceGuardExpects) {
    server().setManifest("2.0.1.12", server().setupUrl());
    server().setSetup(setupBytes(SetupKind::Valid), SetupMode::Stall);
    // Unlike the later tests, this one does not call hasNewVersion; it writes update.ini straight
    // into the app directory, with one URL key under [UPDATE] and CRLF line ends.
    testsupport::writeFile(appDir() + "/update.ini", "[UPDATE]\r\nURL=" + server().setupUrl() + "\r\n");
    QPointer<QUpdateWidget> w = open();
    EXPECT_EQ(w->objectName(), QStringLiteral("QUpdateWidget"));
    EXPECT_EQ(w->windowTitle(), QString::fromUtf8("Skyhollow远程助手-版本更新"));
    EXPECT_EQ(w->size(), QSize(400, 52));
    // Equal minimum and maximum sizes mean the window cannot be resized.
    EXPECT_EQ(w->minimumSize(), w->maximumSize());
    EXPECT_TRUE(w->testAttribute(Qt::WA_DeleteOnClose));
    EXPECT_EQ(w->windowModality(), Qt::WindowModal);
    QProgressBar* bar = w->findChild<QProgressBar*>(QStringLiteral("progressBar"));
    ASSERT_NE(bar, nullptr);
    EXPECT_EQ(bar->minimum(), 0);
    EXPECT_EQ(bar->maximum(), 100);
    auto* layout = qobject_cast<QHBoxLayout*>(w->layout());
    ASSERT_NE(layout, nullptr);
    EXPECT_EQ(layout->contentsMargins(), QMargins(3, 0, 3, 0));
    EXPECT_EQ(layout->spacing(), 0);
    // Looking the window up by class and title through the platform layer must find this widget's
    // own handle.
    EXPECT_EQ(platform::desktop::findWindow("Qt5QWindowIcon", "Skyhollow远程助手-版本更新"), w->desktopHandle());

    // A second start asks it to show itself.
    w->hide();
    // The window is hidden first, so the visibility check below passes only if the posted
    // WM_SHOW_MAIN_WINDOW, handled while the loop pumps, shows it again.
    ASSERT_TRUE(platform::desktop::postMessage(w->desktopHandle(), WM_SHOW_MAIN_WINDOW, 0, 0));
    EXPECT_TRUE(testsupport::pumpUntil([&] { return w && w->isVisible(); }, 10s));
    // The stalled download keeps the window open, so the test deletes it itself.
    delete w.data();
}

TEST_F(UpdateWidgetTest, CompleteDownloadFillsTheBarClosesAndStartsTheSetupProgram) {
    server().setManifest("2.0.1.12", server().setupUrl());
    server().setSetup(setupBytes(SetupKind::Valid));
    QString version;
    ASSERT_TRUE(Utils::QAppManager::hasNewVersion(version)); // as main does before it opens the window
    QPointer<QUpdateWidget> w = open();
    // The started setup program recorded a single line, silence.
    EXPECT_EQ(waitForStart(), "silence\n");
    ASSERT_TRUE(waitClosed(w));
    ASSERT_FALSE(barValues_.empty());
    // A last value of 100 shows the bar was full before the window closed.
    EXPECT_EQ(barValues_.back(), 100);
}

TEST_F(UpdateWidgetTest, NoLengthStillCompletes) {
    server().setManifest("2.0.1.12", server().setupUrl());
    server().setSetup(setupBytes(SetupKind::Valid), SetupMode::NoLength);
    QString version;
    ASSERT_TRUE(Utils::QAppManager::hasNewVersion(version));
    QPointer<QUpdateWidget> w = open();
    EXPECT_EQ(waitForStart(), "silence\n");
    ASSERT_TRUE(waitClosed(w));
    // No reports without a total: the bar moved only at completion.
    EXPECT_EQ(barValues_, std::vector<int>{100});
}

// The OtherSigner file downloads completely but fails the check. The window still closes, nothing
// starts, no setup file remains, and an error is logged.
TEST_F(UpdateWidgetTest, SpoiledSetupProgramIsNotStarted) {
    server().setManifest("2.0.1.12", server().setupUrl());
    server().setSetup(setupBytes(SetupKind::OtherSigner));
    QString version;
    ASSERT_TRUE(Utils::QAppManager::hasNewVersion(version));
    QPointer<QUpdateWidget> w = open();
    ASSERT_TRUE(waitClosed(w));
    // The extra 300 ms lets a late start show up before started() is asked.
    testsupport::pumpFor(300ms);
    EXPECT_FALSE(started());
    EXPECT_TRUE(setupFiles().empty());
    EXPECT_NE(logText().find("[ERROR]:"), std::string::npos);
}

TEST_F(UpdateWidgetTest, FailedDownloadLeavesTheWindowOpen) {
    server().setManifest("2.0.1.12", server().setupUrl());
    server().setSetup(setupBytes(SetupKind::Valid), SetupMode::NotFound);
    QString version;
    ASSERT_TRUE(Utils::QAppManager::hasNewVersion(version));
    QPointer<QUpdateWidget> w = open();
    // A 404 never closes the window, so the test waits for the logged error and then 200 ms more,
    // to see that the window does not close late.
    ASSERT_TRUE(testsupport::pumpUntil([&] { return logText().find("[ERROR]:") != std::string::npos; }, 20s));
    testsupport::pumpFor(200ms);
    EXPECT_FALSE(w.isNull());
    EXPECT_FALSE(started());
    EXPECT_TRUE(setupFiles().empty());
    delete w.data();
}

TEST_F(UpdateWidgetTest, ClosingDuringTheDownloadEndsItAndStartsNothing) {
    server().setManifest("2.0.1.12", server().setupUrl());
    server().setSetup(setupBytes(SetupKind::Valid), SetupMode::Stall);
    QString version;
    ASSERT_TRUE(Utils::QAppManager::hasNewVersion(version));
    QPointer<QUpdateWidget> w = open();
    // Two stalled answers are awaited, the probe and the transfer as the version-check tests count
    // them. Stall mode sends half the body, so the bar should read 50, give or take 1 for
    // rounding.
    ASSERT_TRUE(testsupport::pumpUntil([&] { return server().stalling() >= 2; }, 20s));
    // Half of the file arrived, and the bar shows it.
    ASSERT_TRUE(testsupport::pumpUntil([&] { return !barValues_.empty(); }, 10s));
    EXPECT_NEAR(barValues_.back(), 50, 1);
    auto begin = std::chrono::steady_clock::now();
    w->close();
    ASSERT_TRUE(waitClosed(w, 10s));
    // Under 3 s shows that closing ends the transfer without waiting for the server's bounded
    // stall.
    EXPECT_LT(std::chrono::steady_clock::now() - begin, 3s);
    testsupport::pumpFor(200ms);
    EXPECT_FALSE(started());
    EXPECT_TRUE(setupFiles().empty());
}

// The main window's answer to a finished update download: it asks first, and what it opens is a
// file that passed the signer and trust checks, started without arguments.
TEST_F(UpdateTest, MainWindowAsksThenOpensOnlyACheckedSetupProgram) {
    // Only a Valid file together with a yes answer is expected to start; a declined question or a
    // spoiled file must not.
    const struct {
        const char* name;
        SetupKind kind;
        bool yes;
        bool starts;
    } cases[] = {
        {"declined", SetupKind::Valid, false, false},
        {"unsigned", SetupKind::Unsigned, true, false},
        {"other signer", SetupKind::OtherSigner, true, false},
        {"another build's CA", SetupKind::OtherBuild, true, false},
        {"changed byte", SetupKind::ChangedByte, true, false},
        {"checked", SetupKind::Valid, true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ::unlink(recordPath().c_str());
        testsupport::writeFile(setupPath(), setupBytes(c.kind));
        ::chmod(setupPath().c_str(), 0755);
        std::vector<QString> asked;
        MainFrameHooks hooks;
        // The hook stands in for the question box: it stores the title and text joined by '|' and
        // returns the case's answer. Every case, declined or spoiled, must show exactly one
        // question.
        hooks.questionBox = [&](const QString& title, const QString& text) {
            asked.push_back(title + QLatin1Char('|') + text);
            return c.yes;
        };
        CMainFrame frame(nullptr, std::move(hooks));
        frame.onUpdateCompleted(QString::fromStdString(setupPath()));
        EXPECT_EQ(asked, std::vector<QString>{
                             QStringLiteral("版本更新|成功下载最新版本，您是否希望现在关闭远程助手并安装最新版本？")});
        if (c.starts) {
            // Only its own path, as a program opened by the shell without arguments sees it.
            EXPECT_EQ(waitForStart(), setupPath() + "\n");
        } else {
            EXPECT_FALSE(started()); // a start is decided before the call returns
        }
    }
}

} // namespace
} // namespace updatetest
