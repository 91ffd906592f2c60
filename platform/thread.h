// Threads as the log lines and the port rule name them: the kernel's id of the calling thread.
#pragma once

#include <cstdint>

namespace platform {

// The kernel's id of the calling thread (gettid), the number a thread is known by in every log.
uint64_t currentThreadId();

} // namespace platform
