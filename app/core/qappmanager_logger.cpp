/*
 * Starts and stops the process-wide Logger; initLogger passes the path on as UTF-8 text.
 */
#include "app/core/logger.h"
#include "app/core/qappmanager.h"

namespace Utils {

void QAppManager::initLogger(const QString& path) { Logger::instance(path.toUtf8().toStdString(), true); }

void QAppManager::uninitLogger() { Logger::destroyInstance(); }

} // namespace Utils
