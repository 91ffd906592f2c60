// A process of another local user (uid and gid 65534), forked from the test process, for what
// another user can do to our local endpoints. Only a test that runs as root can make one.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <sys/types.h>

namespace testsupport {

class ForeignUser {
public:
    static constexpr uid_t kUid = 65534;
    static bool available();

    ForeignUser() = default;
    ~ForeignUser();
    ForeignUser(const ForeignUser&) = delete;
    ForeignUser& operator=(const ForeignUser&) = delete;

    // Forks a child that drops to uid and gid 65534 and runs `body` with its end of a control
    // channel; the body's result is the child's exit code. The child of a threaded process may only
    // make system calls: prepare every buffer before the start.
    bool start(const std::function<int(int control)>& body);
    // One byte to the child, or from it within the time.
    bool tell(char c);
    bool hear(char& c, std::chrono::milliseconds timeout = std::chrono::seconds(30));
    // Waits for the child's end; its exit code.
    bool wait(int& exitCode, std::chrono::milliseconds timeout = std::chrono::seconds(30));
    pid_t pid() const { return pid_; }

private:
    pid_t pid_ = -1;
    int control_ = -1;
};

// For bodies: a UDP socket bound to ip:port (host order; port 0 lets the system choose), -1 when it
// cannot be bound; one datagram to 127.0.0.1:port; whether a datagram is waiting right now.
int foreignUdpSocket(uint32_t ip, uint16_t port);
bool foreignSend(int fd, const std::string& bytes, uint16_t port);
bool foreignDatagramWaiting(int fd);
// A flood for bodies: `bytes` to 127.0.0.1:port as fast as it goes, from `sockets` sockets in turn
// (ports the system chooses, at most 1024), until it hears 'q' on `control` or `limit` has passed;
// it tells 'r' once `warmup` datagrams are out (the flood is in full swing), and at its end the
// number of datagrams sent (8 bytes, host order). 0 when it ran. foreignBoundedFlood without a
// bound in count.
int foreignFlood(int control, const std::string& bytes, int sockets, uint16_t port, uint64_t warmup = 10000,
                 std::chrono::milliseconds limit = std::chrono::seconds(120));
// One byte on the control channel, and a wait for one.
bool foreignTell(int control, char c);
char foreignHear(int control);

} // namespace testsupport

namespace testsupport {

// For bodies: one datagram from `fd` to 127.0.0.1:port with 127.0.0.1 as its source address,
// whatever local address `fd` is bound to (IP_PKTINFO), as another user forges one of ours.
bool foreignForgedSend(int fd, const std::string& bytes, uint16_t port);
// For bodies: `count` UDP sockets kept open and bound, as another user may hold them to grow the
// machine's socket table: on 127.0.0.2, 127.0.0.3, ... at the same 100 ports the system chose on
// the first, so that few ports of the machine are taken. The number bound. A process has room for
// fewer than 20,000 descriptors here: more sockets take more processes.
int foreignHoldSockets(int count);

} // namespace testsupport

namespace testsupport {

// A flood for bodies, bounded in count and time, whose targets can grow: `bytes` to 127.0.0.1 at
// each target port in turn, from `sockets` sockets in turn (ports the system chooses, at most 1024), starting
// with `port`. 'p' and two bytes on `control` (a port, least significant byte first) add a target,
// answered 'a'; 'q' ends it, as do `most` datagrams sent or `limit` passed. It tells 'r' once
// `warmup` datagrams are out, and at its end the number sent (8 bytes, host order). 0 when it ran.
int foreignBoundedFlood(int control, const std::string& bytes, int sockets, uint16_t port, uint64_t most,
                        std::chrono::milliseconds limit, uint64_t warmup = 10000);
// The parent's side: adds `port` to a running bounded flood; the count a flood sent at its end.
bool addFloodTarget(ForeignUser& flooder, uint16_t port);
bool floodCount(ForeignUser& flooder, uint64_t& sent);

} // namespace testsupport
