// Crash reporting of Utils::QAppManager.
#include "app/core/qappmanager.h"

#include "app/core/crashreport.h"
#include "app/core/settings.h"

namespace Utils {

void QAppManager::installCrashReport() {
    CCrashReport::instance().install(settings().BACKEND_BASE_URL.toStdWString());
}

} // namespace Utils
