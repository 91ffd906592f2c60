/*
 * Keeps one CInstallPaths per process, built on the first Get. Building it creates the maker and
 * product folders under the common application-data folder when they are missing, and records that
 * path as the common folder. The installation folder stays empty until it is set.
 */
#include "installer/install_paths.h"
#include "installer/installer_texts.h"
#include "installer/misc.h"

#include <memory>

namespace {
std::unique_ptr<CInstallPaths>& instance() {
    static std::unique_ptr<CInstallPaths> paths;
    return paths;
}
} // namespace

CInstallPaths::CInstallPaths() {
    std::string folder =
        CMisc::PathJoin(CMisc::GetSpecialFolder(CMisc::Folder::CommonAppData), installer::kMakerFolder);
    if (!CMisc::Exists(folder))
        CMisc::CreateSecuredFolder(folder);
    folder = CMisc::PathJoin(folder, installer::kProductFolder);
    if (!CMisc::Exists(folder))
        CMisc::CreateSecuredFolder(folder);
    commonFolder_ = folder;
}

CInstallPaths& CInstallPaths::Get() {
    auto& paths = instance();
    if (!paths)
        paths.reset(new CInstallPaths());
    return *paths;
}

// An empty path is refused and leaves the earlier folder in place.
bool CInstallPaths::SetInstallFolder(const std::string& path) {
    if (path.empty())
        return false;
    installFolder_ = path;
    return true;
}

void CInstallPaths::ResetForTesting() {
    instance().reset();
}
