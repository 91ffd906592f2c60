// The SDK's C interface, loaded as the programs load it, against the real relay and supporter.
#include "sdk/loader/kpsdk_loader.h"
#include "sdk/net/line_io.h"
#include "tests/support/kprelay_control.h"
#include "tests/support/test_env.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace std::chrono_literals;
using testsupport::RelayProcess;
using testsupport::SupporterProcess;

namespace {

// Bound on every wait in these tests for callbacks, relay state and child processes; a wait that
// runs out fails the check instead of hanging the run.
constexpr auto kWait = 10s;

// What the callbacks saw, in arrival order, with the thread they came on.
struct Recorded {
    // True for a session callback, false for a client callback; sequence() prints the two kinds as
    // "s" and "c".
    bool session;
    int id; // client handle or session id
    int event;
    // First value a session callback passes; client callbacks record 0 here.
    unsigned value1;
    // Lets tests check that callbacks come off the test thread and, for one client, all on the
    // same thread.
    std::thread::id thread;
};

// Collects callbacks that SDK threads deliver, under one mutex. Each add wakes every waiter, and
// the wait methods recheck their condition over the whole history, so an event that came before a
// wait began still counts.
class Recorder {
public:
    // Static trampolines with the SDK's callback signatures; the user pointer is the Recorder
    // given at registration. The client handle is stored as an int so both kinds share the id
    // field, and the session callback's second value is dropped.
    static void onClient(KPHANDLE client, int event, void* user) {
        static_cast<Recorder*>(user)->add({false, static_cast<int>(client), event, 0, std::this_thread::get_id()});
    }
    static void onSession(int session, int event, unsigned v1, unsigned, void* user) {
        static_cast<Recorder*>(user)->add({true, session, event, v1, std::this_thread::get_id()});
    }
    // notify_all rather than notify_one, because waitCount and waitFor may block at the same time
    // with different conditions.
    void add(const Recorded& r) {
        std::lock_guard<std::mutex> lock(m_);
        events_.push_back(r);
        cv_.notify_all();
    }
    // Waits until `n` events have arrived.
    bool waitCount(size_t n, std::chrono::milliseconds timeout = kWait) {
        std::unique_lock<std::mutex> lock(m_);
        // The predicate form rechecks after spurious wake-ups and returns its value at the
        // time-out, so false means fewer than n events arrived in time.
        return cv_.wait_for(lock, timeout, [&] { return events_.size() >= n; });
    }
    // Waits for a client event (or a session event when session is true) with that number.
    bool waitFor(bool session, int event, std::chrono::milliseconds timeout = kWait) {
        std::unique_lock<std::mutex> lock(m_);
        // Matches any recorded event, earlier ones included; it answers whether such an event has
        // happened, not whether a new one came.
        return cv_.wait_for(lock, timeout, [&] {
            for (auto& e : events_) {
                if (e.session == session && e.event == event)
                    return true;
            }
            return false;
        });
    }
    std::vector<Recorded> events() {
        // Returns a copy taken under the lock, so callers can walk it while callbacks keep
        // appending.
        std::lock_guard<std::mutex> lock(m_);
        return events_;
    }
    // "c2 s1:1" style summary of the sequence, for readable assertions.
    std::string sequence() {
        // Entries are joined by single spaces; for example client event 0, client event 2 and then
        // event 1 of session 3 give "c0 c2 s3:1". An empty history gives "".
        std::string out;
        for (auto& e : events())
            out += (out.empty() ? "" : " ") + std::string(e.session ? "s" : "c") +
                   (e.session ? std::to_string(e.id) + ":" : "") + std::to_string(e.event);
        return out;
    }

private:
    std::mutex m_;
    std::condition_variable cv_;
    std::vector<Recorded> events_;
};

// Every test gets a freshly initialised SDK and a relay object that only tests needing one start;
// TearDown uninitialises the SDK, which ends any client a test left behind.
class SdkTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A fatal failure here stops the test body from running, with the loader's reason in the
        // message.
        ASSERT_TRUE(kpsdkloader::loaded()) << kpsdkloader::loadError();
        ASSERT_TRUE(sdk().KPInitialize());
    }
    void TearDown() override { sdk().KPUninitialize(); }

    // The function table the loader filled from the SDK library.
    const KPSdkApi& sdk() { return kpsdk(); }

    KPHANDLE newClient(Recorder& rec) {
        // A handle of 0 means creation failed; every client event of the handle then goes to rec.
        KPHANDLE h = sdk().KPCreateClientEx(eKPClientType_Service);
        EXPECT_NE(h, 0u);
        EXPECT_TRUE(sdk().KPSetClientCallback(h, &Recorder::onClient, &rec));
        return h;
    }

    // A client logged in to the relay; the address comes back in *address.
    KPHANDLE loggedInClient(Recorder& rec, std::string* address) {
        // Waits for the login-succeeded event before reading the address, so the address is that
        // of a completed login; after a failed wait it may be empty.
        KPHANDLE h = newClient(rec);
        EXPECT_TRUE(sdk().KPClientLoginWithLicense(h, relay.address().c_str(), "test-licence"));
        EXPECT_TRUE(rec.waitFor(false, eKPClientEvent_LoginSucceeded));
        *address = sdk().KPGetClientAddress(h);
        return h;
    }

    int newSession(KPHANDLE h, int kind, Recorder& rec) {
        // Ids are 0 or more, and -1 means refusal. The callback option is passed with its size,
        // which the SDK checks, as the bad-handles test with a wrong size shows.
        int id = sdk().KPCreateClientSession(h, kind);
        EXPECT_GE(id, 0);
        KPSessionCallbackOpt opt{&Recorder::onSession, &rec};
        EXPECT_TRUE(sdk().KPSetClientSessionOpt(h, id, eKPSessionOpt_Callback, &opt, sizeof(opt)));
        return id;
    }

    // Sets the time scale to 0.01 for each test, so scaled time-outs such as the silent relay's
    // login time-out end well inside kWait; root() and appDir() give the folders the log and agent
    // tests write to.
    testsupport::ScopedEnvironment env{0.01};
    // Outlives every client of a test: TearDown ends them before the members go.
    Recorder rec;
    // Started per test, with the options that test needs.
    RelayProcess relay;
};

TEST_F(SdkTest, LoginAcceptedGivesConnectedThenSucceededOnAnSdkThread) {
    ASSERT_TRUE(relay.start());
    std::string address;
    KPHANDLE h = loggedInClient(rec, &address);
    // Exactly these two client events, with nothing between or after them.
    EXPECT_EQ(rec.sequence(), "c0 c2");
    for (auto& e : rec.events()) {
        // Callbacks run on an SDK thread, never on the thread that asked for the login, and each
        // carries this client's handle.
        EXPECT_NE(e.thread, std::this_thread::get_id());
        EXPECT_EQ(e.id, static_cast<int>(h));
    }
    ASSERT_FALSE(address.empty());
    // The relay lists exactly one client, under the address the SDK reports.
    EXPECT_EQ(relay.clients(), std::vector<std::string>{address});
    EXPECT_EQ(sdk().KPGetLastError(), KP_OK);
}

TEST_F(SdkTest, BareHostPortAndSecondEntryAreTried) {
    ASSERT_TRUE(relay.start());
    int deadPort = testsupport::freePort();
    // Two accepted forms: a bare host:port, and a ';'-separated list whose first entry names a
    // port with nothing listening, so the login must move on to the second entry.
    for (std::string address : {"127.0.0.1:" + std::to_string(relay.port()),
                                "TRVLX://127.0.0.1:" + std::to_string(deadPort) +
                                    ";TRVLX_HTTPS://127.0.0.1:" + std::to_string(relay.port()) + ";"}) {
        SCOPED_TRACE(address);
        Recorder own; // destroyed only after its client
        KPHANDLE h = newClient(own);
        ASSERT_TRUE(sdk().KPClientLoginWithLicense(h, address.c_str(), "test-licence"));
        EXPECT_TRUE(own.waitFor(false, eKPClientEvent_LoginSucceeded));
        // Destroyed before own goes out of scope at the end of the iteration, so no callback
        // reaches a destroyed Recorder.
        sdk().KPDestroyClient(h);
    }
}

struct FailedLoginCase {
    const char* name;
    // Relay behaviour for the case, passed through RelayProcess::Options.
    const char* mode;
    const char* licence;
    // When false, the login goes to a free port instead of the relay.
    bool reachable;
    // Expected client events in Recorder::sequence() form.
    const char* sequence;
    // Expected KPGetLastError value afterwards.
    int error;
};

// Makes gtest print a case by its name in failure output instead of as raw bytes.
void PrintTo(const FailedLoginCase& c, std::ostream* os) {
    *os << c.name;
}

class SdkFailedLoginTest : public SdkTest, public ::testing::WithParamInterface<FailedLoginCase> {};

TEST_P(SdkFailedLoginTest, ReportsTheFailureAndTheLoginError) {
    const FailedLoginCase& c = GetParam();
    RelayProcess::Options options;
    options.mode = c.mode;
    ASSERT_TRUE(relay.start(options));
    KPHANDLE h = newClient(rec);
    // freePort gives a port with nothing listening, so the connect itself fails.
    std::string address = c.reachable ? relay.address() : "127.0.0.1:" + std::to_string(testsupport::freePort());
    ASSERT_TRUE(sdk().KPClientLoginWithLicense(h, address.c_str(), c.licence));
    // The login error is asynchronous: the thread that asked has none of its own.
    size_t expected = std::count(c.sequence, c.sequence + std::strlen(c.sequence), 'c');
    ASSERT_TRUE(rec.waitCount(expected)) << rec.sequence();
    std::this_thread::sleep_for(50ms); // let a stray extra event show up in the sequence
    EXPECT_EQ(rec.sequence(), c.sequence);
    EXPECT_EQ(sdk().KPGetLastError(), c.error);
    // Each failure code has a description of its own, different from the one for KP_OK.
    EXPECT_STRNE(sdk().KPGetErrorDesc(c.error), sdk().KPGetErrorDesc(KP_OK));
    // A failed login leaves the client logged out, so session creation is refused.
    EXPECT_EQ(sdk().KPCreateClientSession(h, eKPSessionType_Desktop), -1);
    EXPECT_EQ(sdk().KPGetLastError(), KP_ERR_NOT_LOGGED_IN);
}

// The name generator makes each case's name the suffix of its test's name.
INSTANTIATE_TEST_SUITE_P(
    Cases, SdkFailedLoginTest,
    ::testing::Values(
        FailedLoginCase{"WrongLicence", "accept", "wrong-licence", true, "c0 c3 c1", KP_ERR_LOGIN_REFUSED},
        FailedLoginCase{"RelayRefuses", "refuse", "test-licence", true, "c0 c3 c1", KP_ERR_LOGIN_REFUSED},
        FailedLoginCase{"NoFreeChannel", "full", "test-licence", true, "c0 c4 c3 c1", KP_ERR_NO_FREE_CHANNEL},
        // The 30 s reply time-out, under the time scale.
        FailedLoginCase{"RelaySilent", "silent", "test-licence", true, "c0 c3 c1", KP_ERR_LOGIN_TIMEOUT},
        FailedLoginCase{"Unreachable", "accept", "test-licence", false, "c3", KP_ERR_CONNECT_FAILED}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(SdkTest, DelayedLoginStillSucceeds) {
    RelayProcess::Options options;
    options.mode = "delay";
    // A late answer from the relay still yields the same two events, with no failure in between.
    options.delayMs = 300;
    ASSERT_TRUE(relay.start(options));
    std::string address;
    loggedInClient(rec, &address);
    EXPECT_EQ(rec.sequence(), "c0 c2");
}

TEST_F(SdkTest, RequestsThatCannotBeMadeAreRefusedAtOnce) {
    KPHANDLE h = newClient(rec);
    // Malformed addresses are refused before any connect: empty, no port, port 0 and a port above
    // 65535, each with KP_ERR_INVALID_ARGUMENT.
    for (const char* address : {"", "nohostport", "TRVLX://127.0.0.1:0;", "127.0.0.1:99999"}) {
        EXPECT_FALSE(sdk().KPClientLoginWithLicense(h, address, "test-licence")) << address;
        EXPECT_EQ(sdk().KPGetLastError(), KP_ERR_INVALID_ARGUMENT);
    }
    // A licence with blanks, an empty licence and a null address are refused as well.
    EXPECT_FALSE(sdk().KPClientLoginWithLicense(h, "127.0.0.1:1", "key with blanks"));
    EXPECT_FALSE(sdk().KPClientLoginWithLicense(h, "127.0.0.1:1", ""));
    EXPECT_FALSE(sdk().KPClientLoginWithLicense(h, nullptr, "k"));
    // A refused request raises no callback at all.
    EXPECT_EQ(rec.sequence(), "");
}

TEST_F(SdkTest, SessionsGetUnguessableNamesAndAreOfferedToTheRelay) {
    ASSERT_TRUE(relay.start());
    std::string address;
    KPHANDLE h = loggedInClient(rec, &address);
    int desktop = newSession(h, eKPSessionType_Desktop, rec);
    int sound = newSession(h, eKPSessionType_Sound, rec);
    ASSERT_NE(desktop, sound);
    std::string desktopName = sdk().KPGetClientSessionName(h, desktop);
    std::string soundName = sdk().KPGetClientSessionName(h, sound);
    // Each name is 32 lowercase hex characters, and the two names differ.
    for (const std::string& name : {desktopName, soundName}) {
        EXPECT_EQ(name.size(), 32u);
        EXPECT_EQ(name.find_first_not_of("0123456789abcdef"), std::string::npos) << name;
    }
    EXPECT_NE(desktopName, soundName);
    std::vector<std::string> offered;
    // Offers reach the relay asynchronously, so the test polls until both are listed.
    ASSERT_TRUE(testsupport::waitFor(
        [&] {
            offered = relay.sessions(address);
            return offered.size() == 2;
        },
        kWait));
    // The relay lists each offer as the name, ':' and a number for the session kind; both sides
    // are sorted so that the check does not depend on listing order.
    std::sort(offered.begin(), offered.end());
    std::vector<std::string> expected{desktopName + ":0", soundName + ":3"};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(offered, expected);

    int ids[KP_MAX_SESSIONS];
    // Ids come back in creation order; a room of 1 is filled with just the first, and the return
    // is 1.
    ASSERT_EQ(sdk().KPEnumClientSession(h, ids, KP_MAX_SESSIONS), 2);
    EXPECT_EQ(ids[0], desktop);
    EXPECT_EQ(ids[1], sound);
    EXPECT_EQ(sdk().KPEnumClientSession(h, ids, 1), 1);
    // 77 marks an untouched value; before any supporter joins, the connection kind is None.
    int conn = 77, local = 77;
    ASSERT_TRUE(sdk().KPGetClientSessionConnection(h, desktop, &conn, &local));
    EXPECT_EQ(conn, eKPConnType_None);

    // Destroying a session withdraws its offer at the relay.
    EXPECT_TRUE(sdk().KPDestroyClientSession(h, sound));
    EXPECT_TRUE(testsupport::waitFor([&] { return relay.sessions(address).size() == 1; }, kWait));
    // An unknown session kind is refused as an invalid argument.
    EXPECT_EQ(sdk().KPCreateClientSession(h, 14), -1);
    EXPECT_EQ(sdk().KPGetLastError(), KP_ERR_INVALID_ARGUMENT);
}

TEST_F(SdkTest, SupporterJoinsChangesKindAndLeavesInOrder) {
    ASSERT_TRUE(relay.start());
    std::string address;
    KPHANDLE h = loggedInClient(rec, &address);
    int desktop = newSession(h, eKPSessionType_Desktop, rec);
    std::string name = sdk().KPGetClientSessionName(h, desktop);

    SupporterProcess supporter;
    ASSERT_TRUE(supporter.start(relay.port()));
    // A name the client never offered is refused with 0.
    EXPECT_EQ(supporter.join(address, "00000000000000000000000000000000"), 0);
    // The join returns the connection kind it asked for, and the session then reports it.
    ASSERT_EQ(supporter.join(address, name, eKPConnType_Direct), eKPConnType_Direct);
    ASSERT_TRUE(rec.waitFor(true, eKPSessionEvent_OnConnected));
    int conn = 0;
    ASSERT_TRUE(sdk().KPGetClientSessionConnection(h, desktop, &conn, nullptr));
    EXPECT_EQ(conn, eKPConnType_Direct);

    // Each kind change, first by the supporter and then by the relay, adds one session event;
    // waitCount(4) and waitCount(5) wait for them in turn.
    ASSERT_TRUE(supporter.setKind(eKPConnType_Lan));
    ASSERT_TRUE(rec.waitCount(4));
    ASSERT_TRUE(relay.setKind(address, name, eKPConnType_Relayed));
    ASSERT_TRUE(rec.waitCount(5));
    ASSERT_TRUE(sdk().KPGetClientSessionConnection(h, desktop, &conn, nullptr));
    EXPECT_EQ(conn, eKPConnType_Relayed);

    ASSERT_TRUE(supporter.leave());
    ASSERT_TRUE(rec.waitFor(true, eKPSessionEvent_OnDisconnected));
    std::string s = std::to_string(desktop);
    // Connect, two kind changes and disconnect, all on the one desktop session, after the two
    // login events.
    EXPECT_EQ(rec.sequence(), "c0 c2 s" + s + ":1 s" + s + ":3 s" + s + ":3 s" + s + ":2");
    auto events = rec.events();
    // The first value of the three events before the leave steps through 1, 2 and 3 as the kind
    // changes.
    EXPECT_EQ(events[2].value1, 1u);
    EXPECT_EQ(events[3].value1, 2u);
    EXPECT_EQ(events[4].value1, 3u);
    for (auto& e : events)
        EXPECT_EQ(e.thread, events[0].thread); // one event thread per client keeps the order
    EXPECT_NE(events[0].thread, std::this_thread::get_id());
    // Once the supporter leaves, the session reports no connection again.
    ASSERT_TRUE(sdk().KPGetClientSessionConnection(h, desktop, &conn, nullptr));
    EXPECT_EQ(conn, eKPConnType_None);
}

// A supporter learns a session's name only after the client offered it; when the offer and the
// join reach the relay in the same moment (a busy machine), the join still finds the session. The
// supporter here connected before the client, as in the programs' flows.
TEST_F(SdkTest, JoinArrivingTogetherWithTheOfferFindsTheSession) {
    // Default options, kept so that the supporter key the relay expects can be sent below.
    RelayProcess::Options options;
    ASSERT_TRUE(relay.start(options));
    // A supporter connection speaking the relay's line protocol directly, where each request is
    // answered with one line.
    int supporter = lineio::connectTcp("127.0.0.1", relay.port(), 5000);
    ASSERT_GE(supporter, 0);
    lineio::LineReader answers(supporter);
    std::string answer;
    ASSERT_TRUE(lineio::sendLine(supporter, "SUPPORTER " + options.supporterKey));
    ASSERT_EQ(answers.readLine(&answer, 10000), lineio::LineReader::Line);
    ASSERT_EQ(answer, "OK");
    std::string address;
    KPHANDLE h = loggedInClient(rec, &address);

    // Pausing the relay before the session is created lets the offer and the JOIN queue up and be
    // handled together on resume.
    ASSERT_TRUE(relay.pause());
    int desktop = newSession(h, eKPSessionType_Desktop, rec);
    bool sent = lineio::sendLine(supporter, "JOIN " + address + " " + sdk().KPGetClientSessionName(h, desktop) + " " +
                                                std::to_string(eKPConnType_Direct));
    ASSERT_TRUE(relay.resume());
    // Checked only after resume, because an ASSERT before it would end the test with the relay
    // still paused.
    ASSERT_TRUE(sent);
    ASSERT_EQ(answers.readLine(&answer, 10000), lineio::LineReader::Line);
    // The relay answers "OK" plus the kind when the join found the session.
    EXPECT_EQ(answer, "OK " + std::to_string(eKPConnType_Direct));
    EXPECT_TRUE(rec.waitFor(true, eKPSessionEvent_OnConnected));
    ::close(supporter);
}

TEST_F(SdkTest, RelayDroppingTheClientEndsSessionsThenReportsDisconnect) {
    ASSERT_TRUE(relay.start());
    std::string address;
    KPHANDLE h = loggedInClient(rec, &address);
    int desktop = newSession(h, eKPSessionType_Desktop, rec);
    SupporterProcess supporter;
    ASSERT_TRUE(supporter.start(relay.port()));
    ASSERT_EQ(supporter.join(address, sdk().KPGetClientSessionName(h, desktop)), eKPConnType_Relayed);
    ASSERT_TRUE(rec.waitFor(true, eKPSessionEvent_OnConnected));
    // A client event sent by the relay reaches the callback without ending the link.
    ASSERT_TRUE(relay.sendEvent(address, eKPClientEvent_ChannelCheckFailed));
    ASSERT_TRUE(rec.waitFor(false, eKPClientEvent_ChannelCheckFailed));

    // Dropping the client ends its session before the client's disconnect event, the order the
    // sequence below checks.
    ASSERT_TRUE(relay.drop(address));
    ASSERT_TRUE(rec.waitFor(false, eKPClientEvent_Disconnected));
    std::string s = std::to_string(desktop);
    EXPECT_EQ(rec.sequence(), "c0 c2 s" + s + ":1 c5 s" + s + ":2 c1");
    // The supporter side is told that the client left.
    EXPECT_TRUE(testsupport::waitFor([&] { return supporter.status() == "OK left client"; }, kWait));
    // With the link gone, sessions cannot be created until a new login.
    EXPECT_EQ(sdk().KPCreateClientSession(h, eKPSessionType_Desktop), -1);

    // A new login offers the surviving session again.
    ASSERT_TRUE(sdk().KPClientLoginWithLicense(h, relay.address().c_str(), "test-licence"));
    // Six events so far (c0 c2 s:1 c5 s:2 c1); the new login adds its two, giving 8.
    ASSERT_TRUE(rec.waitCount(8));
    std::string again = sdk().KPGetClientAddress(h);
    // Each login gets a fresh address.
    EXPECT_NE(again, address);
    // The session kept through the drop is offered again under the new address.
    EXPECT_TRUE(testsupport::waitFor([&] { return relay.sessions(again).size() == 1; }, kWait));
}

TEST_F(SdkTest, JoinBeyondTheChannelLimitIsRefusedAndReported) {
    RelayProcess::Options options;
    // One channel for the whole client, so a second joined session has nowhere to go.
    options.maxChannels = 1;
    ASSERT_TRUE(relay.start(options));
    std::string address;
    KPHANDLE h = loggedInClient(rec, &address);
    int first = newSession(h, eKPSessionType_Desktop, rec);
    int second = newSession(h, eKPSessionType_Sound, rec);
    SupporterProcess one, two, intruder;
    ASSERT_TRUE(one.start(relay.port()));
    ASSERT_TRUE(two.start(relay.port()));
    // A supporter with the wrong key cannot start.
    ASSERT_TRUE(intruder.start(relay.port(), "wrong-key") == false);
    ASSERT_GT(one.join(address, sdk().KPGetClientSessionName(h, first)), 0);
    // A session that is already joined cannot be joined a second time.
    EXPECT_EQ(two.join(address, sdk().KPGetClientSessionName(h, first)), 0);  // taken
    // The second session is refused because the single channel is in use, and the client hears
    // NoFreeChannel.
    EXPECT_EQ(two.join(address, sdk().KPGetClientSessionName(h, second)), 0); // no channel left
    ASSERT_TRUE(rec.waitFor(false, eKPClientEvent_NoFreeChannel));
    EXPECT_EQ(relay.joinedCount(), 1);
    ASSERT_TRUE(one.leave());
    // Once the first supporter leaves, the channel is free again.
    EXPECT_GT(two.join(address, sdk().KPGetClientSessionName(h, second)), 0);
}

TEST_F(SdkTest, LogoutEndsTheLink) {
    ASSERT_TRUE(relay.start());
    std::string address;
    KPHANDLE h = loggedInClient(rec, &address);
    // Logout raises Disconnected and the relay forgets the client; a second logout finds no login
    // to end.
    ASSERT_TRUE(sdk().KPClientLogout(h));
    ASSERT_TRUE(rec.waitFor(false, eKPClientEvent_Disconnected));
    EXPECT_TRUE(testsupport::waitFor([&] { return relay.clients().empty(); }, kWait));
    EXPECT_FALSE(sdk().KPClientLogout(h));
    EXPECT_EQ(sdk().KPGetLastError(), KP_ERR_NOT_LOGGED_IN);
}

// A session callback that holds the event thread until told, to race a destroy against it.
struct SlowSink {
    // Set by the test once the destroy call has returned.
    std::atomic<bool> destroyed{false};
    // Callbacks that entered, or were still running, after destroyed was set.
    std::atomic<int> lateCallbacks{0};
    // Number of callbacks that reached hold().
    std::atomic<int> entered{0};
    // Lets a held callback end before its 300 ms are up.
    std::atomic<bool> release{false};
    static void onSession(int, int, unsigned, unsigned, void* user) { static_cast<SlowSink*>(user)->hold(); }
    static void onClient(KPHANDLE, int, void* user) { static_cast<SlowSink*>(user)->hold(); }
    // Checks destroyed both on entry and on exit, so a callback that began before the destroy but
    // outlived its return also counts as late.
    void hold() {
        if (destroyed)
            ++lateCallbacks;
        ++entered;
        auto until = std::chrono::steady_clock::now() + 300ms;
        while (!release && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(1ms);
        if (destroyed)
            ++lateCallbacks; // still running after destroy returned
    }
};

TEST_F(SdkTest, NoSessionCallbackAfterDestroyReturns) {
    ASSERT_TRUE(relay.start());
    std::string address;
    KPHANDLE h = loggedInClient(rec, &address);
    // This session's callback goes to the slow sink instead of rec, so only its events are held.
    int id = sdk().KPCreateClientSession(h, eKPSessionType_Desktop);
    SlowSink sink;
    KPSessionCallbackOpt opt{&SlowSink::onSession, &sink};
    ASSERT_TRUE(sdk().KPSetClientSessionOpt(h, id, eKPSessionOpt_Callback, &opt, sizeof(opt)));
    SupporterProcess supporter;
    ASSERT_TRUE(supporter.start(relay.port()));
    ASSERT_GT(supporter.join(address, sdk().KPGetClientSessionName(h, id)), 0);
    // A held callback is now under way on the event thread.
    ASSERT_TRUE(testsupport::waitFor([&] { return sink.entered > 0; }, kWait));
    ASSERT_TRUE(sdk().KPDestroyClientSession(h, id)); // waits for the callback under way
    sink.destroyed = true;
    // The leave and the drop would raise more session events; none may reach the sink once destroy
    // has returned.
    supporter.leave();
    relay.drop(address);
    ASSERT_TRUE(rec.waitFor(false, eKPClientEvent_Disconnected));
    EXPECT_EQ(sink.lateCallbacks, 0);
    // The destroyed id no longer names a session.
    EXPECT_FALSE(sdk().KPDestroyClientSession(h, id));
    EXPECT_EQ(sdk().KPGetLastError(), KP_ERR_INVALID_SESSION);
}

TEST_F(SdkTest, NoClientCallbackAfterDestroyReturns) {
    ASSERT_TRUE(relay.start());
    std::string address;
    KPHANDLE h = loggedInClient(rec, &address);
    SlowSink sink;
    ASSERT_TRUE(sdk().KPSetClientCallback(h, &SlowSink::onClient, &sink));
    // Two events queue up: the sink holds the first, and the second waits behind it.
    ASSERT_TRUE(relay.sendEvent(address, eKPClientEvent_NoFreeChannel));
    ASSERT_TRUE(relay.sendEvent(address, eKPClientEvent_NoFreeChannel));
    ASSERT_TRUE(testsupport::waitFor([&] { return sink.entered > 0; }, kWait));
    sdk().KPDestroyClient(h);
    sink.destroyed = true;
    std::this_thread::sleep_for(400ms); // the second queued event would have been due by now
    EXPECT_EQ(sink.lateCallbacks, 0);
    // Only the held event was delivered; the queued one went with the client.
    EXPECT_EQ(sink.entered, 1);
    // Destroying a logged-in client also ends its link at the relay.
    EXPECT_TRUE(testsupport::waitFor([&] { return relay.clients().empty(); }, kWait));
}

// Calls made from inside callbacks: destroying the session and the client there is allowed.
struct ReentrantSink {
    // Handle the callbacks act on, set by the test before any callback can come.
    KPHANDLE handle = 0;
    std::atomic<int> calls{0};
    std::atomic<bool> destroyedClient{false};
    // Set if a client callback arrives after the client was destroyed from inside one.
    std::atomic<bool> late{false};
    // On connect it reads the connection, creates another session and destroys its own, all from
    // the event thread.
    static void onSession(int session, int event, unsigned, unsigned, void* user) {
        auto* self = static_cast<ReentrantSink*>(user);
        if (event == eKPSessionEvent_OnConnected) {
            const KPSdkApi& sdk = kpsdk();
            int conn = 0;
            sdk.KPGetClientSessionConnection(self->handle, session, &conn, nullptr);
            sdk.KPCreateClientSession(self->handle, eKPSessionType_Sound);
            sdk.KPDestroyClientSession(self->handle, session);
            ++self->calls;
        }
    }
    // Destroys the client from inside its own callback on NoFreeChannel; destroyedClient is set
    // after the destroy call returns, so any callback after that sets late.
    static void onClient(KPHANDLE h, int event, void* user) {
        auto* self = static_cast<ReentrantSink*>(user);
        if (self->destroyedClient)
            self->late = true;
        if (event == eKPClientEvent_NoFreeChannel) {
            kpsdk().KPDestroyClient(h);
            self->destroyedClient = true;
        }
    }
};

TEST_F(SdkTest, CallsFromInsideCallbacksAreAllowed) {
    ASSERT_TRUE(relay.start());
    std::string address;
    KPHANDLE h = loggedInClient(rec, &address);
    ReentrantSink sink;
    sink.handle = h;
    int id = sdk().KPCreateClientSession(h, eKPSessionType_Desktop);
    KPSessionCallbackOpt opt{&ReentrantSink::onSession, &sink};
    ASSERT_TRUE(sdk().KPSetClientSessionOpt(h, id, eKPSessionOpt_Callback, &opt, sizeof(opt)));
    SupporterProcess supporter;
    ASSERT_TRUE(supporter.start(relay.port()));
    ASSERT_GT(supporter.join(address, sdk().KPGetClientSessionName(h, id)), 0);
    ASSERT_TRUE(testsupport::waitFor([&] { return sink.calls == 1; }, kWait));
    int ids[4];
    ASSERT_EQ(sdk().KPEnumClientSession(h, ids, 4), 1); // the desktop one went, the sound one came
    EXPECT_NE(ids[0], id);

    // Replaces rec as the client callback, so the next client event goes to the sink.
    ASSERT_TRUE(sdk().KPSetClientCallback(h, &ReentrantSink::onClient, &sink));
    ASSERT_TRUE(relay.sendEvent(address, eKPClientEvent_NoFreeChannel));
    ASSERT_TRUE(testsupport::waitFor([&] { return sink.destroyedClient.load(); }, kWait));
    EXPECT_TRUE(testsupport::waitFor([&] { return relay.clients().empty(); }, kWait));
    EXPECT_FALSE(sink.late);
    // The handle destroyed inside the callback no longer names a client.
    EXPECT_FALSE(sdk().KPSetClientCallback(h, nullptr, nullptr));
}

TEST_F(SdkTest, BadHandlesAndSessionsFailWithoutTouchingOutValues) {
    // Bad handles tried below: one that was valid once, 0, and one never issued.
    KPHANDLE stale = newClient(rec);
    sdk().KPDestroyClient(stale);
    KPHANDLE live = newClient(rec);
    for (KPHANDLE h : {KPHANDLE(0), stale, KPHANDLE(0xfffffff0u)}) {
        SCOPED_TRACE(h);
        // 77 and 55 mark out values that each failing call must leave as they were.
        int conn = 77, local = 77;
        int ids[2] = {55, 55};
        EXPECT_FALSE(sdk().KPSetClientCallback(h, &Recorder::onClient, &rec));
        EXPECT_EQ(sdk().KPGetLastError(), KP_ERR_INVALID_HANDLE);
        EXPECT_FALSE(sdk().KPOpenClientLog(h, env.root().c_str(), "x"));
        EXPECT_FALSE(sdk().KPClientLoginWithLicense(h, "127.0.0.1:1", "k"));
        EXPECT_FALSE(sdk().KPClientLogout(h));
        EXPECT_STREQ(sdk().KPGetClientAddress(h), "");
        EXPECT_EQ(sdk().KPCreateClientSession(h, eKPSessionType_Desktop), -1);
        EXPECT_STREQ(sdk().KPGetClientSessionName(h, 1), "");
        EXPECT_FALSE(sdk().KPGetClientSessionConnection(h, 1, &conn, &local));
        EXPECT_EQ(conn, 77);
        EXPECT_EQ(local, 77);
        EXPECT_FALSE(sdk().KPDestroyClientSession(h, 1));
        EXPECT_EQ(sdk().KPEnumClientSession(h, ids, 2), 0);
        EXPECT_EQ(ids[0], 55);
        EXPECT_FALSE(sdk().KPClientRunDesktopAgent(h, 1, 1));
        EXPECT_FALSE(sdk().KPClientRunDragServer(h, 1));
        EXPECT_EQ(sdk().KPGetLastError(), KP_ERR_INVALID_HANDLE);
        sdk().KPDestroyClient(h);
    }
    int conn = 77;
    // The live client has no sessions, so every id here is bad: negative, 0, 1 and a large one.
    for (int session : {-1, 0, 1, 9999}) {
        EXPECT_FALSE(sdk().KPGetClientSessionConnection(live, session, &conn, nullptr));
        EXPECT_EQ(sdk().KPGetLastError(), KP_ERR_INVALID_SESSION);
        EXPECT_STREQ(sdk().KPGetClientSessionName(live, session), "");
        EXPECT_FALSE(sdk().KPDestroyClientSession(live, session));
        KPSessionCallbackOpt opt{&Recorder::onSession, &rec};
        EXPECT_FALSE(sdk().KPSetClientSessionOpt(live, session, eKPSessionOpt_Callback, &opt, sizeof(opt)));
    }
    EXPECT_EQ(conn, 77);
    KPSessionCallbackOpt opt{&Recorder::onSession, &rec};
    // A callback option whose size is not sizeof(KPSessionCallbackOpt) is refused as an invalid
    // argument.
    EXPECT_FALSE(sdk().KPSetClientSessionOpt(live, 1, eKPSessionOpt_Callback, &opt, 8)); // wrong size
    EXPECT_EQ(sdk().KPGetLastError(), KP_ERR_INVALID_ARGUMENT);
    // Null out pointers are refused, and enumeration into a null array gives 0.
    EXPECT_FALSE(sdk().KPGetClientSessionConnection(live, 1, nullptr, nullptr));
    EXPECT_EQ(sdk().KPEnumClientSession(live, nullptr, 2), 0);
    // An unknown client type yields no handle.
    EXPECT_EQ(sdk().KPCreateClientEx(7), 0u);
    // A client that never logged in has an empty address and sets KP_ERR_NOT_LOGGED_IN.
    EXPECT_STREQ(sdk().KPGetClientAddress(live), "");
    EXPECT_EQ(sdk().KPGetLastError(), KP_ERR_NOT_LOGGED_IN);
}

TEST_F(SdkTest, LastErrorBelongsToTheCallingThread) {
    // The error is set for this thread only: a new thread starts with KP_OK, and this thread keeps
    // its own.
    EXPECT_FALSE(sdk().KPClientLogout(0));
    ASSERT_EQ(sdk().KPGetLastError(), KP_ERR_INVALID_HANDLE);
    int other = -1;
    std::thread([&] { other = sdk().KPGetLastError(); }).join();
    EXPECT_EQ(other, KP_OK);
    EXPECT_EQ(sdk().KPGetLastError(), KP_ERR_INVALID_HANDLE);
}

TEST_F(SdkTest, InitialiseAndUninitialiseTwiceAreHarmless) {
    // A second KPInitialize on an initialised SDK succeeds; the uninitialise in TearDown
    // afterwards is the third call.
    EXPECT_TRUE(sdk().KPInitialize());
    KPHANDLE h = newClient(rec);
    sdk().KPUninitialize();
    sdk().KPUninitialize();
    EXPECT_FALSE(sdk().KPSetClientCallback(h, nullptr, nullptr)); // uninitialising ended the client
    // Until the SDK is initialised again, creation fails with KP_ERR_NOT_INITIALIZED.
    EXPECT_EQ(sdk().KPCreateClient(), 0u);
    EXPECT_EQ(sdk().KPGetLastError(), KP_ERR_NOT_INITIALIZED);
    EXPECT_TRUE(sdk().KPInitialize());
    KPHANDLE again = sdk().KPCreateClient();
    EXPECT_NE(again, 0u);
    EXPECT_NE(again, h); // handles are never reused, so a stale one stays stale
}

TEST_F(SdkTest, ClientLogNamesNoCredential) {
    ASSERT_TRUE(relay.start());
    KPHANDLE h = newClient(rec);
    std::string folder = env.appDir() + "/kplog";
    // Gives this client a log file of its own, at folder/name.log.
    ASSERT_TRUE(sdk().KPOpenClientLog(h, folder.c_str(), "service_client"));
    ASSERT_TRUE(sdk().KPClientLoginWithLicense(h, relay.address().c_str(), "test-licence"));
    ASSERT_TRUE(rec.waitFor(false, eKPClientEvent_LoginSucceeded));
    sdk().KPCreateClientSession(h, eKPSessionType_Desktop);
    sdk().KPDestroyClient(h);
    std::string log = testsupport::readFile(folder + "/service_client.log");
    // The login is logged, but the licence text never appears in the log.
    EXPECT_NE(log.find("logged in as"), std::string::npos) << log;
    EXPECT_EQ(log.find("test-licence"), std::string::npos) << log;

    // Clients without a log of their own write to the shared one.
    sdk().KPOpenLog(folder.c_str(), "shared", 0);
    KPHANDLE plain = sdk().KPCreateClientEx(eKPClientType_Service);
    sdk().KPDestroyClient(plain);
    std::string shared = testsupport::readFile(folder + "/shared.log");
    EXPECT_NE(shared.find("client " + std::to_string(plain) + ": client created"), std::string::npos) << shared;

    KPHANDLE agent = sdk().KPCreateClientEx(eKPClientType_Agent);
    std::string path = folder + "/desktopagent-20261216-101010.log";
    // Given a full path to a .log file, the file at that path is used, and it contains the given
    // name.
    ASSERT_TRUE(sdk().KPOpenClientLog(agent, path.c_str(), "desktop_agent"));
    EXPECT_NE(testsupport::readFile(path).find("desktop_agent"), std::string::npos);
}

TEST_F(SdkTest, DesktopAgentServesItsPeerUntilItCloses) {
    KPHANDLE h = sdk().KPCreateClientEx(eKPClientType_Agent);
    // A port the peer listens on; the agent connects out to it.
    int port = testsupport::freePort();
    testsupport::ChildProcess peer;
    std::string out = env.root() + "/peer.out";
    ASSERT_TRUE(peer.start(testsupport::binPath("kpagentpeer"), {"--agent", std::to_string(port)}, {}, out));
    bool ran = false;
    // Retried until the peer is listening, because early calls fail to connect.
    ASSERT_TRUE(testsupport::waitFor(
        [&] {
            ran = sdk().KPClientRunDesktopAgent(h, static_cast<unsigned short>(port), 42);
            return ran;
        },
        kWait));
    int code = -1;
    ASSERT_TRUE(peer.wait(kWait, &code));
    EXPECT_EQ(code, 0);
    // The peer's output shows it was greeted with the number 42 passed to the agent.
    EXPECT_NE(testsupport::readFile(out).find("HELLO AGENT 42"), std::string::npos);

    // With no peer on the port, the call fails with KP_ERR_CONNECT_FAILED.
    EXPECT_FALSE(sdk().KPClientRunDesktopAgent(h, static_cast<unsigned short>(testsupport::freePort()), 1));
    EXPECT_EQ(sdk().KPGetLastError(), KP_ERR_CONNECT_FAILED);
}

TEST_F(SdkTest, DragServerRunsUntilToldToQuit) {
    KPHANDLE h = sdk().KPCreateClientEx(eKPClientType_Agent);
    int port = testsupport::freePort();
    std::atomic<int> result{-1};
    // Runs on a thread of its own because the call blocks until a peer tells it to quit.
    std::thread server([&] { result = sdk().KPClientRunDragServer(h, static_cast<unsigned short>(port)); });
    int code = -1;
    // A peer started before the server listens fails, so peers are started again until one exits
    // with 0.
    ASSERT_TRUE(testsupport::waitFor(
        [&] {
            testsupport::ChildProcess p;
            p.start(testsupport::binPath("kpagentpeer"), {"--drag", std::to_string(port)});
            return p.wait(kWait, &code) && code == 0;
        },
        kWait));
    server.join();
    // 1 means the server ended because a peer told it to quit.
    EXPECT_EQ(result, 1);

    // A drag server blocked on its port ends when its client is destroyed.
    const std::string log = env.root() + "/drag.log";
    // The log line below is the only sign that the server is blocked on its port.
    ASSERT_TRUE(sdk().KPOpenClientLog(h, log.c_str(), "drag"));
    std::thread blocked([&] { result = sdk().KPClientRunDragServer(h, static_cast<unsigned short>(port)); });
    const std::string listening = "drag server listening on port " + std::to_string(port);
    EXPECT_TRUE(
        testsupport::waitFor([&] { return testsupport::readFile(log).find(listening) != std::string::npos; }, kWait));
    // Destroying the client ends the blocked call, which then returns 0.
    sdk().KPDestroyClient(h);
    blocked.join();
    EXPECT_EQ(result, 0);
}

} // namespace

namespace {

// The loader fills the table even when loading fails; every entry then fails and sets
// KP_ERR_SDK_MISSING.
TEST(SdkLoaderTest, MissingOrForeignLibraryGivesFailingStandInsAndAClearReason) {
    struct Case {
        std::string path;
        std::string reason;
    };
    // A path that does not exist and a real library without the SDK's functions, each with its own
    // reason.
    for (const Case& c : {Case{"/nonexistent/kpsdk.dll", "could not be loaded from /nonexistent/kpsdk.dll"},
                          Case{"libz.so.1", "lacks KPInitialize"}}) {
        SCOPED_TRACE(c.path);
        KPSdkApi table{};
        std::string error;
        EXPECT_FALSE(kpsdkloader::loadLibrary(c.path, &table, &error));
        EXPECT_NE(error.find(c.reason), std::string::npos) << error;
        EXPECT_FALSE(table.KPInitialize());
        EXPECT_EQ(table.KPCreateClientEx(1), 0u);
        EXPECT_EQ(table.KPCreateClientSession(1, 0), -1);
        EXPECT_STREQ(table.KPGetClientSessionName(1, 1), "");
        EXPECT_EQ(table.KPGetLastError(), KP_ERR_SDK_MISSING);
        EXPECT_NE(std::string(table.KPGetErrorDesc(KP_ERR_SDK_MISSING)), "");
    }
    KPSdkApi table{};
    std::string error;
    // Loading the SDK's path again resolves to the same functions the tests use, as the pointer
    // equality shows.
    EXPECT_TRUE(kpsdkloader::loadLibrary(kpsdkloader::libraryPath(), &table, &error)) << error;
    EXPECT_EQ(table.KPGetErrorDesc, kpsdk().KPGetErrorDesc);
}

} // namespace
