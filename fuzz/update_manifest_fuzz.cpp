// The update manifest as the program reads it: any update.ini gives values of at most 259
// characters, and the version comparison of what it names stays within -1, 0 and 1.
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>
#include <unistd.h>

#include <QString>

#include "app/core/qappmanager.h"
#include "app/core/update_manifest.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 64 * 1024)
        return 0;
    static const std::string folder = [] {
        char tmpl[] = "/tmp/bw-fuzz-manifest-XXXXXX";
        std::string dir = ::mkdtemp(tmpl);
        ::setenv("BRINDLEWAY_APP_DIR", dir.c_str(), 1);
        return dir;
    }();
    {
        std::ofstream out(folder + "/update.ini", std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    }
    const Utils::UpdateManifest::Manifest manifest = Utils::UpdateManifest::read();
    const QString& version = manifest.version;
    const QString& url = manifest.url;
    if (version.size() > 259 || url.size() > 259)
        std::abort();
    const QString own = QStringLiteral("2.0.1.11");
    int ab = Utils::QAppManager::compareVersion(own, version);
    int ba = Utils::QAppManager::compareVersion(version, own);
    if (ab < -1 || ab > 1 || ba < -1 || ba > 1)
        std::abort();
    return 0;
}
