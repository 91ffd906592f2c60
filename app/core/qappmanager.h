// Process-wide application helpers: the logger's start and end, the version check and downloads,
// log cleanup, process start and small system helpers.
#pragma once

#include <QString>
#include <cstdint>
#include <string>

namespace Utils {

class QAppManager {
public:
    // Opens the process-wide Logger on `path` in append mode.
    static void initLogger(const QString& path);
    static void uninitLogger();

    // True, with the newer version text, when the downloaded update.ini names a newer version.
    static bool hasNewVersion(QString& version);
    // -1, 0 or 1.
    static int compareVersion(const QString& a, const QString& b);
    // The window that receives WM_DOWNLOAD_PROGRESS; the last caller wins.
    static void setProgressWindow(uint32_t window);

    static void installCrashReport();

    // False when a deletion in `folder` failed.
    static bool clearExpiredLogs(const std::string& folder);
    // Starts `program` with the command-line text `commandLine` (split by the Windows rules).
    static bool startProcess(const std::string& program, const std::string& commandLine);
    static std::string formatErrorMessage(unsigned long code);
    // The four version numbers as text, or empty when the file has no version marker.
    static std::string getFileVersion(const std::string& path);
    // Clears the file's attributes and deletes it; failures are ignored.
    static void deleteFile(const std::string& path);
    static void consolePrint(const char* format, ...) __attribute__((format(printf, 1, 2)));
};

} // namespace Utils
