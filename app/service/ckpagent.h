// The desktop-agent mode of the main program: hands the process to the SDK's desktop-agent role
// with the port and agent id of the command line, and ends when that role ends.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>

class CKPAgent {
public:
    static CKPAgent* getInstance();
    // Always 0: every failure is logged and the teardown still runs.
    int desktop_agent_main(uint16_t port, int32_t agentId);
    // "<folder>/desktopagent-YYYYMMDD-HHMMSS.log" for the local time `t`.
    static std::string sdkLogPath(const std::string& folder, const std::tm& t);

private:
    CKPAgent() = default;
};
