/*
 * Builds the log file name from the executable's base name in the program folder and deletes that
 * file at start once it is too large. initLogger then opens the process-wide logger and must run
 * before any logging; uninitLogger ends it.
 */
#include "app/firstgen/firstgen_log.h"

#include "app/core/logger.h"
#include "app/core/qappmanager.h"
#include "app/core/startup.h"

#include <QCoreApplication>
#include <QFileInfo>

#include <sys/stat.h>

namespace firstgen {

std::string defaultLogPath() {
    QString name = QFileInfo(QCoreApplication::applicationFilePath()).completeBaseName();
    // With no base name to use, the application name stands in.
    if (name.isEmpty())
        name = QCoreApplication::applicationName();
    return getExeDir() + "/" + name.toStdString() + ".log";
}

void removeOversizedLog(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0)
        return;
    // Sizes beyond 4 GiB count as over the limit too, rather than wrapping as a 32-bit size would.
    if (static_cast<unsigned long long>(st.st_size) >= LOG_SIZE_LIMIT)
        Utils::QAppManager::deleteFile(path);
}

void initLogger(const QString& path) {
    // Only the default file is measured, even when `path` names another one.
    removeOversizedLog(defaultLogPath());
    Logger::setLineStyle(Logger::FirstGen);
    std::string p = path.isEmpty() ? defaultLogPath() : path.toUtf8().toStdString();
    Logger::instance(p, true);
}

void uninitLogger() {
    Logger::destroyInstance();
}

} // namespace firstgen
