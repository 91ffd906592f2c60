// The device tree: the devices present on the machine, each with its description, and the rescan
// that asks the system to look for new hardware. Devices are records in "devices/" below the
// platform root (one file per device, the description on its first line); driver installers add them.
#pragma once

#include <string>
#include <vector>

namespace platform::devices {

// Configuration-manager result codes the layer reports.
enum ConfigRet : unsigned long { kCrSuccess = 0, kCrNoSuchDevnode = 0x0D, kCrFailure = 0x13 };

// Locates the root of the device tree; kCrSuccess or a failure code.
unsigned long locateRoot();
// Re-enumerates the tree below its root (nothing to do beyond checking that it is still there).
unsigned long reenumerateRoot(unsigned long flags);
// The descriptions of every present device (empty text for a record that cannot be read); false
// when the set of devices cannot be listed.
bool presentDeviceDescriptions(std::vector<std::string>& descriptions);
// Adds (or replaces) the device `instanceId` with `description`; true when recorded.
bool addDevice(const std::string& instanceId, const std::string& description);

} // namespace platform::devices
