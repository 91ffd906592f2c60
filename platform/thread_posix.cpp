/*
 * Returns the calling thread's kernel id from gettid, widened to 64 bits.
 */
#include "platform/thread.h"

#include <unistd.h>

namespace platform {

uint64_t currentThreadId() {
    return static_cast<uint64_t>(::gettid());
}

} // namespace platform
