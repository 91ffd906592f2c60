// Shell, file, process and version operations of the setup program. Shortcuts are freedesktop
// .desktop files; shell folders live under the platform root's folders/.
#pragma once
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

// Receives a file's full path; true keeps the file, false lets it be deleted.
using DeleteCallback = std::function<bool(const std::string& path)>;

class CMisc {
public:
    enum class Folder { CommonAppData, AppData, DesktopDirectory, StartMenu, Temp };

    // Process id of the running main program (its single-instance mutex held and a process of
    // that executable name present), else 0.
    static uint32_t IsRunning(const std::string& exeName, const std::string& instanceId);
    static bool CreateLink(const std::string& target, const std::string& folder, const std::string& name,
                           const std::string& description, const std::string& icon, const std::string& arguments);
    static bool CreateUrlShortcut(const std::string& url, const std::string& folder, const std::string& name);
    static int CreateOneLink(const char* target, const std::string& linkPath);
    // Points an existing shortcut at a new target, leaving its other entries as they are.
    static bool SetLinkTarget(const std::string& linkPath, const std::string& target);
    static bool GrantUserAccess(const std::string& path);
    // Creates one folder level with the product's folder permissions and grants the user access.
    static void CreateSecuredFolder(const std::string& path);
    static std::string GetFileVersionString(const std::string& modulePath);
    // The running setup program's own image, to read its bytes and version from. It names no
    // file on disk when the program was started from a copy in memory, yet opens all the same.
    static std::string OwnImagePath();
    static std::string GetSpecialFolder(Folder folder);
    static std::string PathJoin(const std::string& a, const std::string& b);
    static bool DeleteTree(const std::string& folder, const DeleteCallback& callback);
    static int CountFiles(const std::string& folder, int& counter);
    // A file for deletion at the next restart. That needs administrator rights, which the setup
    // program never asks for, so here it always fails and the file stays.
    static bool ScheduleDeleteAtRestart(const std::string& path);
    // Starts a program with its arguments and waits until it ends; false when it could not start.
    static bool RunAndWait(const std::string& program, const std::vector<std::string>& args);
    // Opens a program with no arguments, not waiting for it.
    static bool ShellOpen(const std::string& program);
    static bool IsFolder(const std::string& path);
    static bool Exists(const std::string& path);
    // The copy is a program at most: never writable by others, whatever the source's mode.
    static bool CopyFileReplacing(const std::string& from, const std::string& to);
    // Debugger output: standard error here.
    static void DebugOut(const std::string& text);
};
