// The window program's side of the service: install and start it, stop it, ask whether it runs.
// Install and stop wait, bounded, for the state they asked for; the query keeps its handle open.
#include "app/service/ckpservice.h"

#include "app/core/logger.h"
#include "app/core/qappmanager.h"
#include "platform/environment.h"
#include "platform/error_codes.h"
#include "platform/service_manager.h"

#include <chrono>
#include <memory>
#include <mutex>
#include <thread>

namespace scm = platform::scm;

namespace {

// Our own bounds, not periods of the protocol: how often a waiting caller looks at the service's
// state, and when it gives up.
constexpr auto kStatePollInterval = std::chrono::milliseconds(3);
constexpr auto kStateWaitLimit = std::chrono::seconds(30);

bool waitForState(scm::Service& service, uint32_t wanted, scm::ServiceStatus& status, bool& queryFailed,
                  unsigned long& error) {
    queryFailed = false;
    auto deadline = std::chrono::steady_clock::now() + kStateWaitLimit;
    while (true) {
        if (!service.queryStatus(status, error)) {
            queryFailed = true;
            return false;
        }
        if (status.currentState == wanted)
            return true;
        // A service that has already ended again will not reach RUNNING any more.
        if (wanted == scm::SERVICE_RUNNING && status.currentState == scm::SERVICE_STOPPED)
            return false;
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(kStatePollInterval);
    }
}

std::string errorText(unsigned long code) {
    return Utils::QAppManager::formatErrorMessage(code);
}

} // namespace

platform::scm::ServiceConfig CKPService::serviceConfig(const std::string& exePath) {
    scm::ServiceConfig cfg;
    cfg.name = SERVICE_NAME;
    cfg.displayName = SERVICE_NAME;
    cfg.serviceType = scm::SERVICE_WIN32_OWN_PROCESS_INTERACTIVE;
    cfg.startType = scm::SERVICE_AUTO_START;
    cfg.errorControl = scm::SERVICE_ERROR_NORMAL;
    cfg.commandLine = {exePath.substr(0, 260), "--mod=service", "--port=9999"};
    return cfg;
}

std::string CKPService::serviceCommandLineText(const platform::scm::ServiceConfig& cfg) {
    std::string text = "\"" + cfg.commandLine[0] + "\"";
    for (size_t i = 1; i < cfg.commandLine.size(); ++i)
        text += " " + cfg.commandLine[i];
    return text;
}

void CKPService::installService(unsigned long pid) {
    unsigned long err = 0;
    auto service = scm::Service::open(SERVICE_NAME, err);
    if (!service) {
        LOG_ERROR_F("OpenService error:", errorText(err));
        if (err != platform::kErrorServiceDoesNotExist)
            return;
        scm::ServiceConfig cfg = serviceConfig(platform::exePath());
        std::string shown = serviceCommandLineText(cfg);
        LOG_INFO_F("install service path : ", shown);
        if (!scm::Service::create(cfg, err)) {
            LOG_ERROR_F("CreateService ", shown, " failed : ", errorText(err));
            return;
        }
        service = scm::Service::open(SERVICE_NAME, err);
        if (!service) {
            LOG_ERROR_F("OpenService error:", errorText(err));
            return;
        }
    }
    scm::ServiceStatus status;
    if (!service->queryStatus(status, err)) {
        LOG_ERROR_F("QueryServiceStatus error:", errorText(err));
        return;
    }
    if (status.currentState != scm::SERVICE_STOPPED) {
        LOG_INFO_F("Start Service error:", errorText(platform::kErrorServiceAlreadyRunning));
        return;
    }
    if (!service->start({std::to_string(pid)}, err)) {
        LOG_ERROR_F("start service error:", errorText(err));
        return;
    }
    bool queryFailed = false;
    if (waitForState(*service, scm::SERVICE_RUNNING, status, queryFailed, err))
        LOG_INFO_F("start success.");
    else if (queryFailed)
        LOG_INFO_F("Start Service error:", errorText(err));
    else
        LOG_ERROR_F("Start Service error:", "the service is not running, state ", status.currentState);
}

void CKPService::stopService() {
    unsigned long err = 0;
    auto service = scm::Service::open(SERVICE_NAME, err);
    if (!service) {
        LOG_ERROR_F("OpenService error:", err);
        return;
    }
    scm::ServiceStatus status;
    if (!service->queryStatus(status, err)) {
        LOG_ERROR_F("QueryServiceStatus error:", err);
        return;
    }
    if (status.currentState != scm::SERVICE_RUNNING) {
        LOG_INFO_F("Stop Service error:", static_cast<unsigned long>(platform::kErrorServiceNotActive));
        return;
    }
    if (!service->control(scm::SERVICE_CONTROL_STOP, status, err)) {
        LOG_ERROR_F("ControlService Stop error:", err);
        return;
    }
    bool queryFailed = false;
    if (waitForState(*service, scm::SERVICE_STOPPED, status, queryFailed, err))
        LOG_INFO_F("QueryServiceStatus stop success.");
    else if (queryFailed)
        LOG_INFO_F("Stop Service error:", err);
    else
        LOG_ERROR_F("Stop Service error:", "the service did not stop in time, state ", status.currentState);
}

bool CKPService::isServiceRunning(bool* readFailed) {
    // Asked before every request: the handle is kept, so that the answer is one cheap status read.
    static std::mutex lock;
    static std::unique_ptr<scm::Service> service;
    static std::string root; // the platform root the handle belongs to
    std::lock_guard<std::mutex> guard(lock);
    unsigned long err = 0;
    std::string currentRoot = platform::platformPath("services");
    if (service && root != currentRoot)
        service.reset();
    if (!service) {
        service = scm::Service::open(SERVICE_NAME, err);
        root = currentRoot;
    }
    if (readFailed)
        *readFailed = false;
    if (!service) {
        LOG_ERROR_F("OpenService error:", err);
        if (readFailed)
            *readFailed = err != platform::kErrorServiceDoesNotExist;
        return false;
    }
    scm::ServiceStatus status;
    if (!service->queryStatus(status, err)) {
        LOG_ERROR_F("QueryServiceStatus error:", err);
        if (readFailed)
            *readFailed = err != platform::kErrorServiceDoesNotExist;
        // A removed service is opened again next time; a failed read keeps the handle, whose
        // descriptors the next read needs.
        if (err == platform::kErrorServiceDoesNotExist)
            service.reset();
        return false;
    }
    return status.currentState == scm::SERVICE_RUNNING;
}
