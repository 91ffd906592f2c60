// Shell folders below the platform root.
#include "platform/shell_folders.h"

#include "platform/environment.h"

namespace platform::folders {

namespace {

// Maps each Folder value to the name of its sub-folder below folders/, so Desktop becomes
// folders/Desktop.
const char* folderName(Folder folder) {
    switch (folder) {
    case Folder::AppData:
        return "AppData";
    case Folder::ProgramData:
        return "ProgramData";
    case Folder::Desktop:
        return "Desktop";
    case Folder::StartMenu:
        return "StartMenu";
    case Folder::Temp:
        return "Temp";
    }
    // Reached only for a value outside the enum, such as one cast from an integer; it falls back
    // to the Temp folder.
    return "Temp";
}

} // namespace

std::string path(Folder folder) {
    return platformPath(std::string("folders/") + folderName(folder));
}

} // namespace platform::folders
