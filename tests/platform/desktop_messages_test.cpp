/*
 * Checks that a window made through the platform layer can be found by exact class and title, and
 * that it receives messages posted from another thread and from a forked process of the same user.
 * It also checks that a message from another user does not arrive, and that the window disappears
 * once destroyed. The fixture creates one window per test, and its callback appends each delivered
 * message to received_, noting whether it ran on the application's main thread. pump then spins
 * the Qt event loop until enough messages arrive or five seconds pass.
 */
#include "platform/desktop.h"
#include "tests/support/test_env.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QThread>

#include <cstdlib>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

using namespace platform::desktop;

// One delivered message as the window callback saw it; onGuiThread is true when the callback ran
// on the thread owning the QCoreApplication.
struct Received {
    uint32_t msg;
    uintptr_t wparam;
    intptr_t lparam;
    bool onGuiThread;
};

class DesktopMessages : public ::testing::Test {
protected:
    void SetUp() override {
        // argc and argv are static because QCoreApplication needs them valid for its whole
        // lifetime; the application is made once per process, and app_ stays null when one already
        // exists.
        static int argc = 1;
        static char name[] = "platform_tests";
        static char* argv[] = {name, nullptr};
        if (!QCoreApplication::instance())
            app_ = new QCoreApplication(argc, argv);
        window_ = Window::create("Qt5QWindowIcon", "Skyhollow远程助手", [this](uint32_t m, uintptr_t w, intptr_t l) {
            received_.push_back({m, w, l, QThread::currentThread() == QCoreApplication::instance()->thread()});
        });
        ASSERT_TRUE(window_);
    }
    // Returns once want messages have arrived or 5000 ms have passed, processing events in slices
    // of at most 20 ms; callers then assert the exact count, so a missing message fails rather
    // than hangs.
    void pump(size_t want) {
        QElapsedTimer t;
        t.start();
        while (received_.size() < want && t.elapsed() < 5000)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    // Declared before window_, so it is destroyed after the window, since members are destroyed in
    // reverse order.
    testsupport::ScopedEnvironment env_;
    QCoreApplication* app_ = nullptr;
    std::unique_ptr<Window> window_;
    std::vector<Received> received_;
};

TEST_F(DesktopMessages, FoundByClassAndTitleAndDeliveredOnTheGuiThread) {
    // Lookup needs both class and title to match exactly: a title that only starts with the same
    // text gives 0.
    WindowHandle h = findWindow("Qt5QWindowIcon", "Skyhollow远程助手");
    ASSERT_EQ(h, window_->handle());
    EXPECT_EQ(findWindow("Qt5QWindowIcon", "Skyhollow远程助手-版本更新"), 0u);
    // The first message comes from a separate std::thread and the second from the test thread;
    // onGuiThread shows the first was still delivered on the main thread.
    std::thread sender([h] { EXPECT_TRUE(postMessage(h, 0x533, 0, 0)); });
    sender.join();
    // wparam and lparam arrive unchanged, including a negative lparam of -2.
    ASSERT_TRUE(postMessage(h, 0x18581, 0x10020, -2));
    pump(2);
    ASSERT_EQ(received_.size(), 2u);
    EXPECT_EQ(received_[0].msg, 0x533u);
    EXPECT_TRUE(received_[0].onGuiThread);
    EXPECT_EQ(received_[1].wparam, 0x10020u);
    EXPECT_EQ(received_[1].lparam, -2);
}

TEST_F(DesktopMessages, AnotherProcessOfTheSameUserReachesTheWindow) {
    WindowHandle h = window_->handle();
    // The child only posts and leaves with _exit, so exit status 0 means postMessage returned true
    // in another process; the message itself is read in the parent.
    pid_t child = ::fork();
    if (child == 0)
        ::_exit(postMessage(h, 0x533, 7, 8) ? 0 : 1);
    int status = 0;
    ::waitpid(child, &status, 0);
    ASSERT_EQ(WEXITSTATUS(status), 0);
    pump(1);
    ASSERT_EQ(received_.size(), 1u);
    EXPECT_EQ(received_[0].wparam, 7u);
}

TEST_F(DesktopMessages, MessageFromAnotherUserIsDropped) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to act as another user";
    WindowHandle h = window_->handle();
    // Let the other user reach the socket, so only the credential check can stop the message.
    std::string dir = env_.platformDir() + "/desktop";
    ::chmod(env_.root().c_str(), 0755);
    ::chmod(env_.platformDir().c_str(), 0755);
    ::chmod(dir.c_str(), 0755);
    // Each window has a socket and a record in the desktop folder, both named by the handle as
    // eight uppercase hex digits: handle 0x1A gives 0000001A.sock.
    char path[64];
    std::snprintf(path, sizeof(path), "/%08X.sock", h);
    ::chmod((dir + path).c_str(), 0666);
    // Records are their owner's alone; this one is opened up so the sender finds the socket.
    std::snprintf(path, sizeof(path), "/%08X.win", h);
    ::chmod((dir + path).c_str(), 0644);
    // The other user's layer refuses our root: it works in a root of its own, whose desktop is
    // a link to ours.
    const std::string foreignRoot = env_.root() + "/foreign";
    ASSERT_EQ(::mkdir(foreignRoot.c_str(), 0755), 0);
    ASSERT_EQ(::symlink(dir.c_str(), (foreignRoot + "/desktop").c_str()), 0);
    // lchown changes the link itself, not the folder it points at, so the other user owns its root
    // and link while the desktop folder stays ours.
    ASSERT_EQ(::lchown((foreignRoot + "/desktop").c_str(), 65534, 65534), 0);
    ASSERT_EQ(::chown(foreignRoot.c_str(), 65534, 65534), 0);
    pid_t child = ::fork();
    if (child == 0) {
        // Exit code 2 marks a failed switch to user and group 65534, kept apart from 1 for a
        // refused post.
        if (::setgid(65534) != 0 || ::setuid(65534) != 0 ||
            ::setenv("BRINDLEWAY_PLATFORM_DIR", foreignRoot.c_str(), 1) != 0)
            ::_exit(2);
        ::_exit(postMessage(h, 0x533, 1, 1) ? 0 : 1);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    ASSERT_EQ(WEXITSTATUS(status), 0) << "the datagram itself must have gone out";
    // A post from this process follows, so if the foreign message was dropped, the single message
    // pump waits for must be this one.
    ASSERT_TRUE(postMessage(h, 0x534, 0, 0));
    pump(1);
    ASSERT_EQ(received_.size(), 1u);
    EXPECT_EQ(received_[0].msg, 0x534u) << "only the same user's message arrives";
}

TEST_F(DesktopMessages, ClosedWindowIsGone) {
    WindowHandle h = window_->handle();
    // Destroying the Window removes it: the handle no longer names a window, posting to it fails,
    // and lookup by class and title gives 0.
    window_.reset();
    EXPECT_FALSE(isWindow(h));
    EXPECT_FALSE(postMessage(h, 0x533, 0, 0));
    EXPECT_EQ(findWindow("Qt5QWindowIcon", "Skyhollow远程助手"), 0u);
}

} // namespace
