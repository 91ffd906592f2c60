// One SDK client: its relay link (a reader thread), its sessions, and the event thread that
// delivers its callbacks in order and never under the client's lock.
#pragma once

#include "sdk/kpsdk.h"
#include "sdk/lib/sdk_log.h"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace kpsdk {

// The latest asynchronous login error of any client (KPGetLastError's fallback).
extern std::atomic<int> lastAsyncError;

class Client : public std::enable_shared_from_this<Client> {
public:
    // `kind` is the client kind of KPCreateClient; every kind behaves alike here.
    Client(KPHANDLE handle, int kind);
    ~Client();
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    // Starts the event thread; called once right after construction.
    void start();
    // Ends the link and the event thread; no callback follows once it has returned (when called
    // from inside a callback of this client, that callback is the last).
    void shutdown();

    KPHANDLE handle() const { return handle_; }
    void setLog(std::shared_ptr<SdkLog> log);
    void log(const std::string& text);

    // Each returns KP_OK or an error code.
    int setCallback(KPClientCallback callback, void* user);
    int login(const std::string& address, const std::string& licence);
    int logout();
    int address(const char** out);
    int createSession(int kind, int* id);
    int setSessionCallback(int session, KPSessionCallback callback, void* user);
    int sessionName(int session, const char** out);
    int sessionConnection(int session, int* connKind, int* localKind);
    int destroySession(int session);
    int enumSessions(int* ids, int capacity, int* count);
    int runDesktopAgent(unsigned short port, int agentId);
    int runDragServer(unsigned short port);

private:
    struct Session {
        int id = -1;
        int kind = 0;
        std::string name;
        KPSessionCallback callback = nullptr;
        void* user = nullptr;
        bool joined = false;
        int connKind = 0;
    };
    struct Event {
        bool session = false;
        int code = 0;
        int sessionId = -1;
        unsigned value1 = 0;
        unsigned value2 = 0;
    };
    struct Endpoint {
        std::string host;
        int port = 0;
    };

    void post(const Event& e); // caller holds m_
    void postClient(int code); // takes m_
    void runEvents();
    void runLink(std::vector<Endpoint> endpoints, std::string licence);
    void stopLink(); // joins the reader; never call with m_ held
    bool sendToRelay(const std::string& line);
    // Waits (releasing the lock) until no callback of `session` is being delivered, unless the
    // caller is the event thread itself.
    void waitNotDelivering(std::unique_lock<std::mutex>& lock, int session);
    Session* findByName(const std::string& name);
    void handleRelayLine(const std::string& line);
    void linkEnded();
    // Blocking agent roles register their sockets so that shutdown can end them.
    bool trackFd(int fd);
    void untrackFd(int fd);

    const KPHANDLE handle_;

    std::mutex m_; // guards everything below
    std::condition_variable eventsCv_;
    std::condition_variable idleCv_;
    std::deque<Event> events_;
    bool stopping_ = false;
    bool delivering_ = false;
    int deliveringSession_ = -1;
    std::thread::id eventThreadId_;
    std::thread eventThread_;
    KPClientCallback callback_ = nullptr;
    void* callbackUser_ = nullptr;
    std::map<int, std::unique_ptr<Session>> sessions_;
    int nextSessionId_ = 1;
    std::list<std::string> addresses_; // every address handed out stays valid until the client goes
    bool loggedIn_ = false;
    int linkFd_ = -1;
    bool linkStop_ = false;
    std::set<int> agentFds_;
    std::shared_ptr<SdkLog> log_;

    std::mutex linkThreadM_; // serialises starting and joining the reader
    std::thread linkThread_;
    std::mutex writeM_; // one writer at a time on the link; the reader closes the socket under it
};

} // namespace kpsdk
