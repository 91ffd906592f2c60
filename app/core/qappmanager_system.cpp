// System helpers of Utils::QAppManager: log cleanup, process start, error texts, file versions.
#include "app/core/qappmanager.h"

#include "app/core/logger.h"
#include "platform/error_codes.h"
#include "platform/file_enum.h"
#include "platform/process.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <unistd.h>

namespace Utils {

namespace {

constexpr std::int64_t kSecondsPerDay = 86400;
// Older than six days by calendar date.
constexpr std::int64_t kExpiredAgeDays = 7;

// The day number of a UTC time: whole days since the epoch, so two times of one UTC date share it.
std::int64_t utcDay(std::int64_t t) {
    // Rounds down for times before the epoch, e.g. t = -1 gives (-1 - 86400 + 1) / 86400 = -1
    // rather than 0.
    return t >= 0 ? t / kSecondsPerDay : (t - kSecondsPerDay + 1) / kSecondsPerDay;
}

bool cleanFolder(const platform::files::Folder& folder, std::int64_t today) {
    std::vector<platform::files::FolderEntry> entries;
    // A folder that cannot be listed counts as done, not as a failure.
    if (folder.list(entries) != 0)
        return true;
    for (const auto& e : entries) {
        if (e.kind == platform::files::EntryKind::File) {
            if (today - utcDay(e.lastWriteUtc) < kExpiredAgeDays)
                continue;
            // The first failed removal ends this folder's walk with false and leaves its later
            // entries as they are.
            if (unsigned long err = folder.removeFile(e.name)) {
                LOG_ERROR_F("delete log file err : ", QAppManager::formatErrorMessage(err));
                return false;
            }
        } else if (e.kind == platform::files::EntryKind::Folder) {
            // A sub-folder's failure stays its own; links are neither entered nor removed.
            if (auto child = folder.openChild(e.name))
                cleanFolder(*child, today);
        }
    }
    return true;
}

// The Windows texts of the error numbers the platform layer reports in their place.
const char* windowsMessage(unsigned long code) {
    // Codes not listed here fall back to the C library's text in formatErrorMessage.
    switch (code) {
    case platform::kErrorSuccess:
        return "The operation completed successfully.\r\n";
    case platform::kErrorFileNotFound:
        return "The system cannot find the file specified.\r\n";
    case platform::kErrorAccessDenied:
        return "Access is denied.\r\n";
    case platform::kErrorInvalidHandle:
        return "The handle is invalid.\r\n";
    case 13:
        return "The data is invalid.\r\n";
    case platform::kErrorInvalidParameter:
        return "The parameter is incorrect.\r\n";
    case platform::kErrorAlreadyExists:
        return "Cannot create a file when that file already exists.\r\n";
    case platform::kErrorServiceAlreadyRunning:
        return "An instance of the service is already running.\r\n";
    case platform::kErrorServiceDoesNotExist:
        return "The specified service does not exist as an installed service.\r\n";
    case platform::kErrorServiceNotActive:
        return "The service has not been started.\r\n";
    case platform::kErrorFailedServiceControllerConnect:
        return "The service process could not connect to the service controller.\r\n";
    case platform::kErrorServiceExists:
        return "The specified service already exists.\r\n";
    case platform::kErrorCancelled:
        return "The operation was canceled by the user.\r\n";
    case platform::kErrorTimeout:
        return "This operation returned because the timeout period expired.\r\n";
    case platform::kWsaEWouldBlock:
        return "A non-blocking socket operation could not be completed immediately.\r\n";
    case platform::kWsaEMsgSize:
        return "A message sent on a datagram socket was larger than the internal message buffer or some other "
               "network limit, or the buffer used to receive a datagram was smaller than the datagram itself.\r\n";
    case platform::kWsaEConnReset:
        return "An existing connection was forcibly closed by the remote host.\r\n";
    case platform::kWsaETimedOut:
        return "A connection attempt failed because the connected party did not properly respond after a period of "
               "time, or established connection failed because connected host has failed to respond.\r\n";
    case platform::kWsaEConnRefused:
        return "No connection could be made because the target machine actively refused it.\r\n";
    default:
        return nullptr;
    }
}

// "a.b.c.d" of four numbers below 65536, formatted as the fixed file version is.
std::string parseVersion(const std::string& digits) {
    unsigned long parts[4] = {0, 0, 0, 0};
    size_t pos = 0;
    for (int i = 0; i < 4; ++i) {
        if (i > 0) {
            if (pos >= digits.size() || digits[pos] != '.')
                return std::string();
            ++pos;
        }
        size_t start = pos;
        while (pos < digits.size() && digits[pos] >= '0' && digits[pos] <= '9' && pos - start < 6)
            parts[i] = parts[i] * 10 + static_cast<unsigned long>(digits[pos++] - '0');
        if (pos == start || parts[i] > 0xFFFF)
            return std::string();
    }
    char buf[32];
    std::snprintf(buf, sizeof(buf), "%d.%d.%d.%d", static_cast<int>(parts[0]), static_cast<int>(parts[1]),
                  static_cast<int>(parts[2]), static_cast<int>(parts[3]));
    return buf;
}

} // namespace

bool QAppManager::clearExpiredLogs(const std::string& folder) {
    auto root = platform::files::Folder::open(folder);
    // A folder that cannot be opened counts as nothing to clear.
    if (!root)
        return true;
    // Today's UTC day number is taken once and used for every file in the tree.
    return cleanFolder(*root, utcDay(static_cast<std::int64_t>(std::time(nullptr))));
}

bool QAppManager::startProcess(const std::string& program, const std::string& commandLine) {
    // The command-line text is the child's whole command line, so its first word is the child's
    // argv[0]; with no text at all the child gets its own path there.
    std::vector<std::string> args = platform::process::splitCommandLine(commandLine);
    // A nonzero result is the platform's error code for the failed start.
    if (unsigned long err = platform::process::startDetached({program, args})) {
        LOG_ERROR("createprocess failed,err : ", err);
        return false;
    }
    return true;
}

std::string QAppManager::formatErrorMessage(unsigned long code) {
    if (const char* text = windowsMessage(code))
        return text;
    // Beyond the Windows texts, only codes up to 4095 are looked up; the rest give empty text.
    if (code > 4095)
        return std::string();
    char buf[256];
    // This uses the strerror_r form that returns the text pointer, which may or may not be buf.
    const char* text = ::strerror_r(static_cast<int>(code), buf, sizeof(buf));
    // An unknown number gives empty text rather than the library's "Unknown error" line.
    if (!text || std::strncmp(text, "Unknown error", 13) == 0)
        return std::string();
    return std::string(text) + "\r\n";
}

std::string QAppManager::getFileVersion(const std::string& path) {
    static const std::string marker = std::string("BRINDLEWAY_FILE_") + "VERSION=";
    constexpr size_t kVersionRoom = 4 * 6 + 3; // four numbers of up to 6 digits and three dots
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return std::string();
    std::string window;
    // The file is read in 64 KiB chunks into a sliding window, so a large binary is never held
    // whole.
    std::vector<char> chunk(1 << 16);
    while (true) {
        in.read(chunk.data(), static_cast<std::streamsize>(chunk.size()));
        std::streamsize got = in.gcount();
        if (got <= 0)
            break;
        window.append(chunk.data(), static_cast<size_t>(got));
        // A short read means end of file; from then on a marker near the end of the window is
        // parsed with whatever bytes remain.
        const bool atEnd = !in;
        size_t at = 0;
        while ((at = window.find(marker, at)) != std::string::npos) {
            size_t start = at + marker.size();
            if (!atEnd && window.size() - start < kVersionRoom)
                break; // the number may go on in the next chunk
            std::string v = parseVersion(window.substr(start, kVersionRoom));
            if (!v.empty())
                return v;
            // A marker followed by no valid version does not end the search; later markers are
            // still tried.
            at = start;
        }
        if (atEnd)
            break;
        // Keep enough of the end to find a marker cut in two.
        size_t keep = marker.size() + kVersionRoom;
        // After a break the window is cut back to start at the pending marker; otherwise only the
        // last marker-length-plus-27 bytes are kept.
        if (at != std::string::npos)
            window.erase(0, at);
        else if (window.size() > keep)
            window.erase(0, window.size() - keep);
    }
    return std::string();
}

// Errors from unlink are dropped.
void QAppManager::deleteFile(const std::string& path) {
    ::unlink(path.c_str());
}

void QAppManager::consolePrint(const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    std::vfprintf(stdout, format, ap);
    va_end(ap);
    // Flushed at once, so each line shows even when stdout is a pipe or a file.
    std::fflush(stdout);
}

} // namespace Utils
