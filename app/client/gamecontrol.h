// Game control of the window program: the list of game windows that announced themselves, the
// game's UI and keyboard reports to the communication server, and the support agent's short-cut
// commands turned into key strokes in the chosen game window. Main thread only.
#pragma once

#include <QString>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "platform/desktop.h"

class IServerSender;

struct GameStatus {
    platform::desktop::WindowHandle hwnd = 0; // reported as gid
    int32_t state = 0;                        // reported as stat; 1 or 2 make it a focus candidate
};

class GameControl {
public:
    // Game control is the main window's work; its lines carry the window's name.
    static constexpr const char* kLogPlaceClass = "CMainFrame";

    // Synthesises one key event system-wide (down or up) for a virtual-key code.
    using KeyInjector = std::function<void(uint8_t virtualKey, bool keyUp)>;

    GameControl(IServerSender& sender, std::function<QString()> deviceSn, KeyInjector injector = KeyInjector());

    // WM_GAME_REGISTER: wparam the game window, lparam its state. Returns 0.
    int OnGameMsg(uintptr_t wparam, intptr_t lparam);
    // uictrl for the commands 0 to 2; anything else is dropped.
    void sendUiControl(int cmd);
    void sendPullKeyboard();
    // Drops entries of closed windows and sends update_gl.
    void updateGameList();
    // The payload of one short-cut command from the server.
    void onTriggerShortkeyCommand(const char* requestData, int dataLen);
    void handleShortkeyEvent(int cmd, int mode);
    // Lets go of every key that is still down, whatever the two held keys say, and forgets them
    // (every end of the control: session end, service gone, five watch misses, logout, link drop,
    // quit).
    void releaseHeldKeys();

    const std::vector<std::unique_ptr<GameStatus>>& gameList() const { return m_gameList; }
    uint8_t heldKey1() const { return m_heldKey1; }
    uint8_t heldKey2() const { return m_heldKey2; }
    // The keys injected down and not up since, in the order they went down.
    const std::vector<uint8_t>& keysDown() const { return keysDown_; }

    // The keys of a command number (0 for none).
    static void keysOf(int cmd, uint8_t& key1, uint8_t& key2);

private:
    platform::desktop::WindowHandle chooseFocusWindow() const;
    void keyDown(uint8_t k);
    void keyUp(uint8_t k);

    IServerSender& sender_;
    std::function<QString()> deviceSn_;
    KeyInjector injector_;
    std::vector<std::unique_ptr<GameStatus>> m_gameList;
    uint8_t m_heldKey1 = 0;
    uint8_t m_heldKey2 = 0;
    // The two held keys follow the command rules and may forget a key that is still down (a hold
    // of W after W and D leaves D down); this list does not.
    std::vector<uint8_t> keysDown_;
};
