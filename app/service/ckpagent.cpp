/*
 * Runs the desktop-agent role on the SDK's functions from kpsdk(): creates an agent client whose
 * log is time-stamped under the executable's kplog folder, hands control to the SDK's agent call,
 * then destroys the client and uninitialises the SDK and the logger, in that order.
 */
#include "app/service/ckpagent.h"

#include "app/core/logger.h"
#include "app/core/startup.h"
#include "sdk/loader/kpsdk_loader.h"

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <sys/stat.h>

CKPAgent* CKPAgent::getInstance() {
    static CKPAgent instance;
    return &instance;
}

// tm_year counts from 1900 and tm_mon from 0, hence the offsets; the name is 33 characters with a
// four-digit year, well inside the 64-byte buffer.
std::string CKPAgent::sdkLogPath(const std::string& folder, const std::tm& t) {
    char name[64];
    std::snprintf(name, sizeof(name), "/desktopagent-%.4d%.2d%.2d-%.2d%.2d%.2d.log", t.tm_year + 1900, t.tm_mon + 1,
                  t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec);
    return folder + name;
}

int CKPAgent::desktop_agent_main(uint16_t port, int32_t agentId) {
    const KPSdkApi& sdk = kpsdk();
    std::string folder = getExeDir() + "/kplog";
    std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    std::string logPath = sdkLogPath(folder, local);

    sdk.KPInitialize();
    KPHANDLE client = sdk.KPCreateClientEx(eKPClientType_Agent);

    struct stat st {};
    // The folder is made only when stat fails; a failed mkdir is only logged, and the log open
    // below then reports its own error.
    if (::stat(folder.c_str(), &st) != 0 && ::mkdir(folder.c_str(), 0755) != 0)
        LOG_ERROR_F("CreateDirectory failed,error code : ", errno);
    if (!sdk.KPOpenClientLog(client, logPath.c_str(), "desktop_agent"))
        LOG_ERROR_F("KPOpenClientLog error : ", sdk.KPGetErrorDesc(sdk.KPGetLastError()));
    if (!sdk.KPClientRunDesktopAgent(client, port, agentId))
        LOG_ERROR_F("KPClientRunDesktopAgent,errormsg :", sdk.KPGetErrorDesc(sdk.KPGetLastError()), ",port : ", port,
                    ",id : ", agentId);

    LOG_INFO(",call KPDestroyClient to destroy client(agent).");
    sdk.KPDestroyClient(client);
    LOG_INFO(",call KPUninitialize to uninitialize KP evn.");
    sdk.KPUninitialize();
    Logger::destroyInstance();
    return 0;
}
