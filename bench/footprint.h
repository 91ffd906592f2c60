// Where a process's resident memory lies: /proc/<pid>/smaps summed per mapping name (each library,
// the heap, thread stacks, anonymous memory), the biggest first. Shared by the benchmarks that report
// the window program's and the service's footprint.
#pragma once

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <sys/types.h>
#include <utility>
#include <vector>

namespace benchfootprint {

struct Region {
    long rssKb = 0;
    long anonKb = 0; // private memory the process wrote (Anonymous:), part of rssKb
    int mappings = 0;
};

struct Footprint {
    long rssKb = 0;
    long anonKb = 0;
    int libraries = 0; // distinct files mapped
    std::map<std::string, Region> regions;
};

// The name a mapping is summed under: a file's base name, or the kernel's [heap] and [stack], and
// "[anon]" for unnamed memory (malloc arenas, thread stacks, Qt's allocations).
inline std::string regionName(const std::string& line) {
    // "start-end perms offset dev inode   path"; the path starts after five fields.
    size_t at = 0;
    for (int field = 0; field < 5 && at != std::string::npos; ++field) {
        at = line.find(' ', at);
        if (at != std::string::npos)
            at = line.find_first_not_of(' ', at);
    }
    if (at == std::string::npos || at >= line.size())
        return "[anon]";
    std::string path = line.substr(at);
    while (!path.empty() && (path.back() == '\n' || path.back() == ' '))
        path.pop_back();
    if (path.empty())
        return "[anon]";
    if (path[0] == '[')
        return path.compare(0, 7, "[stack:") == 0 ? "[stack]" : path;
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

inline Footprint readFootprint(pid_t pid) {
    Footprint out;
    std::string path = "/proc/" + std::to_string(pid) + "/smaps";
    FILE* f = std::fopen(path.c_str(), "re");
    if (!f)
        return out;
    char buf[4096];
    Region* current = nullptr;
    while (std::fgets(buf, sizeof(buf), f)) {
        std::string line(buf);
        // A mapping's header starts with its address range; its fields start with "Name:".
        size_t colon = line.find(':');
        size_t dash = line.find('-');
        if (dash != std::string::npos && (colon == std::string::npos || dash < colon) &&
            line.find_first_not_of("0123456789abcdef") == dash) {
            std::string name = regionName(line);
            bool file = name[0] != '[';
            bool fresh = out.regions.find(name) == out.regions.end();
            current = &out.regions[name];
            ++current->mappings;
            if (file && fresh)
                ++out.libraries;
        } else if (current && line.compare(0, 4, "Rss:") == 0) {
            long kb = std::strtol(line.c_str() + 4, nullptr, 10);
            current->rssKb += kb;
            out.rssKb += kb;
        } else if (current && line.compare(0, 10, "Anonymous:") == 0) {
            long kb = std::strtol(line.c_str() + 10, nullptr, 10);
            current->anonKb += kb;
            out.anonKb += kb;
        }
    }
    std::fclose(f);
    return out;
}

// The total, then every region holding at least `minKb`, the biggest first.
inline void printFootprint(const char* who, pid_t pid, long minKb = 64) {
    Footprint fp = readFootprint(pid);
    std::printf("  %s pid %d: RSS %.1f MB (%ld kB), of it written/anonymous %ld kB; %d files mapped\n", who,
                static_cast<int>(pid), static_cast<double>(fp.rssKb) / 1024.0, fp.rssKb, fp.anonKb, fp.libraries);
    std::vector<std::pair<std::string, Region>> sorted(fp.regions.begin(), fp.regions.end());
    std::sort(sorted.begin(), sorted.end(),
              [](const auto& a, const auto& b) { return a.second.rssKb > b.second.rssKb; });
    long restKb = 0;
    for (const auto& [name, r] : sorted) {
        if (r.rssKb < minKb) {
            restKb += r.rssKb;
            continue;
        }
        std::printf("    %7ld kB  %-40s (%ld kB written, %d mappings)\n", r.rssKb, name.c_str(), r.anonKb, r.mappings);
    }
    std::printf("    %7ld kB  the rest (each below %ld kB)\n", restKb, minKb);
}

} // namespace benchfootprint
