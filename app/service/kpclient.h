// The service's one SDK client: initialises and releases the SDK, creates the client with its log
// and event callback, forwards the relay login, and creates, names, measures and destroys sessions.
// The session registry is CKPClientEvent; this wrapper keeps no session list.
#pragma once

#include "sdk/kpsdk.h"

#include <atomic>
#include <string>

class CKPClient {
public:
    CKPClient() = default;
    ~CKPClient();
    CKPClient(const CKPClient&) = delete;
    CKPClient& operator=(const CKPClient&) = delete;

    bool Init(int language);
    bool CreateClient(int clientKind, const std::string& logFolder, const std::string& logName);
    // True when the SDK accepted the request; the outcome arrives later as a client event.
    bool LoginByKpp2pAddress(const std::string& address, const std::string& credential);
    bool CreateSession(int sessionKind, std::string& sessionName, int& sessionId);
    void DestorySession(int sessionId);
    // The connection kind of the session, 9 when the SDK could not tell.
    int GetSessionConnectType(int sessionId);
    std::string GetSessionName(int sessionId);
    void DestoryClient();
    void Uninitialize();

    KPHANDLE clientHandle() const { return clientHandle_.load(); }
    bool isInitialised() const { return initialised_.load(); }

    // Set by the service's start-up; read by the callbacks on the SDK's threads. Atomic, so a
    // callback that races the setting sees either null (and drops the event) or the sink.
    std::atomic<IKPClientEvent*> clientEventSink{nullptr};
    std::atomic<IKPWOIEvent*> woiEventSink{nullptr};
    std::atomic<IKPSessionEvent*> sessionEventSink{nullptr};

private:
    std::atomic<bool> initialised_{false};
    std::atomic<KPHANDLE> clientHandle_{0};
};

// The callbacks registered with the SDK; the user pointer is the wrapper.
void kpClientCallback(KPHANDLE client, int event, void* user);
void kpSessionCallback(int session, int event, unsigned int value1, unsigned int value2, void* user);

// The process-wide wrapper (built before main, destroyed at exit).
extern CKPClient g_kpClient;
