// The service mode: BrindlewayService hosting the SDK client and serving the local UDP protocol.
#pragma once

#include <cstdint>

class CKPService {
public:
    static CKPService* getInstance();
    // Hands the process to the service manager; returns when the service has ended.
    int launch();
    // Installs the service when missing and starts it with `pid` as its start argument.
    bool installService(unsigned long pid);
    // Asks the running service to stop.
    bool stopService();

private:
    CKPService() = default;
};
