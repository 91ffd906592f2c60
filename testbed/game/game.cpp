/*
 * Plays the game process for tests: it opens desktop windows, writes every message they receive to
 * the record file as one JSON object per line, and obeys tab-separated commands arriving on a
 * localhost TCP control port. start must run first, because it creates the UDP socket that
 * sendToService uses and the control server, writes the start event and opens the first window.
 * Each control line goes through command, which answers exactly one line. Window commands look the
 * window up in windows_ by its numeric handle, and what each window receives comes back through
 * onMessage into record.
 */
#include "testbed/game/game.h"

#include "app/core/packet.h"
#include "app/core/packet_types.h"
#include "app/core/settings.h"
#include "app/core/window_messages.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTcpServer>
#include <QTcpSocket>
#include <QUdpSocket>

using platform::desktop::WindowHandle;

namespace {

// Maps the short names that the open command takes to window class strings. Any other name is used
// as the class itself, so open can also create windows of any class.
QString classFor(const QString& name) {
    if (name == QLatin1String("game"))
        return QStringLiteral("Skyhollow WndClass");
    if (name == QLatin1String("quelvo"))
        return QStringLiteral("SkyhollowQuelvo WndClass");
    if (name == QLatin1String("launcher"))
        return QStringLiteral("#32770");
    return name;
}

// Compact JSON has no line breaks, so each record entry stays on one line of the file.
QString jsonLine(const QJsonObject& o) {
    return QString::fromUtf8(QJsonDocument(o).toJson(QJsonDocument::Compact));
}

} // namespace

TestbedGame::TestbedGame(const GameOptions& options) : options_(options) {}

TestbedGame::~TestbedGame() = default;

// Returns false only when the control port cannot be bound. With controlPort 0 no control server
// exists, so no commands can arrive. The UDP socket is always made because serviceport can enable
// sending later.
bool TestbedGame::start() {
    udp_ = std::make_unique<QUdpSocket>();
    if (options_.controlPort > 0) {
        server_ = std::make_unique<QTcpServer>();
        if (!server_->listen(QHostAddress::LocalHost, static_cast<quint16>(options_.controlPort)))
            return false;
        connect(server_.get(), &QTcpServer::newConnection, this, &TestbedGame::onConnection);
    }
    QJsonObject started{{"event", options_.launcher ? "launcher_started" : "started"},
                        {"pid", static_cast<int>(QCoreApplication::applicationPid())},
                        {"cwd", QDir::currentPath()}};
    record(jsonLine(started));
    // Launcher mode opens one window of the dialog class and never registers it; openWindow and
    // registerAtStart are ignored in this mode.
    if (options_.launcher) {
        openWindow(QStringLiteral("#32770"), QStringLiteral("《新Skyhollow》"));
    } else if (options_.openWindow) {
        WindowHandle h = openWindow(options_.className, options_.title);
        if (options_.registerAtStart)
            registerWindow(h, options_.state);
    }
    return true;
}

void TestbedGame::onConnection() {
    // Each socket deletes itself on disconnect, and the lines it sends are answered in arrival
    // order.
    while (QTcpSocket* s = server_->nextPendingConnection()) {
        connect(s, &QTcpSocket::disconnected, s, &QObject::deleteLater);
        connect(s, &QTcpSocket::readyRead, this, [this, s] {
            // Only complete lines are taken; a partial line stays in the socket's buffer until its
            // newline arrives.
            while (s->canReadLine()) {
                QString line = QString::fromUtf8(s->readLine()).trimmed();
                if (line.isEmpty())
                    continue;
                QString answer = command(line.split(QLatin1Char('\t')));
                s->write(answer.toUtf8() + "\n");
                s->flush();
                // quit is answered before the event loop stops, and up to 1000 ms is allowed for
                // that answer to leave.
                if (line == QLatin1String("quit")) {
                    s->waitForBytesWritten(1000);
                    QCoreApplication::quit();
                }
            }
        });
    }
}

// Text that is not a number converts to 0 and is looked up as handle 0.
platform::desktop::Window* TestbedGame::window(const QString& handleText) {
    auto it = windows_.find(static_cast<WindowHandle>(handleText.toUInt()));
    return it == windows_.end() ? nullptr : it->second.get();
}

WindowHandle TestbedGame::openWindow(const QString& className, const QString& title) {
    // The message callback is created before the handle exists, so it reads the handle through
    // this shared holder. A message delivered before the handle is set below would be recorded
    // with hwnd 0.
    auto holder = std::make_shared<WindowHandle>(0);
    auto w = platform::desktop::Window::create(
        className.toStdString(), title.toStdString(),
        [this, holder](uint32_t msg, uintptr_t wparam, intptr_t lparam) { onMessage(*holder, msg, wparam, lparam); });
    if (!w)
        return 0;
    WindowHandle h = w->handle();
    *holder = h;
    // windows_ owns the Window, and the close command destroys it by erasing this entry.
    windows_[h] = std::move(w);
    record(jsonLine({{"event", "opened"}, {"hwnd", static_cast<qint64>(h)}, {"class", className}, {"title", title}}));
    return h;
}

// Every record carries the raw hwnd, msg, wparam and lparam, and the event field classifies the
// message. Key events also give the key code and whether it went down, and control status splits
// wparam and lparam into status and main.
void TestbedGame::onMessage(WindowHandle h, uint32_t msg, uintptr_t wparam, intptr_t lparam) {
    using namespace platform::desktop;
    QJsonObject o{{"hwnd", static_cast<qint64>(h)},
                  {"msg", static_cast<qint64>(msg)},
                  {"wparam", static_cast<qint64>(wparam)},
                  {"lparam", static_cast<qint64>(lparam)}};
    if (msg == KEY_DOWN_MESSAGE || msg == KEY_UP_MESSAGE) {
        o["event"] = "key";
        o["vk"] = static_cast<int>(wparam);
        o["down"] = msg == KEY_DOWN_MESSAGE;
    } else if (msg == WM_GAME_CONTROL_STATUS) {
        o["event"] = "control_status";
        o["status"] = static_cast<qint64>(wparam);
        o["main"] = static_cast<qint64>(lparam);
    } else if (msg == SYSCOMMAND_MESSAGE && wparam == SC_RESTORE_COMMAND) {
        o["event"] = "restore";
    } else {
        o["event"] = "message";
    }
    record(jsonLine(o));
}

// Returns false when no main window with the expected class and title exists. Otherwise it posts
// WM_GAME_REGISTER with this window's handle as wparam and the state as lparam, and returns
// whether the post succeeded.
bool TestbedGame::registerWindow(WindowHandle h, int state) {
    WindowHandle main = platform::desktop::findWindow(MAIN_WINDOW_CLASS, MAIN_WINDOW_TITLE);
    if (main == 0)
        return false;
    return platform::desktop::postMessage(main, WM_GAME_REGISTER, h, state);
}

QString TestbedGame::tokenDate() const {
    return QDateTime::currentDateTime().toString(QStringLiteral("yyyy-MM-dd HH:mm:ss"));
}

// Fails while no service port is set, which can come from the options or the serviceport command.
// Succeeds only when the whole packet, with the JSON as its payload and type set, went out in one
// datagram.
bool TestbedGame::sendToService(uint32_t type, const QByteArray& json) {
    if (options_.servicePort <= 0)
        return false;
    PacketPtr packet(CPacket::Create(json.constData(), static_cast<uint32_t>(json.size())));
    packet->SetType(type);
    qint64 n = udp_->writeDatagram(packet->GetData(), packet->GetSize(), QHostAddress::LocalHost,
                                   static_cast<quint16>(options_.servicePort));
    return n == static_cast<qint64>(packet->GetSize());
}

// Commands that need no window are matched first. Every command after quit needs field 1 to name
// an open window, and otherwise answers error no such window.
QString TestbedGame::command(const QStringList& f) {
    const QString& c = f.value(0);
    if (c == QLatin1String("open")) {
        WindowHandle h = openWindow(classFor(f.value(1)), f.value(2));
        return h ? QStringLiteral("ok %1").arg(h) : QStringLiteral("error open");
    }
    if (c == QLatin1String("windows")) {
        QStringList hs;
        for (auto& [h, w] : windows_)
            hs << QString::number(h);
        return QStringLiteral("ok ") + hs.join(QLatin1Char(','));
    }
    if (c == QLatin1String("serviceport")) {
        options_.servicePort = f.value(1).toInt();
        return QStringLiteral("ok");
    }
    if (c == QLatin1String("sync") || c == QLatin1String("pullkb")) {
        QString date = tokenDate();
        bool sync = c == QLatin1String("sync");
        // The optional token is field 2 for sync and field 1 for pullkb. For example, "sync\t3"
        // has two fields, so the token becomes the configured prefix plus the current date, and
        // status is 3.
        QString token = f.size() > (sync ? 2 : 1) ? f.value(sync ? 2 : 1)
                                                  : QString::fromStdString(settings().GAME_TOKEN_PREFIX) + date;
        QJsonObject o{{"date", date}, {"token", token}};
        if (sync)
            o["status"] = f.value(1).toInt();
        else
            o["method"] = 1;
        QByteArray json = QJsonDocument(o).toJson(QJsonDocument::Compact);
        bool sent = sendToService(sync ? PKT_GAME_SYNC_STATUS : PKT_GAME_PULL_KEYBOARD, json);
        return sent ? QStringLiteral("ok") : QStringLiteral("error send");
    }
    if (c == QLatin1String("quit"))
        return QStringLiteral("ok");
    platform::desktop::Window* w = window(f.value(1));
    if (!w)
        return QStringLiteral("error no such window");
    WindowHandle h = w->handle();
    if (c == QLatin1String("close")) {
        windows_.erase(h);
        record(jsonLine({{"event", "closed"}, {"hwnd", static_cast<qint64>(h)}}));
        return QStringLiteral("ok");
    }
    if (c == QLatin1String("title")) {
        w->setTitle(f.value(2).toStdString());
        return QStringLiteral("ok");
    }
    if (c == QLatin1String("register"))
        return registerWindow(h, f.size() > 2 ? f.value(2).toInt() : options_.state) ? QStringLiteral("ok")
                                                                                     : QStringLiteral("error no main");
    if (c == QLatin1String("foreground"))
        return platform::desktop::setForegroundWindow(h) ? QStringLiteral("ok") : QStringLiteral("error foreground");
    if (c == QLatin1String("minimize")) {
        w->setMinimized(true);
        return QStringLiteral("ok");
    }
    return QStringLiteral("error unknown command");
}

// Does nothing when no record file is set. The file is reopened in append mode for each line and
// closed on return.
void TestbedGame::record(const QString& line) {
    if (options_.recordFile.isEmpty())
        return;
    QFile f(options_.recordFile);
    if (f.open(QIODevice::WriteOnly | QIODevice::Append))
        f.write(line.toUtf8() + "\n");
}
