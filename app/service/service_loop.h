// The service's UDP loop on 127.0.0.1 (CKPService::run and its packet handlers) and the status
// thread it starts for every connected desktop session.
#pragma once

#include "app/service/service_rules.h"
#include "platform/udp_socket.h"

#include <chrono>
#include <cstddef>

class InterruptibleThread;

// The sender check of one batch of datagrams the loop at `own` read: a sender that is not
// 127.0.0.1, or is the loop's own address, is refused unasked; each distinct other one is asked of
// the kernel once, at most SenderPriority::kLookupsPerBatch of them, in the order the priority
// gives, so that the cost of a batch does not grow with the sockets on the machine.
class BatchSenderCheck {
public:
    static constexpr size_t kMost = 64;
    static_assert(kMost <= SenderPriority::kMostSenders, "a batch's senders are ordered together");
    explicit BatchSenderCheck(const platform::Ipv4Address& own);
    // Checks the senders of got[0..count) (at most kMost). Where `worthAsking` is given, the sender
    // of a datagram i with worthAsking[i] false is asked for only with the questions the others
    // left over, and not at all while it is known to be another user's (SenderPriority::orderJunk).
    void check(const platform::UdpSocket::ReceivedDatagram* got, int count, std::chrono::steady_clock::time_point now,
               const bool* worthAsking = nullptr);
    // The socket that sent datagram i of the last batch, as the kernel named it; false when the
    // datagram is refused: not asked for, from no socket any more, or no answer could be had.
    bool found(int i, platform::UdpPeer& peer) const;
    // How many senders the last batch asked for.
    size_t asked() const { return asked_; }

private:
    platform::Ipv4Address own_;
    SenderPriority priority_;
    platform::UdpPeerFinder finder_;
    uint16_t ports_[kMost] = {};
    platform::UdpPeer peers_[kMost];
    platform::PeerLookup answers_[kMost] = {};
    int index_[kMost] = {};
    size_t asked_ = 0;
    int count_ = 0;
};

// Body of a session's status thread: reports to the loop at `ownEndpoint` every period until the
// session's poll flag goes false or `self` is stopped.
void poll_session_conntype(int sessionId, platform::Ipv4Address ownEndpoint, InterruptibleThread& self);
