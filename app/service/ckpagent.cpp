#include "app/service/ckpagent.h"

#include "app/core/logger.h"

CKPAgent* CKPAgent::getInstance() {
    static CKPAgent instance;
    return &instance;
}

// The agent role arrives with the SDK; until then the entry only logs.
int CKPAgent::desktop_agent_main(uint16_t port, int32_t agentId) {
    LOG_INFO(",desktop agent is not available in this build, port=", port, ",agentid=", agentId);
    return 0;
}
