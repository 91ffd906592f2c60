#include "installer/install.h"
#include "installer/install_paths.h"
#include "installer/installer_texts.h"
#include "installer/misc.h"
#include "installer/payload.h"
#include "platform/environment.h"
#include "platform/registry.h"

#include <archive.h>
#include <archive_entry.h>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

using platform::registry::Hive;

namespace {

void pause1s() {
    std::this_thread::sleep_for(platform::scaled(std::chrono::milliseconds(1000)));
}

struct ArchiveCloser {
    void operator()(archive* a) const { archive_read_free(a); }
};
using ArchivePtr = std::unique_ptr<archive, ArchiveCloser>;

ArchivePtr openArchive(const std::string& path, int& rc) {
    ArchivePtr a(archive_read_new());
    archive_read_support_format_7zip(a.get());
    archive_read_support_filter_all(a.get());
    rc = archive_read_open_filename(a.get(), path.c_str(), 64 * 1024);
    if (rc != ARCHIVE_OK)
        return nullptr;
    return a;
}

// Creates or truncates an output file; -1 when it can't. A link in its place is not followed.
int createOutput(const std::string& path) {
    return ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
}

// The checks libarchive's disk writer makes with ARCHIVE_EXTRACT_SECURE_NOABSOLUTEPATHS,
// SECURE_NODOTDOT and SECURE_SYMLINKS, for this engine, which writes each file itself: a name that
// is absolute or climbs out with "..", a link entry, or a name that would pass through a link
// already on disk is refused.
bool isSafeEntry(archive_entry* entry, const std::string& name, const std::string& destination) {
    if (name.empty() || name[0] == '/' || (name.size() > 1 && name[1] == ':'))
        return false;
    mode_t type = archive_entry_filetype(entry);
    if ((type != AE_IFREG && type != AE_IFDIR) || archive_entry_hardlink(entry) || archive_entry_symlink(entry))
        return false;
    std::string prefix = destination;
    size_t start = 0;
    while (start < name.size()) {
        size_t end = name.find('/', start);
        if (end == std::string::npos)
            end = name.size();
        std::string part = name.substr(start, end - start);
        if (part == "..")
            return false;
        if (!part.empty() && part != ".") {
            prefix += "/" + part;
            struct stat st {};
            if (::lstat(prefix.c_str(), &st) == 0 && S_ISLNK(st.st_mode))
                return false;
        }
        start = end + 1;
    }
    return true;
}

bool writeAll(int fd, const char* data, size_t size) {
    size_t done = 0;
    while (done < size) {
        ssize_t n = ::write(fd, data + done, size - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

// The mode an unpacked file gets: what the archive records, but no more than a program (0755) or
// another file (0644) needs; never set-id bits or write access for others.
mode_t installedMode(mode_t recorded) {
    const mode_t ceiling = (recorded & 0111) ? 0755 : 0644;
    return recorded & ceiling;
}

// Reads an entry's data and drops it: 0, or the reader's error. The reader's own skip loses its
// place in a solid block after a large entry, so the data is decoded piece by piece instead.
la_ssize_t discardData(archive* a) {
    char buf[64 * 1024];
    la_ssize_t n;
    while ((n = archive_read_data(a, buf, sizeof(buf))) > 0) {
    }
    return n;
}

// The folders were fixed earlier: the root they lie in is judged again before one of them is used,
// as it may have been swapped since (a refused root ends the process).
void judgeRootAgain() {
    platform::platformRoot();
}

// A folder the engine writes into or removes: named from "/", so that neither an empty path nor
// the working folder decides where the product goes.
bool isAbsoluteFolder(const std::string& folder) {
    return !folder.empty() && folder[0] == '/';
}

bool containsNoCase(const std::string& haystack, const char* needle) {
    return ::strcasestr(haystack.c_str(), needle) != nullptr;
}

} // namespace

CInstall::CInstall(IInstallProgress* sink) : sink_(sink), payload_(embeddedPayload()) {}

void CInstall::Report(int percent, const char* text) {
    if (sink_)
        sink_->OnProgress(percent, text);
}

bool CInstall::InstallFolderUsable(const char* step) const {
    if (isAbsoluteFolder(installFolder_))
        return true;
    CMisc::DebugOut(std::string("CInstall::") + step + ": refused the installation folder \"" + installFolder_ +
                    "\": not an absolute path; nothing written.\n");
    return false;
}

std::string CInstall::UninstallerPath() {
    return CMisc::PathJoin(CInstallPaths::Get().CommonFolder(), installer::kSetupExe);
}

std::string CInstall::InstalledProgramPath() const {
    return CMisc::PathJoin(installFolder_, installer::kMainExe);
}

std::string CInstall::DesktopShortcutPath() {
    return CMisc::PathJoin(CMisc::GetSpecialFolder(CMisc::Folder::DesktopDirectory),
                           std::string(installer::kProductName) + ".desktop");
}

std::string CInstall::StartMenuFolder() {
    std::string folder = CMisc::GetSpecialFolder(CMisc::Folder::StartMenu);
    if (folder.empty())
        return folder;
    return CMisc::PathJoin(CMisc::PathJoin(CMisc::PathJoin(folder, "Programs"), installer::kMakerFolder),
                           installer::kStartMenuGroup);
}

int CInstall::PrepareInstallDir() {
    std::string folder = CMisc::PathJoin(CMisc::GetSpecialFolder(CMisc::Folder::AppData), installer::kMakerFolder);
    if (!CMisc::IsFolder(folder))
        CMisc::CreateSecuredFolder(folder);
    folder = CMisc::PathJoin(folder, installer::kProductFolder);
    if (!CMisc::IsFolder(folder))
        CMisc::CreateSecuredFolder(folder);
    installFolder_ = folder;
    CInstallPaths::Get().SetInstallFolder(folder);
    return 0;
}

bool CInstall::PrepareUninstallDir() {
    installFolder_ =
        CMisc::PathJoin(CMisc::PathJoin(CMisc::GetSpecialFolder(CMisc::Folder::AppData), installer::kMakerFolder),
                        installer::kProductFolder);
    return CInstallPaths::Get().SetInstallFolder(installFolder_);
}

bool CInstall::Install() {
    judgeRootAgain();
    if (!InstallFolderUsable("Install"))
        return false;
    ExtractPayload();
    InstallVCRedist();
    Report(98, "正在安装运行时库\n");
    WriteUninstallInfo(true);
    Report(99, "正在配置注册信息\n");
    pause1s();
    CreateShortcuts();
    Report(100, "完成安装\n");
    pause1s();
    return true;
}

bool CInstall::ExtractPayload() {
    judgeRootAgain();
    if (!InstallFolderUsable("ExtractPayload"))
        return false;
    if (payload_.empty())
        return false;
    std::string temp = CMisc::PathJoin(CMisc::GetSpecialFolder(CMisc::Folder::Temp), "Brindleway_tmpXXXXXX");
    std::vector<char> name(temp.begin(), temp.end());
    name.push_back('\0');
    int fd = ::mkstemp(name.data());
    if (fd >= 0) {
        writeAll(fd, payload_.data(), payload_.size());
        ::close(fd);
        Extract7z(name.data(), installFolder_);
        ::unlink(name.data());
    }
    CMisc::CopyFileReplacing(CMisc::OwnImagePath(), UninstallerPath());
    return true;
}

int CInstall::Extract7z(const std::string& archivePath, const std::string& destination) {
    if (!isAbsoluteFolder(destination)) {
        CMisc::DebugOut("CInstall::Extract7z: refused the destination \"" + destination +
                        "\": not an absolute path; nothing written.\n");
        return -ARCHIVE_FATAL;
    }
    int rc = ARCHIVE_OK;
    // The reader tells no entry count up front; a first pass over the headers gives it.
    int entries = 0;
    {
        ArchivePtr a = openArchive(archivePath, rc);
        if (!a)
            return rc == ARCHIVE_OK ? ARCHIVE_FATAL : -rc;
        archive_entry* entry = nullptr;
        while ((rc = archive_read_next_header(a.get(), &entry)) == ARCHIVE_OK)
            ++entries;
    }
    ArchivePtr a = openArchive(archivePath, rc);
    if (!a)
        return rc == ARCHIVE_OK ? ARCHIVE_FATAL : -rc;
    const int divisor = entries + 3;
    int value = 0;
    rc = ARCHIVE_OK;
    archive_entry* entry = nullptr;
    for (int i = 0; i < entries; ++i) {
        rc = archive_read_next_header(a.get(), &entry);
        if (rc != ARCHIVE_OK)
            break;
        std::string name = archive_entry_pathname(entry) ? archive_entry_pathname(entry) : "";
        bool isFolder = archive_entry_filetype(entry) == AE_IFDIR;
        for (char& c : name)
            if (c == '\\')
                c = '/';
        while (!name.empty() && name.back() == '/')
            name.pop_back();
        // Name and type are judged from the header alone: a refused entry's data is passed over,
        // never held.
        if (!isSafeEntry(entry, name, destination)) {
            CMisc::DebugOut("refused payload entry outside the installation folder: " + name + "\n");
            la_ssize_t n = discardData(a.get());
            if (n < 0) {
                rc = static_cast<int>(n);
                break;
            }
            value += 100;
            continue;
        }
        // Every level of a nested name exists before the entry itself.
        for (size_t pos = 0; pos < name.size(); ++pos) {
            if (name[pos] == '/')
                ::mkdir((destination + "/" + name.substr(0, pos)).c_str(), 0755);
        }
        std::string out = destination + "/" + name;
        if (isFolder) {
            ::mkdir(out.c_str(), 0755);
        } else {
            int fd = createOutput(out);
            if (fd < 0) {
                // A file in use is moved aside; an earlier aside copy is never overwritten.
                std::string aside = out + ".old";
                if (::renameat2(AT_FDCWD, out.c_str(), AT_FDCWD, aside.c_str(), RENAME_NOREPLACE) != 0)
                    break;
                fd = createOutput(out);
                if (fd < 0)
                    break;
            }
            // The data goes to the file as it is decoded, a piece at a time.
            bool written = true;
            char buf[64 * 1024];
            la_ssize_t n = 0;
            while (written && (n = archive_read_data(a.get(), buf, sizeof(buf))) > 0)
                written = writeAll(fd, buf, static_cast<size_t>(n));
            if (written && n < 0) {
                rc = static_cast<int>(n);
                ::close(fd);
                // What the reader could not finish is no file to keep.
                ::unlink(out.c_str());
                break;
            }
            ::fchmod(fd, installedMode(archive_entry_perm(entry)));
            ::close(fd);
            if (!written)
                break;
            auto slash = out.find_last_of('/');
            std::string line = "正在提取" + out.substr(slash + 1) + "\n";
            Report(value / divisor, line.c_str());
        }
        value += 100;
    }
    return rc == ARCHIVE_OK || rc == ARCHIVE_EOF ? 0 : -rc;
}

bool CInstall::InstallVCRedist() {
    judgeRootAgain();
    if (!InstallFolderUsable("InstallVCRedist"))
        return false;
    std::string package = CMisc::PathJoin(installFolder_, installer::kRuntimePackage);
    if (!CMisc::Exists(package))
        return false;
    std::string copy = CMisc::PathJoin(CMisc::GetSpecialFolder(CMisc::Folder::Temp), installer::kRuntimePackage);
    CMisc::CopyFileReplacing(package, copy);
    ::unlink(package.c_str());
    bool started = CMisc::RunAndWait(copy, {"/q"});
    // Deleting at the next restart needs rights the setup program never has: the copy goes now,
    // once the package has ended.
    if (!CMisc::ScheduleDeleteAtRestart(copy))
        ::unlink(copy.c_str());
    return started;
}

bool CInstall::WriteUninstallInfo(bool install) {
    namespace reg = platform::registry;
    if (install) {
        // The entry names the installed program.
        judgeRootAgain();
        if (!InstallFolderUsable("WriteUninstallInfo"))
            return false;
        reg::setString(Hive::CurrentUser, installer::kUninstallKey, "DisplayIcon", InstalledProgramPath());
        reg::setString(Hive::CurrentUser, installer::kUninstallKey, "DisplayName", installer::kProductName);
        reg::setString(Hive::CurrentUser, installer::kUninstallKey, "DisplayVersion",
                       CMisc::GetFileVersionString(CMisc::OwnImagePath()));
        reg::setString(Hive::CurrentUser, installer::kUninstallKey, "Publisher", installer::kPublisher);
        reg::setString(Hive::CurrentUser, installer::kUninstallKey, "UninstallString",
                       "\"" + UninstallerPath() + "\" " + installer::kUninstallArgument);
    } else {
        reg::deleteKey(Hive::CurrentUser, installer::kUninstallKey);
        // The main program keeps its start-with-the-system value for the user, not the machine.
        reg::deleteValue(Hive::CurrentUser, installer::kRunKey, installer::kRunValue);
    }
    return true;
}

bool CInstall::CreateShortcuts() {
    judgeRootAgain();
    if (!InstallFolderUsable("CreateShortcuts"))
        return false;
    const std::string target = InstalledProgramPath();
    const std::string icon = CMisc::PathJoin(installFolder_, installer::kIconFile);
    const std::string desktopLink = DesktopShortcutPath();
    bool desktopResult = false;
    if (CMisc::Exists(desktopLink)) {
        if (!target.empty() && (CMisc::Exists(target) || target.find("://") != std::string::npos))
            desktopResult = CMisc::SetLinkTarget(desktopLink, target);
    } else {
        std::string desktop = CMisc::GetSpecialFolder(CMisc::Folder::DesktopDirectory);
        std::string name = std::string(installer::kProductName) + ".lnk";
        desktopResult = CMisc::CreateLink(target, desktop, name, installer::kProductName, icon, std::string()) ||
                        CMisc::CreateUrlShortcut(target, desktop, name);
    }

    std::string startMenu = CMisc::GetSpecialFolder(CMisc::Folder::StartMenu);
    if (!startMenu.empty()) {
        std::string folder = CMisc::PathJoin(CMisc::PathJoin(startMenu, "Programs"), installer::kMakerFolder);
        if (!CMisc::Exists(folder))
            platform::makePath(folder);
        folder = CMisc::PathJoin(folder, installer::kStartMenuGroup);
        if (!CMisc::Exists(folder))
            platform::makePath(folder);
        std::string link = CMisc::PathJoin(folder, std::string(installer::kProductName) + ".desktop");
        if (!CMisc::CreateOneLink(target.c_str(), link))
            CMisc::DebugOut("CreateOneLink falied.\n");
    }
    CMisc::CopyFileReplacing(CMisc::OwnImagePath(), UninstallerPath());
    return desktopResult;
}

bool CInstall::Uninstall() {
    judgeRootAgain();
    if (!InstallFolderUsable("Uninstall"))
        return false;
    Report(0, nullptr);
    Report(0, nullptr);
    CMisc::CountFiles(installFolder_, fileCount_);
    CMisc::DeleteTree(installFolder_, [this](const std::string& path) { return OnFileDeleted(path); });
    pause1s();
    Report(85, nullptr);
    DeleteShortcuts();
    pause1s();
    Report(90, nullptr);
    WriteUninstallInfo(false);
    pause1s();
    Report(94, nullptr);
    CMisc::DeleteTree(CInstallPaths::Get().CommonFolder(),
                      [this](const std::string& path) { return IsUserDataFile(path); });
    Report(100, nullptr);
    return true;
}

bool CInstall::OnFileDeleted(const std::string&) {
    // The value grows by an equal share per file and stays below the 85 of the next step.
    if (fileCount_ > 0)
        Report(++deletedCount_ * 84 / fileCount_, nullptr);
    return false;
}

bool CInstall::IsUserDataFile(const std::string& path) {
    return containsNoCase(path, "videorec.dat") || containsNoCase(path, "user.dat") || containsNoCase(path, ".jpg") ||
           containsNoCase(path, installer::kGamePresetsFile);
}

bool CInstall::DeleteShortcuts() {
    ::unlink(DesktopShortcutPath().c_str());
    // The fallback written when the desktop shortcut could not be.
    ::unlink(CMisc::PathJoin(CMisc::GetSpecialFolder(CMisc::Folder::DesktopDirectory),
                             std::string(installer::kProductName) + ".url")
                 .c_str());
    std::string folder = StartMenuFolder();
    if (!folder.empty()) {
        ::unlink(CMisc::PathJoin(folder, std::string(installer::kProductName) + ".desktop").c_str());
        // Only empty folders go; the maker's folder may hold the shortcuts of its other products.
        ::rmdir(folder.c_str());
    }
    return true;
}
