// The service's UDP loop on 127.0.0.1 (CKPService::run and its packet handlers) and the status
// thread it starts for every connected desktop session.
#pragma once

#include "platform/udp_socket.h"

class InterruptibleThread;

// Body of a session's status thread: reports to the loop at `ownEndpoint` every period until the
// session's poll flag goes false or `self` is stopped.
void poll_session_conntype(int sessionId, platform::Ipv4Address ownEndpoint, InterruptibleThread& self);
