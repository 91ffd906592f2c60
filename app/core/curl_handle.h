// libcurl's easy handles as the program's HTTP transfers make them: owned, and made only once the
// library is set up for the process.
#pragma once

#include <curl/curl.h>
#include <memory>

namespace Utils {

struct CurlEasyDeleter {
    void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
using CurlHandle = std::unique_ptr<CURL, CurlEasyDeleter>;

// A new easy handle, null when libcurl gives none.
inline CurlHandle newCurlHandle() {
    static const bool initialised = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
    (void)initialised;
    return CurlHandle(curl_easy_init());
}

} // namespace Utils
