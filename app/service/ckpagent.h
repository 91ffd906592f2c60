// The desktop-agent mode of the main program: runs the SDK's desktop-agent role.
#pragma once

#include <cstdint>

class CKPAgent {
public:
    static CKPAgent* getInstance();
    int desktop_agent_main(uint16_t port, int32_t agentId);

private:
    CKPAgent() = default;
};
