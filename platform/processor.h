// The machine's processor architecture as the system reports it, and whether this process runs as
// a 32-bit program on a 64-bit system.
#pragma once

namespace platform {

// Native processor architecture numbers.
enum ProcessorArchitecture : unsigned {
    kArchitectureIntel = 0, // x86
    kArchitectureArm = 5,
    kArchitectureAmd64 = 9,
    kArchitectureArm64 = 12,
    kArchitectureUnknown = 0xFFFF
};

// The real architecture of the machine, also for a 32-bit process on a 64-bit system.
unsigned nativeProcessorArchitecture();
// True when this is a 32-bit process on a 64-bit x86 system.
bool isWow64Process();

} // namespace platform
