/* The remote-control SDK (kpsdk.dll): a client that logs in to a relay and offers sessions that a
 * supporter joins by client address and session name. Programs load it at run time through
 * sdk/loader/kpsdk_loader.h; the library itself exports exactly the functions below.
 *
 * Rules the library keeps:
 *  - Callbacks arrive on the SDK's own threads (one event thread per client), in order, never while
 *    the SDK holds a lock. Every function may be called from inside a callback.
 *  - Once KPDestroyClientSession or KPDestroyClient has returned, no callback of that session or
 *    client follows (a call made from inside one of its own callbacks lets that callback finish).
 *  - Handle 0, stale handles and unknown sessions fail with an error code; out-values are left
 *    untouched on failure. A second KPInitialize or KPUninitialize is harmless.
 *  - Returned texts stay valid until their session (session names) or client (client address) is
 *    destroyed.
 *  - KPGetLastError gives the calling thread's last error (0 after a successful call), or, when the
 *    thread has none, the latest asynchronous login error of any client.
 *  - The relay credential is never written to the SDK's logs.
 *
 * Relay protocol (TCP, one text line per message, "\n"-terminated, fields separated by one space;
 * no field contains white space, so licence and supporter keys with white space are refused):
 *   client -> relay   LOGIN <licence>              log in; the relay answers with one of
 *   relay -> client   LOGIN OK <client address>    client event 2
 *                     LOGIN FAIL                   client event 3, the relay closes the link
 *                     LOGIN FULL                   client events 4 and 3, the relay closes the link
 *   client -> relay   SESSION ADD <name> <kind>    offer a session (name: 32 hex digits, 128 random bits)
 *                     SESSION DEL <name>           withdraw it
 *                     LOGOUT                       end the link
 *   relay -> client   JOIN <name> <conn kind>      a supporter joined: session event 1, value 1 = kind
 *                     KIND <name> <conn kind>      the connection kind changed: session event 3
 *                     LEAVE <name>                 the supporter left: session event 2
 *                     EVENT <n>                    client event n (4 no free channel, 5 channel check failed)
 *   supporter -> relay SUPPORTER <key>             authenticate; OK or FAIL
 *                     JOIN <client address> <name> [conn kind]   OK <conn kind> or FAIL <reason>
 *                     KIND <conn kind>             change the kind of the joined session; OK or FAIL
 *                     LEAVE                        leave the joined session; OK or FAIL
 *   relay -> supporter LEFT <reason>               the session went away (client gone or session withdrawn)
 * Connection kinds are decided by the relay: 1 direct, 2 direct on the LAN, 3 relayed; a session
 * with no supporter has kind 0. The local kind is always 0 (the client is the controlled side).
 * A lost relay link reports OnDisconnected for every joined session, then client event 1.
 *
 * Relay addresses: "TRVLX://host:port;TRVLX_HTTPS://host:port;" (entries tried in order, the
 * scheme is only a label) or a bare "host:port".
 *
 * Logs: KPOpenClientLog(folder, name) writes <folder>/<name>.log (the folder is created); a path
 * ending in ".log" is used as the file itself. KPOpenLog(folder, name, append) opens the log of the
 * clients that have none of their own (append 0 truncates it).
 */
#ifndef KPSDK_H
#define KPSDK_H

#ifdef __cplusplus
extern "C" {
#endif

typedef unsigned char KPBOOL;
typedef unsigned int KPHANDLE;

#if defined(KPSDK_BUILDING_LIBRARY)
#define KPSDK_API __attribute__((visibility("default")))
#else
#define KPSDK_API
#endif

/* Client kinds of KPCreateClientEx. */
enum { eKPClientType_Agent = 0, eKPClientType_Service = 1 };

/* Client events. */
enum {
    eKPClientEvent_Connected = 0,
    eKPClientEvent_Disconnected = 1,
    eKPClientEvent_LoginSucceeded = 2,
    eKPClientEvent_LoginFailed = 3,
    eKPClientEvent_NoFreeChannel = 4,
    eKPClientEvent_ChannelCheckFailed = 5
};

/* Session events; value 1 carries the connection kind for events 1 and 3. */
enum { eKPSessionEvent_OnConnected = 1, eKPSessionEvent_OnDisconnected = 2, eKPSessionEvent_OnConnTypeChanged = 3 };

/* Session kinds. */
enum {
    eKPSessionType_Desktop = 0,
    eKPSessionType_File = 1,
    eKPSessionType_Cmd = 2,
    eKPSessionType_Sound = 3,
    eKPSessionType_DataTrans = 4,
    eKPSessionType_DesktopView = 5,
    eKPSessionType_Port = 6,
    eKPSessionType_FileTrans = 7,
    eKPSessionType_Camera = 8,
    eKPSessionType_Sysinfo = 9,
    eKPSessionType_Screenshots = 10,
    eKPSessionType_Permon = 11,
    eKPSessionType_Ssh = 12,
    eKPSessionType_Sound2 = 13
};

/* Connection kinds reported by KPGetClientSessionConnection. */
enum { eKPConnType_None = 0, eKPConnType_Direct = 1, eKPConnType_Lan = 2, eKPConnType_Relayed = 3 };

/* Session options of KPSetClientSessionOpt. */
enum { eKPSessionOpt_Callback = 2 };

/* Error codes of KPGetLastError. */
enum {
    KP_OK = 0,
    KP_ERR_NOT_INITIALIZED = 1,
    KP_ERR_INVALID_HANDLE = 2,
    KP_ERR_INVALID_ARGUMENT = 3,
    KP_ERR_INVALID_SESSION = 4,
    KP_ERR_NOT_LOGGED_IN = 5,
    KP_ERR_CONNECT_FAILED = 6,
    KP_ERR_LOGIN_REFUSED = 7,
    KP_ERR_LOGIN_TIMEOUT = 8,
    KP_ERR_NO_FREE_CHANNEL = 9,
    KP_ERR_LINK_LOST = 10,
    KP_ERR_IO = 11,
    KP_ERR_TOO_MANY_SESSIONS = 12,
    KP_ERR_SDK_MISSING = 13
};

typedef void (*KPClientCallback)(KPHANDLE client, int event, void* user);
typedef void (*KPSessionCallback)(int session, int event, unsigned int value1, unsigned int value2, void* user);

/* The structure of option eKPSessionOpt_Callback; its size is passed with it. */
typedef struct KPSessionCallbackOpt {
    KPSessionCallback callback;
    void* user;
} KPSessionCallbackOpt;

/* Most session ids KPEnumClientSession reports, and most sessions per client. */
#define KP_MAX_SESSIONS 260

/* Every exported function, as X(result, name, parameter list, argument names). The loader builds
 * its function table from this list. */
#define KPSDK_FUNCTIONS(X)                                                                                             \
    X(KPBOOL, KPInitialize, (void), ())                                                                                \
    X(void, KPSetLanguage, (int language), (language))                                                                 \
    X(void, KPUninitialize, (void), ())                                                                                \
    X(KPHANDLE, KPCreateClientEx, (int kind), (kind))                                                                  \
    X(KPHANDLE, KPCreateClient, (void), ())                                                                            \
    X(void, KPDestroyClient, (KPHANDLE client), (client))                                                              \
    X(KPBOOL, KPOpenClientLog, (KPHANDLE client, const char* path, const char* name), (client, path, name))            \
    X(void, KPOpenLog, (const char* folder, const char* name, int append), (folder, name, append))                     \
    X(KPBOOL, KPSetClientCallback, (KPHANDLE client, KPClientCallback callback, void* user), (client, callback, user)) \
    X(KPBOOL, KPClientLoginWithLicense, (KPHANDLE client, const char* address, const char* licence),                   \
      (client, address, licence))                                                                                      \
    X(KPBOOL, KPClientLogout, (KPHANDLE client), (client))                                                             \
    X(const char*, KPGetClientAddress, (KPHANDLE client), (client))                                                    \
    X(int, KPCreateClientSession, (KPHANDLE client, int kind), (client, kind))                                         \
    X(KPBOOL, KPSetClientSessionOpt, (KPHANDLE client, int session, int option, const void* value, int size),          \
      (client, session, option, value, size))                                                                          \
    X(const char*, KPGetClientSessionName, (KPHANDLE client, int session), (client, session))                          \
    X(KPBOOL, KPGetClientSessionConnection, (KPHANDLE client, int session, int* connKind, int* localKind),             \
      (client, session, connKind, localKind))                                                                          \
    X(KPBOOL, KPDestroyClientSession, (KPHANDLE client, int session), (client, session))                               \
    X(int, KPEnumClientSession, (KPHANDLE client, int* ids, int capacity), (client, ids, capacity))                    \
    X(KPBOOL, KPClientRunDesktopAgent, (KPHANDLE client, unsigned short port, int agentId), (client, port, agentId))   \
    X(KPBOOL, KPClientRunDragServer, (KPHANDLE client, unsigned short port), (client, port))                           \
    X(int, KPGetLastError, (void), ())                                                                                 \
    X(const char*, KPGetErrorDesc, (int code), (code))

#define KPSDK_DECLARE(ret, name, params, args) KPSDK_API ret name params;
KPSDK_FUNCTIONS(KPSDK_DECLARE)
#undef KPSDK_DECLARE

/* Desktop agent (KPClientRunDesktopAgent): connects to 127.0.0.1:port, sends "HELLO AGENT <agent id>",
 * then answers "PING" with "PONG" and anything else with "ERR" until the peer closes; true when the
 * hello was sent. Drag server (KPClientRunDragServer): listens on 127.0.0.1:port, answers "PING" with
 * "PONG" on each connection, and returns true on "QUIT"; false when the port cannot be bound. */

#ifdef __cplusplus
}

/* The callback interfaces of the SDK's C++ users. */
class IKPClientEvent {
public:
    virtual ~IKPClientEvent() = default;
    virtual void OnKPClientEvent(int event) = 0;
};

class IKPWOIEvent {
public:
    virtual ~IKPWOIEvent() = default;
    virtual void OnKPWOIEvent(unsigned int value1, unsigned int value2, unsigned int value3) = 0;
};

class IKPSessionEvent {
public:
    virtual ~IKPSessionEvent() = default;
    virtual void OnKPSessionEvent(int session, int event, unsigned int value1, unsigned int value2) = 0;
};
#endif

#endif /* KPSDK_H */
