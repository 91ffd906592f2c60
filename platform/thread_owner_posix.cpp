#include "platform/thread_owner.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace platform {

int threadOwnerProcess(int tid) {
    if (tid <= 0)
        return 0;
    // /proc/<tid> answers for any thread id, not only for process ids; its Tgid is the process.
    std::string path = "/proc/" + std::to_string(tid) + "/status";
    FILE* f = std::fopen(path.c_str(), "re");
    if (!f)
        return 0;
    char line[256];
    int pid = 0;
    while (std::fgets(line, sizeof(line), f)) {
        if (std::strncmp(line, "Tgid:", 5) == 0) {
            pid = std::atoi(line + 5);
            break;
        }
    }
    std::fclose(f);
    return pid;
}

} // namespace platform
