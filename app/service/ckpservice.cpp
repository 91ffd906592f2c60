#include "app/service/ckpservice.h"

#include "app/core/logger.h"

CKPService* CKPService::getInstance() {
    static CKPService instance;
    return &instance;
}

// The service itself arrives with the service manager; until then each entry only logs.
int CKPService::launch() {
    LOG_INFO(",service mode is not available in this build");
    return 0;
}

bool CKPService::installService(unsigned long pid) {
    LOG_INFO(",install service skipped, pid=", pid);
    return false;
}

bool CKPService::stopService() {
    LOG_INFO(",stop service skipped");
    return false;
}
