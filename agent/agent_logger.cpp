#include "agent/agent_logger.h"

#include "platform/environment.h"
#include "platform/thread.h"

#include <SimpleIni.h>

#include <chrono>
#include <cstdarg>
#include <ctime>
#include <memory>
#include <new>
#include <unistd.h>

bool CMutexLock::Lock() {
    mutex_.lock();
    return true;
}

bool CMutexLock::Unlock() {
    mutex_.unlock();
    return true;
}

const char* agentLevelName(int level) {
    switch (level) {
    case kLogInfo:
        return "- Info  -";
    case kLogWarning:
        return "+Warning+";
    case kLogError:
        return "* Error *";
    case kLogDebug:
        return "= Debug =";
    default:
        return "?unknown?";
    }
}

filelog::filelog() = default;

// Whatever is still buffered is dropped: every log call has already written its own line out.
filelog::~filelog() = default;

void filelog::configure(const std::string& iniPath) {
    // Without a readable file every default stays. Values are taken as SimpleIni reads them
    // (decimal or "0x" hexadecimal; the default for anything else).
    std::FILE* file = std::fopen(iniPath.c_str(), "rb");
    if (!file)
        return;
    CSimpleIniA ini;
    const SI_Error loaded = ini.LoadFile(file);
    std::fclose(file);
    if (loaded < 0)
        return;
    fileCount_ = static_cast<uint16_t>(ini.GetLongValue("LOGGER", "FILE_MAX_COUNT", 0));
    maxFileSize_ = static_cast<uint64_t>(static_cast<uint32_t>(ini.GetLongValue("LOGGER", "MAXSIZE", 16))) * 1048576u;
    mask_ = static_cast<uint32_t>(ini.GetLongValue("LOGGER", "MASK", -1));
    folder_ = ini.GetValue("LOGGER", "PATH", "");
}

bool filelog::log(int level, const char*, const char*, int, const char* format, ...) {
    if (!enabled_ || (static_cast<uint32_t>(level) & mask_) == 0)
        return true;

    auto now = std::chrono::system_clock::now();
    std::time_t seconds = std::chrono::system_clock::to_time_t(now);
    int millis =
        static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000);
    std::tm local{};
    localtime_r(&seconds, &local);

    std::unique_ptr<char[]> text(new (std::nothrow) char[kMaxMessage + 1]);
    if (!text) {
        std::fprintf(out_, "not enought memory!\n");
        return false;
    }
    va_list args;
    va_start(args, format);
    std::vsnprintf(text.get(), kMaxMessage + 1, format, args);
    va_end(args);

    char stamp[64];
    std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &local);
    char head[128];
    std::snprintf(head, sizeof head, "[%ld]\t%s.%03d\t%s\t", static_cast<long>(platform::currentThreadId()), stamp,
                  millis, agentLevelName(level));
    std::string line = head;
    line += text.get();
    line += "\r\n";

    bufferLock_.Lock();
    std::string& writer = buffers_[1 - outIndex_];
    if (writer.size() + line.size() < kMaxBuffer)
        writer += line;
    bufferLock_.Unlock();

    writeOut();
    return true;
}

void filelog::writeOut() {
    // The output lock is always taken before the buffer lock.
    while (true) {
        outputLock_.Lock();
        bufferLock_.Lock();
        if (buffers_[outIndex_].empty())
            outIndex_ = 1 - outIndex_;
        std::string& selected = buffers_[outIndex_];
        bufferLock_.Unlock();
        if (selected.empty()) {
            outputLock_.Unlock();
            return;
        }
        // There is no debugger to tell here; the standard output stream is the one sink.
        std::fprintf(out_, "%s", selected.c_str());
        std::fflush(out_);
        selected.clear();
        bufferLock_.Lock();
        outIndex_ = 1 - outIndex_;
        bufferLock_.Unlock();
        outputLock_.Unlock();
    }
}

flogger& agentLogger() {
    static flogger* instance = [] {
        static flogger logger;
        logger.configure(platform::appDir() + "/config.ini");
        return &logger;
    }();
    return *instance;
}
