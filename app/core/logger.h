// The process-wide log writer. A line is written piece by piece (time stamp, level, place,
// message parts, line end), each piece one flushed write under the piece lock; the line lock
// keeps the pieces of one line together, so lines of one process never interleave.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <type_traits>

class QString;
class QByteArray;

// A critical section owned by value; entered and left only through CAutoLock.
class CCritSec {
public:
    CCritSec() = default;
    CCritSec(const CCritSec&) = delete;
    CCritSec& operator=(const CCritSec&) = delete;
    void lock() { m_.lock(); }
    void unlock() { m_.unlock(); }

private:
    std::recursive_mutex m_; // a Win32 critical section may be re-entered by its owner
};

class CAutoLock {
public:
    explicit CAutoLock(CCritSec* cs) : cs_(cs) { cs_->lock(); }
    ~CAutoLock() { cs_->unlock(); }
    CAutoLock(const CAutoLock&) = delete;
    CAutoLock& operator=(const CAutoLock&) = delete;

private:
    CCritSec* cs_;
};

class Logger {
public:
    enum Level { Info, Error };
    // Standard: "stamp:ms" and whole lines. FirstGen: "stamp " (seconds printed with three digits,
    // no milliseconds), then "[pid]", and no line lock (pieces of two threads' lines may interleave).
    enum LineStyle { Standard, FirstGen };
    // Chosen once by the program before the first line.
    static void setLineStyle(LineStyle style);
    static LineStyle lineStyle();

    // The process-wide instance; created on the first call with a non-empty path.
    static Logger* instance(const std::string& path = std::string(), bool append = true);
    // Closes the file and drops the instance. A writer still inside a line keeps the object alive
    // until its line is complete. Harmless when no instance exists.
    static void destroyInstance();
    // Local time as "%d.%.2d.%.2d %.2d:%.2d:%.2d:%.3d" (FirstGen: "%d.%.2d.%.2d %.2d:%.2d:%.3d ").
    static std::string timestamp();

    ~Logger();
    Logger(const Logger&) = delete;
    Logger& operator=(const Logger&) = delete;

    Logger& operator<<(const char* s);
    Logger& operator<<(char* s) { return *this << static_cast<const char*>(s); }
    Logger& operator<<(const std::string& s);
    Logger& operator<<(const QString& s);
    Logger& operator<<(const QByteArray& s);
    Logger& operator<<(int v);
    Logger& operator<<(long v);
    Logger& operator<<(long long v);
    Logger& operator<<(unsigned short v);
    Logger& operator<<(unsigned int v);
    Logger& operator<<(unsigned long v);
    Logger& operator<<(unsigned long long v);
    Logger& operator<<(bool v) { return *this << static_cast<int>(v); }
    Logger& operator<<(double v);
    Logger& operator<<(const void* p);
    template <typename E, typename = std::enable_if_t<std::is_enum<E>::value>> Logger& operator<<(E e) {
        return *this << static_cast<int>(e);
    }

    // The log-line step: time stamp, level, place (may be null), the parts, line end.
    template <typename... Parts> static void line(Level level, const char* place, int lineNo, const Parts&... parts) {
        std::shared_ptr<Logger> log = acquire();
        if (!log)
            return;
        std::unique_lock<std::mutex> lineLock(log->lineLock_, std::defer_lock);
        if (lineStyle() == Standard)
            lineLock.lock();
        log->writeHead(level, place, lineNo);
        (void)std::initializer_list<int>{((*log << parts), 0)...};
        log->writeRaw("\n", 1);
    }

    // "void CKPService::launch()" gives "CKPService::launch"; lambdas keep their enclosing method.
    // With `className`, the method is named under that class instead of its own qualification.
    static std::string placeFromSignature(const char* prettyFunction, const char* className = nullptr);
    const std::string& path() const { return path_; }

private:
    Logger(const std::string& path, bool append);
    static std::shared_ptr<Logger> acquire();
    void writeHead(Level level, const char* place, int lineNo);
    // One piece: "\n" is written as CR LF, as a text-mode stream does.
    void writeRaw(const char* data, size_t n);

    std::string path_;
    int fd_ = -1;
    CCritSec pieceLock_;
    std::mutex lineLock_;
    long long lastStampMs_ = 0;
};

// A class that does the main window's work logs under the window's name: it declares
// `static constexpr const char* kLogPlaceClass = "CMainFrame";`, which name lookup in its methods
// finds before this one.
constexpr const char* kLogPlaceClass = nullptr;

// Lines of class methods carry the place piece (Class::method and the line number);
// lines of free functions and main use the _F forms, which have none.
#define BW_LOG_PLACE()                                                                                                 \
    ([](const char* f, const char* cls) -> const char* {                                                               \
        static const std::string place = Logger::placeFromSignature(f, cls);                                           \
        return place.c_str();                                                                                          \
    }(__PRETTY_FUNCTION__, kLogPlaceClass))
#define LOG_INFO(...) Logger::line(Logger::Info, BW_LOG_PLACE(), __LINE__, __VA_ARGS__)
#define LOG_ERROR(...) Logger::line(Logger::Error, BW_LOG_PLACE(), __LINE__, __VA_ARGS__)
#define LOG_INFO_F(...) Logger::line(Logger::Info, nullptr, 0, __VA_ARGS__)
#define LOG_ERROR_F(...) Logger::line(Logger::Error, nullptr, 0, __VA_ARGS__)
