// Drives the testbed game (Game.exe): starts it on a free control port with its own record file,
// sends control commands and reads what the game recorded. Stops the game with the object.
#pragma once

#include <QJsonObject>
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "tests/support/test_env.h"

namespace testsupport {

class GameControl {
public:
    // The game keeps its record in `recordFile`; extra arguments go after the control options.
    GameControl(const std::string& recordFile, std::vector<std::string> extraArgs = {});
    ~GameControl();
    GameControl(const GameControl&) = delete;
    GameControl& operator=(const GameControl&) = delete;

    // Starts the built Game.exe and waits until its control port answers.
    bool start();
    // The same with another copy of the game (a signed one) and a given environment.
    bool start(const std::string& program, const std::vector<std::string>& env);
    void stop();
    bool running() { return process_.running(); }
    pid_t pid() const { return process_.pid(); }
    int controlPort() const { return port_; }

    // Sends one command (fields joined by tabs) and returns the answer line, empty on failure.
    std::string command(const std::vector<std::string>& fields);
    // "open" in one call: the new window's handle, 0 on failure. kind: "game", "quelvo", "launcher" or a class.
    uint32_t openWindow(const std::string& kind, const std::string& title);
    bool ok(const std::vector<std::string>& fields) { return command(fields).rfind("ok", 0) == 0; }

    // Every recorded event, or those of one kind ("key", "control_status", "restore", "opened", ...).
    std::vector<QJsonObject> records(const std::string& event = std::string()) const;
    // Key events as "+57" (down) and "-57" (up) with the code in hex, in order.
    std::vector<std::string> keyStrokes() const;
    bool waitForRecords(const std::string& event, size_t count, std::chrono::milliseconds timeout) const;

private:
    std::string recordFile_;
    std::vector<std::string> extraArgs_;
    int port_ = 0;
    ChildProcess process_;
};

// Reads a JSON-lines file written by one of the testbed programs.
std::vector<QJsonObject> readJsonLines(const std::string& path);

} // namespace testsupport
