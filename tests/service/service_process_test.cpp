// The real Brindleway.exe in service mode, installed, started, queried and stopped through the
// window program's calls and the service-manager layer.
#include "app/core/logger.h"
#include "app/core/startup.h"
#include "app/service/ckpservice.h"
#include "platform/service_manager.h"
#include "tests/support/test_env.h"

#include <gtest/gtest.h>

#include <chrono>
#include <signal.h>
#include <unistd.h>

namespace scm = platform::scm;
using namespace std::chrono_literals;
using testsupport::readFile;
using testsupport::waitFor;

namespace {

class ServiceProcessTest : public ::testing::Test {
protected:
    testsupport::ScopedEnvironment env{0.01};

    // The logger writes to window.log, so the CKPService calls the tests make (installService,
    // stopService, isServiceRunning) log there, and windowLogHas reads them back.
    void SetUp() override { Logger::instance(windowLogPath()); }
    // A service process left running by a failed test is killed before the logger goes; a process
    // id of 0 means no process and is skipped.
    void TearDown() override {
        unsigned long err = 0;
        if (auto s = scm::Service::open(SERVICE_NAME, err))
            if (uint32_t pid = s->processId())
                ::kill(static_cast<pid_t>(pid), SIGKILL);
        Logger::destroyInstance();
    }
    std::string windowLogPath() const { return env.root() + "/window.log"; }
    // Today's service log is read again on each call, so that waitFor's repeated checks see lines
    // written since the last one.
    std::string serviceLog() const { return readFile(logFileNameToday(env.appDir(), "service")); }
    bool serviceLogHas(const std::string& t) const { return serviceLog().find(t) != std::string::npos; }
    bool windowLogHas(const std::string& t) const { return readFile(windowLogPath()).find(t) != std::string::npos; }

    // The registration installService makes, with the program under test as the executable.
    void registerBrindleway() {
        // This is the same configuration that the ServiceRegistration test checks:
        // BrindlewayService, with a command line of the built program plus --mod=service
        // --port=9999.
        scm::ServiceConfig cfg = CKPService::serviceConfig(testsupport::binPath("Brindleway.exe"));
        unsigned long err = 0;
        // err holds the platform's error code and is printed when the assertion fails.
        ASSERT_TRUE(scm::Service::create(cfg, err)) << err;
    }
    // The result is 0 when the service cannot be opened or its status cannot be read, so a missing
    // service never compares equal to SERVICE_STOPPED.
    uint32_t state() {
        unsigned long err = 0;
        auto s = scm::Service::open(SERVICE_NAME, err);
        scm::ServiceStatus st;
        return s && s->queryStatus(st, err) ? st.currentState : 0;
    }
};

TEST_F(ServiceProcessTest, StartedWithAProcessIdItLogsItAndStopsAtOnceWithoutARelayAddress) {
    registerBrindleway();
    // The service is started with the test's own process id as its parent, which the log shows as
    // "service parent process id". With no relay address set up, it reads no configuration and
    // stops by itself.
    CKPService::installService(static_cast<unsigned long>(::getpid()));
    // "Service stopped." can appear before the dispatcher's end line, so that line gets its own
    // wait below.
    ASSERT_TRUE(waitFor([&] { return serviceLogHas("Service stopped."); }, 20s)) << serviceLog();
    EXPECT_TRUE(waitFor([&] { return state() == scm::SERVICE_STOPPED; }, 20s));
    EXPECT_FALSE(CKPService::isServiceRunning());
    for (const std::string& line :
         {std::string(",begin call StartServiceCtrlDispatcher start serv."), std::string("service_main param : 2"),
          "service parent process id : " + std::to_string(::getpid()),
          std::string("RegisterServiceCtrlHandlerEx Succeed."), std::string("start check process thread : "),
          std::string(",Could not open file mapping object,error code : 2"),
          std::string("read service configure file is fails!!!")})
        EXPECT_TRUE(serviceLogHas(line)) << line;
    EXPECT_TRUE(waitFor([&] { return serviceLogHas(",end call StartServiceCtrlDispatcher start serv."); }, 20s));

    // Stopping a stopped service only logs.
    CKPService::stopService();
    EXPECT_TRUE(windowLogHas("Stop Service error:1062"));
}

TEST_F(ServiceProcessTest, AStartArgumentThatIsNoNumberRunsWithoutAParentWatch) {
    registerBrindleway();
    unsigned long err = 0;
    auto s = scm::Service::open(SERVICE_NAME, err);
    // "12ab" does not parse as a process id, so the parent becomes 0 and no parent check thread
    // starts.
    ASSERT_TRUE(s->start({"12ab"}, err));
    ASSERT_TRUE(waitFor([&] { return serviceLogHas("Service stopped."); }, 20s)) << serviceLog();
    EXPECT_TRUE(serviceLogHas("service parent process id : 0"));
    EXPECT_FALSE(serviceLogHas("start check process thread : "));
}

// Run by hand rather than by the service manager, the dispatcher call fails, and the test checks
// only the logged error, not the exit code.
TEST_F(ServiceProcessTest, ACommandLineRunByHandCannotStartTheDispatcher) {
    testsupport::ChildProcess child;
    ASSERT_TRUE(
        child.start(testsupport::binPath("Brindleway.exe"), {"--mod=service", "--port=9999"}, env.childEnvironment()));
    int code = -1;
    ASSERT_TRUE(child.wait(20s, &code));
    EXPECT_TRUE(serviceLogHas("StartServiceCtrlDispatcher error : 1063")) << serviceLog();
}

// A path with a space stays one element of commandLine and is quoted only in the text form.
TEST(ServiceRegistration, IdentityAndCommandLineOfTheService) {
    scm::ServiceConfig cfg = CKPService::serviceConfig("/opt/Brindleway Dir/Brindleway.exe");
    EXPECT_EQ(cfg.name, "BrindlewayService");
    EXPECT_EQ(cfg.displayName, "BrindlewayService");
    EXPECT_EQ(cfg.serviceType, 0x110u);
    EXPECT_EQ(cfg.startType, 2u);
    EXPECT_EQ(cfg.errorControl, 1u);
    EXPECT_EQ(cfg.commandLine,
              (std::vector<std::string>{"/opt/Brindleway Dir/Brindleway.exe", "--mod=service", "--port=9999"}));
    EXPECT_EQ(CKPService::serviceCommandLineText(cfg),
              "\"/opt/Brindleway Dir/Brindleway.exe\" --mod=service --port=9999");
}

// No service is registered here, so the open fails and the failure is logged to window.log.
TEST_F(ServiceProcessTest, QueriesOfAMissingServiceAreLoggedAndFalse) {
    EXPECT_FALSE(CKPService::isServiceRunning());
    EXPECT_TRUE(windowLogHas("OpenService error:1060"));
}

} // namespace
