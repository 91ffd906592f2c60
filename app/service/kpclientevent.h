// The service's sink for the SDK's events and its registry of the sessions it created: it keeps
// the relay login state and client address, and tells the window program and the service loop
// when a desktop session becomes connected or ends.
#pragma once

#include "platform/udp_socket.h"
#include "sdk/kpsdk.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

class CKPClient;

struct SessionRecord {
    int32_t sessionId = -1;
    std::string clientAddress;
    std::string sessionName;
    int sessionKind = 0;
    bool active = false;
    // The request that made it: each desktop session opens a new one, its sound session joins it.
    uint64_t request = 0;
};

// What the registry needs of the service: its UDP socket (shared with the loop), the window
// program's registered address and the service's own port, each read under the service's guard.
class IKPServiceEndpoints {
public:
    virtual ~IKPServiceEndpoints() = default;
    // The service's UDP socket, null when there is none.
    virtual std::shared_ptr<platform::UdpSocket> serviceSocket() const = 0;
    // guiSyncAddress: all zero until the window program registered.
    virtual platform::Ipv4Address guiSyncAddress() const = 0;
    // The port the service's socket is bound to.
    virtual uint16_t servicePort() const = 0;
};

// A Win32-style auto-reset event: a satisfied wait resets it.
class AutoResetEvent {
public:
    void set();
    void reset();
    // True when the event was signalled within the time (and is now reset).
    bool wait(std::chrono::milliseconds timeout);

private:
    std::mutex m_;
    std::condition_variable cv_;
    bool signalled_ = false;
};

class CKPClientEvent : public IKPClientEvent, public IKPWOIEvent, public IKPSessionEvent {
public:
    explicit CKPClientEvent(CKPClient* client);
    ~CKPClientEvent() override;
    CKPClientEvent(const CKPClientEvent&) = delete;
    CKPClientEvent& operator=(const CKPClientEvent&) = delete;

    // Creates an SDK session of that kind and records it; an empty session name in the record
    // afterwards means it was not created.
    void createSession(int sessionKind, SessionRecord& record);
    void destroyAllSessions();
    // Ends the sessions of the request that made this session and of every earlier request. Later
    // requests keep theirs, and an id that is no longer recorded ends nothing.
    void destroySessionsUpTo(int32_t sessionId);
    int activeSessionCount();
    // A recorded desktop session whose supporter is connected (marked active).
    bool isConnectedDesktopSession(int32_t sessionId);
    bool isLoggedIn() const { return loggedIn_.load(); }
    // Waits (time-scaled) until the login event is signalled or the time is up.
    void waitLogin(int milliseconds);
    // Clears the login event. Call right before every login request, so that a login nobody
    // waited for cannot make the next wait return at once.
    void resetLoginEvent();

    void setServiceEndpoints(IKPServiceEndpoints* endpoints) { endpoints_.store(endpoints); }
    std::string clientAddress();
    // Copies of the records, ascending by session id.
    std::map<int32_t, SessionRecord> sessions();

    void OnKPClientEvent(int event) override;
    void OnKPWOIEvent(unsigned int value1, unsigned int value2, unsigned int value3) override;
    void OnKPSessionEvent(int session, int event, unsigned int value1, unsigned int value2) override;

private:
    CKPClient* client_;
    std::map<int32_t, SessionRecord> sessions_;
    uint64_t requests_ = 0; // numbers the requests; changed by the loop's thread only
    AutoResetEvent loginEvent_;
    std::string clientAddress_;
    std::atomic<bool> loggedIn_{false};
    std::mutex registryLock_; // guards sessions_ and clientAddress_, held only for the access
    std::atomic<IKPServiceEndpoints*> endpoints_{nullptr};
};

// The process-wide registry, built before g_kpClient with its address.
extern CKPClientEvent g_kpClientEvent;
