// Crash reporting of Utils::QAppManager.
#include "app/core/qappmanager.h"

namespace Utils {

// Crash reporting is installed by a later build step; until then nothing is installed.
void QAppManager::installCrashReport() {}

} // namespace Utils
