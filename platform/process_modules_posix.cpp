/*
 * Lists a process's mapped files by reading /proc/<pid>/maps, putting first the program file that
 * /proc/<pid>/exe links to. A set of full paths keeps each file once, so the program is not listed
 * again when its own mapping appears. threadProcessId reads the Tgid line of /proc/<tid>/status.
 */
#include "platform/process_modules.h"

#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>
#include <unistd.h>

namespace platform {

namespace {

std::string baseName(const std::string& path) {
    auto slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

} // namespace

std::vector<ModuleInfo> processModules(int pid) {
    std::vector<ModuleInfo> out;
    if (pid <= 0)
        return out;
    std::string proc = "/proc/" + std::to_string(pid);
    std::ifstream maps(proc + "/maps");
    if (!maps)
        return out;
    std::set<std::string> seen;
    char buf[4096];
    // readlink does not null-terminate, so the returned count n sets the string's length.
    ssize_t n = ::readlink((proc + "/exe").c_str(), buf, sizeof(buf) - 1);
    if (n > 0) {
        std::string exe(buf, static_cast<size_t>(n));
        out.push_back({baseName(exe), exe});
        seen.insert(exe);
    }
    std::string line;
    while (std::getline(maps, line)) {
        // address perms offset dev inode path; only lines that name an absolute file count.
        std::istringstream fields(line);
        std::string address, perms, offset, dev, inode;
        fields >> address >> perms >> offset >> dev >> inode;
        std::string path;
        std::getline(fields >> std::ws, path);
        if (path.empty() || path[0] != '/')
            continue;
        const std::string deleted = " (deleted)";
        // A file removed since it was mapped carries a " (deleted)" suffix, which is dropped so
        // that the path names the file.
        if (path.size() > deleted.size() && path.compare(path.size() - deleted.size(), deleted.size(), deleted) == 0)
            path.resize(path.size() - deleted.size());
        if (seen.insert(path).second)
            out.push_back({baseName(path), path});
    }
    return out;
}

} // namespace platform

namespace platform {

int threadProcessId(int tid) {
    if (tid <= 0)
        return 0;
    std::ifstream in("/proc/" + std::to_string(tid) + "/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.compare(0, 5, "Tgid:") == 0)
            return std::atoi(line.c_str() + 5);
    }
    return 0;
}

} // namespace platform
