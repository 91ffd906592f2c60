#include "agent/agent_modes.h"

#include "agent/agent_logger.h"
#include "agent/agent_options.h"
#include "agent/driver_install.h"
#include "agent/privacy_dll.h"
#include "platform/environment.h"
#include "platform/processor.h"
#include "sdk/loader/kpsdk_loader.h"

std::string GetLogDirectory(const std::string& exeFolder) {
    return exeFolder + "/log";
}

std::string& agentLogFolder() {
    static std::string folder;
    return folder;
}

namespace {

void logRootRefusal(const std::string& why) {
    AGENT_LOG(kLogError, "platform folder refused : %s", why.c_str());
}

void runDesktopAgent(int port, int agentId) {
    const KPSdkApi& sdk = kpsdk();
    sdk.KPInitialize();
    KPHANDLE client = sdk.KPCreateClientEx(eKPClientType_Agent);
    sdk.KPOpenLog(agentLogFolder().c_str(), "kelpie_desktop_agent", 1);
    sdk.KPClientRunDesktopAgent(client, static_cast<unsigned short>(port), agentId);
    sdk.KPDestroyClient(client);
    sdk.KPUninitialize();
}

} // namespace

int RunDragServer(int port) {
    const KPSdkApi& sdk = kpsdk();
    sdk.KPInitialize();
    KPHANDLE client = sdk.KPCreateClientEx(eKPClientType_Agent);
    sdk.KPOpenLog(agentLogFolder().c_str(), "kelpie_drag_server", 1);
    sdk.KPClientRunDragServer(client, static_cast<unsigned short>(port));
    sdk.KPDestroyClient(client);
    sdk.KPUninitialize();
    return 0;
}

int RunHelperCommand(const std::string& command, const std::string& path) {
    if (command == "install.ddaprivacy") {
        // The path is UTF-8 already, which is what file names are here; other bytes pass unchanged.
        ExtractPrivacyDll(path, privacyDllIdFor(platform::nativeProcessorArchitecture()));
    } else if (command == "install.dpms") {
        InstallDpmsMonitor();
    }
    return 0;
}

int runAgent(int argc, char** argv) {
    AgentOptions options = parseAgentOptions(argc, argv);
    // The agent is started from the platform root's registrations and works beside them: a root
    // that is refused ends it here, told in its log, before any role begins.
    platform::setRootRefusalReporter(&logRootRefusal);
    platform::platformRoot();
    agentLogFolder() = GetLogDirectory(platform::appDir());
    if (options.mode == "desktopagent")
        runDesktopAgent(options.port, options.agentId);
    else if (options.mode == "dragserver")
        RunDragServer(options.port);
    else if (options.mode == "helper")
        RunHelperCommand(options.command, options.path);
    return 0;
}
