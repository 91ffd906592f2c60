// Run-time loading of kpsdk.dll from the executable's folder. The table is always complete: when
// the library is missing every entry fails with KP_ERR_SDK_MISSING and KPGetErrorDesc tells why.
#pragma once

#include "sdk/kpsdk.h"

#include <string>

struct KPSdkApi {
#define KPSDK_TABLE_ENTRY(ret, name, params, args) ret(*name) params;
    KPSDK_FUNCTIONS(KPSDK_TABLE_ENTRY)
#undef KPSDK_TABLE_ENTRY
};

namespace kpsdkloader {

// The function table; loads the library on first use (thread-safe).
const KPSdkApi& api();
// True when kpsdk.dll was found and every function resolved.
bool loaded();
// Why loading failed (empty when it did not).
std::string loadError();
// The path the loader tries.
std::string libraryPath();
// Loads the library at `path` into *table; on failure *table holds the stand-ins and *error says why.
// The stand-ins' KPGetErrorDesc tells the reason of the process-wide load (api()).
bool loadLibrary(const std::string& path, KPSdkApi* table, std::string* error);

} // namespace kpsdkloader

// The SDK's functions as the programs call them.
inline const KPSdkApi& kpsdk() {
    return kpsdkloader::api();
}
