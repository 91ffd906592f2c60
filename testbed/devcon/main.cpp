// devcon.exe stand-in: the device console tool shipped with the monitor driver package.
//   devcon.exe update <inf file> <hardware id>
// Writes its argument vector, one argument per line, to "$BRINDLEWAY_APP_DIR/devcon_args.txt"
// (written aside, then renamed). For "update" with the generic-monitor id it reads the INF file,
// whose lines may set DeviceDesc=<text> (default "Generic Monitor (TessalyDPMS)"), DelayMs=<n> (time
// spent before installing) and ExitCode=<n>, and then adds the monitor to the present devices. A
// missing INF file ends it with exit code 1 and no device.
#include "platform/device_tree.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <unistd.h>

namespace {

bool recordArguments(int argc, char** argv) {
    const char* dir = std::getenv("BRINDLEWAY_APP_DIR");
    std::string target = std::string(dir && *dir ? dir : ".") + "/devcon_args.txt";
    std::string temp = target + ".tmp." + std::to_string(::getpid());
    FILE* f = std::fopen(temp.c_str(), "wb");
    if (!f)
        return false;
    for (int i = 0; i < argc; ++i)
        std::fprintf(f, "%s\n", argv[i]);
    if (std::fclose(f) != 0)
        return false;
    return std::rename(temp.c_str(), target.c_str()) == 0;
}

} // namespace

int main(int argc, char** argv) {
    if (!recordArguments(argc, argv))
        return 3;
    if (argc != 4 || std::string(argv[1]) != "update") {
        std::fprintf(stderr, "usage: devcon.exe update INF HWID\n");
        return 2;
    }
    std::ifstream inf(argv[2]);
    if (!inf)
        return 1;
    std::string description = "Generic Monitor (TessalyDPMS)";
    int delayMs = 0;
    int exitCode = 0;
    for (std::string line; std::getline(inf, line);) {
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        if (line.rfind("DeviceDesc=", 0) == 0)
            description = line.substr(11);
        else if (line.rfind("DelayMs=", 0) == 0)
            delayMs = std::atoi(line.c_str() + 8);
        else if (line.rfind("ExitCode=", 0) == 0)
            exitCode = std::atoi(line.c_str() + 9);
    }
    if (delayMs > 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
    if (std::string(argv[3]) == "*PNP09FF" && !platform::devices::addDevice("DISPLAY_TessalyDPMS_0001", description))
        return 4;
    return exitCode;
}
