#include "app/client/gametool.h"

#include "app/core/registry_keys.h"
#include "app/core/settings.h"
#include "app/core/window_messages.h"
#include "platform/process.h"
#include "platform/registry.h"

#include <QDebug>

namespace CommonUtils::GameTool {

namespace {

QString windowText(const std::string& utf8) {
    return QString::fromStdString(utf8).left(kMaxWindowText);
}

GameWindowInfo infoOf(const platform::desktop::WindowInfo& window) {
    return GameWindowInfo{windowText(window.title), windowText(window.className), window.handle};
}

template <typename Proc> std::vector<GameWindowInfo> enumerate(Proc proc) {
    std::vector<GameWindowInfo> list;
    for (const platform::desktop::WindowInfo& w : platform::desktop::enumWindows()) {
        if (!proc(w, &list))
            break;
    }
    return list;
}

} // namespace

bool isGameWindowClass(const QString& className) {
    for (const QString& c : settings().GAME_WINDOW_CLASSES) {
        if (className.compare(c, Qt::CaseInsensitive) == 0)
            return true;
    }
    return false;
}

bool enumGameWindowProc(const platform::desktop::WindowInfo& window, std::vector<GameWindowInfo>* list) {
    GameWindowInfo info = infoOf(window);
    if (isGameWindowClass(info.className))
        list->push_back(info);
    return true;
}

bool enumLauncherWindowProc(const platform::desktop::WindowInfo& window, std::vector<GameWindowInfo>* list) {
    GameWindowInfo info = infoOf(window);
    if (info.className.compare(QLatin1String(kLauncherClass), Qt::CaseInsensitive) == 0 &&
        info.title.compare(QString::fromUtf8(kLauncherTitle), Qt::CaseInsensitive) == 0)
        list->push_back(info);
    return true;
}

std::vector<GameWindowInfo> gameWindows() {
    return enumerate(enumGameWindowProc);
}

platform::desktop::WindowHandle findGameWindow() {
    std::vector<GameWindowInfo> list = gameWindows();
    return list.empty() ? 0 : list.front().hwnd;
}

platform::desktop::WindowHandle findLauncherWindow() {
    std::vector<GameWindowInfo> list = enumerate(enumLauncherWindowProc);
    return list.empty() ? 0 : list.front().hwnd;
}

void notifyControlStatus(uintptr_t status, intptr_t hwnd) {
    for (const GameWindowInfo& w : gameWindows())
        platform::desktop::postMessage(w.hwnd, WM_GAME_CONTROL_STATUS, status, hwnd);
}

namespace {

// RunPath is read into a buffer of 260 characters; a longer value does not fit, and the read
// fails as the system's does (ERROR_MORE_DATA).
constexpr int kRunPathBuffer = 260;
constexpr unsigned long kErrorMoreData = 234;

unsigned long readRunPath(const char* key, std::string& path) {
    unsigned long rc = platform::registry::getString(platform::registry::Hive::CurrentUser, key, "RunPath", path);
    if (rc == 0 && QString::fromStdString(path).size() >= kRunPathBuffer) {
        path.clear();
        rc = kErrorMoreData;
    }
    return rc;
}

} // namespace

bool launch_launcher() {
    std::string path;
    unsigned long rc = readRunPath(GAME_KEY_QUELVO, path);
    qDebug() << "launch_launcher" << rc << ",dir:" << QString::fromStdString(path);
    if (rc != 0) {
        rc = readRunPath(GAME_KEY_CLASSIC, path);
        qDebug() << "launch_launcher" << rc << ",dir:" << QString::fromStdString(path);
        if (rc != 0)
            return false;
    }
    if (path.empty())
        return false;
    std::string dir = path.substr(0, path.rfind('/') == std::string::npos ? 0 : path.rfind('/'));
    // The launcher runs on its own, in its own folder.
    platform::process::Command command{path, {path}, dir};
    unsigned long started = platform::process::startDetached(command);
    qDebug() << "launch_launcher" << started << ",dir:" << QString::fromStdString(path);
    return started == 0;
}

} // namespace CommonUtils::GameTool
