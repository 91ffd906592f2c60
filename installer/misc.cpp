/*
 * Implements CMisc's static helpers with Linux system calls and /proc. Shortcuts are built as
 * desktop-entry text by desktopEntry and execValue, then written through writeWhole, which also
 * backs CreateUrlShortcut and SetLinkTarget. Folder walks go through forEachEntry, which collects
 * all names before calling back, so DeleteTree and CountFiles can recurse and remove entries as
 * they go. IsRunning matches numeric /proc entries by executable name, but only after the instance
 * mutex reports that it is already held. No state is shared between calls.
 */
#include "installer/misc.h"
#include "installer/installer_texts.h"
#include "platform/environment.h"
#include "platform/named_mutex.h"
#include "platform/process.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <dirent.h>
#include <fstream>
#include <iterator>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

namespace {

std::string lower(std::string s) {
    // The cast through unsigned char keeps bytes above 127 from reaching tolower as negative
    // values.
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
}

std::string baseName(const std::string& path) {
    // With no slash the whole text is the name, and "a/b/c" gives "c".
    auto pos = path.find_last_of('/');
    return pos == std::string::npos ? path : path.substr(pos + 1);
}

std::string folderOf(const std::string& path) {
    // With no slash the folder is empty, and "/x" also gives an empty folder.
    auto pos = path.find_last_of('/');
    return pos == std::string::npos ? std::string() : path.substr(0, pos);
}

bool isUrl(const std::string& target) {
    return target.find("://") != std::string::npos;
}

// The executable name of a process: its resolved program file, else its command name.
std::string processExeName(const std::string& pid) {
    char buf[4096];
    // readlink does not terminate the text, so the length n builds the string; when the link can't
    // be read, n is -1 and the name comes from comm instead.
    ssize_t n = ::readlink(("/proc/" + pid + "/exe").c_str(), buf, sizeof(buf) - 1);
    if (n > 0) {
        std::string exe(buf, static_cast<size_t>(n));
        const std::string deleted = " (deleted)";
        // The kernel appends " (deleted)" once the program file is removed or replaced, so
        // "/opt/app/run (deleted)" still yields "run".
        if (exe.size() > deleted.size() && exe.compare(exe.size() - deleted.size(), deleted.size(), deleted) == 0)
            exe.resize(exe.size() - deleted.size());
        return baseName(exe);
    }
    std::ifstream comm("/proc/" + pid + "/comm");
    std::string name;
    // comm holds the kernel's short command name, which the kernel cuts to 15 characters.
    std::getline(comm, name);
    return name;
}

bool writeWhole(const std::string& path, const std::string& content) {
    // Writing beside the target and renaming means readers see either the old file or the whole
    // new one, never a partial write.
    std::string temp = path + ".tmp";
    {
        std::ofstream out(temp, std::ios::binary | std::ios::trunc);
        if (!out)
            return false;
        out << content;
        if (!out.flush())
            return false;
    }
    if (std::rename(temp.c_str(), path.c_str()) != 0) {
        std::remove(temp.c_str());
        return false;
    }
    return true;
}

// A value of type string in a desktop entry: backslash and control characters escaped.
std::string desktopString(const std::string& value) {
    std::string out;
    for (char c : value) {
        switch (c) {
        case '\\':
            out += "\\\\";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\t':
            out += "\\t";
            break;
        case '\r':
            out += "\\r";
            break;
        default:
            out += c;
        }
    }
    return out;
}

// The program as the first argument of Exec=: quoted, with the four characters that stay special
// inside quotes escaped, a literal percent sign doubled (it would start a field code), and then
// escaped as any string value.
std::string execValue(const std::string& program, const std::string& arguments) {
    std::string quoted = "\"";
    for (char c : program) {
        if (c == '"' || c == '`' || c == '$' || c == '\\')
            quoted += '\\';
        if (c == '%')
            quoted += '%';
        quoted += c;
    }
    quoted += '"';
    // Arguments are appended as given, without quoting.
    if (!arguments.empty())
        quoted += " " + arguments;
    // The two escapes stack: a program a$b becomes "a\$b" here and "a\\$b" in the file.
    return desktopString(quoted);
}

std::string desktopEntry(const std::string& target, const std::string& arguments, const std::string& description,
                         const std::string& icon, const std::string& workingFolder) {
    std::ostringstream out;
    // Name= is always the product name, whatever file name the link gets.
    out << "[Desktop Entry]\nType=Application\nName=" << installer::kProductName << "\n";
    // The product's description is its name, which Name= carries already.
    if (!description.empty() && description != installer::kProductName)
        out << "Comment=" << desktopString(description) << "\n";
    out << "Exec=" << execValue(target, arguments) << "\n";
    if (!icon.empty())
        out << "Icon=" << desktopString(icon) << "\n";
    if (!workingFolder.empty())
        out << "Path=" << desktopString(workingFolder) << "\n";
    out << "Terminal=false\n";
    return out.str();
}

std::string withDesktopExtension(const std::string& name) {
    // Only a dot after the last slash starts an extension: "run.sh" gives "run.desktop", and
    // "dir.v2/run" gives "dir.v2/run.desktop".
    auto slash = name.find_last_of('/');
    auto dot = name.find_last_of('.');
    std::string stem =
        (dot != std::string::npos && (slash == std::string::npos || dot > slash)) ? name.substr(0, dot) : name;
    return stem + ".desktop";
}

template <typename F> void forEachEntry(const std::string& folder, F&& f) {
    // A folder that can't be opened produces no calls at all.
    DIR* dir = ::opendir(folder.c_str());
    if (!dir)
        return;
    std::vector<std::string> names;
    while (dirent* e = ::readdir(dir)) {
        std::string name = e->d_name;
        if (name != "." && name != "..")
            names.push_back(name);
    }
    ::closedir(dir);
    for (const auto& name : names)
        f(folder + "/" + name);
}

} // namespace

uint32_t CMisc::IsRunning(const std::string& exeName, const std::string& instanceId) {
    if (exeName.empty())
        return 0;
    std::vector<std::string> pids;
    forEachEntry("/proc", [&](const std::string& path) {
        std::string name = baseName(path);
        // Only all-digit entries of /proc are processes; their names are the process ids.
        if (!name.empty() && std::all_of(name.begin(), name.end(), ::isdigit))
            pids.push_back(name);
    });
    if (pids.empty())
        return 0;
    auto mutex = platform::NamedMutex::create("Global\\" + instanceId);
    uint32_t found = 0;
    // Names are compared only when creating the mutex reports error 183. The first process whose
    // lowercased executable name matches wins.
    if (mutex && mutex->error() == 183) {
        const std::string wanted = lower(exeName);
        for (const auto& pid : pids) {
            if (lower(processExeName(pid)) == wanted) {
                found = static_cast<uint32_t>(std::stoul(pid));
                break;
            }
        }
    }
    return found;
}

bool CMisc::CreateLink(const std::string& target, const std::string& folder, const std::string& name,
                       const std::string& description, const std::string& icon, const std::string& arguments) {
    // A missing target is refused unless it is a URL. The link carries no working folder.
    if (target.empty() || folder.empty() || (!Exists(target) && !isUrl(target)))
        return false;
    platform::makePath(folder);
    return writeWhole(PathJoin(folder, withDesktopExtension(name)),
                      desktopEntry(target, arguments, description, icon, std::string()));
}

bool CMisc::CreateUrlShortcut(const std::string& url, const std::string& folder, const std::string& name) {
    if (url.empty() || folder.empty())
        return false;
    auto dot = name.find_last_of('.');
    // The last dot in the name is cut, so "Site.lnk" becomes "Site.url".
    std::string file = (dot == std::string::npos ? name : name.substr(0, dot)) + ".url";
    return writeWhole(PathJoin(folder, file), "[InternetShortcut]\nURL=" + url + "\n");
}

int CMisc::CreateOneLink(const char* target, const std::string& linkPath) {
    DebugOut(std::string("CMisc::CreateOneLink ") + (target ? target : "(null)") + " " + linkPath + "\n");
    if (!target) {
        DebugOut("CMisc::CreateOneLink error.\n");
        return 0;
    }
    std::string t = target;
    // The working folder is the target's folder, cut to 260 characters, and the icon is expected
    // there.
    std::string workingFolder = folderOf(t).substr(0, 260);
    // A program file is no icon here: the product's icon beside it is.
    std::string icon = PathJoin(workingFolder, installer::kIconFile);
    // Returns 1 on success and 0 on failure, like the null-target branch.
    return writeWhole(linkPath, desktopEntry(t, std::string(), installer::kProductName, icon, workingFolder)) ? 1 : 0;
}

bool CMisc::SetLinkTarget(const std::string& linkPath, const std::string& target) {
    std::ifstream in(linkPath, std::ios::binary);
    if (!in)
        return false;
    std::string line, out;
    bool replaced = false;
    while (std::getline(in, line)) {
        // Every Exec= line is rewritten, in any group, and its former arguments are dropped.
        if (line.rfind("Exec=", 0) == 0) {
            line = "Exec=" + execValue(target, std::string());
            replaced = true;
        }
        out += line + "\n";
    }
    if (!replaced)
        out += "Exec=" + execValue(target, std::string()) + "\n";
    in.close();
    return writeWhole(linkPath, out);
}

bool CMisc::GrantUserAccess(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0)
        return false;
    // The user owns what the setup program creates; the entry it adds is full access for that user.
    return ::chmod(path.c_str(), (st.st_mode & 07777) | S_IRWXU) == 0;
}

void CMisc::CreateSecuredFolder(const std::string& path) {
    // Others may read and enter but not change, as authenticated users without the owner's rights.
    ::mkdir(path.c_str(), 0755);
    GrantUserAccess(path);
}

std::string CMisc::GetFileVersionString(const std::string& modulePath) {
    std::ifstream in(modulePath, std::ios::binary);
    if (!in)
        return std::string();
    std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const std::string marker = "BRINDLEWAY_FILE_VERSION=";
    auto pos = data.find(marker);
    if (pos == std::string::npos)
        return std::string();
    pos += marker.size();
    int parts[4] = {0, 0, 0, 0};
    // Four dot-separated decimal numbers are expected after the first marker, each masked to 16
    // bits. "1.2.70000.4" gives "1.2.4464.4", and anything after the fourth number is ignored.
    for (int i = 0; i < 4; ++i) {
        size_t start = pos;
        while (pos < data.size() && std::isdigit(static_cast<unsigned char>(data[pos])))
            ++pos;
        if (pos == start)
            return std::string();
        parts[i] = std::stoi(data.substr(start, pos - start)) & 0xFFFF;
        if (i < 3) {
            if (pos >= data.size() || data[pos] != '.')
                return std::string();
            ++pos;
        }
    }
    char buf[64];
    std::snprintf(buf, sizeof(buf), "%d.%d.%d.%d", parts[0], parts[1], parts[2], parts[3]);
    return buf;
}

std::string CMisc::OwnImagePath() {
    return "/proc/self/exe";
}

std::string CMisc::GetSpecialFolder(Folder folder) {
    switch (folder) {
    case Folder::CommonAppData:
        return platform::platformPath("folders/ProgramData");
    case Folder::AppData:
        return platform::platformPath("folders/AppData");
    case Folder::DesktopDirectory:
        return platform::platformPath("folders/Desktop");
    case Folder::StartMenu:
        return platform::platformPath("folders/StartMenu");
    case Folder::Temp:
        return platform::platformPath("folders/Temp");
    }
    // Reached only for values outside the enum.
    return std::string();
}

std::string CMisc::PathJoin(const std::string& a, const std::string& b) {
    if (a.empty())
        return b;
    // ("a/", "b") and ("a", "b") both give "a/b".
    if (a.back() == '/')
        return a + b;
    return a + "/" + b;
}

bool CMisc::DeleteTree(const std::string& folder, const DeleteCallback& callback) {
    if (!IsFolder(folder))
        return false;
    forEachEntry(folder, [&](const std::string& path) {
        struct stat st {};
        // lstat does not follow links, so a link to a folder is unlinked rather than emptied.
        if (::lstat(path.c_str(), &st) != 0)
            return;
        if (S_ISDIR(st.st_mode)) {
            DeleteCallback copy = callback;
            // A subfolder's own result is ignored, and the same keep rule applies inside it.
            DeleteTree(path, copy);
            return;
        }
        // A file the callback keeps stays in place, and the rmdir below then fails, leaving its
        // folders in place too.
        if (callback && callback(path))
            return;
        if (::unlink(path.c_str()) != 0) {
            std::string aside = path + ".error";
            // A file that can't be unlinked is renamed aside with ".error"; scheduling its
            // deletion always fails here, so it remains.
            if (::rename(path.c_str(), aside.c_str()) == 0)
                ScheduleDeleteAtRestart(aside);
        }
    });
    // Fails quietly while kept files remain inside.
    ::rmdir(folder.c_str());
    // True whenever the folder existed, whatever was left behind.
    return true;
}

int CMisc::CountFiles(const std::string& folder, int& counter) {
    forEachEntry(folder, [&](const std::string& path) {
        struct stat st {};
        if (::lstat(path.c_str(), &st) != 0)
            return;
        // The counter is only added to, never reset: callers start it, and the running total is
        // returned. Links count as files.
        if (S_ISDIR(st.st_mode))
            CountFiles(path, counter);
        else
            ++counter;
    });
    return counter;
}

bool CMisc::ScheduleDeleteAtRestart(const std::string&) {
    return false;
}

bool CMisc::RunAndWait(const std::string& program, const std::vector<std::string>& args) {
    std::vector<std::string> argv{program};
    argv.insert(argv.end(), args.begin(), args.end());
    unsigned long exitCode = 0;
    // The exit code is read but not used; only whether startAndWait returned 0 decides the result.
    return platform::process::startAndWait({program, argv}, platform::process::kWaitForever, &exitCode) == 0;
}

bool CMisc::ShellOpen(const std::string& program) {
    // The program's own path is its only argument, argv[0].
    return platform::process::startDetached({program, {program}}) == 0;
}

bool CMisc::IsFolder(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool CMisc::Exists(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

bool CMisc::CopyFileReplacing(const std::string& from, const std::string& to) {
    std::ifstream in(from, std::ios::binary);
    if (!in)
        return false;
    struct stat st {};
    ::stat(from.c_str(), &st);
    // Written aside and renamed, so a running copy at `to` is replaced rather than overwritten.
    std::string temp = to + ".new";
    {
        std::ofstream out(temp, std::ios::binary | std::ios::trunc);
        if (!out)
            return false;
        out << in.rdbuf();
        if (!out.flush()) {
            out.close();
            std::remove(temp.c_str());
            return false;
        }
    }
    // A file in memory has mode 0777.
    ::chmod(temp.c_str(), st.st_mode & 0755);
    if (std::rename(temp.c_str(), to.c_str()) != 0) {
        std::remove(temp.c_str());
        return false;
    }
    return true;
}

void CMisc::DebugOut(const std::string& text) {
    // No line break is added, so callers end their text with "\n".
    std::fputs(text.c_str(), stderr);
}
