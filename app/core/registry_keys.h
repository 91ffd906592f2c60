// Registry keys and value names the program reads and writes.
#pragma once

constexpr const char* UAC_POLICY_KEY = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Policies\\System";
constexpr const char* PRODUCT_KEY = "SOFTWARE\\Marlowen\\Brindleway\\";
constexpr const char* RUN_KEY = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Run";
constexpr const char* GAME_KEY_QUELVO = "SOFTWARE\\Ostravi\\Cinderjay\\XSKHWQuelvo";
constexpr const char* GAME_KEY_CLASSIC = "SOFTWARE\\Ostravi\\Cinderjay\\SKHW";
