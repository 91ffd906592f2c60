/*
 * Runs a piece of work in a forked, ptrace-traced child and kills it with SIGKILL at the
 * syscall-exit stop of its nth successful rename. The child asks to be traced and stops itself, so
 * the parent can set its options before any of the work runs. The parent then steps the child from
 * one syscall stop to the next and pairs each entry with its exit.
 */
#include "tests/support/kill_after_rename.h"

#include <csignal>
#include <cstdint>
#include <sys/ptrace.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace testsupport {

namespace {

// All three syscall numbers count, so a rename issued through renameat or renameat2 is caught just
// like a plain rename.
bool isRename(uint64_t nr) {
    return nr == SYS_rename || nr == SYS_renameat || nr == SYS_renameat2;
}

} // namespace

bool killAfterRename(int n, const std::function<void()>& work) {
    const pid_t child = ::fork();
    if (child < 0)
        return false;
    // Exit code 127 means tracing was refused. The self-SIGSTOP holds the child until the parent
    // has waited for it, so no rename can happen before the parent is watching.
    if (child == 0) {
        if (::ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0)
            ::_exit(127);
        ::raise(SIGSTOP);
        work();
        ::_exit(0);
    }
    int status = 0;
    // The first wait must see that self-stop. Anything else means the child cannot be stepped, so
    // it is killed and reaped.
    if (::waitpid(child, &status, 0) != child || !WIFSTOPPED(status)) {
        ::kill(child, SIGKILL);
        ::waitpid(child, &status, 0);
        return false;
    }
    ::ptrace(PTRACE_SETOPTIONS, child, nullptr, reinterpret_cast<void*>(PTRACE_O_TRACESYSGOOD | PTRACE_O_EXITKILL));
    // TRACESYSGOOD marks syscall stops as SIGTRAP|0x80, setting them apart from real signals.
    // EXITKILL kills the child if this process dies first.
    int renames = 0;
    bool inRename = false;
    int deliver = 0;
    while (true) {
        // Resumes the child to its next syscall entry or exit, handing it any signal held back
        // from the previous stop.
        if (::ptrace(PTRACE_SYSCALL, child, nullptr, reinterpret_cast<void*>(static_cast<intptr_t>(deliver))) != 0)
            break;
        deliver = 0;
        if (::waitpid(child, &status, 0) != child || WIFEXITED(status) || WIFSIGNALED(status))
            return false;
        if (!WIFSTOPPED(status))
            continue;
        if (WSTOPSIG(status) != (SIGTRAP | 0x80)) {
            // A signal of the work's own: it gets it as it would untraced.
            deliver = WSTOPSIG(status) == SIGSTOP ? 0 : WSTOPSIG(status);
            continue;
        }
        __ptrace_syscall_info info{};
        if (::ptrace(PTRACE_GET_SYSCALL_INFO, child, reinterpret_cast<void*>(sizeof info), &info) <= 0)
            continue;
        // Only a successful exit counts. With n = 2, a failed first rename followed by two
        // successful ones ends the child after the third.
        if (info.op == PTRACE_SYSCALL_INFO_ENTRY) {
            inRename = isRename(info.entry.nr);
        } else if (info.op == PTRACE_SYSCALL_INFO_EXIT && inRename) {
            inRename = false;
            // The kill happens at the exit stop, so the child runs no instruction after the rename
            // returns.
            if (!info.exit.is_error && ++renames == n) {
                ::kill(child, SIGKILL);
                ::waitpid(child, &status, 0);
                return true;
            }
        }
    }
    ::kill(child, SIGKILL);
    ::waitpid(child, &status, 0);
    return false;
}

} // namespace testsupport
