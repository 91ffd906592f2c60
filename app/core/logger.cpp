#include "app/core/logger.h"

#include <QByteArray>
#include <QString>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <climits>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <iostream>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/environment.h"

namespace {

std::mutex g_instanceLock; // guards the pointer only, never held while writing
std::shared_ptr<Logger> g_instance;
std::atomic<int> g_lineStyle{Logger::Standard};

std::string formatStamp(long long epochMs) {
    time_t secs = static_cast<time_t>(epochMs / 1000);
    struct tm lt {};
    localtime_r(&secs, &lt);
    char buf[64];
    std::snprintf(buf, sizeof(buf), "%d.%.2d.%.2d %.2d:%.2d:%.2d:%.3d", lt.tm_year + 1900, lt.tm_mon + 1, lt.tm_mday,
                  lt.tm_hour, lt.tm_min, lt.tm_sec, static_cast<int>(epochMs % 1000));
    return buf;
}

std::string formatFirstGenStamp(long long epochMs) {
    time_t secs = static_cast<time_t>(epochMs / 1000);
    struct tm lt {};
    localtime_r(&secs, &lt);
    char buf[64];
    std::snprintf(buf, sizeof(buf), "%d.%.2d.%.2d %.2d:%.2d:%.3d ", lt.tm_year + 1900, lt.tm_mon + 1, lt.tm_mday,
                  lt.tm_hour, lt.tm_min, lt.tm_sec);
    return buf;
}

long long nowMs() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

// Periods of the line count: the clock that setting the time does not move.
long long monotonicMs() {
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

uint64_t fnv1a(uint64_t h, const void* data, size_t n) {
    const unsigned char* p = static_cast<const unsigned char*>(data);
    for (size_t i = 0; i < n; ++i) {
        h ^= p[i];
        h *= 1099511628211ull;
    }
    return h;
}

// UTF-8: a byte that continues a character, and one that starts a character of two or more bytes.
// Bytes of 0x80 and above go to the file as they are, one for one.
bool isContinuation(unsigned char c) {
    return (c & 0xC0) == 0x80;
}
bool isLead(unsigned char c) {
    return c >= 0xC0;
}

// Enough of a statement's first literal text to tell it in the line that counts what was left out.
constexpr size_t kFirstLiteralMax = 120;

// Skips a bracketed run starting at s[i] (one of "(<[") and returns the index after its closer.
size_t skipGroup(const std::string& s, size_t i) {
    int depth = 0;
    for (; i < s.size(); ++i) {
        char c = s[i];
        if (c == '(' || c == '<' || c == '[')
            ++depth;
        else if (c == ')' || c == '>' || c == ']') {
            if (--depth == 0)
                return i + 1;
        }
    }
    return s.size();
}

} // namespace

Logger* Logger::instance(const std::string& path, bool append) {
    std::lock_guard<std::mutex> lock(g_instanceLock);
    if (!g_instance && !path.empty())
        g_instance.reset(new Logger(path, append));
    return g_instance.get();
}

std::shared_ptr<Logger> Logger::acquire() {
    std::lock_guard<std::mutex> lock(g_instanceLock);
    return g_instance;
}

void Logger::destroyInstance() {
    std::shared_ptr<Logger> old;
    {
        std::lock_guard<std::mutex> lock(g_instanceLock);
        old.swap(g_instance);
    }
    // The file closes when the last writer holding the object lets it go.
}

Logger::Logger(const std::string& path, bool append)
    : path_(path), periodMs_(platform::scaled(std::chrono::milliseconds(kLinePeriodMs)).count()) {
    try {
        auto slash = path.rfind('/');
        if (slash != std::string::npos && slash > 0)
            platform::makePath(path.substr(0, slash), 0700);
        int flags = O_WRONLY | O_CREAT | O_CLOEXEC | (append ? O_APPEND : O_TRUNC);
        // The log names sessions, serials and addresses: the owner's alone, also a file an older build made.
        fd_ = ::open(path.c_str(), flags, 0600);
        if (fd_ >= 0)
            ::fchmod(fd_, 0600);
    } catch (const std::exception& e) {
        std::cerr << "create log failed,path=" << path << "exception=" << e.what() << std::endl;
        fd_ = -1;
    }
}

Logger::~Logger() {
    // What was left out up to the end is told before the file closes.
    LogText out;
    {
        std::lock_guard<std::mutex> lock(tallyLock_);
        for (uint64_t key : leftOutKeys_)
            writeLeftOut(tallies_[key], out);
        leftOutKeys_.clear();
    }
    writeBytes(out.bytes());
    if (fd_ >= 0)
        ::close(fd_);
}

bool Logger::admit(Level level, const char* place, int lineNo, const LogText& body, LogText& out) {
    uint64_t key = body.literalHash();
    const int levelNo = level;
    key = fnv1a(key, &levelNo, sizeof(levelNo));
    key = fnv1a(key, &lineNo, sizeof(lineNo));
    if (place)
        key = fnv1a(key, place, std::strlen(place));
    const long long now = monotonicMs();
    std::lock_guard<std::mutex> lock(tallyLock_);
    // Statements whose period is over say what they left out, before this line.
    if (!leftOutKeys_.empty() && now >= nextPeriodEndMs_) {
        long long next = LLONG_MAX;
        for (size_t i = 0; i < leftOutKeys_.size();) {
            Tally& t = tallies_[leftOutKeys_[i]];
            if (now - t.periodStartMs >= periodMs_) {
                writeLeftOut(t, out);
                leftOutKeys_[i] = leftOutKeys_.back();
                leftOutKeys_.pop_back();
            } else {
                next = std::min(next, t.periodStartMs + periodMs_);
                ++i;
            }
        }
        nextPeriodEndMs_ = next;
    }
    auto [it, fresh] = tallies_.try_emplace(key);
    Tally& t = it->second;
    if (fresh) {
        t.level = level;
        t.hasPlace = place != nullptr;
        if (place)
            t.place = place;
        t.lineNo = lineNo;
        t.firstLiteral = body.firstLiteral();
    }
    if (fresh || now - t.periodStartMs >= periodMs_) {
        t.periodStartMs = now;
        t.written = 1;
        return true;
    }
    if (t.written < kLinesPerPeriod) {
        ++t.written;
        return true;
    }
    if (t.leftOut++ == 0) {
        const long long end = t.periodStartMs + periodMs_;
        nextPeriodEndMs_ = leftOutKeys_.empty() ? end : std::min(nextPeriodEndMs_, end);
        leftOutKeys_.push_back(key);
    }
    return false;
}

void Logger::writeLeftOut(Tally& t, LogText& out) {
    writeHead(out, t.level, t.hasPlace ? t.place.c_str() : nullptr, t.lineNo);
    out.setEscaping(false);
    out << t.firstLiteral << "(" << t.leftOut << " more lines like this left out)\n";
    t.leftOut = 0;
}

void Logger::setLineStyle(LineStyle style) {
    g_lineStyle = style;
}
Logger::LineStyle Logger::lineStyle() {
    return static_cast<LineStyle>(g_lineStyle.load());
}

std::string Logger::timestamp() {
    return lineStyle() == FirstGen ? formatFirstGenStamp(nowMs()) : formatStamp(nowMs());
}

void Logger::writeBytes(const std::string& bytes) {
    CAutoLock lock(&pieceLock_);
    if (fd_ < 0 || bytes.empty())
        return;
    const char* p = bytes.data();
    size_t left = bytes.size();
    while (left > 0) {
        ssize_t w = ::write(fd_, p, left);
        if (w < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        p += w;
        left -= static_cast<size_t>(w);
    }
}

void Logger::writeHead(LogText& out, Level level, const char* place, int lineNo) {
    if (lineStyle() == FirstGen) {
        out << formatFirstGenStamp(nowMs());
        out << "[" << static_cast<unsigned long>(::getpid()) << "]";
        out << (level == Error ? "[ERROR]:" : "[INFO]:");
        if (place)
            out << place << lineNo;
        return;
    }
    // Taken under the line lock: the local time now, also when the clock has been set back.
    out << formatStamp(nowMs());
    out << (level == Error ? "[ERROR]:" : "[INFO]:");
    if (place)
        out << place << lineNo;
}

void LogText::append(const char* data, size_t n) {
    static const char kHex[] = "0123456789ABCDEF";
    if (n == 0)
        return;
    if (!escaping_) {
        literalHash_ = fnv1a(literalHash_, data, n);
        if (firstLiteral_.empty()) {
            // One line of it: a line break would split the count's line.
            size_t k = 0;
            while (k < n && k < kFirstLiteralMax && data[k] != '\r' && data[k] != '\n')
                ++k;
            firstLiteral_.assign(data, k);
        }
    }
    endsInEscapedCrLf_ = escaping_ && n >= 2 && data[n - 2] == '\r' && data[n - 1] == '\n';
    const size_t partStart = bytes_.size();
    bytes_.reserve(bytes_.size() + std::min(n, kOutsidePartLimit) + 8);
    for (size_t i = 0; i < n; ++i) {
        const unsigned char c = static_cast<unsigned char>(data[i]);
        if (escaping_ && bytes_.size() - partStart >= kOutsidePartLimit) {
            // Cut at the bound, between characters: a character the bound falls inside goes
            // whole, stepping back over its continuation bytes (at most 3) to its lead byte. Text
            // that is no character there is cut at the bound all the same.
            size_t back = 0;
            if (isContinuation(c)) {
                size_t k = 0;
                while (k < 3 && bytes_.size() - k > partStart &&
                       isContinuation(static_cast<unsigned char>(bytes_[bytes_.size() - 1 - k])))
                    ++k;
                if (bytes_.size() - k > partStart && isLead(static_cast<unsigned char>(bytes_[bytes_.size() - 1 - k])))
                    back = k + 1;
            }
            bytes_.resize(bytes_.size() - back);
            bytes_ += "...(" + std::to_string(n - i + back) + " more bytes)";
            endsInEscapedCrLf_ = false;
            return;
        }
        if (!escaping_) {
            if (c == '\n')
                bytes_ += "\r\n";
            else
                bytes_ += static_cast<char>(c);
        } else if (c == '\r') {
            bytes_ += "\\r";
        } else if (c == '\n') {
            bytes_ += "\\n";
        } else if (c < 0x20 || c == 0x7F) {
            bytes_ += "\\x";
            bytes_ += kHex[c >> 4];
            bytes_ += kHex[c & 0xF];
        } else {
            bytes_ += static_cast<char>(c);
        }
    }
}

void LogText::keepFinalLineBreak() {
    if (!endsInEscapedCrLf_)
        return;
    bytes_.resize(bytes_.size() - 4); // the escaped "\r\n"
    bytes_ += "\r\r\n";
    endsInEscapedCrLf_ = false;
}

LogText& LogText::operator<<(const char* s) {
    if (s)
        append(s, std::char_traits<char>::length(s));
    return *this;
}

LogText& LogText::operator<<(const std::string& s) {
    append(s.data(), s.size());
    return *this;
}

LogText& LogText::operator<<(const QString& s) {
    return *this << s.toUtf8();
}

LogText& LogText::operator<<(const QByteArray& s) {
    append(s.constData(), static_cast<size_t>(s.size()));
    return *this;
}

LogText& LogText::operator<<(int v) {
    return *this << std::to_string(v);
}
LogText& LogText::operator<<(long v) {
    return *this << std::to_string(v);
}
LogText& LogText::operator<<(long long v) {
    return *this << std::to_string(v);
}
LogText& LogText::operator<<(unsigned short v) {
    return *this << std::to_string(v);
}
LogText& LogText::operator<<(unsigned int v) {
    return *this << std::to_string(v);
}
LogText& LogText::operator<<(unsigned long v) {
    return *this << std::to_string(v);
}
LogText& LogText::operator<<(unsigned long long v) {
    return *this << std::to_string(v);
}

LogText& LogText::operator<<(double v) {
    char buf[64];
    std::snprintf(buf, sizeof(buf), "%g", v);
    return *this << buf;
}

LogText& LogText::operator<<(const void* p) {
    char buf[32];
    std::snprintf(buf, sizeof(buf), "%0*" PRIXPTR, static_cast<int>(2 * sizeof(void*)), reinterpret_cast<uintptr_t>(p));
    return *this << buf;
}

std::string Logger::placeFromSignature(const char* prettyFunction, const char* className) {
    std::string s = prettyFunction ? prettyFunction : "";
    auto with = s.find(" [with ");
    if (with != std::string::npos)
        s.erase(with);
    // Classes of an anonymous namespace log under their own name. Taken out first: clang's
    // spelling opens with a bracket, which would read as the parameter list.
    for (const char* anonymous : {"(anonymous namespace)::", "{anonymous}::"}) {
        const std::string a = anonymous;
        for (auto pos = s.find(a); pos != std::string::npos; pos = s.find(a, pos))
            s.erase(pos, a.size());
    }
    // The name starts after the last blank outside brackets before the parameter list.
    size_t nameStart = 0;
    size_t i = 0;
    while (i < s.size()) {
        char c = s[i];
        if (c == '<' || c == '[') {
            i = skipGroup(s, i);
            continue;
        }
        if (c == '(')
            break;
        if (c == ' ') {
            // "operator ()" and friends keep their blank
            if (s.compare(i >= 8 ? i - 8 : 0, 8, "operator") != 0)
                nameStart = i + 1;
        }
        ++i;
    }
    std::string name = s.substr(nameStart, i - nameStart);
    if (className) {
        auto last = name.rfind("::");
        name = std::string(className) + "::" + (last == std::string::npos ? name : name.substr(last + 2));
    }
    // What follows the parameter list: qualifiers, or "::<lambda(...)>" for code inside lambdas.
    std::string rest = i < s.size() ? s.substr(skipGroup(s, i)) : std::string();
    // g++ names a lambda "<lambda(...)>", clang "(anonymous class)".
    int lambdas = 0;
    for (const char* lambda : {"<lambda", "(anonymous class)"})
        for (size_t pos = rest.find(lambda); pos != std::string::npos; pos = rest.find(lambda, pos + 1))
            ++lambdas;
    for (int k = 0; k < lambdas; ++k)
        name += "::<lambda>";
    if (lambdas > 0)
        name += "::operator ()";
    return name;
}
