#include "tests/support/foreign_program.h"

#include "tests/support/test_env.h"

#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

namespace testsupport {

namespace {

namespace fs = std::filesystem;

// Beside the programs: shared libraries (found through the program's own folder) and the files the
// programs open from their folder.
bool goesAlong(const std::string& name) {
    const bool library =
        (name.size() > 3 && name.compare(name.size() - 3, 3, ".so") == 0) || name.find(".so.") != std::string::npos;
    return library || name == "kpsdk.dll" || name == "maker_ca.pem";
}

bool copyOpen(const fs::path& from, const fs::path& to, std::string& why) {
    std::error_code ec;
    if (!fs::copy_file(from, to, fs::copy_options::overwrite_existing, ec)) {
        why = "cannot copy " + from.string() + ": " + ec.message();
        return false;
    }
    struct stat st {};
    const mode_t mode = ::stat(from.c_str(), &st) == 0 && (st.st_mode & S_IXUSR) ? 0755 : 0644;
    if (::chmod(to.c_str(), mode) != 0) {
        why = "cannot open up " + to.string();
        return false;
    }
    return true;
}

} // namespace

std::string reachableCopy(const std::string& program, const std::string& folder, std::string& why) {
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec || ::chmod(folder.c_str(), 0755) != 0) {
        why = "cannot make " + folder;
        return std::string();
    }
    for (const fs::directory_entry& entry : fs::directory_iterator(binDir(), ec)) {
        const std::string name = entry.path().filename();
        if (entry.is_regular_file() && name != program && goesAlong(name) &&
            !copyOpen(entry.path(), fs::path(folder) / name, why))
            return std::string();
    }
    if (ec) {
        why = "cannot list " + binDir();
        return std::string();
    }
    const std::string copy = folder + "/" + program;
    return copyOpen(binPath(program), copy, why) ? copy : std::string();
}

bool startAsForeignUser(ForeignUser& user, const std::string& exe, const std::vector<std::string>& args,
                        const std::vector<std::string>& env) {
    // The child of a threaded process may only make system calls: the vectors are made here.
    std::vector<std::string> argStrings = args, envStrings = env;
    std::vector<char*> argv, envp;
    for (std::string& a : argStrings)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    for (std::string& e : envStrings)
        envp.push_back(e.data());
    envp.push_back(nullptr);
    return user.start([&](int) {
        ::execve(exe.c_str(), argv.data(), envp.data());
        return 126;
    });
}

} // namespace testsupport
