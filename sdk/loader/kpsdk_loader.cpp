/*
 * Loads kpsdk.dll with dlopen once per process and fills a function table whose entries can always
 * be called. When the library will not open, or any function fails to resolve, the whole table is
 * replaced by the local missing* functions. These return 0, -1, an empty string or
 * KP_ERR_SDK_MISSING, and the error-description entry reports g_error. api() runs the load through
 * call_once. loaded() and loadError() call api() first, so neither can answer before the load has
 * happened.
 */
#include "sdk/loader/kpsdk_loader.h"

#include "platform/environment.h"

#include <dlfcn.h>
#include <mutex>

namespace kpsdkloader {

namespace {

// These are written only inside load(), which call_once finishes before any caller of api() goes
// on, so reading them later needs no lock.
std::string g_error;
bool g_loaded = false;
KPSdkApi g_api{};

// Stand-ins used when the library is missing: each fails as the real call would.
KPBOOL missingInitialize(void) {
    return 0;
}
void missingSetLanguage(int) {}
void missingUninitialize(void) {}
KPHANDLE missingCreateClientEx(int) {
    return 0;
}
KPHANDLE missingCreateClient(void) {
    return 0;
}
void missingDestroyClient(KPHANDLE) {}
KPBOOL missingOpenClientLog(KPHANDLE, const char*, const char*) {
    return 0;
}
void missingOpenLog(const char*, const char*, int) {}
KPBOOL missingSetClientCallback(KPHANDLE, KPClientCallback, void*) {
    return 0;
}
KPBOOL missingLogin(KPHANDLE, const char*, const char*) {
    return 0;
}
KPBOOL missingLogout(KPHANDLE) {
    return 0;
}
const char* missingAddress(KPHANDLE) {
    return "";
}
int missingCreateSession(KPHANDLE, int) {
    return -1;
}
KPBOOL missingSessionOpt(KPHANDLE, int, int, const void*, int) {
    return 0;
}
const char* missingSessionName(KPHANDLE, int) {
    return "";
}
KPBOOL missingConnection(KPHANDLE, int, int*, int*) {
    return 0;
}
KPBOOL missingDestroySession(KPHANDLE, int) {
    return 0;
}
int missingEnum(KPHANDLE, int*, int) {
    return 0;
}
KPBOOL missingAgent(KPHANDLE, unsigned short, int) {
    return 0;
}
KPBOOL missingDrag(KPHANDLE, unsigned short) {
    return 0;
}
int missingLastError(void) {
    // Any error code passed to the description entry is ignored; only the load failure is
    // described.
    return KP_ERR_SDK_MISSING;
}
const char* missingErrorDesc(int) {
    // When the table came from a direct loadLibrary call without api() ever running, g_error is
    // still empty and this fixed text is used instead.
    return g_error.empty() ? "kpsdk.dll could not be loaded" : g_error.c_str();
}

// Aggregate initialization assigns by position, so this list must follow the order of
// KPSDK_FUNCTIONS exactly.
KPSdkApi standIns() {
    return KPSdkApi{missingInitialize,        missingSetLanguage,   missingUninitialize,  missingCreateClientEx,
                    missingCreateClient,      missingDestroyClient, missingOpenClientLog, missingOpenLog,
                    missingSetClientCallback, missingLogin,         missingLogout,        missingAddress,
                    missingCreateSession,     missingSessionOpt,    missingSessionName,   missingConnection,
                    missingDestroySession,    missingEnum,          missingAgent,         missingDrag,
                    missingLastError,         missingErrorDesc};
}

void load() {
    std::string error;
    g_loaded = loadLibrary(libraryPath(), &g_api, &error);
    g_error = error;
}

std::once_flag g_once;

} // namespace

bool loadLibrary(const std::string& path, KPSdkApi* table, std::string* error) {
    // The handle stays open for the life of the process, as a loaded DLL does.
    void* lib = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    // RTLD_NOW resolves the library's own symbol needs at open time, so a library that cannot link
    // fails here rather than at its first call.
    if (!lib) {
        const char* why = ::dlerror();
        *error = "kpsdk.dll could not be loaded from " + path + ": " + (why ? why : "unknown reason");
        *table = standIns();
        return false;
    }
    KPSdkApi api{};
    std::string missing;
// For each function listed in KPSDK_FUNCTIONS, looks up the symbol of the same name and casts it
// to that entry's signature. Names that are absent are collected as "A, B", so one message lists
// all of them.
#define KPSDK_RESOLVE(ret, name, params, args)                                                                         \
    api.name = reinterpret_cast<ret(*) params>(::dlsym(lib, #name));                                                   \
    if (!api.name)                                                                                                     \
        missing += std::string(missing.empty() ? "" : ", ") + #name;
    // A table with only some entries resolved is never handed out: any missing name swaps in the
    // complete fallback table.
    KPSDK_FUNCTIONS(KPSDK_RESOLVE)
#undef KPSDK_RESOLVE
    if (!missing.empty()) {
        *error = "kpsdk.dll at " + path + " lacks " + missing;
        *table = standIns();
        return false;
    }
    // Cleared on success, so a reused string does not carry an earlier reason.
    error->clear();
    *table = api;
    return true;
}

std::string libraryPath() {
    // Only the executable's folder is tried; because the path contains a slash, dlopen does no
    // search of its own.
    return platform::exeDir() + "/kpsdk.dll";
}

const KPSdkApi& api() {
    // Concurrent first callers wait for the single load, and every later call returns the same
    // table.
    std::call_once(g_once, load);
    return g_api;
}

bool loaded() {
    // Called only so that the load has run before g_loaded is read.
    api();
    return g_loaded;
}

std::string loadError() {
    api();
    return g_error;
}

} // namespace kpsdkloader
