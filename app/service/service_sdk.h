// What the service needs of the remote-control SDK client and its session registry, as one narrow
// interface: the real one wraps the process's SDK client and event sink, tests put a fake in.
#pragma once

#include <memory>
#include <string>

struct ServiceSession {
    int sessionId = -1;
    std::string clientAddress;
    std::string sessionName;
    int sessionType = 0;
};

class IServiceSdk {
public:
    virtual ~IServiceSdk() = default;
    virtual bool init(int language) = 0;
    // Creates the client and points its event sinks at the process's event sink.
    virtual bool createClient(int clientType, const std::string& logFolder, const std::string& logName) = 0;
    virtual bool loginByKpp2pAddress(const std::string& address, const std::string& credential) = 0;
    // Waits up to `ms` (a period of the protocol, scaled by the implementation for tests).
    virtual void waitLogin(int ms) = 0;
    virtual bool isLoggedIn() = 0;
    // The description of the SDK's last error.
    virtual std::string lastErrorDesc() = 0;
    virtual void createSession(int sessionType, ServiceSession& record) = 0;
    virtual void destroyAllSessions() = 0;
    // Ends the sessions of the request that made this one and of all earlier requests.
    virtual void destroySessionsUpTo(int sessionId) = 0;
    virtual int activeSessionCount() = 0;
    // Whether the id names a recorded desktop session with a supporter connected right now.
    virtual bool isConnectedSession(int sessionId) = 0;
    virtual int getSessionConnectType(int sessionId) = 0;
    virtual std::string getSessionName(int sessionId) = 0;
    virtual void destroyClient() = 0;
    virtual void uninitialize() = 0;
};

// The process's SDK client and event sink.
std::unique_ptr<IServiceSdk> makeProcessServiceSdk();
