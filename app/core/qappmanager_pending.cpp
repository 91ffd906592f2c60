// Entries whose subsystems are not built yet: each logs nothing and reports "nothing to do".
#include "app/core/qappmanager.h"

#include <cstdio>
#include <cstdarg>
#include <unistd.h>

namespace Utils {

bool QAppManager::hasNewVersion(QString&) { return false; }
void QAppManager::installCrashReport() {}
void QAppManager::deleteFile(const std::string& path) { ::unlink(path.c_str()); }

void QAppManager::consolePrint(const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    std::vfprintf(stdout, format, ap);
    va_end(ap);
    std::fflush(stdout);
}

} // namespace Utils
