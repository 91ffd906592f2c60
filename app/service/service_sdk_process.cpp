#include "app/core/logger.h"
#include "app/service/service_sdk.h"

namespace {

// Stands in for the SDK client until the SDK is part of the build: every start fails at once.
class MissingSdk : public IServiceSdk {
public:
    bool init(int) override {
        LOG_ERROR_F("sdk initialize fails : ", lastErrorDesc());
        return false;
    }
    bool createClient(int, const std::string&, const std::string&) override { return false; }
    bool loginByKpp2pAddress(const std::string&, const std::string&) override { return false; }
    void waitLogin(int) override {}
    bool isLoggedIn() override { return false; }
    std::string lastErrorDesc() override { return "the SDK is not available"; }
    void createSession(int, ServiceSession&) override {}
    void destroyAllSessions() override {}
    int activeSessionCount() override { return 0; }
    int getSessionConnectType(int) override { return 9; }
    std::string getSessionName(int) override { return std::string(); }
    void destroyClient() override {}
    void uninitialize() override {}
};

} // namespace

std::unique_ptr<IServiceSdk> makeProcessServiceSdk() {
    return std::make_unique<MissingSdk>();
}
