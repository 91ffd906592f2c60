// kpbackend: the maker's backend on 127.0.0.1 for tests and the demo (account login, server
// information, downloads, the TCP communication server) with a JSON control interface.
#include "app/core/settings.h"
#include "testbed/backend/comm_server.h"
#include "testbed/backend/control_api.h"
#include "testbed/backend/http_front.h"
#include "testbed/backend/web_services.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QString>

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

namespace {

// Printed to standard output for --help, and to standard error with exit status 2 for a bad
// command line.
const char* kUsage = R"(usage: kpbackend [options]

Plays the maker's backend on 127.0.0.1.
  --http-port N        login, server information and downloads (0 = pick a free port)
  --tcp-port N         the communication server (0 = pick a free port)
  --control-port N     the JSON control interface (0 = pick a free port)
  --ports-file PATH    write {"http":..,"tcp":..,"control":..} to PATH once listening
  --account A:P:ID     an account A with password P whose login answers cnMaster ID (repeatable)
  --salt TEXT          the server-information token salt (default: the SERVER_TOKEN_SALT setting)
  --private-key PEM    the login private key (default: the one this build made)
  --files DIR          serve update.ini and Brindleway_Setup.exe from DIR
  --signal-ip IP       the signalsvr ip answered (default 127.0.0.1)
  --signal-port N      the signalsvr port answered (default: the TCP port)
  --p2p-host HOST      the p2psvr ip answered (default 127.0.0.1)
  --p2p-port N         the p2psvr port answered (default 4118)
  --help               this text

The first line on standard output is the ports object. Control (JSON bodies):
  GET  /ports, /http/requests?since=N, /tcp/state, /tcp/messages?since=N,
       /tcp/wait?method=M|type=T&after=N&timeout_ms=T, /tcp/wait_accepted?count=N&timeout_ms=T
  POST /accounts {account,password,cnMaster}
       /login/mode {mode: normal|slow|status500|empty|nojson|array|nocode|numbercode|refuse|
                    oversize|oversizechunked, delay_ms}
       /serverinfo/mode {mode: normal|slow|status500|empty|nojson|array|refuse|nodata|nop2p|nosignal|
                         oversize|oversizechunked, delay_ms}
       /serverinfo/config {signal_ip,signal_port,p2p_host,p2p_port,salt}
       /download/mode {mode: normal|nolength|slow|cut|404, delay_ms, cut_at}
       /files {name,content_base64}
       /tcp/send {frames:[{type,text|base64}], delivery: normal|joined|split, split_at, pause_ms}
       /tcp/oversize {type,size}  /tcp/request_remotecontrol {device_sn,qvid,delivery,wait_feedback_ms}
       /tcp/shortkey {cmd,duration,device_sn}
       /tcp/flood {kind: shortkey|request, device_sn,cmd,qvid,rate,read} (to the newest connection)  /tcp/flood/stop
       /tcp/close  /tcp/reset  /tcp/refuse (stop listening, close)  /tcp/resume
)";

// signalPort -1 means the signal port answered follows the TCP server's own port.
struct Options {
    int httpPort = 0;
    int tcpPort = 0;
    int controlPort = 0;
    std::string portsFile;
    std::vector<std::string> accounts;
    std::string salt;
    bool saltGiven = false;
    std::string privateKey;
    std::string filesDir;
    std::string signalIp = "127.0.0.1";
    int signalPort = -1;
    std::string p2pHost = "127.0.0.1";
    int p2pPort = 4118;
};

// Every option but --help takes the next argument as its value; an unknown option, or one missing
// its value, returns false. Ports go through atoi, so a non-number reads as 0, which picks a free
// port.
bool parse(int argc, char** argv, Options& o, bool& help) {
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--help" || a == "-h") {
            // --help ends parsing at once; options after it are not read.
            help = true;
            return true;
        }
        if (i + 1 >= argc)
            return false;
        std::string v = argv[++i];
        if (a == "--http-port")
            o.httpPort = std::atoi(v.c_str());
        else if (a == "--tcp-port")
            o.tcpPort = std::atoi(v.c_str());
        else if (a == "--control-port")
            o.controlPort = std::atoi(v.c_str());
        else if (a == "--ports-file")
            o.portsFile = v;
        else if (a == "--account")
            o.accounts.push_back(v);
        else if (a == "--salt") {
            o.salt = v;
            o.saltGiven = true;
        } else if (a == "--private-key")
            o.privateKey = v;
        else if (a == "--files")
            o.filesDir = v;
        else if (a == "--signal-ip")
            o.signalIp = v;
        else if (a == "--signal-port")
            o.signalPort = std::atoi(v.c_str());
        else if (a == "--p2p-host")
            o.p2pHost = v;
        else if (a == "--p2p-port")
            o.p2pPort = std::atoi(v.c_str());
        else
            return false;
    }
    return true;
}

// Binds a server to 127.0.0.1:port; the chosen port, or -1.
int bindServer(httplib::Server& s, int port) {
    // Port 0 lets the library choose and returns its choice.
    if (port == 0)
        return s.bind_to_any_port("127.0.0.1");
    return s.bind_to_port("127.0.0.1", port) ? port : -1;
}

} // namespace

int main(int argc, char** argv) {
    Options opt;
    bool help = false;
    if (!parse(argc, argv, opt, help)) {
        std::cerr << kUsage;
        return 2;
    }
    if (help) {
        std::cout << kUsage;
        return 0;
    }

    // Signals are taken by sigwait below; every thread started from here inherits the mask.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGTERM);
    sigaddset(&stopSignals, SIGINT);
    // Blocking them before any thread exists keeps their default action from ending the process
    // while the servers run; sigwait then takes them one at a time.
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

    backend::WebServices web;
    // An empty --salt still counts, as saltGiven is tracked apart from the text.
    web.setSalt(opt.saltGiven ? opt.salt : settings().SERVER_TOKEN_SALT);
    // Without --private-key the key built into this program is used; when that is empty the run
    // goes on, but logins cannot decrypt passwords.
    std::string key = opt.privateKey.empty() ? BRINDLEWAY_LOGIN_PRIVATE_KEY : opt.privateKey;
    if (key.empty())
        std::cerr << "kpbackend: this build carries the backend's public key and holds no private key; name "
                     "--private-key, or passwords will not decrypt\n";
    else if (!web.loadPrivateKey(key))
        std::cerr << "kpbackend: cannot read the private key " << key << "; passwords will not decrypt\n";
    web.setFilesDir(opt.filesDir);
    for (const std::string& a : opt.accounts) {
        // Only the first two fields are fixed and the rest is joined back, so "a:p:x:y" gives
        // account a, password p and ID "x:y"; a password cannot hold ':'.
        QStringList parts = QString::fromStdString(a).split(':');
        if (parts.size() < 2) {
            std::cerr << "kpbackend: --account wants ACCOUNT:PASSWORD[:ID]\n";
            return 2;
        }
        web.addAccount(parts[0], parts[1], parts.size() > 2 ? parts.mid(2).join(':') : QString());
    }

    backend::CommServer comm;
    // The communication server starts first because its port is the default signal port answered
    // just below.
    if (!comm.start(opt.tcpPort)) {
        std::cerr << "kpbackend: cannot listen on the TCP port " << opt.tcpPort << "\n";
        return 1;
    }
    web.setSignalServer(QString::fromStdString(opt.signalIp), opt.signalPort >= 0 ? opt.signalPort : comm.port());
    web.setRelay(QString::fromStdString(opt.p2pHost), opt.p2pPort);

    httplib::Server http;
    httplib::Server control;
    // A driver may keep one control connection for a long run (the benchmarks do). Answers go out
    // in more than one write; without no-delay (set before the socket is made), delayed ACKs hold
    // each for ~40 ms.
    control.set_keep_alive_max_count(1000000);
    control.set_keep_alive_timeout(600);
    control.set_tcp_nodelay(true);
    backend::Ports ports;
    ports.tcp = comm.port();
    // The library server takes a free internal port; clients reach it only through the front,
    // which listens on the public HTTP port.
    int internalHttp = bindServer(http, 0);
    ports.control = bindServer(control, opt.controlPort);
    backend::HttpFront front;
    if (internalHttp < 0 || ports.control < 0 || !front.start(opt.httpPort, internalHttp)) {
        std::cerr << "kpbackend: cannot bind the HTTP or control port\n";
        return 1;
    }
    // The port reported as http is the front's, not the internal one.
    ports.http = front.port();
    // Routes are installed after binding and before the listening threads start.
    web.install(http);
    backend::installControl(control, web, comm, ports);
    std::atomic<bool> httpEnded{false};
    std::atomic<bool> controlEnded{false};
    std::thread httpThread([&] {
        http.listen_after_bind();
        httpEnded = true;
    });
    std::thread controlThread([&] {
        control.listen_after_bind();
        controlEnded = true;
    });
    // A stop that comes before a server listens is not heard, and its thread would wait in accept
    // for ever: the ports go out, and a stop signal is taken, once both run. The library tells of
    // that moment only by its flag.
    auto running = [](const httplib::Server& s, const std::atomic<bool>& ended) {
        while (!s.is_running() && !ended)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return !ended;
    };
    // Checked in turn; each call returns once its server runs or its listen has already returned.
    const bool httpUp = running(http, httpEnded);
    const bool controlUp = running(control, controlEnded);
    // Everything started is stopped and both threads joined before returning, since destroying a
    // joinable std::thread ends the program.
    if (!httpUp || !controlUp) {
        std::cerr << "kpbackend: an HTTP server did not start\n";
        http.stop();
        control.stop();
        front.stop();
        httpThread.join();
        controlThread.join();
        comm.stop();
        return 1;
    }

    QJsonObject portsJson{{"http", ports.http}, {"tcp", ports.tcp}, {"control", ports.control}};
    std::string line = QJsonDocument(portsJson).toJson(QJsonDocument::Compact).toStdString();
    // std::endl flushes, so a parent reading the pipe gets the ports as soon as both servers run.
    std::cout << line << std::endl;
    if (!opt.portsFile.empty()) {
        // Written to a side file and renamed over the target, so a reader polling the path sees
        // either no file or the whole line.
        std::string tmp = opt.portsFile + ".tmp";
        {
            std::ofstream out(tmp, std::ios::trunc);
            out << line << "\n";
        }
        std::rename(tmp.c_str(), opt.portsFile.c_str());
    }

    int sig = 0;
    // Blocks until SIGTERM or SIGINT; which one came is not used.
    sigwait(&stopSignals, &sig);
    // The front stops first, ending its relays, then the library servers and their threads, and
    // the communication server last.
    front.stop();
    http.stop();
    control.stop();
    httpThread.join();
    controlThread.join();
    comm.stop();
    return 0;
}
