// Hardware descriptions for crash reports, read from /proc and /sys: the first object of a
// management class (sound device, video controller) with typed properties, the processor's name,
// the physical memory and the system version number. Tests point the reader at a fake tree.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>

namespace platform::hardware {

struct Value {
    enum class Kind { Text, Int32, UInt8, Bool };
    Kind kind = Kind::Text;
    std::string text;
    std::int64_t number = 0;
    bool flag = false;
};
using Object = std::map<std::string, Value>;

// "Win32_SoundDevice" (Caption, Name, Status) from /proc/asound/cards;
// "Win32_VideoController" (Caption, Name, VideoProcessor, AdapterRAM) from /sys/class/drm.
// AdapterRAM is a signed 32-bit number, as the system reports it: 2 GiB and more wrap.
// Empty when the class is unknown or the system has no such device.
std::optional<Object> firstObject(const std::string& className);
// The "model name" of the first processor in /proc/cpuinfo, or empty.
std::string processorName();
// Total physical memory in bytes (/proc/meminfo), or 0.
std::uint64_t totalPhysicalMemory();
// The packed system version (major in the low byte, minor in the next, build in the high word).
// The programs declare no compatibility with newer systems, so this is the 6.2 such programs see.
std::uint32_t packedSystemVersion();

// Test seam: every path above is read below `root` ("" is the real "/").
void setSystemRoot(const std::string& root);

} // namespace platform::hardware
