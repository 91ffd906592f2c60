#include "app/service/ckpservice.h"

#include "app/core/logger.h"
#include "app/core/settings.h"
#include "app/core/startup.h"
#include "app/service/service_state.h"
#include "platform/environment.h"
#include "platform/error_codes.h"
#include "platform/named_mapping.h"
#include "platform/process_watch.h"
#include "platform/service_manager.h"
#include "platform/thread.h"

#include <QString>

#include <chrono>
#include <cstdlib>
#include <thread>
#include <unistd.h>

namespace scm = platform::scm;

namespace {

constexpr int kWatchPeriodMs = 3000;

ServiceState& serviceState() {
    return CKPService::getInstance()->state();
}

} // namespace

void requestServiceStop() {
    serviceState().requestStop();
}

void clearServiceStop() {
    serviceState().clearStop();
}

CKPService::CKPService() : state_(*new ServiceState) {}

CKPService* CKPService::getInstance() {
    static CKPService instance;
    return &instance;
}

IServiceSdk& CKPService::sdk() {
    if (!sdk_)
        sdk_ = makeProcessServiceSdk();
    return *sdk_;
}

void CKPService::setSdk(std::unique_ptr<IServiceSdk> sdk) {
    sdk_ = std::move(sdk);
}

// ---- The service process ----

int CKPService::launch() {
    state_.prepareStatus(scm::SERVICE_WIN32_OWN_PROCESS_INTERACTIVE);
    LOG_INFO(",begin call StartServiceCtrlDispatcher start serv.");
    unsigned long err = 0;
    if (!scm::startServiceCtrlDispatcher(SERVICE_NAME, service_main, err)) {
        LOG_ERROR_F("StartServiceCtrlDispatcher error : ", err);
        return -1;
    }
    LOG_INFO(",end call StartServiceCtrlDispatcher start serv.");
    return 0;
}

void service_main(const std::vector<std::string>& args) {
    clearServiceStop();
    LOG_INFO_F("service_main param : ", static_cast<int>(args.size()));
    uint32_t parentPid = 0;
    if (args.size() == 2) {
        const std::string& a = args[1];
        char* end = nullptr;
        unsigned long v = a.empty() ? 0 : std::strtoul(a.c_str(), &end, 10);
        parentPid = (end && *end == '\0' && a[0] != '-' && v <= 0xFFFFFFFFul) ? static_cast<uint32_t>(v) : 0;
        LOG_INFO_F("service parent process id : ", parentPid);
    }
    ServiceState& state = serviceState();
    state.setStartPending(scm::SERVICE_ACCEPT_STOP | scm::SERVICE_ACCEPT_POWEREVENT | scm::SERVICE_ACCEPT_PRESHUTDOWN);
    unsigned long err = 0;
    scm::StatusHandle handle = scm::registerServiceCtrlHandler(SERVICE_NAME, service_ctrl_handler, err);
    if (!handle) {
        LOG_ERROR_F("RegisterServiceCtrlHandlerEx failed,error code : ", err);
        return;
    }
    state.setStatusHandle(handle);
    LOG_INFO_F("RegisterServiceCtrlHandlerEx Succeed.");
    state.reportState(scm::SERVICE_START_PENDING);
    state.reportState(scm::SERVICE_RUNNING);

    std::thread watch;
    if (parentPid != 0)
        watch = std::thread(watch_parent_process, parentPid);

    runas(1);

    // The watch has nothing left to do once the work has ended.
    if (watch.joinable()) {
        requestServiceStop();
        watch.join();
    }

    state.reportState(scm::SERVICE_STOP_PENDING);
    state.reportState(scm::SERVICE_STOPPED);
    LOG_INFO_F("Service stopped.");
}

uint32_t service_ctrl_handler(uint32_t control) {
    switch (control) {
    case scm::SERVICE_CONTROL_STOP:
        requestServiceStop();
        serviceState().reportState(scm::SERVICE_STOP_PENDING);
        LOG_INFO_F("service is stoping...pid = ", static_cast<int>(::getpid()),
                   ",thrid = ", static_cast<unsigned long long>(platform::currentThreadId()));
        break;
    case scm::SERVICE_CONTROL_PAUSE:
    case scm::SERVICE_CONTROL_CONTINUE:
    case scm::SERVICE_CONTROL_INTERROGATE:
    case scm::SERVICE_CONTROL_SHUTDOWN: // the service does not stop itself when the system shuts down
    case scm::SERVICE_CONTROL_PRESHUTDOWN:
        break;
    default:
        LOG_ERROR_F("Bad service request.");
        break;
    }
    return 0;
}

void watch_parent_process(uint32_t parentPid) {
    LOG_INFO_F("start check process thread : ", static_cast<unsigned long long>(platform::currentThreadId()));
    // The handle is kept once opened: it still names the parent after the pid has been reused.
    ServiceState& state = serviceState();
    std::unique_ptr<platform::ProcessHandle> parent;
    const int periodMs = static_cast<int>(platform::scaled(std::chrono::milliseconds(kWatchPeriodMs)).count());
    while (!state.serviceStopFlag) {
        if (!parent) {
            unsigned long err = 0;
            // A failed open changes nothing: the next pass tries again.
            parent = platform::ProcessHandle::open(parentPid, err);
        }
        if (parent && parent->exitCode() != platform::STILL_ACTIVE) {
            requestServiceStop();
            break;
        }
        // With the handle the watch sleeps until the parent ends or a stop comes, which is sooner
        // than the next period would see it; without one the open is tried again a period later.
        if (parent)
            parent->waitForExit(state.stopEventFd(), state.stopEventFd() >= 0 ? -1 : periodMs);
        else
            state.waitForStop(periodMs);
    }
    parent.reset();
    LOG_INFO(",check parent process thread will exit.");
}

bool CKPService::readServiceConfigure(std::string& address) {
    unsigned long err = 0;
    auto mapping = platform::NamedMapping::open(settings().P2P_ADDRESS_MAPPING.toStdString(), false, err);
    // Only the window program of our own user may tell the service where the relay is.
    if (mapping && mapping->owner() != ::geteuid()) {
        mapping.reset();
        err = platform::kErrorAccessDenied;
    }
    if (!mapping) {
        LOG_ERROR(",Could not open file mapping object,error code : ", err);
        return false;
    }
    if (!mapping->data() || mapping->size() < 2) {
        LOG_ERROR(",Could not map view of file ,error code : ",
                  static_cast<unsigned long>(platform::kErrorAccessDenied));
        return false;
    }
    // At most the first 256 bytes (128 UTF-16 units) are looked at, up to the first zero unit.
    size_t maxUnits = std::min<size_t>(mapping->size(), 256) / 2;
    const auto* bytes = static_cast<const unsigned char*>(mapping->data());
    std::u16string units;
    for (size_t i = 0; i < maxUnits; ++i) {
        char16_t u = static_cast<char16_t>(bytes[2 * i] | (bytes[2 * i + 1] << 8));
        if (u == 0)
            break;
        units.push_back(u);
    }
    address.clear();
    address = QString::fromUtf16(units.data(), static_cast<int>(units.size())).toUtf8().toStdString();
    LOG_INFO(",p2p server address : ", address);
    return true;
}

bool login_p2p_server() {
    const std::string& address = serviceState().relayAddress;
    LOG_INFO_F("login use kpp2p address:", address);
    return CKPService::getInstance()->sdk().loginByKpp2pAddress(address, settings().RELAY_ACCESS_KEY.toStdString());
}

// An early end still releases the SDK on this thread: left to the process's exit, the release would
// run after the SDK's own state is gone.
static void releaseSdk(IServiceSdk& sdk) {
    sdk.destroyClient();
    sdk.uninitialize();
}

int runas(int mode) {
    if (mode != 1)
        return 0;
    CKPService* svc = CKPService::getInstance();
    std::string address;
    if (!CKPService::readServiceConfigure(address)) {
        LOG_ERROR_F("read service configure file is fails!!!\n");
        return -2;
    }
    if (address.empty()) {
        LOG_ERROR_F("[error] openid/openkey(or address/key) is null,please setting in service.ini\n");
        return -1;
    }
    svc->state().relayAddress = address;
    LOG_INFO_F("[info ] Login With :", address);
    IServiceSdk& sdk = svc->sdk();
    if (!sdk.init(0))
        return 1;
    if (!sdk.createClient(1, getExeDir() + "/kplog", "service_client")) {
        releaseSdk(sdk);
        return 1;
    }
    LOG_INFO(",login to p2p server,tid : ", static_cast<unsigned long long>(platform::currentThreadId()));
    login_p2p_server();
    sdk.waitLogin(kLoginWaitMs);
    if (!sdk.isLoggedIn()) {
        LOG_ERROR_F("login p2p server err : ", sdk.lastErrorDesc());
        releaseSdk(sdk);
        return -2;
    }
    svc->run();
    LOG_INFO(",serv will be exit.");
    svc->teardown();
    return 0;
}

void CKPService::teardown() {
    // Status threads report to a loop that no longer reads; end them before the process does.
    resetSessionFlags();
    IServiceSdk& s = sdk();
    s.destroyAllSessions();
    s.destroyClient();
    // The SDK's event threads send through these sockets until the client is gone.
    state_.setLoopSocket(nullptr);
    s.uninitialize();
    portMapping_.reset();
}
