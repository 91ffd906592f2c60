/*
 * Maps the machine name reported by uname to the architecture numbers, so a 32-bit build on a
 * 64-bit kernel still sees the 64-bit machine.
 */
#include "platform/processor.h"

#include <cstring>
#include <sys/utsname.h>

namespace platform {

unsigned nativeProcessorArchitecture() {
    struct utsname u {};
    if (::uname(&u) != 0)
        return kArchitectureUnknown;
    const char* m = u.machine;
    if (std::strcmp(m, "x86_64") == 0)
        return kArchitectureAmd64;
    if (std::strcmp(m, "aarch64") == 0 || std::strcmp(m, "arm64") == 0)
        return kArchitectureArm64;
    // Matches names such as i386 and i686.
    if (m[0] == 'i' && std::strcmp(m + 2, "86") == 0)
        return kArchitectureIntel;
    if (std::strncmp(m, "arm", 3) == 0)
        return kArchitectureArm;
    return kArchitectureUnknown;
}

bool isWow64Process() {
    // Only a 4-byte pointer on an x86_64 machine counts; 32-bit code on aarch64 gives false.
    return sizeof(void*) == 4 && nativeProcessorArchitecture() == kArchitectureAmd64;
}

} // namespace platform
