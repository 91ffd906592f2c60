// A program that installs crash reporting as the window program does and then ends by the signal
// named on its command line: segv (a real invalid write), stack (an overflow), threadstack (an overflow
// on a second thread), abrt, bus, fpe, ill. With "uninstall" as
// the second argument it uninstalls first, so no report is written.
#include "app/core/crashreport.h"
#include "app/core/qappmanager.h"
#include "platform/crash_report.h"

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <sys/mman.h>
#include <sys/resource.h>
#include <thread>

namespace {

// Deep enough to overflow any stack; the volatile buffer keeps each frame real.
volatile int g_depthLimit = 1 << 30;

int recurse(int depth) {
    if (depth >= g_depthLimit)
        return 0;
    volatile char frame[1024];
    frame[0] = static_cast<char>(depth);
    return recurse(depth + 1) + frame[0];
}

void crashBy(const char* name) {
    if (std::strcmp(name, "segv") == 0) {
        // A page without access rights, so the store faults in every build (a null store is caught
        // earlier by the undefined-behaviour checks of the sanitizer build).
        void* page = ::mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (page != MAP_FAILED)
            *static_cast<volatile int*>(page) = 1;
    } else if (std::strcmp(name, "stack") == 0) {
        recurse(0);
    } else if (std::strcmp(name, "threadstack") == 0) {
        std::thread([] { recurse(0); }).join();
    } else if (std::strcmp(name, "abrt") == 0) {
        std::abort();
    } else if (std::strcmp(name, "bus") == 0) {
        std::raise(SIGBUS);
    } else if (std::strcmp(name, "fpe") == 0) {
        std::raise(SIGFPE);
    } else if (std::strcmp(name, "ill") == 0) {
        std::raise(SIGILL);
    }
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 2)
        return 2;
    // The signal still ends the process; a core file would only slow the test down.
    rlimit noCore{0, 0};
    ::setrlimit(RLIMIT_CORE, &noCore);
    Utils::QAppManager::installCrashReport();
    if (!CCrashReport::instance().installed())
        return 3;
    if (argc > 2 && std::strcmp(argv[2], "uninstall") == 0)
        platform::crash::uninstall();
    crashBy(argv[1]);
    return 4;
}
