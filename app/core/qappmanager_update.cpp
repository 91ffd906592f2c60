// Version check of Utils::QAppManager.
#include "app/core/qappmanager.h"

namespace Utils {

// Until the version check is built, no newer version is ever named.
bool QAppManager::hasNewVersion(QString&) { return false; }

} // namespace Utils
