// The backend's control interface: JSON over local HTTP, with which tests and the demo script the
// services, send frames to the client and wait for what the client sent.
#pragma once

namespace httplib {
class Server;
}

namespace backend {

class CommServer;
class WebServices;

struct Ports {
    int http = 0;
    int tcp = 0;
    int control = 0;
};

void installControl(httplib::Server& server, WebServices& web, CommServer& comm, const Ports& ports);

} // namespace backend
