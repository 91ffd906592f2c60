// Brindleway.exe: the window program, the service and the desktop agent in one executable. The
// window program's code lives in bw_window.so beside it and is loaded only in the window mode, so
// the service and the desktop agent run with QtCore and QtNetwork alone.
#include <dlfcn.h>

#include <cstdio>

#include <string>
#include <vector>

#include "app/core/logger.h"
#include "app/core/qappmanager.h"
#include "app/core/startup.h"
#include "app/service/ckpagent.h"
#include "app/service/ckpservice.h"
#include "app/window_entry.h"
#include "platform/environment.h"

namespace {

void runWindowProgram(int argc, char** argv) {
    const std::string path = platform::exeDir() + "/" BW_WINDOW_LIBRARY;
    // Never closed: threads the window program detaches may still run its code at the end.
    void* library = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    auto entry = library ? reinterpret_cast<int (*)(int, char**)>(::dlsym(library, BW_WINDOW_ENTRY_NAME)) : nullptr;
    if (!entry) {
        const char* why = ::dlerror();
        LOG_ERROR_F("load window program failed : ", path, " : ", why ? why : "no entry");
        std::fprintf(stderr, "Brindleway: cannot load %s: %s\n", path.c_str(), why ? why : "no entry");
        return;
    }
    entry(argc, argv);
}

} // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv, argv + argc);
    int elevated = checkAndElevate(args);
    if (elevated == 2 || elevated == 3)
        return 1;

    CommandLine cl = scanCommandLine(args);
    Utils::QAppManager::initLogger(QString::fromStdString(logFileNameToday(getExeDir(), cl.mode)));

    if (cl.mode == "desktopagent") {
        LOG_INFO_F("start by model desktopagent.");
        CKPAgent::getInstance()->desktop_agent_main(cl.port, cl.agentId);
    } else if (cl.mode == "service") {
        LOG_INFO_F("start by model service,");
        CKPService::getInstance()->launch();
    } else {
        runWindowProgram(argc, argv);
    }
    Utils::QAppManager::uninitLogger();
    return 0;
}
