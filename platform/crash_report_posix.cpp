// The crash-report library on POSIX signals. Everything a report needs besides the signal is
// formatted beforehand into one immutable text, so the handler only makes a folder and writes:
// no allocation and no lock on the crashing path.
#include "platform/crash_report.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <dlfcn.h>
#include <execinfo.h>
#include <fcntl.h>
#include <memory>
#include <mutex>
#include <new>
#include <pthread.h>
#include <string>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <vector>

// ThreadSanitizer starts threads through its own pthread_create, which a definition in the
// executable would shadow (clang links the runtime statically), so such a build keeps the default.
#if defined(__SANITIZE_THREAD__)
#define BW_CRASH_THREAD_ALT_STACKS 0
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define BW_CRASH_THREAD_ALT_STACKS 0
#endif
#endif
#ifndef BW_CRASH_THREAD_ALT_STACKS
#define BW_CRASH_THREAD_ALT_STACKS 1
#endif

namespace platform::crash {

namespace {

constexpr int kFatalSignals[] = {SIGSEGV, SIGABRT, SIGBUS, SIGFPE, SIGILL};
constexpr int kSignalCount = sizeof(kFatalSignals) / sizeof(kFatalSignals[0]);
constexpr int kMaxFrames = 128;

// What the handler reads: the folder and the text after the signal lines.
struct Snapshot {
    std::string folder;
    std::string text;
};

struct State {
    std::mutex mutex;
    bool installed = false;
    InstallRecord record;
    std::vector<std::pair<std::string, std::string>> properties;
    bool screenshotRequested = false;
    int screenshotMode = 0;
    int screenshotQuality = 0;
    struct sigaction previous[kSignalCount] = {};
    // Superseded snapshots stay alive until uninstall: a handler on another thread may still read one.
    std::vector<std::unique_ptr<Snapshot>> snapshots;
};

// Never destroyed: the owner's uninstall may run from another static object's destructor at exit.
State& state() {
    static State* s = new State();
    return *s;
}

std::atomic<const Snapshot*> g_snapshot{nullptr};
std::atomic<bool> g_writing{false};
// Used only when the installing thread has no alternate stack yet, so a stack overflow is reported too.
alignas(16) char g_altStack[64 * 1024];

// One line per value: a line break inside a value would start a new entry.
std::string oneLine(const std::string& v) {
    std::string out = v;
    for (char& c : out)
        if (c == '\n' || c == '\r')
            c = ' ';
    return out;
}

std::string hex(std::uint32_t v) {
    char buf[16];
    std::snprintf(buf, sizeof(buf), "0x%X", v);
    return buf;
}

// Builds the handler's text from the state; called with the state's lock held.
void publish(State& s) {
    auto snap = std::make_unique<Snapshot>();
    snap->folder = s.record.reportFolder;
    std::string& t = snap->text;
    t += "[Install]\n";
    t += "AppName=" + oneLine(s.record.appName) + "\n";
    t += "AppVersion=" + oneLine(s.record.appVersion) + "\n";
    t += "UploadUrl=" + oneLine(s.record.uploadUrl) + "\n";
    t += "DeliverySetting=" + std::to_string(s.record.deliverySetting) + "\n";
    t += "Flags=" + hex(s.record.flags) + "\n";
    t += "ReportSetting=" + std::to_string(s.record.reportSetting) + "\n";
    if (s.screenshotRequested)
        t += "Screenshot=not available (requested " + std::to_string(s.screenshotMode) + ", " +
             std::to_string(s.screenshotQuality) + ")\n";
    else
        t += "Screenshot=not requested\n";
    t += "[Properties]\n";
    for (const auto& p : s.properties)
        t += oneLine(p.first) + "=" + oneLine(p.second) + "\n";
    g_snapshot.store(snap.get());
    s.snapshots.push_back(std::move(snap));
}

// Async-signal-safe helpers.
void writeAll(int fd, const char* data, size_t len) {
    while (len > 0) {
        ssize_t n = ::write(fd, data, len);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        data += n;
        len -= static_cast<size_t>(n);
    }
}

void writeText(int fd, const char* text) {
    writeAll(fd, text, std::strlen(text));
}

// Appends the decimal digits of v to buf at pos (buf must have room for 20 more characters).
size_t appendNumber(char* buf, size_t pos, unsigned long long v) {
    char digits[24];
    size_t n = 0;
    do {
        digits[n++] = static_cast<char>('0' + v % 10);
        v /= 10;
    } while (v > 0);
    while (n > 0)
        buf[pos++] = digits[--n];
    return pos;
}

void writeNumberLine(int fd, const char* label, unsigned long long v) {
    char buf[32];
    size_t pos = appendNumber(buf, 0, v);
    writeText(fd, label);
    writeAll(fd, buf, pos);
    writeText(fd, "\n");
}

void writeReport(const Snapshot& snap, int sig) {
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    char folder[4096];
    size_t len = snap.folder.size();
    if (len + 48 >= sizeof(folder))
        return;
    std::memcpy(folder, snap.folder.data(), len);
    folder[len++] = '/';
    len = appendNumber(folder, len, static_cast<unsigned long long>(now.tv_sec));
    folder[len++] = '_';
    len = appendNumber(folder, len, static_cast<unsigned long long>(::getpid()));
    folder[len] = '\0';
    if (::mkdir(folder, 0700) != 0 && errno != EEXIST)
        return;

    char file[4096 + 32];
    std::memcpy(file, folder, len);
    std::memcpy(file + len, "/report.txt", sizeof("/report.txt"));
    int fd = ::open(file, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd >= 0) {
        writeText(fd, "[Crash]\n");
        writeNumberLine(fd, "Signal=", static_cast<unsigned long long>(sig));
        writeNumberLine(fd, "ProcessId=", static_cast<unsigned long long>(::getpid()));
        writeNumberLine(fd, "Time=", static_cast<unsigned long long>(now.tv_sec));
        writeAll(fd, snap.text.data(), snap.text.size());
        ::close(fd);
    }

    std::memcpy(file + len, "/backtrace.txt", sizeof("/backtrace.txt"));
    fd = ::open(file, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd >= 0) {
        static void* frames[kMaxFrames];
        int n = ::backtrace(frames, kMaxFrames);
        backtrace_symbols_fd(frames, n, fd);
        ::close(fd);
    }
}

int signalIndex(int sig) {
    for (int i = 0; i < kSignalCount; ++i)
        if (kFatalSignals[i] == sig)
            return i;
    return -1;
}

void onFatalSignal(int sig, siginfo_t* info, void*) {
    int saved = errno;
    // One report per process: a second crash, on this thread or another, only ends the process.
    if (!g_writing.exchange(true)) {
        if (const Snapshot* snap = g_snapshot.load())
            writeReport(*snap, sig);
    }
    int i = signalIndex(sig);
    if (i >= 0)
        ::sigaction(sig, &state().previous[i], nullptr);
    // A fault raised by the hardware comes back when the instruction runs again, now under the
    // previous handling; a sent signal is sent once more (it stays pending until this handler returns).
    bool hardwareFault = info != nullptr && info->si_code > 0 && sig != SIGABRT;
    if (!hardwareFault)
        ::raise(sig);
    errno = saved;
}

void ensureAltStack() {
    stack_t current{};
    if (::sigaltstack(nullptr, &current) == 0 && !(current.ss_flags & SS_DISABLE))
        return;
    stack_t ss{};
    ss.ss_sp = g_altStack;
    ss.ss_size = sizeof(g_altStack);
    ss.ss_flags = 0;
    ::sigaltstack(&ss, nullptr);
}

#if BW_CRASH_THREAD_ALT_STACKS
// Every thread started in the process (ours, Qt's, the SDK's) gets an alternate stack of its own
// before its body runs, so a stack overflow on any thread still reaches the handler.
constexpr size_t kThreadAltStackSize = 64 * 1024;

struct ThreadStart {
    void* (*routine)(void*);
    void* arg;
};

pthread_key_t g_altStackKey;
pthread_once_t g_altStackKeyOnce = PTHREAD_ONCE_INIT;

// At thread exit: the stack is taken out of use before it is unmapped.
void releaseThreadAltStack(void* mem) {
    stack_t off{};
    off.ss_flags = SS_DISABLE;
    ::sigaltstack(&off, nullptr);
    ::munmap(mem, kThreadAltStackSize);
}

void makeAltStackKey() {
    ::pthread_key_create(&g_altStackKey, releaseThreadAltStack);
}

void giveThreadAltStack() {
    stack_t current{};
    // A thread that has one already (a sanitizer runtime gives its own) keeps it.
    if (::sigaltstack(nullptr, &current) == 0 && !(current.ss_flags & SS_DISABLE))
        return;
    void* mem =
        ::mmap(nullptr, kThreadAltStackSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
    if (mem == MAP_FAILED)
        return;
    stack_t ss{};
    ss.ss_sp = mem;
    ss.ss_size = kThreadAltStackSize;
    if (::sigaltstack(&ss, nullptr) != 0) {
        ::munmap(mem, kThreadAltStackSize);
        return;
    }
    ::pthread_once(&g_altStackKeyOnce, makeAltStackKey);
    ::pthread_setspecific(g_altStackKey, mem);
}

void* threadTrampoline(void* p) {
    ThreadStart start = *static_cast<ThreadStart*>(p);
    delete static_cast<ThreadStart*>(p);
    giveThreadAltStack();
    return start.routine(start.arg);
}
#endif

} // namespace

int install(const InstallRecord& record) {
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    if (record.size != sizeof(InstallRecord))
        return kErrorBadRecord;
    if (s.installed)
        return kErrorAlreadyInstalled;
    struct stat st {};
    if (record.reportFolder.empty() || ::stat(record.reportFolder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
        return kErrorNoFolder;

    // The first backtrace may load the unwinder; do it now rather than in the handler.
    void* frame[1];
    ::backtrace(frame, 1);
    ensureAltStack();

    s.record = record;
    s.properties.clear();
    s.screenshotRequested = false;
    publish(s);

    struct sigaction action {};
    action.sa_sigaction = onFatalSignal;
    action.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigemptyset(&action.sa_mask);
    for (int i = 0; i < kSignalCount; ++i) {
        if (::sigaction(kFatalSignals[i], &action, &s.previous[i]) != 0) {
            for (int j = 0; j < i; ++j)
                ::sigaction(kFatalSignals[j], &s.previous[j], nullptr);
            g_snapshot.store(nullptr);
            s.snapshots.clear();
            return kErrorSignals;
        }
    }
    g_writing.store(false);
    s.installed = true;
    return 0;
}

int addScreenshot(int mode, int quality) {
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    if (!s.installed)
        return kErrorNotInstalled;
    s.screenshotRequested = true;
    s.screenshotMode = mode;
    s.screenshotQuality = quality;
    publish(s);
    return 0;
}

int addProperty(const std::string& name, const std::string& value) {
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    if (!s.installed)
        return kErrorNotInstalled;
    if (name.empty())
        return kErrorBadRecord;
    bool replaced = false;
    for (auto& p : s.properties) {
        if (p.first == name) {
            p.second = value;
            replaced = true;
        }
    }
    if (!replaced)
        s.properties.emplace_back(name, value);
    publish(s);
    return 0;
}

int uninstall() {
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    if (!s.installed)
        return kErrorNotInstalled;
    for (int i = 0; i < kSignalCount; ++i)
        ::sigaction(kFatalSignals[i], &s.previous[i], nullptr);
    g_snapshot.store(nullptr);
    s.snapshots.clear();
    s.properties.clear();
    s.installed = false;
    return 0;
}

bool isInstalled() {
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    return s.installed;
}

std::vector<std::pair<std::string, std::string>> properties() {
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    return s.properties;
}

} // namespace platform::crash

#if BW_CRASH_THREAD_ALT_STACKS
// Takes the place of the C library's thread start for the whole process; the real one runs the
// thread through the trampoline above.
extern "C" int pthread_create(pthread_t* thread, const pthread_attr_t* attr, void* (*routine)(void*), void* arg) {
    using Create = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
    static Create real = reinterpret_cast<Create>(::dlsym(RTLD_NEXT, "pthread_create"));
    if (!real)
        return EAGAIN;
    auto* start = new (std::nothrow) platform::crash::ThreadStart{routine, arg};
    if (!start)
        return EAGAIN;
    int rc = real(thread, attr, platform::crash::threadTrampoline, start);
    if (rc != 0)
        delete start;
    return rc;
}
#endif
