// The install engine: fixes the product folders, unpacks the payload into the installation folder,
// leaves the uninstaller copy in the common folder, runs the runtime package, writes the uninstall
// entry and the shortcuts; and the uninstall sequence that removes all of it but the user's data.
#pragma once
#include "installer/install_progress.h"

#include <string>
#include <string_view>

class CInstall {
public:
    explicit CInstall(IInstallProgress* sink);

    int PrepareInstallDir();
    bool PrepareUninstallDir();
    // The install sequence, run on the install dialog's worker thread. False, with nothing done,
    // when the installation folder was never fixed or is not an absolute path.
    bool Install();
    bool ExtractPayload();
    int Extract7z(const std::string& archive, const std::string& destination);
    bool InstallVCRedist();
    bool WriteUninstallInfo(bool install);
    bool CreateShortcuts();

    // The uninstall sequence; false, with nothing removed, when the installation folder is not an
    // absolute path (as for Install).
    bool Uninstall();
    bool OnFileDeleted(const std::string& path);
    bool IsUserDataFile(const std::string& path);
    bool DeleteShortcuts();

    const std::string& InstallFolder() const { return installFolder_; }
    int FileCount() const { return fileCount_; }
    // The archive to unpack; the program's embedded payload unless a test gives another.
    void SetPayload(std::string_view payload) { payload_ = payload; }

    static std::string UninstallerPath();
    std::string InstalledProgramPath() const;
    static std::string DesktopShortcutPath();
    static std::string StartMenuFolder();

private:
    void Report(int percent, const char* text);
    // Whether the installation folder may be written or removed: it is named by an absolute path.
    // An empty one (never prepared) would put the product into "/", a relative one wherever the
    // process happens to stand; `step` names the refused operation on the standard error.
    bool InstallFolderUsable(const char* step) const;

    int fileCount_ = 0;
    int deletedCount_ = 0;
    std::string installFolder_;
    IInstallProgress* sink_;
    std::string_view payload_;
};
