// Small pure rules of the service's local protocol: the port taken from the loop thread's id and
// the ports tried after it, the order in which a batch's senders are looked up, and the game token
// check.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// The low 16 bits of the thread id when they are 30000 or more, else 33306.
uint16_t servicePortForThread(uint64_t threadId);

// When the port of the rule above is taken, the loop tries the ports after it, one by one: attempt
// k (0 is the rule's port) is first + k, going on at 30000 after 65535, so every port tried stays
// inside the rule's range. At most kServicePortAttempts ports are tried; when all of them are held,
// the loop takes a port the system chooses.
constexpr int kServicePortAttempts = 16;
uint16_t servicePortCandidate(uint16_t first, int attempt);

// Which senders of one batch of datagrams the loop asks the kernel about: every question costs
// the same whatever else the machine holds, and a batch asks at most kLookupsPerBatch of them, so
// a batch's cost is bounded. A sender port found to be ours lately is asked for first, one never
// seen (a new socket of the window program) next, and one found foreign lately last, so another
// user's flood from many sockets cannot crowd our senders out. What is kept is an order only:
// every datagram's sender is still asked for in its own batch, or refused unasked.
class SenderPriority {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr size_t kLookupsPerBatch = 16;
    // How long a port counts as seen ours, or seen foreign, after its last answer.
    static constexpr std::chrono::seconds kMemory{60};

    explicit SenderPriority(Clock::time_point start);
    // Orders the ports of the distinct senders of a batch in place, first asked first (stable
    // within each kind), and gives how many of them to ask for.
    size_t order(uint16_t* ports, size_t n, Clock::time_point now) const;
    // What the kernel's answer showed of the port's socket.
    void judged(uint16_t port, bool ours, Clock::time_point now);

private:
    int rank(uint16_t port, uint32_t nowMs) const;
    uint32_t stamp(Clock::time_point now) const;

    Clock::time_point start_;
    // Per port: the time of the last answer (ms since start, 0 for none) and whether it was ours.
    std::vector<uint32_t> lastSeen_;
    std::vector<bool> seenOurs_;
};

// The game's token is the prefix immediately followed by the date text as received; compared in
// constant time over the whole length.
bool isValidGameToken(const std::string& prefix, const std::string& date, const std::string& token);
