#include "app/service/service_rules.h"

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
