// The testbed game: windows of the game classes in the desktop layer, a line-based control port,
// the two token-carrying status messages to the service, and a JSON-lines record of everything
// the game window received (window messages, key strokes, control status, restore requests).
//
// Control commands (one line each, fields separated by tabs; every command answers one line,
// "ok ..." or "error ..."):
//   open <class> <title>          -> ok <handle>      a new top-level window ("game", "quelvo" and
//                                                     "launcher" name the known classes)
//   close <handle>                -> ok               the window goes away
//   title <handle> <title>        -> ok
//   register <handle> [<state>]   -> ok               WM_GAME_REGISTER to the main window
//   foreground <handle>           -> ok               takes the foreground
//   minimize <handle>             -> ok               minimised until a restore request comes
//   serviceport <port>            -> ok
//   sync <status> [<token>]       -> ok               PKT_GAME_SYNC_STATUS to the service
//   pullkb [<token>]              -> ok               PKT_GAME_PULL_KEYBOARD to the service
//   windows                       -> ok <h1>,<h2>...
//   quit                          -> ok               the program ends
#pragma once

#include <QObject>
#include <QString>
#include <QStringList>
#include <map>
#include <memory>

#include "platform/desktop.h"

class QTcpServer;
class QTcpSocket;
class QUdpSocket;

struct GameOptions {
    int controlPort = 0;
    int servicePort = 0;
    QString recordFile;
    QString title = QStringLiteral("Skyhollow");
    QString className = QStringLiteral("Skyhollow WndClass");
    int state = 1;
    bool openWindow = true; // a first window at start
    bool registerAtStart = false;
    bool launcher = false;
};

class TestbedGame : public QObject {
    Q_OBJECT
public:
    explicit TestbedGame(const GameOptions& options);
    ~TestbedGame() override;
    bool start();

private:
    QString command(const QStringList& fields);
    platform::desktop::Window* window(const QString& handleText);
    platform::desktop::WindowHandle openWindow(const QString& className, const QString& title);
    void onMessage(platform::desktop::WindowHandle h, uint32_t msg, uintptr_t wparam, intptr_t lparam);
    bool registerWindow(platform::desktop::WindowHandle h, int state);
    bool sendToService(uint32_t type, const QByteArray& json);
    QString tokenDate() const;
    void record(const QString& jsonLine);
    void onConnection();

    GameOptions options_;
    std::map<platform::desktop::WindowHandle, std::unique_ptr<platform::desktop::Window>> windows_;
    std::unique_ptr<QTcpServer> server_;
    std::unique_ptr<QUdpSocket> udp_;
};
