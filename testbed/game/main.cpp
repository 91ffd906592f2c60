// Game.exe: the testbed game. With arguments it is the game (see game.h for its control port);
// without arguments, as the registry's RunPath starts it, it reads testbed_game.ini in its working
// folder, which makes it the game's launcher for the tests.
#include "testbed/game/game.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QSettings>

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    GameOptions o;
    if (argc <= 1) {
        QSettings ini(QStringLiteral("testbed_game.ini"), QSettings::IniFormat);
        o.launcher = ini.value(QStringLiteral("mode")).toString() == QLatin1String("launcher");
        o.recordFile = ini.value(QStringLiteral("record")).toString();
        o.controlPort = ini.value(QStringLiteral("control-port")).toInt();
    } else {
        QCommandLineParser p;
        p.addOptions({{"control-port", "Line-based control port on 127.0.0.1.", "port"},
                      {"service-port", "The service's UDP port.", "port"},
                      {"record", "JSON-lines record file.", "file"},
                      {"title", "Title of the first window.", "title"},
                      {"class", "Class of the first window.", "class"},
                      {"state", "The state sent with WM_GAME_REGISTER.", "state"},
                      {"register", "Register the first window with the main window at start."},
                      {"no-window", "Open no window at start."},
                      {"launcher", "Be the launcher."}});
        p.process(app);
        o.controlPort = p.value("control-port").toInt();
        o.servicePort = p.value("service-port").toInt();
        o.recordFile = p.value("record");
        if (p.isSet("title"))
            o.title = p.value("title");
        if (p.isSet("class"))
            o.className = p.value("class");
        if (p.isSet("state"))
            o.state = p.value("state").toInt();
        o.registerAtStart = p.isSet("register");
        o.openWindow = !p.isSet("no-window");
        o.launcher = p.isSet("launcher");
    }
    TestbedGame game(o);
    if (!game.start())
        return 1;
    return QCoreApplication::exec();
}
