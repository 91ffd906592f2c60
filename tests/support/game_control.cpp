#include "tests/support/game_control.h"

#include <QJsonDocument>

#include <arpa/inet.h>
#include <cstdio>
#include <netinet/in.h>
#include <sstream>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

namespace testsupport {

GameControl::GameControl(const std::string& recordFile, std::vector<std::string> extraArgs)
    : recordFile_(recordFile), extraArgs_(std::move(extraArgs)) {}

GameControl::~GameControl() {
    stop();
}

bool GameControl::start() { return start(binPath("Game.exe"), {}); }

bool GameControl::start(const std::string& program, const std::vector<std::string>& env) {
    port_ = freePort();
    std::vector<std::string> args{"--control-port", std::to_string(port_), "--record", recordFile_};
    args.insert(args.end(), extraArgs_.begin(), extraArgs_.end());
    if (!process_.start(program, args, env, recordFile_ + ".log"))
        return false;
    return waitFor([&] { return !process_.running() ? true : ok({"windows"}); }, std::chrono::seconds(20)) &&
           process_.running();
}

void GameControl::stop() {
    process_.stop();
}

std::string GameControl::command(const std::vector<std::string>& fields) {
    std::string line;
    for (size_t i = 0; i < fields.size(); ++i)
        line += (i ? "\t" : "") + fields[i];
    line += "\n";
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return {};
    timeval tv{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port_));
    std::string answer;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0 &&
        ::send(fd, line.data(), line.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(line.size())) {
        char c = 0;
        while (::recv(fd, &c, 1, 0) == 1 && c != '\n')
            answer += c;
    }
    ::close(fd);
    return answer;
}

uint32_t GameControl::openWindow(const std::string& kind, const std::string& title) {
    std::string answer = command({"open", kind, title});
    if (answer.rfind("ok ", 0) != 0)
        return 0;
    return static_cast<uint32_t>(std::stoul(answer.substr(3)));
}

std::vector<QJsonObject> readJsonLines(const std::string& path) {
    std::vector<QJsonObject> out;
    std::istringstream in(readFile(path));
    std::string line;
    while (std::getline(in, line)) {
        QJsonDocument doc = QJsonDocument::fromJson(QByteArray::fromStdString(line));
        if (doc.isObject())
            out.push_back(doc.object());
    }
    return out;
}

std::vector<QJsonObject> GameControl::records(const std::string& event) const {
    std::vector<QJsonObject> all = readJsonLines(recordFile_), out;
    for (const QJsonObject& o : all) {
        if (event.empty() || o.value("event").toString().toStdString() == event)
            out.push_back(o);
    }
    return out;
}

std::vector<std::string> GameControl::keyStrokes() const {
    std::vector<std::string> out;
    for (const QJsonObject& o : records("key")) {
        char buf[16];
        std::snprintf(buf, sizeof(buf), "%c%02X", o.value("down").toBool() ? '+' : '-', o.value("vk").toInt());
        out.emplace_back(buf);
    }
    return out;
}

bool GameControl::waitForRecords(const std::string& event, size_t count, std::chrono::milliseconds timeout) const {
    return waitFor([&] { return records(event).size() >= count; }, timeout);
}

} // namespace testsupport
