// Who opened a TCP connection that a loopback listener of ours accepted. Any local user can connect
// to a loopback port first, and its source address proves nothing; only the socket at the other end
// does, and that socket is looked for among this process's own descriptors.
#pragma once

namespace platform {

enum class ConnectionOrigin {
    ThisProcess, // the other end is a socket of this process
    Elsewhere,   // no socket of this process is the other end: another process, another user
    Unknown,     // could not be looked up; neither yes nor no
};

// The origin of the accepted TCP connection `accepted`. No two connections share both addresses,
// so a socket of this process whose local address is the accepted one's peer address, and whose
// peer is the accepted one's local address, is that connection's other end and nothing else.
ConnectionOrigin acceptedConnectionOrigin(int accepted);

} // namespace platform
