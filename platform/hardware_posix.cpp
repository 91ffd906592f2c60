// Hardware descriptions from /proc and /sys.
#include "platform/hardware.h"

#include <algorithm>
#include <dirent.h>
#include <fstream>
#include <mutex>
#include <sstream>
#include <vector>

namespace platform::hardware {

namespace {

// Guards g_root, which setSystemRoot writes and rooted reads, possibly from different threads.
std::mutex g_rootMutex;
// Prefix joined to every absolute system path; empty means the real root. setSystemRoot strips
// trailing slashes so each join has exactly one slash.
std::string g_root;

std::string rooted(const std::string& path) {
    std::lock_guard<std::mutex> lock(g_rootMutex);
    return g_root + path;
}

// Returns false only when the file cannot be opened, and out is then left as it was.
// videoController ignores that result, so a missing uevent leaves its string empty.
bool readText(const std::string& path, std::string& out) {
    std::ifstream in(rooted(path));
    if (!in)
        return false;
    std::ostringstream ss;
    ss << in.rdbuf();
    out = ss.str();
    return true;
}

// An all-blank string gives an empty result; "  x \n" gives "x".
std::string trim(const std::string& s) {
    size_t b = s.find_first_not_of(" \t\r\n");
    if (b == std::string::npos)
        return std::string();
    size_t e = s.find_last_not_of(" \t\r\n");
    return s.substr(b, e - b + 1);
}

Value text(const std::string& t) {
    Value v;
    v.text = t;
    return v;
}

// /proc/asound/cards: " 0 [PCH            ]: HDA-Intel - HDA Intel PCH" then an indented long name.
std::optional<Object> soundDevice() {
    std::string cards;
    if (!readText("/proc/asound/cards", cards))
        return std::nullopt;
    std::istringstream in(cards);
    std::string line;
    // Only card lines contain "]: ", so the indented long-name lines are skipped and the first
    // card wins.
    while (std::getline(in, line)) {
        size_t colon = line.find("]: ");
        if (colon == std::string::npos)
            continue;
        std::string rest = line.substr(colon + 3);
        size_t dash = rest.find(" - ");
        // Without " - " the whole text after the bracket is the name.
        std::string name = trim(dash == std::string::npos ? rest : rest.substr(dash + 3));
        Object o;
        o["Caption"] = text(name);
        o["Name"] = text(name);
        o["Status"] = text("OK");
        return o;
    }
    // An empty file, or one with no card line, gives no object.
    return std::nullopt;
}

// The value of KEY=... in a uevent file.
std::string ueventValue(const std::string& uevent, const std::string& key) {
    std::istringstream in(uevent);
    std::string line;
    // The match needs "KEY=" at the start of the line, so "DRIVER" never matches a "DRIVERX="
    // line. A missing key gives an empty string.
    while (std::getline(in, line))
        if (line.compare(0, key.size() + 1, key + "=") == 0)
            return trim(line.substr(key.size() + 1));
    return std::string();
}

// The first /sys/class/drm/cardN (not a connector such as card0-HDMI-A-1), by number.
std::optional<Object> videoController() {
    DIR* dir = ::opendir(rooted("/sys/class/drm").c_str());
    if (!dir)
        return std::nullopt;
    std::vector<int> cards;
    while (dirent* e = ::readdir(dir)) {
        std::string n = e->d_name;
        // Takes "card" followed only by digits: "card0" and "card12" pass, while "card" and
        // "card0-HDMI-A-1" do not.
        if (n.size() > 4 && n.compare(0, 4, "card") == 0 &&
            std::all_of(n.begin() + 4, n.end(), [](char c) { return c >= '0' && c <= '9'; }))
            cards.push_back(std::stoi(n.substr(4)));
    }
    ::closedir(dir);
    if (cards.empty())
        return std::nullopt;
    // The sort is numeric, so card2 comes before card10, which a string sort would put first.
    std::sort(cards.begin(), cards.end());
    std::string device = "/sys/class/drm/card" + std::to_string(cards.front()) + "/device";

    std::string uevent;
    readText(device + "/uevent", uevent);
    std::string driver = ueventValue(uevent, "DRIVER");
    std::string pciId = ueventValue(uevent, "PCI_ID");
    std::string caption = driver;
    if (!pciId.empty())
        caption += caption.empty() ? pciId : " (" + pciId + ")";
    Object o;
    o["Caption"] = text(caption);
    o["Name"] = text(caption);
    o["VideoProcessor"] = text(driver);
    std::string vram;
    // A non-numeric size makes stoull throw, and firstObject then returns no object at all.
    if (readText(device + "/mem_info_vram_total", vram) && !trim(vram).empty()) {
        Value ram;
        ram.kind = Value::Kind::Int32;
        // The system reports the size as a 32-bit number: the low 32 bits, read as signed.
        auto bytes = static_cast<std::uint32_t>(std::stoull(trim(vram)));
        // Worked example: 3221225472 bytes keeps its low 32 bits and reads as -1073741824, while
        // 8589934592 bytes reads as 0.
        ram.number = static_cast<std::int32_t>(bytes);
        o["AdapterRAM"] = ram;
    }
    return o;
}

} // namespace

// Any class name other than the two handled gives nullopt. A throw from std::stoi or std::stoull
// while reading the system files also ends here as nullopt.
std::optional<Object> firstObject(const std::string& className) {
    try {
        if (className == "Win32_SoundDevice")
            return soundDevice();
        if (className == "Win32_VideoController")
            return videoController();
    } catch (const std::exception&) {
        // A malformed number in a system file: no object rather than a guess.
    }
    return std::nullopt;
}

// Uses the first "model name" line of the file. An unreadable file, or one without such a line,
// gives an empty string.
std::string processorName() {
    std::string info;
    if (!readText("/proc/cpuinfo", info))
        return std::string();
    std::istringstream in(info);
    std::string line;
    while (std::getline(in, line)) {
        if (line.compare(0, 10, "model name") == 0) {
            size_t colon = line.find(':');
            if (colon != std::string::npos)
                return trim(line.substr(colon + 1));
        }
    }
    return std::string();
}

std::uint64_t totalPhysicalMemory() {
    std::string info;
    if (!readText("/proc/meminfo", info))
        return 0;
    std::istringstream in(info);
    std::string line;
    while (std::getline(in, line)) {
        if (line.compare(0, 9, "MemTotal:") == 0) {
            try {
                // The value is in kB. For "MemTotal:  16384 kB", stoull stops at the space and
                // gives 16384, so the result is 16777216.
                return std::stoull(trim(line.substr(9))) * 1024;
            } catch (const std::exception&) {
                return 0;
            }
        }
    }
    return 0;
}

std::uint32_t packedSystemVersion() {
    // Packs three fields: the first from bit 16 up, the second in bits 8 to 15 and the third in
    // the low 8 bits.
    return (9200u << 16) | (2u << 8) | 6u;
}

// "/tmp/r/" + "/proc" becomes "/tmp/r/proc". A root of "/" becomes empty, which means the real
// root.
void setSystemRoot(const std::string& root) {
    std::lock_guard<std::mutex> lock(g_rootMutex);
    g_root = root;
    while (!g_root.empty() && g_root.back() == '/')
        g_root.pop_back();
}

} // namespace platform::hardware
