// Brindleway.exe in service mode while the disk under the objects folder is full (a small tmpfs the
// test mounts and fills once the window program's relay address is published): the port section
// that cannot be given its space is reported as a failed section and the service keeps running.
#include "app/core/logger.h"
#include "app/core/settings.h"
#include "app/core/startup.h"
#include "app/service/ckpservice.h"
#include "platform/named_mapping.h"
#include "platform/service_manager.h"
#include "tests/support/full_tmpfs.h"
#include "tests/support/kprelay_control.h"
#include "tests/support/test_env.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <memory>

namespace {

namespace scm = platform::scm;
using namespace std::chrono_literals;
using testsupport::readFile;
using testsupport::waitFor;

constexpr const char* kLicence = "full-disk-licence";

TEST(ServiceOnAFullDisk, ReportsTheFailedPortSectionAndKeepsRunning) {
    testsupport::ScopedEnvironment env(0.01);
    env.writeSettings({{"RELAY_ACCESS_KEY", kLicence}});
    testsupport::FullTmpfs objects(env.platformDir() + "/objects");
    if (!objects.mounted())
        GTEST_SKIP() << objects.why();
    Logger::instance(env.root() + "/window.log");

    testsupport::RelayProcess relay;
    testsupport::RelayProcess::Options o;
    o.licences = {kLicence};
    ASSERT_TRUE(relay.start(o, env.root() + "/relay.log"));
    // The window program's relay address, published while there was room.
    unsigned long err = 0;
    auto relayMapping = platform::NamedMapping::create(settings().P2P_ADDRESS_MAPPING.toStdString(), 512, err);
    ASSERT_TRUE(relayMapping) << err;
    auto* b = static_cast<unsigned char*>(relayMapping->data());
    const std::string address = relay.address();
    for (size_t i = 0; i < address.size(); ++i)
        b[2 * i] = static_cast<unsigned char>(address[i]);
    ASSERT_TRUE(objects.fill());

    scm::ServiceConfig cfg;
    cfg.name = SERVICE_NAME;
    cfg.displayName = SERVICE_NAME;
    cfg.startType = scm::SERVICE_AUTO_START;
    cfg.commandLine = {testsupport::binPath("Brindleway.exe"), "--mod=service", "--port=9999"};
    ASSERT_TRUE(scm::Service::create(cfg, err)) << err;
    CKPService::installService(0);

    const std::string serviceLog = logFileNameToday(env.appDir(), "service");
    auto service = scm::Service::open(SERVICE_NAME, err);
    ASSERT_TRUE(service) << err;
    auto state = [&] {
        scm::ServiceStatus st;
        return service->queryStatus(st, err) ? st.currentState : 0;
    };
    EXPECT_TRUE(waitFor(
        [&] {
            return readFile(serviceLog).find("call CreateFileMapping error : ") != std::string::npos ||
                   state() == scm::SERVICE_STOPPED;
        },
        60s))
        << readFile(serviceLog);
    std::string log = readFile(serviceLog);
    EXPECT_NE(log.find("[ERROR]:call CreateFileMapping error : 28"), std::string::npos) << log;
    // It goes on with its loop, which ends only when told to (here: never), and still runs.
    EXPECT_EQ(state(), scm::SERVICE_RUNNING) << log;
    uint32_t pid = service->processId();
    EXPECT_NE(pid, 0u);
    EXPECT_TRUE(pid && ::kill(static_cast<pid_t>(pid), 0) == 0);

    if (pid)
        ::kill(static_cast<pid_t>(pid), SIGKILL);
    waitFor([&] { return state() == scm::SERVICE_STOPPED; }, 30s);
    Logger::destroyInstance();
}

} // namespace
