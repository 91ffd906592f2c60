// A minimal service for the service-manager tests: records its start arguments and every control
// it receives in <app dir>/probe.log, runs until STOP, then lingers a little in STOP_PENDING.
// Usage: scm_probe_service <service name> [--no-stop] [--die]
#include "platform/environment.h"
#include "platform/service_manager.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

namespace scm = platform::scm;

namespace {

// Set by main before the dispatcher starts and read by serviceMain and the control handler.
std::string g_name;
bool g_acceptStop = true;
bool g_die = false;
// Set by the control handler on STOP and polled by serviceMain's loop, which run on different
// threads.
std::atomic<bool> g_stop{false};
scm::StatusHandle g_handle = 0;

// Opens, appends and closes for each line, so every line is in the file as soon as note returns; a
// failed open drops the line silently.
void note(const std::string& line) {
    std::string path = platform::appDir() + "/probe.log";
    if (FILE* f = std::fopen(path.c_str(), "a")) {
        std::fprintf(f, "%s\n", line.c_str());
        std::fclose(f);
    }
}

void report(uint32_t state) {
    scm::ServiceStatus s;
    s.serviceType = scm::SERVICE_WIN32_OWN_PROCESS_INTERACTIVE;
    s.currentState = state;
    // With --no-stop no controls are accepted, so the manager can test a service that refuses
    // STOP.
    s.controlsAccepted = g_acceptStop ? uint32_t(scm::SERVICE_ACCEPT_STOP) : 0u;
    unsigned long err = 0;
    scm::setServiceStatus(g_handle, s, err);
}

void serviceMain(const std::vector<std::string>& args) {
    std::string line = "args";
    for (const auto& a : args)
        line += " " + a;
    note(line);
    unsigned long err = 0;
    // The handler logs every control code; only STOP reports STOP_PENDING and then ends the wait
    // loop.
    g_handle = scm::registerServiceCtrlHandler(
        g_name,
        [](uint32_t c) -> uint32_t {
            note("control " + std::to_string(c));
            if (c == scm::SERVICE_CONTROL_STOP) {
                report(scm::SERVICE_STOP_PENDING);
                g_stop = true;
            }
            return 0;
        },
        err);
    // On a failed registration no status is ever reported; the error code goes to the log.
    if (!g_handle) {
        note("register failed " + std::to_string(err));
        return;
    }
    report(scm::SERVICE_RUNNING);
    // --die ends the process with code 3 right after reporting RUNNING, without ever reporting
    // STOPPED.
    if (g_die)
        std::_Exit(3);
    while (!g_stop)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // Stays in STOP_PENDING for 200 ms before reporting STOPPED, so callers see the pending state.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    report(scm::SERVICE_STOPPED);
}

} // namespace

// Without a service name it returns 2; options after the name may come in any order, and unknown
// ones are ignored.
int main(int argc, char** argv) {
    if (argc < 2)
        return 2;
    g_name = argv[1];
    for (int i = 2; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--no-stop")
            g_acceptStop = false;
        if (a == "--die")
            g_die = true;
    }
    unsigned long err = 0;
    // A failed dispatcher start prints its error code and returns 1; otherwise "dispatcher
    // returned" is logged once the service has stopped.
    if (!scm::startServiceCtrlDispatcher(g_name, serviceMain, err)) {
        std::printf("dispatcher %lu\n", err);
        return 1;
    }
    note("dispatcher returned");
    return 0;
}
