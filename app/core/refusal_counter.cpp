/*
 * refuse counts one refusal and returns all pending ones when no report was made yet or a period
 * has passed; flush empties the count.
 */
#include "app/core/refusal_counter.h"

uint64_t RefusalCounter::refuse(Clock::time_point now) {
    ++pending_;
    if (reported_ && now - lastReport_ < period_)
        return 0;
    reported_ = true;
    lastReport_ = now;
    return flush();
}

uint64_t RefusalCounter::flush() {
    uint64_t n = pending_;
    pending_ = 0;
    return n;
}
