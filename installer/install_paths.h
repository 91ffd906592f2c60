// The product's two folders, fixed once per process: the common folder (uninstaller and the user's
// data) and the per-user installation folder (the installed program).
#pragma once
#include <string>

class CInstallPaths {
public:
    // Created with the common folder on the first call; lives until the process ends.
    static CInstallPaths& Get();
    bool SetInstallFolder(const std::string& path);
    const std::string& CommonFolder() const { return commonFolder_; }
    const std::string& InstallFolder() const { return installFolder_; }
    // Tests run several installations, each in a fresh platform root, in one process.
    static void ResetForTesting();

private:
    CInstallPaths();
    std::string commonFolder_;
    std::string installFolder_;
};
