#include "app/service/service_rules.h"

#include <algorithm>
#include <cstdio>

uint16_t servicePortForThread(uint64_t threadId) {
    auto t = static_cast<uint16_t>(threadId & 0xFFFFu);
    return t >= 30000 ? t : static_cast<uint16_t>(33306);
}

uint16_t servicePortCandidate(uint16_t first, int attempt) {
    uint32_t port = static_cast<uint32_t>(first) + static_cast<uint32_t>(attempt);
    if (port > 65535)
        port = 30000 + (port - 65536);
    return static_cast<uint16_t>(port);
}

SenderPriority::SenderPriority(Clock::time_point start) : start_(start), lastSeen_(65536, 0), seenOurs_(65536) {}

uint32_t SenderPriority::stamp(Clock::time_point now) const {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now - start_).count();
    // 0 means "never"; a clock that runs past 49 days starts over, which forgets an order only.
    return static_cast<uint32_t>(ms) | 1u;
}

int SenderPriority::rank(uint16_t port, uint32_t nowMs) const {
    const uint32_t seen = lastSeen_[port];
    const uint32_t memoryMs = static_cast<uint32_t>(std::chrono::milliseconds(kMemory).count());
    if (seen == 0 || nowMs - seen > memoryMs)
        return 1;
    return seenOurs_[port] ? 0 : 2;
}

size_t SenderPriority::order(uint16_t* ports, size_t n, Clock::time_point now) const {
    const uint32_t nowMs = stamp(now);
    std::stable_sort(ports, ports + n, [&](uint16_t a, uint16_t b) { return rank(a, nowMs) < rank(b, nowMs); });
    return std::min(n, kLookupsPerBatch);
}

void SenderPriority::judged(uint16_t port, bool ours, Clock::time_point now) {
    lastSeen_[port] = stamp(now);
    seenOurs_[port] = ours;
}

bool isValidGameToken(const std::string& prefix, const std::string& date, const std::string& token) {
    std::string expected = prefix + date;
    if (expected.size() != token.size())
        return false;
    // Every byte is looked at whatever the first difference; the volatile accumulator keeps the
    // compiler from ending the loop early. The service carries no crypto library for this alone.
    volatile unsigned char difference = 0;
    for (size_t i = 0; i < expected.size(); ++i)
        difference = difference | static_cast<unsigned char>(expected[i] ^ token[i]);
    return difference == 0;
}
