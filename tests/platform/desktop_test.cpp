/*
 * Exercises the desktop layer within one process: window records and their lookup, the foreground
 * window and key input routed to it, and minimise and restore. It also checks the module list of a
 * process. A single QCoreApplication is made for the whole suite. pump processes events until a
 * condition holds or ten seconds pass.
 */
#include "platform/desktop.h"
#include "platform/process_modules.h"
#include "tests/support/test_env.h"

#include <QCoreApplication>
#include <gtest/gtest.h>

#include <unistd.h>

namespace {

using namespace platform::desktop;

// Window messages are delivered by the Qt event loop of the creating thread.
class DesktopTest : public ::testing::Test {
protected:
    // Runs once before the suite's tests; the static application lives until the process ends, and
    // none is made when another suite already made one.
    static void SetUpTestSuite() {
        if (!QCoreApplication::instance()) {
            static int argc = 1;
            static char name[] = "platform_tests";
            static char* argv[] = {name, nullptr};
            static QCoreApplication app(argc, argv);
        }
    }
    // Returns false when cond is still false after ten seconds, so tests assert on it instead of
    // hanging.
    bool pump(const std::function<bool()>& cond) {
        return testsupport::waitFor(
            [&] {
                QCoreApplication::processEvents();
                return cond();
            },
            std::chrono::seconds(10));
    }
    // Fresh per test; enumWindows is expected to list only the windows made in that test.
    testsupport::ScopedEnvironment env;
};

TEST_F(DesktopTest, RecordsEnumerationAndFind) {
    auto a = Window::create("Skyhollow WndClass", "A", nullptr);
    auto b = Window::create("Other", "B", nullptr);
    ASSERT_TRUE(a && b);
    // Windows come in ascending handle order, each carrying the creating process and thread ids.
    std::vector<WindowInfo> all = enumWindows();
    ASSERT_EQ(all.size(), 2u);
    EXPECT_LT(all[0].handle, all[1].handle);
    EXPECT_EQ(all[0].pid, ::getpid());
    EXPECT_EQ(all[0].tid, ::gettid());
    EXPECT_EQ(findWindowByClass("Other"), b->handle());
    // Class lookup is case-sensitive.
    EXPECT_EQ(findWindowByClass("other"), 0u) << "exact class";
    std::string text;
    ASSERT_TRUE(windowTitle(a->handle(), text));
    EXPECT_EQ(text, "A");
    ASSERT_TRUE(windowClassName(b->handle(), text));
    EXPECT_EQ(text, "Other");
    int pid = 0;
    // Returns the thread id and writes the process id through the pointer; for a closed window it
    // returns 0, and a null pointer is accepted.
    EXPECT_EQ(windowThreadProcessId(a->handle(), &pid), ::gettid());
    EXPECT_EQ(pid, ::getpid());
    WindowHandle gone = b->handle();
    b.reset();
    EXPECT_FALSE(isWindow(gone));
    EXPECT_FALSE(windowTitle(gone, text));
    EXPECT_EQ(windowThreadProcessId(gone, nullptr), 0);
}

TEST_F(DesktopTest, ForegroundAndKeyInput) {
    // Before any window exists there is no foreground, so key input has nowhere to go and fails.
    EXPECT_EQ(foregroundWindow(), 0u);
    EXPECT_FALSE(sendKeyInput(0x41, false)) << "no foreground window";
    std::vector<std::pair<uint32_t, uintptr_t>> gotA, gotB;
    auto a = Window::create("C", "A", [&](uint32_t m, uintptr_t w, intptr_t) { gotA.emplace_back(m, w); });
    auto b = Window::create("C", "B", [&](uint32_t m, uintptr_t w, intptr_t) { gotB.emplace_back(m, w); });
    ASSERT_TRUE(setForegroundWindow(a->handle()));
    EXPECT_EQ(foregroundWindow(), a->handle());
    // Key input goes to whichever window is foreground at that moment: both W events reach A, and
    // D reaches B after the switch, each as KEY_DOWN_MESSAGE or KEY_UP_MESSAGE with the key code
    // as wparam.
    ASSERT_TRUE(sendKeyInput(0x57, false));
    ASSERT_TRUE(sendKeyInput(0x57, true));
    ASSERT_TRUE(setForegroundWindow(b->handle()));
    ASSERT_TRUE(sendKeyInput(0x44, false));
    ASSERT_TRUE(pump([&] { return gotA.size() == 2 && gotB.size() == 1; }));
    EXPECT_EQ(gotA[0], std::make_pair(KEY_DOWN_MESSAGE, uintptr_t{0x57}));
    EXPECT_EQ(gotA[1], std::make_pair(KEY_UP_MESSAGE, uintptr_t{0x57}));
    EXPECT_EQ(gotB[0], std::make_pair(KEY_DOWN_MESSAGE, uintptr_t{0x44}));
    WindowHandle bh = b->handle();
    // Closing the foreground window clears the foreground, and its handle cannot be made
    // foreground again.
    b.reset();
    EXPECT_EQ(foregroundWindow(), 0u) << "a closed window is not the foreground";
    EXPECT_FALSE(setForegroundWindow(bh));
}

TEST_F(DesktopTest, MinimiseAndRestore) {
    int restores = 0;
    auto a = Window::create("C", "A", [&](uint32_t m, uintptr_t w, intptr_t) {
        if (m == SYSCOMMAND_MESSAGE && w == SC_RESTORE_COMMAND)
            ++restores;
    });
    EXPECT_FALSE(isMinimized(a->handle()));
    // Minimising is set on the object directly; restoreWindow reaches the window as
    // SYSCOMMAND_MESSAGE with SC_RESTORE_COMMAND, after which isMinimized and minimized() both
    // read false.
    a->setMinimized(true);
    EXPECT_TRUE(isMinimized(a->handle()));
    ASSERT_TRUE(restoreWindow(a->handle()));
    ASSERT_TRUE(pump([&] { return restores == 1; }));
    EXPECT_FALSE(isMinimized(a->handle()));
    EXPECT_FALSE(a->minimized());
}

TEST(ProcessModules, OwnProcessFirstThenMappedFiles) {
    // The own process comes first, named after the test binary; every entry has an absolute path
    // listed once. Pid 0, and a large pid with no process, give an empty list.
    std::vector<platform::ModuleInfo> modules = platform::processModules(::getpid());
    ASSERT_FALSE(modules.empty());
    EXPECT_EQ(modules[0].name, "platform_tests");
    bool libc = false;
    std::set<std::string> paths;
    for (const auto& m : modules) {
        libc = libc || m.name.rfind("libc.so", 0) == 0;
        EXPECT_TRUE(paths.insert(m.path).second) << "listed once: " << m.path;
        EXPECT_EQ(m.path.front(), '/');
    }
    EXPECT_TRUE(libc);
    EXPECT_TRUE(platform::processModules(0).empty());
    EXPECT_TRUE(platform::processModules(0x3FFFFFFF).empty());
}

} // namespace
