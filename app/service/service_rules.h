// Small pure rules of the service's local protocol: the port taken from the loop thread's id, the
// game token check, and the JSON text escaping of the service's hand-built answers.
#pragma once

#include <cstdint>
#include <string>

// The low 16 bits of the thread id when they are 30000 or more, else 33306.
uint16_t servicePortForThread(uint64_t threadId);

// The game's token is the prefix immediately followed by the date text as received; compared in
// constant time over the whole length.
bool isValidGameToken(const std::string& prefix, const std::string& date, const std::string& token);

// `text` as the inside of a JSON string (quotes, backslashes and control characters escaped).
std::string jsonEscape(const std::string& text);
