// Maps a Windows object name ("Global\xyz", "Xxqsyf\NTL...") to a file name inside objects/.
#pragma once

#include <string>

namespace platform {

// "Global\" and "Local\" prefixes name the same per-user space here; any "\" or "/" left in the
// name becomes "_" so the name always stays one plain file inside the objects folder.
std::string objectFileName(const std::string& name);
std::string objectPath(const std::string& name, const std::string& suffix);

} // namespace platform
