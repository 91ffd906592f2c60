// Small pure rules of the service's local protocol: the port taken from the loop thread's id and
// the ports tried after it, the game token check, the summary of refused datagrams, and the JSON
// text escaping of the service's hand-built answers.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

// The low 16 bits of the thread id when they are 30000 or more, else 33306.
uint16_t servicePortForThread(uint64_t threadId);

// When the port of the rule above is taken, the loop tries the ports after it, one by one: attempt
// k (0 is the rule's port) is first + k, going on at 30000 after 65535, so every port tried stays
// inside the rule's range. At most kServicePortAttempts ports are tried; when all of them are held,
// the loop takes a port the system chooses.
constexpr int kServicePortAttempts = 16;
uint16_t servicePortCandidate(uint16_t first, int attempt);

// Counts refused datagrams so that a flood costs one log line per period, not one per datagram:
// the first refusal is reported at once, later ones at most once a period, with the number
// refused since the previous report.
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

// The game's token is the prefix immediately followed by the date text as received; compared in
// constant time over the whole length.
bool isValidGameToken(const std::string& prefix, const std::string& date, const std::string& token);
