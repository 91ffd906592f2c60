// The process-wide log writer. A line (time stamp, level, place, message parts, line end) is
// assembled whole and written with one write(2) under the line lock and the piece lock: the file
// is opened for appending, so each line stands whole even beside another process appending to the
// same file, and a crash loses at most the line being written. What others send cannot fill the
// disk through it: text from outside is cut at a bound, and a line that comes again and again is
// written a limited number of times, then counted.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <type_traits>
#include <unordered_map>
#include <vector>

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

// The bytes of one line or piece as they go to the file: values formatted as the log writes them,
// every "\n" as CR LF (as a text-mode stream writes it). While escaping is on, line breaks and
// other control characters are written as \r, \n and \xNN instead, so that text from outside
// (a frame body, a serial) cannot end the line or forge another one, and each such part is cut
// after kOutsidePartLimit bytes, with "...(N more bytes)" in place of the rest.
class LogText {
public:
    static constexpr size_t kOutsidePartLimit = 1024;

    void setEscaping(bool on) { escaping_ = on; }
    // A message that ends in CR LF (a system error text does) keeps that last CR LF as it is, also
    // when it came escaped: nothing can follow it on the line but the line end.
    void keepFinalLineBreak();
    LogText& operator<<(const char* s);
    LogText& operator<<(char* s) { return *this << static_cast<const char*>(s); }
    LogText& operator<<(const std::string& s);
    LogText& operator<<(const QString& s);
    LogText& operator<<(const QByteArray& s);
    LogText& operator<<(int v);
    LogText& operator<<(long v);
    LogText& operator<<(long long v);
    LogText& operator<<(unsigned short v);
    LogText& operator<<(unsigned int v);
    LogText& operator<<(unsigned long v);
    LogText& operator<<(unsigned long long v);
    LogText& operator<<(bool v) { return *this << static_cast<int>(v); }
    LogText& operator<<(double v);
    LogText& operator<<(const void* p);
    template <typename E, typename = std::enable_if_t<std::is_enum<E>::value>> LogText& operator<<(E e) {
        return *this << static_cast<int>(e);
    }
    void append(const char* data, size_t n);
    // Text already in the file's form, taken as it is.
    void append(const LogText& other) { bytes_ += other.bytes_; }
    const std::string& bytes() const { return bytes_; }
    // What the program's own literal texts make of the line, whatever the values: a hash of them
    // and the first of them.
    uint64_t literalHash() const { return literalHash_; }
    const std::string& firstLiteral() const { return firstLiteral_; }

private:
    std::string bytes_;
    bool escaping_ = false;
    bool endsInEscapedCrLf_ = false;
    uint64_t literalHash_ = 14695981039346656037ull; // FNV-1a
    std::string firstLiteral_;
};

// How one message part goes into a line: the program's own literal texts as they stand, every
// other text (strings, buffers, pointers to text) escaped.
template <typename T> void appendLogPart(LogText& out, const T& v) {
    out.setEscaping(true);
    out << v;
}
template <size_t N> void appendLogPart(LogText& out, const char (&literal)[N]) {
    out.setEscaping(false);
    out << literal;
}
template <size_t N> void appendLogPart(LogText& out, char (&buffer)[N]) {
    out.setEscaping(true);
    out << static_cast<const char*>(buffer);
}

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

    // One piece on its own: formatted, then one write.
    template <typename T> Logger& operator<<(T&& v) {
        LogText t;
        appendLogPart(t, v);
        writeBytes(t.bytes());
        return *this;
    }

    // The log-line step: time stamp, level, place (may be null), the parts, line end. The parts
    // are formatted before the line lock; the stamp (the local time now) is taken under it, so
    // that lines stand in the order of their stamps, and the whole line goes out in one write.
    template <typename... Parts> static void line(Level level, const char* place, int lineNo, Parts&&... parts) {
        std::shared_ptr<Logger> log = acquire();
        if (!log)
            return;
        LogText body;
        (void)std::initializer_list<int>{(appendLogPart(body, parts), 0)...};
        body.keepFinalLineBreak();
        body.setEscaping(false);
        body.append("\n", 1);
        std::unique_lock<std::mutex> lineLock(log->lineLock_, std::defer_lock);
        if (lineStyle() == Standard)
            lineLock.lock();
        LogText text;
        const bool written = log->admit(level, place, lineNo, body, text);
        if (written) {
            log->writeHead(text, level, place, lineNo);
            text.append(body);
        }
        log->writeBytes(text.bytes());
    }

    // Of one statement (level, place, line number and the literal texts, whatever the values), at
    // most kLinesPerPeriod lines are written in each period of kLinePeriodMs (scaled); the rest
    // are counted, and once the period is over one line of the statement says how many were left
    // out: "(N more lines like this left out)" after its first literal text.
    static constexpr unsigned kLinesPerPeriod = 100;
    static constexpr int kLinePeriodMs = 10000;

    // "void CKPService::launch()" gives "CKPService::launch"; lambdas keep their enclosing method.
    // With `className`, the method is named under that class instead of its own qualification.
    static std::string placeFromSignature(const char* prettyFunction, const char* className = nullptr);
    const std::string& path() const { return path_; }

private:
    // How often one statement was written and left out in its current period.
    struct Tally {
        long long periodStartMs = 0;
        unsigned written = 0;
        unsigned long long leftOut = 0;
        Level level = Info;
        std::string place;
        bool hasPlace = false;
        int lineNo = 0;
        std::string firstLiteral;
    };

    Logger(const std::string& path, bool append);
    static std::shared_ptr<Logger> acquire();
    void writeHead(LogText& out, Level level, const char* place, int lineNo);
    // Bytes already in the file's form, in one write under the piece lock.
    void writeBytes(const std::string& bytes);
    // Whether this line of its statement is written; `out` gets the count lines of statements
    // whose period is over, which go out first.
    bool admit(Level level, const char* place, int lineNo, const LogText& body, LogText& out);
    void writeLeftOut(Tally& t, LogText& out);

    std::string path_;
    int fd_ = -1;
    CCritSec pieceLock_;
    std::mutex lineLock_;
    std::mutex tallyLock_; // after the line lock, before the piece lock
    long long periodMs_;
    std::unordered_map<uint64_t, Tally> tallies_;
    std::vector<uint64_t> leftOutKeys_; // statements with lines left out in their period
    long long nextPeriodEndMs_ = 0;     // the earliest end among them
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
