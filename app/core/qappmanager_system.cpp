// System helpers of Utils::QAppManager.
#include "app/core/qappmanager.h"

#include <cstdarg>
#include <cstdio>
#include <unistd.h>

namespace Utils {

void QAppManager::deleteFile(const std::string& path) { ::unlink(path.c_str()); }

void QAppManager::consolePrint(const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    std::vfprintf(stdout, format, ap);
    va_end(ap);
    std::fflush(stdout);
}

} // namespace Utils
