// Counts refused datagrams so that a flood costs one log line per period, not one per datagram:
// the first refusal is reported at once, later ones at most once a period, with the number
// refused since the previous report. Used by every receiver of the local UDP protocol.
#pragma once

#include <chrono>
#include <cstdint>

class RefusalCounter {
public:
    using Clock = std::chrono::steady_clock;
    explicit RefusalCounter(Clock::duration period) : period_(period) {}
    // Counts one refusal; the number to report now, or 0 when the line waits for the period.
    uint64_t refuse(Clock::time_point now);
    // The refusals not reported yet, and forgets them (for a last line when the loop ends).
    uint64_t flush();

private:
    Clock::duration period_;
    uint64_t pending_ = 0;
    bool reported_ = false;
    Clock::time_point lastReport_{};
};
