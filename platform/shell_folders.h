// The shell folders (user and common application data, desktop, start menu, temporary files):
// sub-folders of the platform root's folders/, created on first use.
#pragma once

#include <string>

namespace platform::folders {

enum class Folder { AppData, ProgramData, Desktop, StartMenu, Temp };

// The folder's path without a trailing separator; created (with its parents) when missing.
std::string path(Folder folder);

} // namespace platform::folders
