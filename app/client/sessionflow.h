// The window program's half of a remote-control session: checks a request from the communication
// server, asks the service for a desktop and a sound session over the local UDP protocol, answers
// with feedback_request, and relays the service's session events (rcbegin, rrs, rcternimal) while
// it tells the game windows every 5 s that the PC is under remote control. Main thread only,
// except the body of the control-status thread.
#pragma once

#include <QByteArray>
#include <QString>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "app/client/sessionhost.h"
#include "app/core/interruptible_thread.h"
#include "app/core/refusal_counter.h"
#include "platform/environment.h"
#include "platform/udp_socket.h"

class QSocketNotifier;

class SessionFlow {
public:
    // The session flow is the main window's work; its lines carry the window's name.
    static constexpr const char* kLogPlaceClass = "CMainFrame";

    // The event word of a local-socket notification: the event in the low 16 bits, the error in
    // the high 16 bits (WinSock's FD_READ and FD_CLOSE values).
    static constexpr intptr_t FD_READ_EVENT = 0x01;
    static constexpr intptr_t FD_CLOSE_EVENT = 0x20;

    // Unscaled receive time-outs: request_session must outlast the service's 60 s relay login plus
    // the creation of two sessions; querysession is answered at once.
    static constexpr int REQUEST_SESSION_TIMEOUT_MS = 75000;
    static constexpr int QUERY_SESSION_TIMEOUT_MS = 5000;
    // Longest wait for a freshly started service to publish its port (its relay login wait), and
    // how often the mapping is looked at meanwhile.
    static constexpr int SERVICE_PORT_WAIT_MS = 60000;
    static constexpr std::chrono::milliseconds SERVICE_PORT_POLL_STEP{3};
    static constexpr int CONTROL_STATUS_PERIOD_MS = 5000;
    static constexpr int GAMECHECK_PERIOD_MS = 60000;

    explicit SessionFlow(ISessionHost& host);
    ~SessionFlow();
    SessionFlow(const SessionFlow&) = delete;
    SessionFlow& operator=(const SessionFlow&) = delete;

    // Where the local socket's notifications go (socket, event word | error << 16). By default
    // straight to OnLocalSocketNotify; the main window may route them as WM_LOCAL_SOCKET, handled
    // before it returns (until the datagram is read the notifier fires again).
    std::function<void(uintptr_t socket, intptr_t lparam)> notify;

    // Called when no session is left active: the game foreground watch forgets its misses. May
    // stay unset.
    std::function<void()> onNoActiveSession;
    // Called when a new request is under way (its request_session sent) and when a session
    // starts: a stop decided for the control before must not end the new one. May stay unset.
    std::function<void()> onNewSession;

    // The payload of one PKT_REQUEST_REMOTECONTROL from the server.
    void onRequestRemotecontrol(const char* requestData, int dataLen);
    // 0 success; -1 no answer; -2 not sent; -3 no socket for the request; -4 no local socket.
    int requestSession(QString& reply);
    void feedbackRequest(int verify, const QString& linkAddr, const QString& desktopSession,
                         const QString& soundSession);
    void createLocalSocket();
    // The service's UDP port from SERVICE_PORT_MAPPING, 0 when it cannot be read.
    static uint16_t getLocalServerPort();
    // One notification of the local socket (socket, event word); 1 when it carries an error.
    int OnLocalSocketNotify(uintptr_t wParam, intptr_t lParam);
    void syncControlStatus(const char* payload, int length, uint32_t type);
    void controlStatusSyncLoop();
    // Bytes sent, or -1.
    static int stopRemoteControl();
    // The one send of a frame that gets no answer (stop_remotecontrol, stopserv) to the service's
    // port: from the process's lasting sender socket, which is still open when the service reads
    // the datagram and looks its sender up. Bytes sent, or -1 with the error number.
    static int sendUnanswered(uint16_t port, uint32_t type, const char* text, size_t length, unsigned long& error);
    void querySessionAndRestart();
    // The control-status thread found the service gone: the session ends as if it had reported the end.
    void onServiceLost();
    // stop_remotecontrol where the service ends every session without a report (logout, the
    // seventh reconnect attempt): the control ends here as at the end of the last session. Bytes
    // sent, or -1.
    int stopAllSessions();

    // Clears the run flag and joins the control-status thread when it runs.
    void stopSyncThread();
    // Closes the local socket (the main window's quit does so after stopserv).
    void closeLocalSocket();

    int localSocket() const { return m_localSocket ? m_localSocket->fd() : -1; }
    int lastConnKind() const { return m_lastConnKind; }
    bool syncRunning() const { return m_syncRunning; }
    bool syncThreadJoinable() const { return m_syncThread.running(); }

private:
    // Registers a new local socket with the service at `port`.
    void createLocalSocket(uint16_t port);
    // Whether a datagram that `sock` received from `from` comes from the service at `servicePort`:
    // that address, and a socket of our user or root there as the kernel says. A refusal is
    // counted and logged at most once a period.
    bool fromService(const platform::UdpSocket& sock, const platform::Ipv4Address& from, uint16_t servicePort);
    // One datagram from the service within `timeout`; what others send is refused and skipped.
    // Bytes received, or -1 with the error number.
    int receiveFromService(platform::UdpSocket& sock, uint16_t servicePort, char* buf, size_t capacity,
                           std::chrono::milliseconds timeout, unsigned long& error);
    // The port the service publishes, read without log lines; 0 when there is none yet.
    static uint16_t readServicePort();
    // After a service start: waits, bounded, until the new service has published its port.
    bool waitForServicePort();
    // A text for the communication server: GB2312, framed with `type`, handed to SendPacket.
    void sendServerText(uint32_t type, const std::string& utf8Text);
    void startSyncThread();

    ISessionHost& host_;

    std::unique_ptr<platform::UdpSocket> m_localSocket;
    RefusalCounter refusals_{platform::scaled(std::chrono::milliseconds(60000))};
    std::unique_ptr<QSocketNotifier> localNotifier_;
    // The service port the local socket registered with; another port means a new service instance
    // that has not heard of us.
    uint16_t registeredPort_ = 0;
    int32_t m_lastConnKind = 0;

    std::function<void()> m_serviceStarter;
    std::function<void()> m_syncTask;
    InterruptibleThread m_syncThread;
    std::atomic<bool> m_syncRunning{false};
    uintptr_t syncWindow_ = 0;
    // The desktop session that started last, for an end the service can no longer report.
    QString sessionName_;
    std::shared_ptr<int> lifeToken_ = std::make_shared<int>(0);
};
