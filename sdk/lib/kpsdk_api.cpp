// The exported C functions: handle registry, per-thread last error, and the shared log.
#define KPSDK_BUILDING_LIBRARY
#include "sdk/kpsdk.h"

#include "sdk/lib/client.h"
#include "sdk/lib/sdk_log.h"

#include <map>
#include <memory>
#include <mutex>
#include <vector>

using kpsdk::Client;

namespace {

// Maps opaque handles to shared Client objects and turns each exported call into a handle lookup,
// an argument check and a forwarded Client method. Each result is recorded in a per-thread error
// slot. Lookups copy the shared pointer under g_lock and release the lock before calling the
// client, so a concurrent KPDestroyClient can drop the map entry while an in-flight call still
// keeps the client alive. Creating a client needs KPInitialize first. KPUninitialize empties the
// map and shuts every client down outside the lock.
std::mutex g_lock; // guards the globals below; never held across a client call that may wait
bool g_initialized = false;
int g_language = 0;
// Handles start at 1 and skip 0 on wraparound, because 0 is what KPCreateClientEx returns on
// failure.
KPHANDLE g_nextHandle = 1;
std::map<KPHANDLE, std::shared_ptr<Client>> g_clients;
std::shared_ptr<kpsdk::SdkLog> g_sharedLog;

// Each calling thread sees only the result of its own last call. It is set through done, or
// directly by functions that return no KPBOOL.
thread_local int t_lastError = KP_OK;

// Stores code as this thread's last error and maps it to KPBOOL: 1 only for KP_OK, 0 for every
// error code.
KPBOOL done(int code) {
    t_lastError = code;
    return code == KP_OK ? 1 : 0;
}

// Returns a copy of the shared pointer, or null for an unknown handle. The copy keeps the client
// alive after g_lock is released, even if another thread destroys the handle meanwhile.
std::shared_ptr<Client> find(KPHANDLE handle) {
    std::lock_guard<std::mutex> lock(g_lock);
    auto it = g_clients.find(handle);
    if (it == g_clients.end())
        return nullptr;
    return it->second;
}

} // namespace

extern "C" {

// Only sets the flag, so calling it again has no further effect.
KPBOOL KPInitialize(void) {
    std::lock_guard<std::mutex> lock(g_lock);
    g_initialized = true;
    return done(KP_OK);
}

void KPSetLanguage(int language) {
    std::lock_guard<std::mutex> lock(g_lock);
    g_language = language;
    t_lastError = KP_OK;
}

// The map is swapped out under the lock so that shutdown, which joins threads and may wait for
// callbacks, runs without g_lock. Other threads find no handle from that moment on. New clients
// then need KPInitialize again.
void KPUninitialize(void) {
    std::map<KPHANDLE, std::shared_ptr<Client>> clients;
    {
        std::lock_guard<std::mutex> lock(g_lock);
        clients.swap(g_clients);
        g_initialized = false;
        g_sharedLog.reset();
    }
    for (auto& [handle, client] : clients)
        client->shutdown();
    t_lastError = KP_OK;
}

KPHANDLE KPCreateClientEx(int kind) {
    if (kind != eKPClientType_Agent && kind != eKPClientType_Service) {
        t_lastError = KP_ERR_INVALID_ARGUMENT;
        return 0;
    }
    std::shared_ptr<Client> client;
    {
        std::lock_guard<std::mutex> lock(g_lock);
        if (!g_initialized) {
            t_lastError = KP_ERR_NOT_INITIALIZED;
            return 0;
        }
        KPHANDLE handle = g_nextHandle++;
        if (g_nextHandle == 0)
            g_nextHandle = 1;
        // The client takes the shared log current at creation; a later KPOpenLog does not reach
        // clients that already exist.
        client = std::make_shared<Client>(handle, kind);
        client->setLog(g_sharedLog);
        // Started before it can be found, so that a concurrent destroy meets a complete client.
        client->start();
        g_clients[handle] = client;
    }
    // Logged after g_lock is released, keeping to the rule that g_lock is not held across client
    // calls.
    client->log("client created, kind " + std::to_string(kind));
    t_lastError = KP_OK;
    return client->handle();
}

KPHANDLE KPCreateClient(void) {
    return KPCreateClientEx(eKPClientType_Service);
}

// Erasing first makes the handle unknown to new calls, and shutdown runs outside g_lock. The
// Client object is freed once the last copy held by in-flight calls is dropped.
void KPDestroyClient(KPHANDLE handle) {
    std::shared_ptr<Client> client;
    {
        std::lock_guard<std::mutex> lock(g_lock);
        auto it = g_clients.find(handle);
        if (it == g_clients.end()) {
            t_lastError = KP_ERR_INVALID_HANDLE;
            return;
        }
        client = it->second;
        g_clients.erase(it);
    }
    client->shutdown();
    t_lastError = KP_OK;
}

KPBOOL KPOpenClientLog(KPHANDLE handle, const char* path, const char* name) {
    auto client = find(handle);
    if (!client)
        return done(KP_ERR_INVALID_HANDLE);
    if (!path || !*path)
        return done(KP_ERR_INVALID_ARGUMENT);
    std::string file = kpsdk::clientLogPath(path, name);
    // Always opened in append mode. The display name falls back to "kpsdk" when null or empty,
    // while clientLogPath receives name as given. This log replaces the client's current one.
    auto log = kpsdk::SdkLog::open(file, name && *name ? name : "kpsdk", true);
    if (!log)
        return done(KP_ERR_IO);
    client->setLog(log);
    client->log("log opened");
    return done(KP_OK);
}

// A failed open still replaces the shared log, storing null and reporting KP_ERR_IO.
void KPOpenLog(const char* folder, const char* name, int append) {
    if (!folder || !*folder) {
        t_lastError = KP_ERR_INVALID_ARGUMENT;
        return;
    }
    auto log = kpsdk::SdkLog::open(kpsdk::clientLogPath(folder, name), name && *name ? name : "kpsdk", append != 0);
    std::lock_guard<std::mutex> lock(g_lock);
    g_sharedLog = log;
    t_lastError = log ? KP_OK : KP_ERR_IO;
}

KPBOOL KPSetClientCallback(KPHANDLE handle, KPClientCallback callback, void* user) {
    auto client = find(handle);
    if (!client)
        return done(KP_ERR_INVALID_HANDLE);
    return done(client->setCallback(callback, user));
}

KPBOOL KPClientLoginWithLicense(KPHANDLE handle, const char* address, const char* licence) {
    auto client = find(handle);
    if (!client)
        return done(KP_ERR_INVALID_HANDLE);
    if (!address || !licence)
        return done(KP_ERR_INVALID_ARGUMENT);
    return done(client->login(address, licence));
}

KPBOOL KPClientLogout(KPHANDLE handle) {
    auto client = find(handle);
    if (!client)
        return done(KP_ERR_INVALID_HANDLE);
    return done(client->logout());
}

// Returns "" on any failure. On success the pointer comes from address, whose strings stay valid
// until the client goes.
const char* KPGetClientAddress(KPHANDLE handle) {
    auto client = find(handle);
    if (!client) {
        done(KP_ERR_INVALID_HANDLE);
        return "";
    }
    const char* out = "";
    done(client->address(&out));
    return out;
}

// Returns -1 on failure, otherwise the new session id.
int KPCreateClientSession(KPHANDLE handle, int kind) {
    auto client = find(handle);
    if (!client) {
        done(KP_ERR_INVALID_HANDLE);
        return -1;
    }
    int id = -1;
    done(client->createSession(kind, &id));
    return id;
}

KPBOOL KPSetClientSessionOpt(KPHANDLE handle, int session, int option, const void* value, int size) {
    auto client = find(handle);
    if (!client)
        return done(KP_ERR_INVALID_HANDLE);
    // Only the callback option is accepted. The size must equal sizeof(KPSessionCallbackOpt), so a
    // structure of another layout is rejected rather than misread.
    if (option != eKPSessionOpt_Callback || !value || size != static_cast<int>(sizeof(KPSessionCallbackOpt)))
        return done(KP_ERR_INVALID_ARGUMENT);
    const auto* opt = static_cast<const KPSessionCallbackOpt*>(value);
    return done(client->setSessionCallback(session, opt->callback, opt->user));
}

const char* KPGetClientSessionName(KPHANDLE handle, int session) {
    auto client = find(handle);
    if (!client) {
        done(KP_ERR_INVALID_HANDLE);
        return "";
    }
    const char* out = "";
    done(client->sessionName(session, &out));
    return out;
}

KPBOOL KPGetClientSessionConnection(KPHANDLE handle, int session, int* connKind, int* localKind) {
    auto client = find(handle);
    if (!client)
        return done(KP_ERR_INVALID_HANDLE);
    // Only connKind is checked here; localKind is forwarded as given.
    if (!connKind)
        return done(KP_ERR_INVALID_ARGUMENT);
    return done(client->sessionConnection(session, connKind, localKind));
}

KPBOOL KPDestroyClientSession(KPHANDLE handle, int session) {
    auto client = find(handle);
    if (!client)
        return done(KP_ERR_INVALID_HANDLE);
    return done(client->destroySession(session));
}

// Returns 0 both on error and for no sessions; only KPGetLastError tells the two apart.
int KPEnumClientSession(KPHANDLE handle, int* ids, int capacity) {
    auto client = find(handle);
    if (!client) {
        done(KP_ERR_INVALID_HANDLE);
        return 0;
    }
    int count = 0;
    done(client->enumSessions(ids, capacity, &count));
    return count;
}

// Forwards to a blocking agent role of the client; its sockets are tracked so that the client's
// shutdown can end it.
KPBOOL KPClientRunDesktopAgent(KPHANDLE handle, unsigned short port, int agentId) {
    auto client = find(handle);
    if (!client)
        return done(KP_ERR_INVALID_HANDLE);
    return done(client->runDesktopAgent(port, agentId));
}

KPBOOL KPClientRunDragServer(KPHANDLE handle, unsigned short port) {
    auto client = find(handle);
    if (!client)
        return done(KP_ERR_INVALID_HANDLE);
    return done(client->runDragServer(port));
}

// When this thread's last call succeeded, it reports lastAsyncError instead. That value is shared
// by all clients, so it may come from the login of any client.
int KPGetLastError(void) {
    if (t_lastError != KP_OK)
        return t_lastError;
    return kpsdk::lastAsyncError.load();
}

// Returns static strings, so the pointer never needs freeing. Any code not listed yields "unknown
// error".
const char* KPGetErrorDesc(int code) {
    switch (code) {
    case KP_OK:
        return "success";
    case KP_ERR_NOT_INITIALIZED:
        return "the SDK is not initialised";
    case KP_ERR_INVALID_HANDLE:
        return "invalid client handle";
    case KP_ERR_INVALID_ARGUMENT:
        return "invalid argument";
    case KP_ERR_INVALID_SESSION:
        return "unknown session";
    case KP_ERR_NOT_LOGGED_IN:
        return "the client is not logged in to the relay";
    case KP_ERR_CONNECT_FAILED:
        return "cannot connect to the relay";
    case KP_ERR_LOGIN_REFUSED:
        return "the relay refused the login";
    case KP_ERR_LOGIN_TIMEOUT:
        return "the relay did not answer the login";
    case KP_ERR_NO_FREE_CHANNEL:
        return "no free relay channel";
    case KP_ERR_LINK_LOST:
        return "the connection ended";
    case KP_ERR_IO:
        return "input/output error";
    case KP_ERR_TOO_MANY_SESSIONS:
        return "too many sessions";
    case KP_ERR_SDK_MISSING:
        return "kpsdk.dll could not be loaded";
    default:
        return "unknown error";
    }
}

} // extern "C"

// Callers pass sizeof of the option structure; on this 64-bit build that is two pointers.
static_assert(sizeof(void*) != 8 || sizeof(KPSessionCallbackOpt) == 16, "session callback option layout");
