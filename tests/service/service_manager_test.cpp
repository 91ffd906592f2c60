// The service-manager layer against a small real service program.
#include "app/service/ckpservice.h"
#include "platform/error_codes.h"
#include "platform/service_manager.h"
#include "tests/support/test_env.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <dirent.h>
#include <functional>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace scm = platform::scm;
using namespace std::chrono_literals;
using testsupport::readFile;
using testsupport::waitFor;

namespace {

// Each case registers probe services through install and polls their state through reaches.
// TearDown kills, by process id, any of the four names still holding a process, so a case that
// fails halfway does not leave a probe running into the next one. The gtest framework calls
// TearDown before the fixture is destroyed, so env still exists while TearDown runs.
class ServiceManagerTest : public ::testing::Test {
protected:
    testsupport::ScopedEnvironment env{0.01};

    // The command line is the probe binary, then the service name, then the extras. For example,
    // install("Probe", {"a b"}) gives {probe path, "Probe", "a b"}, which is why the first case
    // expects four entries and reads extras from index 2. A failed create is recorded with EXPECT
    // because ASSERT cannot be used in a function that returns a value; callers ASSERT_TRUE the
    // returned pointer.
    std::unique_ptr<scm::Service> install(const std::string& name, std::vector<std::string> extra = {}) {
        scm::ServiceConfig cfg;
        cfg.name = name;
        cfg.displayName = name;
        cfg.startType = scm::SERVICE_AUTO_START;
        cfg.commandLine = {testsupport::binPath("scm_probe_service"), name};
        cfg.commandLine.insert(cfg.commandLine.end(), extra.begin(), extra.end());
        unsigned long err = 0;
        auto s = scm::Service::create(cfg, err);
        EXPECT_TRUE(s) << err;
        return s;
    }
    // Each call is a new queryStatus on the same handle, so repeated calls from reaches see each
    // change of state.
    uint32_t state(scm::Service& s) {
        scm::ServiceStatus st;
        unsigned long err = 0;
        EXPECT_TRUE(s.queryStatus(st, err));
        return st.currentState;
    }
    // Starting and stopping happen in other processes, so the state is polled until it matches.
    // The result is false only when 20s pass without a match.
    bool reaches(scm::Service& s, uint32_t wanted) {
        return waitFor([&] { return state(s) == wanted; }, 20s);
    }
    // The whole log is read again on each call, and callers search it for a substring, so a line
    // from an earlier run also matches.
    std::string probeLog() { return readFile(env.appDir() + "/probe.log"); }
    // A service left running by a failing case must not outlive the test.
    void TearDown() override {
        // SERVICE_NAME is the service the last case installs. A name that was never installed, or
        // was already removed, fails open and is skipped. A process id of 0 means there is no
        // process to kill.
        for (const char* name : {"Probe", "NoStop", "Dying", SERVICE_NAME}) {
            unsigned long err = 0;
            if (auto s = scm::Service::open(name, err))
                if (uint32_t pid = s->processId())
                    ::kill(static_cast<pid_t>(pid), SIGKILL);
        }
    }
};

TEST_F(ServiceManagerTest, RegistrationKeepsTheCommandLineAsAListAndRefusesDuplicates) {
    unsigned long err = 0;
    // Opening before install confirms that no earlier case left "Probe" registered.
    EXPECT_FALSE(scm::Service::open("Probe", err));
    EXPECT_EQ(err, platform::kErrorServiceDoesNotExist);

    // An argument with spaces and one with embedded quotes must come back as separate, unchanged
    // entries, which shows the command line is stored as a list and not re-split from a single
    // string.
    auto s = install("Probe", {"an argument with spaces", "\"quoted\""});
    ASSERT_TRUE(s);
    scm::ServiceConfig cfg;
    ASSERT_TRUE(s->config(cfg, err));
    EXPECT_EQ(cfg.startType, scm::SERVICE_AUTO_START);
    ASSERT_EQ(cfg.commandLine.size(), 4u);
    EXPECT_EQ(cfg.commandLine[2], "an argument with spaces");
    EXPECT_EQ(cfg.commandLine[3], "\"quoted\"");

    scm::ServiceConfig again;
    again.name = "Probe";
    again.commandLine = {"/bin/true"};
    // The name alone decides the duplicate: a different command line does not get past it.
    EXPECT_FALSE(scm::Service::create(again, err));
    EXPECT_EQ(err, platform::kErrorServiceExists);

    // A new registration stays stopped even with SERVICE_AUTO_START, and removal is allowed only
    // on a stopped service in this case.
    EXPECT_EQ(state(*s), scm::SERVICE_STOPPED);
    ASSERT_TRUE(s->remove(err));
    EXPECT_FALSE(scm::Service::open("Probe", err));
    EXPECT_EQ(err, platform::kErrorServiceDoesNotExist);
}

TEST_F(ServiceManagerTest, StartRunsANewDetachedProcessWithItsArgumentsAndOurEnvironment) {
    auto s = install("Probe");
    ASSERT_TRUE(s);
    unsigned long err = 0;
    // "4321" is passed after the service name, so the probe logs "args Probe 4321".
    ASSERT_TRUE(s->start({"4321"}, err)) << err;
    ASSERT_TRUE(reaches(*s, scm::SERVICE_RUNNING));
    // The probe writes into BRINDLEWAY_APP_DIR, so finding the line proves the variables crossed.
    ASSERT_TRUE(waitFor([&] { return probeLog().find("args Probe 4321") != std::string::npos; }, 10s));
    uint32_t firstPid = s->processId();
    EXPECT_NE(firstPid, 0u);

    EXPECT_FALSE(s->start({"1"}, err));
    EXPECT_EQ(err, platform::kErrorServiceAlreadyRunning);

    scm::ServiceStatus st;
    ASSERT_TRUE(s->control(scm::SERVICE_CONTROL_STOP, st, err)) << err;
    // The handler has run when the control returns: the service already says STOP_PENDING.
    EXPECT_EQ(st.currentState, scm::SERVICE_STOP_PENDING);
    ASSERT_TRUE(reaches(*s, scm::SERVICE_STOPPED));
    // Waiting for the dispatcher to return makes sure the first process has finished before the
    // restart.
    ASSERT_TRUE(waitFor([&] { return probeLog().find("dispatcher returned") != std::string::npos; }, 10s));

    ASSERT_TRUE(s->start({}, err)) << err;
    ASSERT_TRUE(reaches(*s, scm::SERVICE_RUNNING));
    EXPECT_NE(s->processId(), firstPid);
    // The first run logged "args Probe 4321", which does not match "args Probe\n", so a match can
    // only come from the second run, which had no extra arguments.
    EXPECT_NE(probeLog().find("args Probe\n"), std::string::npos);
    ASSERT_TRUE(s->control(scm::SERVICE_CONTROL_STOP, st, err));
    EXPECT_TRUE(reaches(*s, scm::SERVICE_STOPPED));
}

TEST_F(ServiceManagerTest, ControlsReachTheHandlerAndAreRefusedWhenTheyCannotBeTaken) {
    auto s = install("Probe");
    auto noStop = install("NoStop", {"--no-stop"});
    ASSERT_TRUE(s && noStop);
    unsigned long err = 0;
    scm::ServiceStatus st;
    EXPECT_FALSE(s->control(scm::SERVICE_CONTROL_STOP, st, err));
    EXPECT_EQ(err, platform::kErrorServiceNotActive);

    ASSERT_TRUE(s->start({}, err));
    ASSERT_TRUE(noStop->start({}, err));
    ASSERT_TRUE(reaches(*s, scm::SERVICE_RUNNING));
    ASSERT_TRUE(reaches(*noStop, scm::SERVICE_RUNNING));
    // 200 is not one of the named codes. Each code must still reach the handler, be logged as
    // "control " followed by its decimal value, and leave the service running.
    for (uint32_t code :
         {uint32_t(scm::SERVICE_CONTROL_INTERROGATE), uint32_t(scm::SERVICE_CONTROL_POWEREVENT), 200u}) {
        ASSERT_TRUE(s->control(code, st, err)) << code << " " << err;
        EXPECT_EQ(st.currentState, scm::SERVICE_RUNNING);
        EXPECT_NE(probeLog().find("control " + std::to_string(code)), std::string::npos);
    }
    // The "--no-stop" probe runs but refuses stop, and the manager reports the refusal as an
    // invalid control.
    EXPECT_FALSE(noStop->control(scm::SERVICE_CONTROL_STOP, st, err));
    EXPECT_EQ(err, platform::kErrorInvalidServiceControl);
    ASSERT_TRUE(s->control(scm::SERVICE_CONTROL_STOP, st, err));
    EXPECT_TRUE(reaches(*s, scm::SERVICE_STOPPED));
    ::kill(static_cast<pid_t>(noStop->processId()), SIGKILL);
    // This probe cannot be stopped through a control, so it is killed instead; reaching STOPPED
    // shows that the manager notices the death.
    EXPECT_TRUE(reaches(*noStop, scm::SERVICE_STOPPED));
}

TEST_F(ServiceManagerTest, AServiceThatDiesIsStopped) {
    auto s = install("Dying", {"--die"});
    ASSERT_TRUE(s);
    unsigned long err = 0;
    ASSERT_TRUE(s->start({}, err));
    // "--die" makes the probe end by itself. The state must fall back to STOPPED and the process
    // id must return to 0 without any control being sent.
    EXPECT_TRUE(reaches(*s, scm::SERVICE_STOPPED));
    EXPECT_EQ(s->processId(), 0u);
    // And it can be started again.
    ASSERT_TRUE(s->start({}, err)) << err;
    EXPECT_TRUE(reaches(*s, scm::SERVICE_STOPPED));
}

// A killed service leaves its RUNNING record behind; only its run lock tells it is gone. Queries
// and process-id lookups from other handles at the same moment must not take one another for it.
TEST_F(ServiceManagerTest, OverlappingQueriesDoNotMistakeEachOtherForACrashedService) {
    auto s = install("Probe");
    ASSERT_TRUE(s);
    unsigned long err = 0;
    ASSERT_TRUE(s->start({}, err)) << err;
    ASSERT_TRUE(reaches(*s, scm::SERVICE_RUNNING));
    ::kill(static_cast<pid_t>(s->processId()), SIGKILL);
    ASSERT_TRUE(reaches(*s, scm::SERVICE_STOPPED));

    std::atomic<int> running{0};
    std::vector<std::thread> askers;
    // Three threads each open their own handle. Threads 0 and 1 query the status, and thread 2
    // asks for the process id. Each makes 2000 tries, and every answer that is not "stopped" is
    // counted.
    for (int t = 0; t < 3; ++t)
        askers.emplace_back([&running, t] {
            unsigned long e = 0;
            std::unique_ptr<scm::Service> own = scm::Service::open("Probe", e);
            scm::ServiceStatus st;
            for (int i = 0; own && i < 2000; ++i) {
                // For thread 2, a nonzero process id counts as a running answer. For the others, a
                // successful query with any state other than STOPPED counts.
                if (t == 2 ? own->processId() != 0 : own->queryStatus(st, e) && st.currentState != scm::SERVICE_STOPPED)
                    ++running;
            }
        });
    for (std::thread& a : askers)
        a.join();
    EXPECT_EQ(running.load(), 0);
    // And the lookups left nothing behind that keeps a new run from starting.
    ASSERT_TRUE(s->start({}, err)) << err;
    EXPECT_TRUE(reaches(*s, scm::SERVICE_RUNNING));
}

TEST_F(ServiceManagerTest, AMissingProgramFailsTheStartAndLeavesTheServiceStopped) {
    scm::ServiceConfig cfg;
    cfg.name = "Probe";
    cfg.commandLine = {env.root() + "/no-such-program"};
    unsigned long err = 0;
    auto s = scm::Service::create(cfg, err);
    ASSERT_TRUE(s);
    EXPECT_FALSE(s->start({}, err));
    // A missing binary must fail the start itself with file-not-found, and must not leave the
    // service in a pending state.
    EXPECT_EQ(err, platform::kErrorFileNotFound);
    EXPECT_EQ(state(*s), scm::SERVICE_STOPPED);
}

TEST_F(ServiceManagerTest, TheDispatcherRefusesAProcessTheManagerDidNotStart) {
    install("Probe");
    testsupport::ChildProcess child;
    std::string out = env.root() + "/out.txt";
    // The probe is started directly and not through the manager, so its dispatcher must refuse.
    // The probe then exits with code 1 and prints the dispatcher's error to out.
    ASSERT_TRUE(child.start(testsupport::binPath("scm_probe_service"), {"Probe"}, env.childEnvironment(), out));
    int code = -1;
    ASSERT_TRUE(child.wait(20s, &code));
    EXPECT_EQ(code, 1);
    EXPECT_NE(readFile(out).find("dispatcher 1063"), std::string::npos);

    unsigned long err = 0;
    // This test process was not started by the manager either, so registering a handler fails and
    // returns 0.
    EXPECT_EQ(scm::registerServiceCtrlHandler(
                  "Probe", [](uint32_t) { return 0u; }, err),
              0u);
    EXPECT_EQ(err, platform::kErrorFailedServiceControllerConnect);
}

// Runs `body` in a forked child in which no descriptor is left: the soft limit sits just above the
// highest one open and every free number below it is taken. Returns what the body answered.
std::string withoutFreeDescriptors(const std::function<std::string()>& body) {
    // The pipe carries the child's answer back. Running the body in a forked child keeps the
    // lowered limit and the filled table out of the test process.
    int pipeFds[2];
    if (::pipe(pipeFds) != 0)
        return "no pipe";
    pid_t child = ::fork();
    if (child == 0) {
        ::close(pipeFds[0]);
        int highest = 0;
        // The entries "." and ".." convert to 0 through atoi, so they cannot raise the highest
        // number found.
        if (DIR* d = ::opendir("/proc/self/fd")) {
            while (dirent* e = ::readdir(d))
                highest = std::max(highest, std::atoi(e->d_name));
            ::closedir(d);
        }
        rlimit lim{};
        ::getrlimit(RLIMIT_NOFILE, &lim);
        // With the soft limit at highest + 1, no number above the open ones can be handed out, and
        // the dup loop then fills every gap below.
        lim.rlim_cur = static_cast<rlim_t>(highest) + 1;
        ::setrlimit(RLIMIT_NOFILE, &lim);
        while (::dup(pipeFds[1]) >= 0) {
        }
        // EMFILE shows that the loop stopped because the table is full, and not because of some
        // other failure.
        std::string answer = errno == EMFILE ? body() : "descriptors not used up";
        // The write uses the pipe descriptor that is already open, so it needs no free number.
        ssize_t ignored = ::write(pipeFds[1], answer.data(), answer.size());
        (void)ignored;
        ::_exit(0);
    }
    ::close(pipeFds[1]);
    std::string answer;
    char buf[256];
    ssize_t n;
    // Reading stops at end of file, which comes only when the child's write end closes as the
    // child exits.
    while ((n = ::read(pipeFds[0], buf, sizeof(buf))) > 0)
        answer.append(buf, static_cast<size_t>(n));
    ::close(pipeFds[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    return answer;
}

// The window program's status read of its service, as the control-status period calls it, when the
// process has no descriptor left: no answer (the read failed), not "the service does not exist"
// and not "stopped". Only a service really stopped or removed is reported as not running.
TEST_F(ServiceManagerTest, AStatusReadWithoutDescriptorsIsNoAnswer) {
    scm::ServiceConfig cfg;
    cfg.name = SERVICE_NAME;
    cfg.displayName = SERVICE_NAME;
    cfg.commandLine = {testsupport::binPath("scm_probe_service"), SERVICE_NAME};
    unsigned long err = 0;
    auto s = scm::Service::create(cfg, err);
    ASSERT_TRUE(s) << err;
    ASSERT_TRUE(s->start({}, err)) << err;
    ASSERT_TRUE(reaches(*s, scm::SERVICE_RUNNING));
    bool failed = true;
    // This first read happens while descriptors are free, so the reader's handle is already open
    // before the starved child inherits it.
    ASSERT_TRUE(CKPService::isServiceRunning(&failed)); // the reader keeps its handle from here on
    EXPECT_FALSE(failed);

    // The reader runs twice, once for each period. Both runs must report a failed read and not
    // "stopped". A fresh open, by contrast, must fail with EMFILE as its error.
    std::string answer = withoutFreeDescriptors([] {
        std::string out;
        for (int period = 0; period < 2; ++period) {
            bool readFailed = false;
            bool running = CKPService::isServiceRunning(&readFailed);
            out += "reader: running " + std::to_string(running) + " failed " + std::to_string(readFailed) + "; ";
        }
        unsigned long e = 0;
        std::unique_ptr<scm::Service> fresh = scm::Service::open(SERVICE_NAME, e);
        scm::ServiceStatus st;
        bool read = fresh && fresh->queryStatus(st, e);
        out += "fresh handle: read " + std::to_string(read) + " error " + std::to_string(e);
        return out;
    });
    EXPECT_EQ(answer, "reader: running 0 failed 1; reader: running 0 failed 1; fresh handle: read 0 error " +
                          std::to_string(EMFILE));

    // With descriptors again, the same reader sees the service still running.
    EXPECT_TRUE(CKPService::isServiceRunning(&failed));
    EXPECT_FALSE(failed);
    scm::ServiceStatus st;
    ASSERT_TRUE(s->control(scm::SERVICE_CONTROL_STOP, st, err)) << err;
    ASSERT_TRUE(reaches(*s, scm::SERVICE_STOPPED));
    // Once the service is truly stopped, "not running" is a real answer, so failed stays false.
    EXPECT_FALSE(CKPService::isServiceRunning(&failed));
    EXPECT_FALSE(failed) << "a stopped service is an answer";
    ASSERT_TRUE(s->remove(err));
    EXPECT_FALSE(CKPService::isServiceRunning(&failed));
    EXPECT_FALSE(failed) << "a removed service is an answer";
}

} // namespace
