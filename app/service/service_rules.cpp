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

SenderPriority::SenderPriority(Clock::time_point start)
    : start_(start), foundAt_(65536, 0), owner_(65536, 0), ours_(65536), lastSent_(65536, 0) {}

uint32_t SenderPriority::stamp(Clock::time_point now) const {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now - start_).count();
    // 0 means "never"; a clock that runs past 49 days starts over, which forgets an order only.
    return static_cast<uint32_t>(ms) | 1u;
}

SenderPriority::Standing SenderPriority::standing(uint16_t port, uint32_t nowMs) {
    const uint32_t memoryMs = static_cast<uint32_t>(std::chrono::milliseconds(kMemory).count());
    const uint32_t silenceMs = static_cast<uint32_t>(kSilence.count());
    const bool known = foundAt_[port] != 0 && nowMs - foundAt_[port] <= memoryMs && lastSent_[port] != 0 &&
                       nowMs - lastSent_[port] <= silenceMs;
    lastSent_[port] = nowMs;
    // Only a new answer tells of the socket that may be there now.
    if (!known) {
        foundAt_[port] = 0;
        return Standing::NotKnown;
    }
    return ours_[port] ? Standing::Ours : Standing::Others;
}

size_t SenderPriority::order(uint16_t* ports, size_t n, Clock::time_point now) {
    n = std::min(n, kMostSenders);
    const uint32_t nowMs = stamp(now);
    uint16_t ours[kMostSenders], unknown[kMostSenders], foreign[kMostSenders];
    uint32_t foreignOwner[kMostSenders];
    size_t o = 0, u = 0, f = 0;
    for (size_t i = 0; i < n; ++i) {
        const uint16_t p = ports[i];
        switch (standing(p, nowMs)) {
        case Standing::NotKnown:
            unknown[u++] = p;
            break;
        case Standing::Ours:
            ours[o++] = p;
            break;
        case Standing::Others:
            foreignOwner[f] = owner_[p];
            foreign[f++] = p;
            break;
        }
    }
    // The other users present, each once, in the order of their uids turned by the batch count.
    uint32_t users[kMostSenders];
    size_t userCount = 0;
    for (size_t i = 0; i < f; ++i)
        if (std::find(users, users + userCount, foreignOwner[i]) == users + userCount)
            users[userCount++] = foreignOwner[i];
    std::sort(users, users + userCount);
    if (userCount > 0)
        std::rotate(users, users + turn_++ % userCount, users + userCount);

    const size_t asked = std::min(n, kLookupsPerBatch);
    const size_t left = asked - std::min(o, asked);
    const size_t reserved = std::min({userCount, left / 2, f});
    const size_t unknownAsked = std::min(u, left - reserved);
    size_t k = 0;
    for (size_t i = 0; i < o; ++i)
        ports[k++] = ours[i];
    for (size_t i = 0; i < unknownAsked; ++i)
        ports[k++] = unknown[i];
    // One sender of each other user in turn, then the next of each: a sender's place is its round
    // (how many of its user's came before it in the batch), then its user's place in the turn.
    uint32_t place[kMostSenders];
    uint16_t byPlace[kMostSenders];
    for (size_t i = 0; i < f; ++i) {
        const uint32_t round = static_cast<uint32_t>(std::count(foreignOwner, foreignOwner + i, foreignOwner[i]));
        const auto user = static_cast<uint32_t>(std::find(users, users + userCount, foreignOwner[i]) - users);
        place[i] = round * static_cast<uint32_t>(kMostSenders) + user;
        byPlace[i] = static_cast<uint16_t>(i);
    }
    std::sort(byPlace, byPlace + f, [&](uint16_t a, uint16_t b) { return place[a] < place[b]; });
    for (size_t i = 0; i < f; ++i)
        ports[k++] = foreign[byPlace[i]];
    for (size_t i = unknownAsked; i < u; ++i)
        ports[k++] = unknown[i];
    return asked;
}

size_t SenderPriority::orderJunk(uint16_t* ports, size_t n, size_t room, Clock::time_point now) {
    n = std::min(n, kMostSenders);
    const uint32_t nowMs = stamp(now);
    uint16_t unknown[kMostSenders], foreign[kMostSenders];
    size_t o = 0, u = 0, f = 0;
    for (size_t i = 0; i < n; ++i) {
        const uint16_t p = ports[i];
        switch (standing(p, nowMs)) {
        case Standing::Ours:
            ports[o++] = p;
            break;
        case Standing::NotKnown:
            unknown[u++] = p;
            break;
        case Standing::Others:
            foreign[f++] = p;
            break;
        }
    }
    std::copy(unknown, unknown + u, ports + o);
    std::copy(foreign, foreign + f, ports + o + u);
    return std::min(o + u, room);
}

void SenderPriority::found(uint16_t port, uint32_t uid, bool ours, Clock::time_point now) {
    foundAt_[port] = stamp(now);
    owner_[port] = uid;
    ours_[port] = ours;
}

void SenderPriority::gone(uint16_t port) {
    foundAt_[port] = 0;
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
