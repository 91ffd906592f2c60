/*
 * Keeps devices as files in one folder, one file per device, with the description on the file's
 * first line. addDevice writes to a ".tmp.<pid>" file and renames it into place. Listing skips any
 * name containing ".tmp.", so a record still being written is never counted. Locating and
 * re-enumerating the root only check that the folder exists.
 */
#include "platform/device_tree.h"

#include "platform/environment.h"

#include <cstdio>
#include <dirent.h>
#include <fstream>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

namespace platform::devices {

namespace {

std::string devicesFolder() {
    return platformPath("devices");
}

bool isFolder(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Instance ids become file names: anything that could leave the folder is replaced.
std::string recordName(const std::string& instanceId) {
    // '/' and NUL become '_'. An empty name, "." and ".." get a leading '_', so ".." becomes "_.."
    // and "" becomes "_".
    std::string name;
    for (char c : instanceId)
        name += (c == '/' || c == '\0') ? '_' : c;
    if (name.empty() || name == "." || name == "..")
        name = "_" + name;
    return name;
}

} // namespace

unsigned long locateRoot() {
    return isFolder(devicesFolder()) ? kCrSuccess : kCrNoSuchDevnode;
}

// The flags do not change the result.
unsigned long reenumerateRoot(unsigned long) {
    return isFolder(devicesFolder()) ? kCrSuccess : kCrFailure;
}

bool presentDeviceDescriptions(std::vector<std::string>& descriptions) {
    descriptions.clear();
    // closedir runs on every return.
    std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(devicesFolder().c_str()), ::closedir);
    if (!dir)
        return false;
    while (dirent* entry = ::readdir(dir.get())) {
        std::string name = entry->d_name;
        if (name == "." || name == ".." || name.find(".tmp.") != std::string::npos)
            continue;
        std::ifstream in(devicesFolder() + "/" + name, std::ios::binary);
        std::string description;
        // A record that cannot be opened still adds an entry, with empty text, so the count
        // matches the folder.
        if (in)
            std::getline(in, description);
        descriptions.push_back(description);
    }
    return true;
}

bool addDevice(const std::string& instanceId, const std::string& description) {
    std::string target = devicesFolder() + "/" + recordName(instanceId);
    std::string temp = target + ".tmp." + std::to_string(::getpid());
    {
        std::ofstream out(temp, std::ios::binary | std::ios::trunc);
        out << description << "\n";
        if (!out.flush())
            return false;
    }
    // Readers see the record whole or not at all.
    return std::rename(temp.c_str(), target.c_str()) == 0;
}

} // namespace platform::devices
