// The SDK's own log files: one per client (KPOpenClientLog) and one shared by clients without one.
#pragma once

#include <memory>
#include <mutex>
#include <string>

namespace kpsdk {

class SdkLog {
public:
    // Opens (creates) the file; append false truncates it. Null when the file cannot be opened.
    static std::shared_ptr<SdkLog> open(const std::string& path, const std::string& name, bool append);
    ~SdkLog();
    SdkLog(const SdkLog&) = delete;
    SdkLog& operator=(const SdkLog&) = delete;
    void write(const std::string& text);
    const std::string& path() const { return path_; }

private:
    SdkLog(int fd, std::string path, std::string name) : fd_(fd), path_(std::move(path)), name_(std::move(name)) {}
    std::mutex m_;
    int fd_;
    std::string path_;
    std::string name_;
};

// The file a KPOpenClientLog argument pair names: a ".log" path is the file itself, otherwise the
// folder (created) holds <name>.log, "kpsdk.log" without a name.
std::string clientLogPath(const std::string& pathOrFolder, const char* name);

} // namespace kpsdk
