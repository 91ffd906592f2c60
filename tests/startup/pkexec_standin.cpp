// A stand-in for pkexec on a machine without polkit, installed set-user-id root by the tests that
// need it. It behaves as pkexec does where the programs meet it: it refuses a caller whose process
// has ended while the request was being decided, runs its program as root in a minimal environment
// of its own (the caller's environment is gone, PKEXEC_UID names the caller), in root's home folder.
// Every request that gets that far is granted, unless the caller's environment names another answer
// in PKEXEC_STANDIN_EXIT: 126 (the prompt was dismissed) or 127 (not authorised, as where no polkit
// daemon runs), given as pkexec gives them, without running the program.
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <string>
#include <sys/syscall.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr int kDismissed = 126;
constexpr int kNotAuthorized = 127;
// How long the decision takes; the caller has to live through it.
constexpr int kDecisionMs = 1000;

std::string findProgram(const std::string& name) {
    if (name.find('/') != std::string::npos)
        return name;
    for (const char* dir : {"/usr/sbin", "/usr/bin", "/sbin", "/bin"}) {
        std::string p = std::string(dir) + "/" + name;
        if (::access(p.c_str(), X_OK) == 0)
            return p;
    }
    return std::string();
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "pkexec --version |\n       --help |\n       [--user username] PROGRAM [ARGUMENTS...]\n");
        return kNotAuthorized;
    }
    const pid_t caller = ::getppid();
    const uid_t callerUid = ::getuid();
    if (caller == 1) {
        std::fprintf(stderr, "Refusing to render service to dead parents.\n");
        return kNotAuthorized;
    }
    // The decision is about the calling process: one that ends meanwhile is refused.
    int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, caller, 0));
    if (pidfd < 0) {
        std::fprintf(stderr, "Refusing to render service to dead parents.\n");
        return kNotAuthorized;
    }
    pollfd p{pidfd, POLLIN, 0};
    int ready = ::poll(&p, 1, kDecisionMs);
    ::close(pidfd);
    if (ready != 0 || ::getppid() != caller) {
        std::fprintf(stderr, "Error executing command as another user: the caller has ended\n");
        return kNotAuthorized;
    }
    if (const char* answer = std::getenv("PKEXEC_STANDIN_EXIT")) {
        const std::string code = answer;
        if (code == "126") {
            std::fprintf(stderr, "Error executing command as another user: Request dismissed\n");
            return kDismissed;
        }
        if (code == "127") {
            std::fprintf(stderr, "Error executing command as another user: Not authorized\n");
            return kNotAuthorized;
        }
    }
    std::string program = findProgram(argv[1]);
    if (program.empty()) {
        std::fprintf(stderr, "Cannot run program %s: No such file or directory\n", argv[1]);
        return kNotAuthorized;
    }
    if (::setgroups(0, nullptr) != 0 || ::setresgid(0, 0, 0) != 0 || ::setresuid(0, 0, 0) != 0) {
        std::fprintf(stderr, "Error becoming root: %s\n", std::strerror(errno));
        return kNotAuthorized;
    }
    const passwd* root = ::getpwuid(0);
    std::string home = root && root->pw_dir ? root->pw_dir : "/";
    if (::chdir(home.c_str()) != 0 && ::chdir("/") != 0)
        return kNotAuthorized;

    std::vector<std::string> env = {
        "PATH=/usr/sbin:/usr/bin:/sbin:/bin",     "HOME=" + home, "USER=root", "LOGNAME=root", "SHELL=/bin/sh",
        "PKEXEC_UID=" + std::to_string(callerUid)};
    for (const char* kept : {"LANG", "LANGUAGE", "LC_ALL", "TERM"})
        if (const char* v = std::getenv(kept))
            env.push_back(std::string(kept) + "=" + v);
    std::vector<char*> envp;
    for (std::string& e : env)
        envp.push_back(e.data());
    envp.push_back(nullptr);
    std::vector<char*> args(argv + 1, argv + argc);
    args[0] = program.data();
    args.push_back(nullptr);
    ::execve(program.c_str(), args.data(), envp.data());
    std::fprintf(stderr, "Error executing %s: %s\n", program.c_str(), std::strerror(errno));
    return kNotAuthorized;
}
