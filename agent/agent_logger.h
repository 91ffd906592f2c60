// The agent program's own logger: each line carries the thread id, the local time with
// milliseconds and a level name, and goes at once to the standard output stream. Its settings
// come from the [LOGGER] section of config.ini; it writes no file.
#pragma once

#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>

// The lock interface the logger's buffers are guarded with.
class ILockItem {
public:
    virtual bool Lock() = 0;
    virtual bool Unlock() = 0;
    virtual ~ILockItem() = default;
};

// An unnamed mutex, not owned at creation.
class CMutexLock : public ILockItem {
public:
    bool Lock() override;
    bool Unlock() override;

private:
    std::mutex mutex_;
};

// Log levels; a line is written when its level ANDed with the mask is not 0.
enum AgentLogLevel : int { kLogInfo = 1, kLogWarning = 2, kLogError = 4, kLogDebug = 8 };

class filelog {
public:
    filelog();
    virtual ~filelog();
    filelog(const filelog&) = delete;
    filelog& operator=(const filelog&) = delete;

    // Reads the [LOGGER] section of `iniPath`; a missing or unreadable file keeps the defaults.
    void configure(const std::string& iniPath);
    // Formats and writes one line. `file`, `function` and `line` are accepted and not written.
    // False only when the text buffer cannot be allocated.
    bool log(int level, const char* file, const char* function, int line, const char* format, ...)
        __attribute__((format(printf, 6, 7)));

    uint32_t mask() const { return mask_; }
    const std::string& folder() const { return folder_; }
    uint64_t maxFileSize() const { return maxFileSize_; }
    uint16_t fileCount() const { return fileCount_; }

    // Where lines go; the standard output stream unless a test redirects them.
    void setOutputForTest(FILE* out) { out_ = out; }

    static constexpr size_t kMaxMessage = 10240;
    static constexpr size_t kMaxBuffer = 1048576;

private:
    void writeOut();

    bool enabled_ = true;
    uint32_t mask_ = 0xFFFFFFFFu;
    std::string buffers_[2];
    int outIndex_ = 0; // the buffer the output step empties next; writers append to the other
    CMutexLock bufferLock_;
    CMutexLock outputLock_;
    std::string folder_ = ".";
    uint64_t maxFileSize_ = 16ull * 1048576;
    uint16_t fileCount_ = 0;
    FILE* out_ = stdout;
};

class flogger : public filelog {};

// The one process-wide logger, configured from config.ini in the program's folder on first use.
flogger& agentLogger();
// The level name of a line ("?unknown?" for a level that is not one of the four).
const char* agentLevelName(int level);

#define AGENT_LOG(level, ...) agentLogger().log((level), "InstallDriver", __func__, __LINE__, __VA_ARGS__)
