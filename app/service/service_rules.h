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
// a batch's cost is bounded. What the kernel said of a port's socket (its owner) orders the next
// questions only while that socket can still be the one sending: from a port that has sent again
// within kSilence, and never after the kernel found no socket there. Senders whose owner is our
// user or root are asked for first, senders not known next, and the senders known to belong to
// other users last, taken in turn one user after another; each such user present gets a question
// in every batch, up to half of what is left after ours. So a flood from however many known
// sockets of one user keeps no new socket of ours waiting, and a flood from new sockets keeps no
// known user waiting; the senders not known share what is left with one another. What is kept is
// an order only: every datagram's sender is still asked for in its own batch, or refused unasked.
class SenderPriority {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr size_t kLookupsPerBatch = 16;
    // The most senders one order takes.
    static constexpr size_t kMostSenders = 64;
    // How long an owner found on a port counts at all, and how long the port may stay silent
    // before its socket is taken as possibly a new one.
    static constexpr std::chrono::seconds kMemory{60};
    static constexpr std::chrono::milliseconds kSilence{250};

    explicit SenderPriority(Clock::time_point start);
    // Orders the ports of the distinct senders of a batch in place (at most kMostSenders), first
    // asked first, and gives how many of them to ask for.
    size_t order(uint16_t* ports, size_t n, Clock::time_point now);
    // The same for the distinct senders of a batch's datagrams that come to nothing whoever sent
    // them (no frame, or one of a type the loop ignores), with the `room` the questions for the
    // frames that count left over: ours first, then those not known, at most `room` of them. A
    // sender known to be another user's is put last and never asked for, so that junk from known
    // sockets costs no question, and a socket of ours still gets the lines of what it sent.
    size_t orderJunk(uint16_t* ports, size_t n, size_t room, Clock::time_point now);
    // The kernel found the socket on the port: its owner, and whether that is our user or root.
    void found(uint16_t port, uint32_t uid, bool ours, Clock::time_point now);
    // The kernel found no socket on the port: nothing is known of the next one bound there.
    void gone(uint16_t port);

private:
    enum class Standing { Ours, NotKnown, Others };
    uint32_t stamp(Clock::time_point now) const;
    // What counts of the socket on the port now; notes that the port sent.
    Standing standing(uint16_t port, uint32_t nowMs);

    Clock::time_point start_;
    // Per port: when its socket's owner was last found (ms since start, 0 for none or forgotten),
    // who that was, and when the port last sent.
    std::vector<uint32_t> foundAt_;
    std::vector<uint32_t> owner_;
    std::vector<bool> ours_;
    std::vector<uint32_t> lastSent_;
    // Which of the other users leads the turns of a batch moves on with every batch.
    uint32_t turn_ = 0;
};

// The game's token is the prefix immediately followed by the date text as received; compared in
// constant time over the whole length.
bool isValidGameToken(const std::string& prefix, const std::string& date, const std::string& token);
