// bwdemo: one remote-control request from start to end with the real programs on loopback
// (backend, relay, supporter, game, the window program and the service it starts), each step
// printed with its time. Every process it started is stopped at the end, also on Ctrl-C.
#include "tests/support/road.h"

#include <QJsonObject>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

using namespace std::chrono_literals;
using testsupport::BackendMessage;
using testsupport::RoadFixture;
using testsupport::RoadOptions;

namespace {

// Stored only by onSignal. It is handed to the fixture through options.cancel, and fail reads it
// to print "interrupted" instead of the step.
std::atomic<bool> g_cancel{false};
// Set during static initialisation, so say() prints the seconds since program start.
const auto g_started = std::chrono::steady_clock::now();

void onSignal(int) {
    g_cancel.store(true);
}

// The flush after each line keeps the output in order and visible at once when stdout is a pipe.
void say(const std::string& text) {
    double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - g_started).count();
    std::printf("[%7.3f s] %s\n", s, text.c_str());
    std::fflush(stdout);
}

// Strings are printed as they are; anything else goes through toInt, so a missing key prints 0.
std::string field(const BackendMessage& m, const char* key) {
    QJsonValue v = m.json().value(key);
    return v.isString() ? v.toString().toStdString() : std::to_string(v.toInt());
}

// Runs the road; false with the reason printed when a step did not happen.
bool runRoad(RoadFixture& road, double scale) {
    auto fail = [&](const std::string& what) {
        say(g_cancel ? "interrupted" : "step failed: " + what);
        return false;
    };
    // Every wait is 30 s plus 90 s times the scale: scale 1 gives 120 s, scale 0.1 gives 39 s.
    const auto wait = std::chrono::milliseconds(static_cast<long long>(30000 + 90000 * scale));
    if (!road.start())
        return fail(road.error());
    if (!road.waitForRegistration(wait))
        return fail("the window program did not log in and register the device");
    say("window program: logged in automatically as the saved account; main window " +
        std::to_string(road.mainWindow()));
    if (!road.registerGame(1) || !road.gameToFront())
        return fail("the game could not announce itself");
    // update_gl is only reported; the road goes on without it.
    if (auto games = road.waitForMethod("update_gl", wait, 0))
        say("backend: update_gl (the game window list) received: " + games->text.toStdString());
    if (!road.waitForService(wait))
        return fail("the service did not publish its port");

    // The value from sendRequest is the lower bound for the waits that follow, so messages that
    // came before the request are not matched.
    int before = road.sendRequest();
    auto feedback = road.waitForFeedback(wait, before);
    // verify must be exactly 0; a missing verify reads as -1 and fails.
    if (!feedback || feedback->json().value("verify").toInt(-1) != 0)
        return fail("no feedback_request with verify 0");
    // 0 means the join failed; any other value is the connection kind, printed next to rrs.
    int kind = road.supporterJoin(1);
    if (kind == 0)
        return fail("the supporter could not join");
    auto begin = road.waitForMethod("rcbegin", wait, before);
    if (!begin)
        return fail("no rcbegin");
    say("backend: rcbegin, sessionid=" + field(*begin, "sessionid"));
    auto rrs = road.waitForMethod("rrs", wait, before);
    if (!rrs)
        return fail("no rrs");
    say("backend: rrs, connecttype=" + field(*rrs, "connecttype") + " (connection kind " + std::to_string(kind) + ")");
    if (!road.waitUntil([&] { return road.controlStatusCount(1) >= 2; }, wait))
        return fail("the game was not told it is under control");
    say("game: told " + std::to_string(road.controlStatusCount(1)) + " times that the PC is under remote control");

    road.shortkey(24, 0);
    if (!road.waitUntil([&] { return road.gameKeys().size() >= 4; }, wait))
        return fail("the short-cut keys did not reach the game");
    std::string keys;
    for (const std::string& k : road.gameKeys())
        keys += " " + k;
    say("game: key strokes received:" + keys + " (W and D tapped)");

    // A fresh mark, so uictrl and pullkb are only matched after the game's status sync.
    int tokens = road.mark();
    road.gameSyncStatus(2);
    if (auto ui = road.waitForMethod("uictrl", wait, tokens))
        say("backend: uictrl, cmd=" + field(*ui, "cmd"));
    else
        return fail("no uictrl");
    road.gamePullKeyboard();
    if (auto pull = road.waitForMethod("pullkb", wait, tokens))
        say("backend: pullkb, cmd=" + field(*pull, "cmd"));
    else
        return fail("no pullkb");

    // The same for the leave: an rcternimal from before it is not counted.
    int leaving = road.mark();
    road.supporterLeave();
    auto end = road.waitForMethod("rcternimal", wait, leaving);
    if (!end)
        return fail("no rcternimal");
    say("backend: rcternimal, sessionid=" + field(*end, "sessionid"));
    // The end notice to the game is optional; without it the road still counts as complete.
    if (road.waitUntil([&] { return road.controlStatusCount(0) >= 1; }, wait))
        say("game: told that the remote control has ended");
    return true;
}

} // namespace

int main(int argc, char** argv) {
    double scale = 1.0;
    // Only "--time-scale F" is accepted. Any other argument prints the usage and exits with 0 for
    // --help or -h, 2 otherwise.
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--time-scale" && i + 1 < argc) {
            // atof gives 0 for text that is not a number, and the check below turns that into 1.
            scale = std::atof(argv[++i]);
        } else {
            std::printf("usage: bwdemo [--time-scale F]\n"
                        "Runs one remote-control request through the testbed programs on 127.0.0.1 with\n"
                        "their state in a temporary folder. F scales every period (default 1: real time).\n");
            return a == "--help" || a == "-h" ? 0 : 2;
        }
    }
    if (scale <= 0)
        scale = 1.0;
    // Ctrl-C and SIGTERM only set the flag, so runRoad unwinds and road.stop() still runs.
    struct sigaction sa {};
    sa.sa_handler = onSignal;
    sigemptyset(&sa.sa_mask);
    ::sigaction(SIGINT, &sa, nullptr);
    ::sigaction(SIGTERM, &sa, nullptr);

    say("time scale " + std::to_string(scale) + (scale == 1.0 ? " (real periods)" : " (every period scaled)"));
    bool ok = false;
    {
        RoadOptions options;
        options.timeScale = scale;
        options.onStep = say;
        options.cancel = &g_cancel;
        RoadFixture road(options);
        say("state folder " + road.env().root());
        ok = runRoad(road, scale);
        say("stopping every process of the road");
        road.stop();
        if (!road.leftoverProcesses().empty())
            say("some processes did not stop");
    }
    say(ok ? "the road ran from end to end" : "the road did not run to its end");
    return ok ? 0 : 1;
}
