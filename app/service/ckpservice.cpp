#include "app/service/ckpservice.h"

#include "app/core/cutils.h"
#include "app/core/interruptible_thread.h"
#include "app/core/logger.h"
#include "app/core/packet.h"
#include "app/core/packet_types.h"
#include "app/core/qappmanager.h"
#include "app/core/settings.h"
#include "app/core/startup.h"
#include "app/core/window_messages.h"
#include "app/service/service_rules.h"
#include "app/service/udp_send.h"
#include "platform/desktop.h"
#include "platform/environment.h"
#include "platform/error_codes.h"
#include "platform/named_mapping.h"
#include "platform/process_watch.h"
#include "platform/service_manager.h"
#include "platform/thread.h"
#include "sdk/kpsdk.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QString>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>
#include <mutex>
#include <poll.h>
#include <sys/eventfd.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace scm = platform::scm;
using platform::Ipv4Address;

std::atomic<bool> serviceStopFlag{false};

namespace {

constexpr int kLoginWaitMs = 60000;
constexpr int kStatusPeriodMs = 3000;
constexpr int kWatchPeriodMs = 3000;
constexpr size_t kReceiveBufferSize = 1024;
// Our own bounds, not periods of the protocol: how often a waiting caller looks at the service's
// state, and when it gives up.
constexpr auto kStatePollInterval = std::chrono::milliseconds(3);
constexpr auto kStateWaitLimit = std::chrono::seconds(30);
// At most one summary line of refused datagrams per period.
constexpr auto kRefusalReportPeriod = std::chrono::milliseconds(60000);

// The status record and its handle; each change is reported under the same lock.
std::mutex g_statusLock;
scm::ServiceStatus g_status;
scm::StatusHandle g_statusHandle = 0;

void reportState(uint32_t state) {
    std::lock_guard<std::mutex> lock(g_statusLock);
    g_status.currentState = state;
    g_status.win32ExitCode = 0;
    g_status.serviceSpecificExitCode = 0;
    g_status.checkPoint = 0;
    g_status.waitHint = 0;
    unsigned long err = 0;
    if (g_statusHandle)
        scm::setServiceStatus(g_statusHandle, g_status, err);
}

// Signalled with every stop request and never drained during a run, so that the idle loop and the
// parent watch sleep without periodic wake-ups and both see the stop.
int stopEventFd() {
    static const int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    return fd;
}

std::mutex& g_pollLock = *new std::mutex;
std::map<int, bool>& g_sessionPollFlags = *new std::map<int, bool>;

bool pollFlag(int sessionId) {
    std::lock_guard<std::mutex> lock(g_pollLock);
    auto it = g_sessionPollFlags.find(sessionId);
    return it != g_sessionPollFlags.end() && it->second;
}

// The status threads, at most one per connected session, owned here and joined by the loop when
// their flag goes false. Never destroyed, so that no thread object outlives its map at exit.
struct StatusWorker {
    InterruptibleThread thread;
    std::atomic<bool> done{false};
};
std::mutex& g_workersLock = *new std::mutex;
std::map<int, std::unique_ptr<StatusWorker>>& g_statusWorkers = *new std::map<int, std::unique_ptr<StatusWorker>>;

// Stops and joins every status thread whose flag is false or that has ended by itself.
void joinIdleStatusWorkers() {
    std::vector<std::unique_ptr<StatusWorker>> ending;
    {
        std::lock_guard<std::mutex> lock(g_workersLock);
        for (auto it = g_statusWorkers.begin(); it != g_statusWorkers.end();) {
            if (it->second->done || !pollFlag(it->first)) {
                ending.push_back(std::move(it->second));
                it = g_statusWorkers.erase(it);
            } else {
                ++it;
            }
        }
    }
    for (auto& w : ending)
        w->thread.stop();
}

void setPollFlag(int sessionId, bool value) {
    {
        std::lock_guard<std::mutex> lock(g_pollLock);
        g_sessionPollFlags[sessionId] = value;
    }
    if (!value)
        joinIdleStatusWorkers();
}

// Sleeps until a stop is requested or `timeoutMs` has passed (-1: no limit).
void waitForStop(int timeoutMs) {
    pollfd p{stopEventFd(), POLLIN, 0};
    if (p.fd < 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(timeoutMs < 0 ? 1000 : timeoutMs));
        return;
    }
    while (::poll(&p, 1, timeoutMs) < 0 && errno == EINTR) {
    }
}

// The loop's socket: shared with the SDK's event threads, closed only after the client is gone.
std::mutex g_socketLock;
std::shared_ptr<platform::UdpSocket> g_loopSocket;
std::mutex g_addrLock;
Ipv4Address g_guiSyncAddress;
std::atomic<uint16_t> g_ownPort{0};

Ipv4Address guiSyncAddress() {
    std::lock_guard<std::mutex> lock(g_addrLock);
    return g_guiSyncAddress;
}

std::string g_relayAddress;
std::atomic<CKPService::ThreadIdSource> g_threadIdSource{&platform::currentThreadId};

bool sendFrame(platform::UdpSocket& sock, uint32_t type, const std::string& json, const Ipv4Address& to,
               unsigned long& error) {
    PacketPtr p(CPacket::Create(json.data(), static_cast<uint32_t>(json.size())));
    p->SetType(type);
    return sock.sendTo(p->GetData(), p->GetSize(), to, error) >= 0;
}

QByteArray payloadText(const CPacket& packet) {
    return QByteArray(packet.GetBody(), packet.GetBodyLength());
}

// The JSON object of a payload text; false (nothing to handle) for anything but an object.
bool parseObject(const QByteArray& text, QJsonObject& out) {
    if (text.isEmpty())
        return false;
    QJsonParseError perr{};
    QJsonDocument doc = QJsonDocument::fromJson(text, &perr);
    if (perr.error != QJsonParseError::NoError || doc.isNull() || !doc.isObject())
        return false;
    out = doc.object();
    return true;
}

bool decodeObject(const CPacket& packet, QJsonObject& out) {
    return parseObject(payloadText(packet), out);
}

bool isInternalType(uint32_t type) {
    return type == PKT_SESSIONCONNECTED || type == PKT_SESSIONDISCONNECTED || type == PKT_SESSION_CONNTYPE;
}

// Present means not null; a missing key counts as null.
bool hasKeys(const QJsonObject& o, std::initializer_list<const char*> keys) {
    for (const char* k : keys) {
        QJsonValue v = o.value(QLatin1String(k));
        if (v.isNull() || v.isUndefined())
            return false;
    }
    return true;
}

bool waitForState(scm::Service& service, uint32_t wanted, scm::ServiceStatus& status, bool& queryFailed,
                  unsigned long& error) {
    queryFailed = false;
    auto deadline = std::chrono::steady_clock::now() + kStateWaitLimit;
    while (true) {
        if (!service.queryStatus(status, error)) {
            queryFailed = true;
            return false;
        }
        if (status.currentState == wanted)
            return true;
        // A service that has already ended again will not reach RUNNING any more.
        if (wanted == scm::SERVICE_RUNNING && status.currentState == scm::SERVICE_STOPPED)
            return false;
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(kStatePollInterval);
    }
}

std::string errorText(unsigned long code) {
    return Utils::QAppManager::formatErrorMessage(code);
}

} // namespace

void requestServiceStop() {
    serviceStopFlag = true;
    uint64_t one = 1;
    if (stopEventFd() >= 0 && ::write(stopEventFd(), &one, sizeof(one)) < 0) {
        // Already signalled: the counter is full only if nobody has drained it, which is fine.
    }
}

CKPService* CKPService::getInstance() {
    static CKPService instance;
    return &instance;
}

IServiceSdk& CKPService::sdk() {
    if (!sdk_)
        sdk_ = makeProcessServiceSdk();
    return *sdk_;
}

void CKPService::setSdk(std::unique_ptr<IServiceSdk> sdk) {
    sdk_ = std::move(sdk);
}

// ---- The window program's side ----

platform::scm::ServiceConfig CKPService::serviceConfig(const std::string& exePath) {
    scm::ServiceConfig cfg;
    cfg.name = SERVICE_NAME;
    cfg.displayName = SERVICE_NAME;
    cfg.serviceType = scm::SERVICE_WIN32_OWN_PROCESS_INTERACTIVE;
    cfg.startType = scm::SERVICE_AUTO_START;
    cfg.errorControl = scm::SERVICE_ERROR_NORMAL;
    cfg.commandLine = {exePath.substr(0, 260), "--mod=service", "--port=9999"};
    return cfg;
}

std::string CKPService::serviceCommandLineText(const platform::scm::ServiceConfig& cfg) {
    std::string text = "\"" + cfg.commandLine[0] + "\"";
    for (size_t i = 1; i < cfg.commandLine.size(); ++i)
        text += " " + cfg.commandLine[i];
    return text;
}

void CKPService::installService(unsigned long pid) {
    unsigned long err = 0;
    auto service = scm::Service::open(SERVICE_NAME, err);
    if (!service) {
        LOG_ERROR_F("OpenService error:", errorText(err));
        if (err != platform::kErrorServiceDoesNotExist)
            return;
        scm::ServiceConfig cfg = serviceConfig(platform::exePath());
        std::string shown = serviceCommandLineText(cfg);
        LOG_INFO_F("install service path : ", shown);
        if (!scm::Service::create(cfg, err)) {
            LOG_ERROR_F("CreateService ", shown, " failed : ", errorText(err));
            return;
        }
        service = scm::Service::open(SERVICE_NAME, err);
        if (!service) {
            LOG_ERROR_F("OpenService error:", errorText(err));
            return;
        }
    }
    scm::ServiceStatus status;
    if (!service->queryStatus(status, err)) {
        LOG_ERROR_F("QueryServiceStatus error:", errorText(err));
        return;
    }
    if (status.currentState != scm::SERVICE_STOPPED) {
        LOG_INFO_F("Start Service error:", errorText(platform::kErrorServiceAlreadyRunning));
        return;
    }
    if (!service->start({std::to_string(pid)}, err)) {
        LOG_ERROR_F("start service error:", errorText(err));
        return;
    }
    bool queryFailed = false;
    if (waitForState(*service, scm::SERVICE_RUNNING, status, queryFailed, err))
        LOG_INFO_F("start success.");
    else if (queryFailed)
        LOG_INFO_F("Start Service error:", errorText(err));
    else
        LOG_ERROR_F("Start Service error:", "the service is not running, state ", status.currentState);
}

void CKPService::stopService() {
    unsigned long err = 0;
    auto service = scm::Service::open(SERVICE_NAME, err);
    if (!service) {
        LOG_ERROR_F("OpenService error:", err);
        return;
    }
    scm::ServiceStatus status;
    if (!service->queryStatus(status, err)) {
        LOG_ERROR_F("QueryServiceStatus error:", err);
        return;
    }
    if (status.currentState != scm::SERVICE_RUNNING) {
        LOG_INFO_F("Stop Service error:", static_cast<unsigned long>(platform::kErrorServiceNotActive));
        return;
    }
    if (!service->control(scm::SERVICE_CONTROL_STOP, status, err)) {
        LOG_ERROR_F("ControlService Stop error:", err);
        return;
    }
    bool queryFailed = false;
    if (waitForState(*service, scm::SERVICE_STOPPED, status, queryFailed, err))
        LOG_INFO_F("QueryServiceStatus stop success.");
    else if (queryFailed)
        LOG_INFO_F("Stop Service error:", err);
    else
        LOG_ERROR_F("Stop Service error:", "the service did not stop in time, state ", status.currentState);
}

bool CKPService::isServiceRunning() {
    // Asked before every request: the handle is kept, so that the answer is one cheap status read.
    static std::mutex lock;
    static std::unique_ptr<scm::Service> service;
    static std::string root; // the platform root the handle belongs to
    std::lock_guard<std::mutex> guard(lock);
    unsigned long err = 0;
    std::string currentRoot = platform::platformPath("services");
    if (service && root != currentRoot)
        service.reset();
    if (!service) {
        service = scm::Service::open(SERVICE_NAME, err);
        root = currentRoot;
    }
    if (!service) {
        LOG_ERROR_F("OpenService error:", err);
        return false;
    }
    scm::ServiceStatus status;
    if (!service->queryStatus(status, err)) {
        LOG_ERROR_F("QueryServiceStatus error:", err);
        service.reset(); // opened again next time: the service may have been removed
        return false;
    }
    return status.currentState == scm::SERVICE_RUNNING;
}

// ---- The service process ----

int CKPService::launch() {
    {
        std::lock_guard<std::mutex> lock(g_statusLock);
        g_status = scm::ServiceStatus();
        g_status.serviceType = scm::SERVICE_WIN32_OWN_PROCESS_INTERACTIVE;
        g_status.currentState = scm::SERVICE_START_PENDING;
        g_statusHandle = 0;
    }
    LOG_INFO(",begin call StartServiceCtrlDispatcher start serv.");
    unsigned long err = 0;
    if (!scm::startServiceCtrlDispatcher(SERVICE_NAME, service_main, err)) {
        LOG_ERROR_F("StartServiceCtrlDispatcher error : ", err);
        return -1;
    }
    LOG_INFO(",end call StartServiceCtrlDispatcher start serv.");
    return 0;
}

void service_main(const std::vector<std::string>& args) {
    clearServiceStop();
    LOG_INFO_F("service_main param : ", static_cast<int>(args.size()));
    uint32_t parentPid = 0;
    if (args.size() == 2) {
        const std::string& a = args[1];
        char* end = nullptr;
        unsigned long v = a.empty() ? 0 : std::strtoul(a.c_str(), &end, 10);
        parentPid = (end && *end == '\0' && a[0] != '-' && v <= 0xFFFFFFFFul) ? static_cast<uint32_t>(v) : 0;
        LOG_INFO_F("service parent process id : ", parentPid);
    }
    {
        std::lock_guard<std::mutex> lock(g_statusLock);
        g_status.currentState = scm::SERVICE_START_PENDING;
        g_status.controlsAccepted =
            scm::SERVICE_ACCEPT_STOP | scm::SERVICE_ACCEPT_POWEREVENT | scm::SERVICE_ACCEPT_PRESHUTDOWN;
    }
    unsigned long err = 0;
    scm::StatusHandle handle = scm::registerServiceCtrlHandler(SERVICE_NAME, service_ctrl_handler, err);
    if (!handle) {
        LOG_ERROR_F("RegisterServiceCtrlHandlerEx failed,error code : ", err);
        return;
    }
    {
        std::lock_guard<std::mutex> lock(g_statusLock);
        g_statusHandle = handle;
    }
    LOG_INFO_F("RegisterServiceCtrlHandlerEx Succeed.");
    reportState(scm::SERVICE_START_PENDING);
    reportState(scm::SERVICE_RUNNING);

    std::thread watch;
    if (parentPid != 0)
        watch = std::thread(watch_parent_process, parentPid);

    runas(1);

    // The watch has nothing left to do once the work has ended.
    if (watch.joinable()) {
        requestServiceStop();
        watch.join();
    }

    reportState(scm::SERVICE_STOP_PENDING);
    reportState(scm::SERVICE_STOPPED);
    LOG_INFO_F("Service stopped.");
}

uint32_t service_ctrl_handler(uint32_t control) {
    switch (control) {
    case scm::SERVICE_CONTROL_STOP:
        requestServiceStop();
        reportState(scm::SERVICE_STOP_PENDING);
        LOG_INFO_F("service is stoping...pid = ", static_cast<int>(::getpid()),
                   ",thrid = ", static_cast<unsigned long long>(platform::currentThreadId()));
        break;
    case scm::SERVICE_CONTROL_PAUSE:
    case scm::SERVICE_CONTROL_CONTINUE:
    case scm::SERVICE_CONTROL_INTERROGATE:
    case scm::SERVICE_CONTROL_SHUTDOWN: // the service does not stop itself when the system shuts down
    case scm::SERVICE_CONTROL_PRESHUTDOWN:
        break;
    default:
        LOG_ERROR_F("Bad service request.");
        break;
    }
    return 0;
}

void watch_parent_process(uint32_t parentPid) {
    LOG_INFO_F("start check process thread : ", static_cast<unsigned long long>(platform::currentThreadId()));
    // The handle is kept once opened: it still names the parent after the pid has been reused.
    std::unique_ptr<platform::ProcessHandle> parent;
    const int periodMs = static_cast<int>(platform::scaled(std::chrono::milliseconds(kWatchPeriodMs)).count());
    while (!serviceStopFlag) {
        if (!parent) {
            unsigned long err = 0;
            parent = platform::ProcessHandle::open(parentPid, err);
            // No process has the id any more: the parent ended before the watch could open it,
            // and no later pass would ever see it end.
            if (!parent && err == platform::kErrorInvalidParameter) {
                requestServiceStop();
                break;
            }
        }
        if (parent && parent->exitCode() != platform::STILL_ACTIVE) {
            requestServiceStop();
            break;
        }
        // With the handle the watch sleeps until the parent ends or a stop comes, which is sooner
        // than the next period would see it; without one the open is tried again a period later.
        if (parent)
            parent->waitForExit(stopEventFd(), stopEventFd() >= 0 ? -1 : periodMs);
        else
            waitForStop(periodMs);
    }
    parent.reset();
    LOG_INFO(",check parent process thread will exit.");
}

bool CKPService::readServiceConfigure(std::string& address) {
    unsigned long err = 0;
    auto mapping = platform::NamedMapping::open(settings().P2P_ADDRESS_MAPPING.toStdString(), false, err);
    // Only the window program of our own user may tell the service where the relay is.
    if (mapping && mapping->owner() != ::geteuid()) {
        mapping.reset();
        err = platform::kErrorAccessDenied;
    }
    if (!mapping) {
        LOG_ERROR(",Could not open file mapping object,error code : ", err);
        return false;
    }
    if (!mapping->data() || mapping->size() < 2) {
        LOG_ERROR(",Could not map view of file ,error code : ",
                  static_cast<unsigned long>(platform::kErrorAccessDenied));
        return false;
    }
    // At most the first 256 bytes (128 UTF-16 units) are looked at, up to the first zero unit.
    size_t maxUnits = std::min<size_t>(mapping->size(), 256) / 2;
    const auto* bytes = static_cast<const unsigned char*>(mapping->data());
    std::u16string units;
    for (size_t i = 0; i < maxUnits; ++i) {
        char16_t u = static_cast<char16_t>(bytes[2 * i] | (bytes[2 * i + 1] << 8));
        if (u == 0)
            break;
        units.push_back(u);
    }
    address.clear();
    address = QString::fromUtf16(units.data(), static_cast<int>(units.size())).toUtf8().toStdString();
    LOG_INFO(",p2p server address : ", address);
    return true;
}

bool login_p2p_server() {
    LOG_INFO_F("login use kpp2p address:", g_relayAddress);
    return CKPService::getInstance()->sdk().loginByKpp2pAddress(g_relayAddress,
                                                                settings().RELAY_ACCESS_KEY.toStdString());
}

// An early end still releases the SDK on this thread: left to the process's exit, the release would
// run after the SDK's own state is gone.
static void releaseSdk(IServiceSdk& sdk) {
    sdk.destroyClient();
    sdk.uninitialize();
}

void clearServiceStop() {
    uint64_t drained = 0;
    if (stopEventFd() >= 0 && ::read(stopEventFd(), &drained, sizeof(drained)) < 0) {
        // Nothing was signalled.
    }
    serviceStopFlag = false;
}

int runas(int mode) {
    if (mode != 1)
        return 0;
    CKPService* svc = CKPService::getInstance();
    std::string address;
    if (!CKPService::readServiceConfigure(address)) {
        LOG_ERROR_F("read service configure file is fails!!!\n");
        return -2;
    }
    if (address.empty()) {
        LOG_ERROR_F("[error] openid/openkey(or address/key) is null,please setting in service.ini\n");
        return -1;
    }
    g_relayAddress = address;
    LOG_INFO_F("[info ] Login With :", address);
    IServiceSdk& sdk = svc->sdk();
    if (!sdk.init(0))
        return 1;
    if (!sdk.createClient(1, getExeDir() + "/kplog", "service_client")) {
        releaseSdk(sdk);
        return 1;
    }
    LOG_INFO(",login to p2p server,tid : ", static_cast<unsigned long long>(platform::currentThreadId()));
    login_p2p_server();
    sdk.waitLogin(kLoginWaitMs);
    if (!sdk.isLoggedIn()) {
        LOG_ERROR_F("login p2p server err : ", sdk.lastErrorDesc());
        releaseSdk(sdk);
        return -2;
    }
    svc->run();
    LOG_INFO(",serv will be exit.");
    svc->teardown();
    return 0;
}

void CKPService::teardown() {
    // Status threads report to a loop that no longer reads; end them before the process does.
    resetSessionFlags();
    IServiceSdk& s = sdk();
    s.destroyAllSessions();
    s.destroyClient();
    // The SDK's event threads send through these sockets until the client is gone.
    {
        std::lock_guard<std::mutex> lock(g_socketLock);
        g_loopSocket.reset();
    }
    s.uninitialize();
    portMapping_.reset();
}

// ---- The loop ----

std::unique_ptr<platform::NamedMapping> CKPService::publishPort(uint16_t port) {
    g_ownPort = port;
    unsigned long err = 0;
    auto mapping = platform::NamedMapping::create(settings().SERVICE_PORT_MAPPING.toStdString(), 32, err);
    // The section is ours alone: one that somebody else already holds is not written to or trusted.
    if (mapping && err == platform::kErrorAlreadyExists) {
        mapping.reset();
    }
    if (!mapping) {
        LOG_ERROR_F("call CreateFileMapping error : ", err);
        return nullptr;
    }
    if (!mapping->data() || mapping->size() < 32) {
        LOG_ERROR_F("call MapViewOfFile error : ", static_cast<unsigned long>(platform::kErrorAccessDenied));
        return mapping;
    }
    auto* bytes = static_cast<unsigned char*>(mapping->data());
    std::memset(bytes, 0, 32);
    bytes[0] = static_cast<unsigned char>(port & 0xFF);
    bytes[1] = static_cast<unsigned char>(port >> 8);
    LOG_INFO_F("udp server lisent port : ", port);
    return mapping;
}

uint16_t CKPService::ownPort() {
    return g_ownPort;
}

CKPService::ThreadIdSource CKPService::threadIdSource() {
    return g_threadIdSource;
}

void CKPService::setThreadIdSource(ThreadIdSource source) {
    g_threadIdSource = source ? source : &platform::currentThreadId;
}

int CKPService::loopSocketFd() {
    std::lock_guard<std::mutex> lock(g_socketLock);
    return g_loopSocket ? g_loopSocket->fd() : -1;
}

Ipv4Address CKPService::registeredGuiAddress() {
    return guiSyncAddress();
}

void CKPService::resetSessionFlags() {
    {
        std::lock_guard<std::mutex> lock(g_pollLock);
        for (auto& entry : g_sessionPollFlags)
            entry.second = false;
    }
    joinIdleStatusWorkers();
}

bool CKPService::sendToGui(uint32_t type, const std::string& json, unsigned long& error) {
    std::shared_ptr<platform::UdpSocket> sock;
    {
        std::lock_guard<std::mutex> lock(g_socketLock);
        sock = g_loopSocket;
    }
    if (!sock) {
        error = platform::kErrorInvalidHandle;
        return false;
    }
    return sendFrame(*sock, type, json, guiSyncAddress(), error);
}

bool CKPService::notifyOwnEndpoint(uint32_t type, const std::string& json, unsigned long& error) {
    PacketPtr p(CPacket::Create(json.data(), static_cast<uint32_t>(json.size())));
    p->SetType(type);
    int err = 0;
    switch (udpsend::sendDatagramToOwnPort(ownPort(), p->GetData(), p->GetSize(), &err)) {
    case udpsend::OwnPortResult::Sent:
        error = platform::kErrorSuccess;
        return true;
    case udpsend::OwnPortResult::NoSocket:
        error = platform::kErrorInvalidHandle;
        return false;
    case udpsend::OwnPortResult::Failed:
        break;
    }
    error = static_cast<unsigned long>(err);
    return false;
}

int CKPService::run() {
    unsigned long err = 0;
    std::shared_ptr<platform::UdpSocket> sock(platform::UdpSocket::open(err));
    if (!sock) {
        LOG_ERROR_F("socket failed with error : ", err);
        return 0;
    }
    // A port somebody else holds already makes the loop take the next one of the rule.
    const uint16_t first = servicePortForThread(g_threadIdSource.load()());
    uint16_t port = 0;
    for (int attempt = 0; attempt < kServicePortAttempts && port == 0; ++attempt) {
        uint16_t candidate = servicePortCandidate(first, attempt);
        if (sock->bind(Ipv4Address::loopback(candidate), err))
            port = candidate;
        else if (err != platform::kWsaEAddrInUse)
            break;
    }
    if (port == 0) {
        LOG_ERROR_F("bind failed with error:", err);
        return 0;
    }
    LOG_INFO_F("udp server run,bind port : ", port);
    {
        std::lock_guard<std::mutex> lock(g_addrLock);
        g_guiSyncAddress = Ipv4Address();
    }
    portMapping_ = publishPort(port);
    {
        std::lock_guard<std::mutex> lock(g_socketLock);
        g_loopSocket = sock;
    }

    const Ipv4Address own = Ipv4Address::loopback(port);
    RefusalCounter refusals(platform::scaled(kRefusalReportPeriod));
    Ipv4Address lastRefused;
    std::vector<char> buffer(kReceiveBufferSize, 0);
    while (!serviceStopFlag) {
        // Nothing wakes an idle loop but a datagram or a stop request.
        pollfd p[2] = {{sock->fd(), POLLIN, 0}, {stopEventFd(), POLLIN, 0}};
        if (::poll(p, stopEventFd() >= 0 ? 2 : 1, stopEventFd() >= 0 ? -1 : 1000) <= 0 || !(p[0].revents & POLLIN))
            continue;
        Ipv4Address from;
        int n = sock->recvFrom(buffer.data(), buffer.size(), from, err);
        if (n < 0 && err != platform::kWsaEMsgSize) {
            LOG_ERROR_F("recvfrom failed with error : ", err);
            std::fill(buffer.begin(), buffer.end(), 0);
            continue;
        }
        PacketPtr packet(n > 0 ? CPacket::Parse(buffer.data(), static_cast<uint32_t>(n)) : nullptr);
        // The sender is checked before anything of the datagram is logged, so that a flood from
        // outside costs a counter and not a line per datagram.
        if (!senderAllowed(packet ? packet->GetType() : 0, from, own)) {
            lastRefused = from;
            if (uint64_t count = refusals.refuse(std::chrono::steady_clock::now()))
                LOG_ERROR(",drop packet from untrusted sender : ", from.dotted(), ":", from.port, ",count : ", count);
            std::fill(buffer.begin(), buffer.end(), 0);
            continue;
        }
        if (n < 0) {
            LOG_ERROR_F("recvfrom failed with error : ", err);
            std::fill(buffer.begin(), buffer.end(), 0);
            continue;
        }
        LOG_INFO_F("recv from client : ", from.dotted(), ":", from.port);
        if (packet) {
            LOG_INFO_F("packet type : ", packet->GetType());
            try {
                handlePacket(*packet, from);
            } catch (...) {
                LOG_ERROR(",data parse error，bad data format!");
            }
        }
        std::fill(buffer.begin(), buffer.end(), 0);
    }
    if (uint64_t count = refusals.flush())
        LOG_ERROR(",drop packet from untrusted sender : ", lastRefused.dotted(), ":", lastRefused.port,
                  ",count : ", count);
    LOG_INFO(",stop udp server.");
    return 0;
}

bool CKPService::senderAllowed(uint32_t type, const Ipv4Address& from, const Ipv4Address& own) {
    // The service listens on 127.0.0.1 only: a datagram from any other address is not one of ours.
    if (from.ip != Ipv4Address::loopback(0).ip)
        return false;
    // The kernel names the one socket the datagram came from, its user and its inode. A sender
    // that cannot be found any more is refused: our own senders keep their sockets open.
    platform::UdpPeer peer;
    if (!platform::findLocalUdpPeer(from, own, peer))
        return false;
    if (peer.uid != ::geteuid() && peer.uid != 0)
        return false;
    // What the service tells itself comes from a socket of this process only.
    return !isInternalType(type) || platform::socketInodeIsOurs(peer.inode);
}

void CKPService::handlePacket(const CPacket& packet, const Ipv4Address& from) {
    switch (packet.GetType()) {
    case PKT_REQUEST_SESSION:
        onRequestSession(from);
        break;
    case PKT_REGCBS:
        onRegcbs(from);
        break;
    case PKT_STOP_REMOTECONTROL:
        onStopRemoteControl(from);
        break;
    case PKT_SESSIONCONNECTED:
        onSessionConnected(packet);
        break;
    case PKT_SESSIONDISCONNECTED:
        onSessionDisconnected(packet);
        break;
    case PKT_STOPSERV:
        onStopServ(from);
        break;
    case PKT_QUERYSESSION:
        onQuerySession(from);
        break;
    case PKT_GAME_SYNC_STATUS:
        onGameSyncStatus(packet, from);
        break;
    case PKT_GAME_PULL_KEYBOARD:
        onGamePullKeyboard(packet, from);
        break;
    case PKT_SESSION_CONNTYPE:
        onSessionConntype(packet);
        break;
    default:
        break;
    }
}

void CKPService::onRequestSession(const Ipv4Address& from) {
    bool failed = true;
    IServiceSdk& s = sdk();
    if (!s.isLoggedIn()) {
        LOG_ERROR(",current acount not login,try login.");
        if (login_p2p_server())
            s.waitLogin(kLoginWaitMs);
        LOG_INFO(",end login detect.");
    }
    unsigned long err = 0;
    if (s.isLoggedIn()) {
        LOG_INFO(",begin create  eKPSessionType_Desktop,tid : ",
                 static_cast<unsigned long long>(platform::currentThreadId()));
        ServiceSession desktop;
        s.createSession(0, desktop);
        LOG_INFO(",end create  eKPSessionType_Desktop.");
        ServiceSession sound;
        s.createSession(3, sound);
        if (!desktop.sessionName.empty()) {
            std::string answer = "{\"address\":\"" + CommonUtils::CUtils::json_escape(desktop.clientAddress) +
                                 "\",\"sessionName\":\"" + CommonUtils::CUtils::json_escape(desktop.sessionName) +
                                 "\",\"sessionSound\":\"" + CommonUtils::CUtils::json_escape(sound.sessionName) + "\"}";
            LOG_INFO(",", answer);
            std::shared_ptr<platform::UdpSocket> sock;
            {
                std::lock_guard<std::mutex> lock(g_socketLock);
                sock = g_loopSocket;
            }
            failed = false;
            if (!sock || !sendFrame(*sock, PKT_REQUEST_SESSION, answer, from, err))
                LOG_ERROR(",call sendto error : ", err);
        }
    }
    if (failed) {
        std::shared_ptr<platform::UdpSocket> sock;
        {
            std::lock_guard<std::mutex> lock(g_socketLock);
            sock = g_loopSocket;
        }
        static const char kUnknown[] = "unknow error!";
        if (sock)
            sock->sendTo(kUnknown, 13, from, err);
        LOG_ERROR(",create cpacket erro : ", err);
    }
}

void CKPService::onRegcbs(const Ipv4Address& from) {
    {
        std::lock_guard<std::mutex> lock(g_addrLock);
        g_guiSyncAddress = from;
    }
    LOG_INFO(",recv client reg sync addr : ", from.dotted(), ":", from.port);
}

void CKPService::onStopRemoteControl(const Ipv4Address& from) {
    LOG_INFO(",recv terminal remote control command:", from.dotted(), ":", from.port,
             ",tid : ", static_cast<unsigned long long>(platform::currentThreadId()));
    resetSessionFlags();
    sdk().destroyAllSessions();
}

void CKPService::onSessionConnected(const CPacket& packet) {
    QByteArray text = payloadText(packet);
    if (text.isEmpty())
        return;
    LOG_INFO(",recv json context : ", text);
    QJsonObject o;
    if (!parseObject(text, o) || !hasKeys(o, {"sessionid"}))
        return;
    int sessionId = o.value(QLatin1String("sessionid")).toInt();
    // Only a session that is still connected gets a status thread: a stop handled just before
    // this message has destroyed it already, and its report would name no session.
    if (!sdk().isConnectedSession(sessionId))
        return;
    joinIdleStatusWorkers();
    std::lock_guard<std::mutex> lock(g_workersLock);
    // One thread per session, and never more than the SDK has sessions.
    if (g_statusWorkers.count(sessionId) || g_statusWorkers.size() >= KP_MAX_SESSIONS)
        return;
    // The flag is raised before the thread exists, so a disconnection handled right after this
    // always finds it and ends the thread.
    setPollFlag(sessionId, true);
    auto worker = std::make_unique<StatusWorker>();
    StatusWorker* w = worker.get();
    Ipv4Address own = Ipv4Address::loopback(ownPort());
    w->thread.start([sessionId, own, w] {
        poll_session_conntype(sessionId, own, w->thread);
        w->done = true;
    });
    g_statusWorkers[sessionId] = std::move(worker);
}

void CKPService::onSessionDisconnected(const CPacket& packet) {
    QByteArray text = payloadText(packet);
    if (text.isEmpty())
        return;
    LOG_INFO(",recv json context : ", text);
    QJsonObject o;
    if (!parseObject(text, o) || !hasKeys(o, {"sessionid"}))
        return;
    setPollFlag(o.value(QLatin1String("sessionid")).toInt(), false);
    sdk().destroyAllSessions();
}

void CKPService::onStopServ(const Ipv4Address& from) {
    requestServiceStop();
    resetSessionFlags();
    sdk().destroyAllSessions();
    LOG_INFO(",recv client stop udp serv request : ", from.dotted(), ":", from.port,
             ",tid : ", static_cast<unsigned long long>(platform::currentThreadId()));
}

void CKPService::onQuerySession(const Ipv4Address& from) {
    int n = sdk().activeSessionCount();
    std::string answer = "{\"method\":\"querysession\",\"sessionCount\":" + std::to_string(n) + "}";
    std::shared_ptr<platform::UdpSocket> sock;
    {
        std::lock_guard<std::mutex> lock(g_socketLock);
        sock = g_loopSocket;
    }
    unsigned long err = 0;
    if (sock)
        sendFrame(*sock, PKT_QUERYSESSION, answer, from, err);
    LOG_INFO(",recv client query current session count request : ", from.dotted(), ":", from.port);
}

void CKPService::onGameSyncStatus(const CPacket& packet, const Ipv4Address& from) {
    LOG_INFO(",recv game sync status info : ", from.dotted(), ":", from.port);
    QJsonObject o;
    if (!decodeObject(packet, o) || !hasKeys(o, {"status", "date", "token"}))
        return;
    int status = o.value(QLatin1String("status")).toInt();
    std::string date = o.value(QLatin1String("date")).toString().toStdString();
    std::string token = o.value(QLatin1String("token")).toString().toStdString();
    if (!isValidGameToken(settings().GAME_TOKEN_PREFIX, date, token)) {
        LOG_ERROR(",invalid token!");
        return;
    }
    platform::desktop::WindowHandle w = platform::desktop::findWindow(MAIN_WINDOW_CLASS, MAIN_WINDOW_TITLE);
    if (w)
        platform::desktop::postMessage(w, WM_GAME_UI_CONTROL, static_cast<uintptr_t>(static_cast<intptr_t>(status)), 0);
}

void CKPService::onGamePullKeyboard(const CPacket& packet, const Ipv4Address& from) {
    LOG_INFO(",recv game require pull keyboard info : ", from.dotted(), ":", from.port);
    QJsonObject o;
    if (!decodeObject(packet, o) || !hasKeys(o, {"date", "token"}))
        return;
    (void)o.value(QLatin1String("method")).toInt();
    std::string date = o.value(QLatin1String("date")).toString().toStdString();
    std::string token = o.value(QLatin1String("token")).toString().toStdString();
    if (!isValidGameToken(settings().GAME_TOKEN_PREFIX, date, token)) {
        LOG_ERROR(",invalid token!");
        return;
    }
    platform::desktop::WindowHandle w = platform::desktop::findWindow(MAIN_WINDOW_CLASS, MAIN_WINDOW_TITLE);
    if (w)
        platform::desktop::postMessage(w, WM_GAME_PULL_KEYBOARD, 0, 0);
}

void CKPService::onSessionConntype(const CPacket& packet) {
    QJsonObject o;
    if (!decodeObject(packet, o) || !hasKeys(o, {"sessionid"}))
        return;
    int sessionId = o.value(QLatin1String("sessionid")).toInt();
    int connType = sdk().getSessionConnectType(sessionId);
    std::string name = sdk().getSessionName(sessionId);
    std::string report = "{\"method\":\"control_sync\",\"sessionName\":\"" + CommonUtils::CUtils::json_escape(name) +
                         "\",\"connType\":" + std::to_string(connType) + "}";
    LOG_INFO(",connect type json : ", report);
    unsigned long err = 0;
    if (!sendToGui(PKT_REGCBS, report, err))
        LOG_ERROR(",send session conntype err : ", err);
}

void poll_session_conntype(int sessionId, Ipv4Address ownEndpoint, InterruptibleThread& self) {
    std::string json = "{\"sessionid\":" + std::to_string(sessionId) + "}";
    PacketPtr frame(CPacket::Create(json.data(), static_cast<uint32_t>(json.size())));
    if (!frame) {
        LOG_ERROR(",create pack object error.");
        return;
    }
    const auto period = platform::scaled(std::chrono::milliseconds(kStatusPeriodMs));
    while (pollFlag(sessionId)) {
        frame->SetType(PKT_SESSION_CONNTYPE);
        int err = 0;
        udpsend::sendDatagramToOwnPort(ownEndpoint.port, frame->GetData(), frame->GetSize(), &err);
        if (!self.sleepFor(period))
            break;
    }
    LOG_INFO(",tid : ", static_cast<unsigned long long>(platform::currentThreadId()), ",exit.");
}
