// The game-window functions: finding the game and its launcher among the top-level windows,
// telling every game window the control status, and starting the launcher from its registry entry.
// Free functions without state, so the control-status thread may call them too.
#pragma once

#include <QString>
#include <cstdint>
#include <vector>

#include "platform/desktop.h"

struct GameWindowInfo {
    QString title;     // at most 259 characters
    QString className; // at most 259 characters
    platform::desktop::WindowHandle hwnd = 0;
};

namespace CommonUtils::GameTool {

constexpr int kMaxWindowText = 259;
constexpr const char* kLauncherClass = "#32770";
constexpr const char* kLauncherTitle = "《新Skyhollow》";

// True when the class is one of the game window classes (without regard to case).
bool isGameWindowClass(const QString& className);

// Enumeration callbacks: append a matching window to the list; they always continue (true).
bool enumGameWindowProc(const platform::desktop::WindowInfo& window, std::vector<GameWindowInfo>* list);
bool enumLauncherWindowProc(const platform::desktop::WindowInfo& window, std::vector<GameWindowInfo>* list);

// Every matching top-level window, in enumeration order.
std::vector<GameWindowInfo> gameWindows();
// The first match in enumeration order, or 0.
platform::desktop::WindowHandle findGameWindow();
platform::desktop::WindowHandle findLauncherWindow();

// Posts WM_GAME_CONTROL_STATUS (status, hwnd) to every game window; failures are ignored.
void notifyControlStatus(uintptr_t status, intptr_t hwnd);

// Starts the launcher named by RunPath (classic edition's key first); false when there is none or
// it cannot be started. The program is not waited for.
bool launch_launcher();

} // namespace CommonUtils::GameTool
