// The service mode: BrindlewayService hosting the SDK client and serving the local UDP protocol on
// 127.0.0.1. The window program installs, starts, stops and queries it through the static calls
// (service_control.cpp); the entry point hands the process to the service manager through launch()
// (ckpservice.cpp); run() and the packet handlers are the loop (service_loop.cpp).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "app/service/service_sdk.h"
#include "platform/service_manager.h"
#include "platform/udp_socket.h"

namespace platform {
class NamedMapping;
}
class CPacket;
class ServiceState;

constexpr const char* SERVICE_NAME = "BrindlewayService";

// Sets the stop flag and wakes every wait that looks at it (the idle loop, the parent watch).
void requestServiceStop();
// Clears the flag at the start of a service run.
void clearServiceStop();

class CKPService {
public:
    static CKPService* getInstance();

    // The window program's side.
    static void installService(unsigned long pid);
    static void stopService();
    // False also when the status could not be read; `readFailed` then tells that the answer says
    // nothing (a failure other than "the service does not exist").
    static bool isServiceRunning(bool* readFailed = nullptr);
    // The registration of the service for the executable at `exePath`, and its command line as text.
    static platform::scm::ServiceConfig serviceConfig(const std::string& exePath);
    static std::string serviceCommandLineText(const platform::scm::ServiceConfig& config);

    // The service process's entry: 0 when the dispatcher returned, -1 when it could not start.
    int launch();

    static bool readServiceConfigure(std::string& address);
    // Opens the socket, publishes the port and serves until the stop flag is seen. Always 0.
    int run();
    static std::unique_ptr<platform::NamedMapping> publishPort(uint16_t port);
    static void resetSessionFlags();

    // For the SDK event sink: a frame to the registered window program through the loop's socket,
    // and a frame to the service's own endpoint from the process's sender socket (the path of the
    // event sink and the status threads). False with the WinSock error number on failure.
    static bool sendToGui(uint32_t type, const std::string& json, unsigned long& error);
    static bool notifyOwnEndpoint(uint32_t type, const std::string& json, unsigned long& error);
    static uint16_t ownPort();
    // The loop's socket (null when there is none); it stays open until the SDK client is destroyed.
    static std::shared_ptr<platform::UdpSocket> loopSocket();
    // guiSyncAddress as a send may use it: all zero until the window program registered, and
    // zero again once no socket of our user (or root) is bound there any more, which drops the
    // registration. Asked of the kernel at every call, right before the send; when the kernel
    // cannot be asked, zero for this send only, and the registration stays.
    static platform::Ipv4Address registeredGuiAddress();

    // The SDK client in use; the process's own unless a test put another in.
    IServiceSdk& sdk();
    void setSdk(std::unique_ptr<IServiceSdk> sdk);

    // Where the loop takes the thread id its port comes from: the calling thread's by default;
    // tests hand in one that gives a free port.
    using ThreadIdSource = uint64_t (*)();
    static ThreadIdSource threadIdSource();
    static void setThreadIdSource(ThreadIdSource source);

    // The worker's teardown: sessions, client, the loop's socket, the SDK, the port mapping.
    void teardown();

    // What the service process keeps while it serves.
    ServiceState& state() { return state_; }

private:
    CKPService();
    void handlePacket(const CPacket& packet, const platform::Ipv4Address& from);
    void onRequestSession(const platform::Ipv4Address& from);
    void onRegcbs(const platform::Ipv4Address& from);
    void onStopRemoteControl(const platform::Ipv4Address& from);
    void onSessionConnected(const CPacket& packet);
    void onSessionDisconnected(const CPacket& packet);
    void onStopServ(const platform::Ipv4Address& from);
    void onQuerySession(const platform::Ipv4Address& from);
    void onGameSyncStatus(const CPacket& packet, const platform::Ipv4Address& from);
    void onGamePullKeyboard(const CPacket& packet, const platform::Ipv4Address& from);
    void onSessionConntype(const CPacket& packet);
    // Whether a datagram of that type from 127.0.0.1, whose sending socket the kernel named, is
    // served: a socket of our user or root; internal types only from a socket of this process.
    static bool senderAllowed(uint32_t type, const platform::UdpPeer& peer);
    // Whether the socket found for a peer of the loop belongs to our user or root.
    static bool peerTrusted(const platform::UdpPeer& peer);

    // Never destroyed: status threads and SDK event threads may still reach it while the process
    // exits, and no thread object may outlive the map that holds it.
    ServiceState& state_;
    std::unique_ptr<IServiceSdk> sdk_;
    std::unique_ptr<platform::NamedMapping> portMapping_;
};

// The service manager's entry points and the threads of the service process.
void service_main(const std::vector<std::string>& args);
uint32_t service_ctrl_handler(uint32_t control);
int runas(int mode);
bool login_p2p_server();
void watch_parent_process(uint32_t parentPid);
