// Probes of what the tests may do here, each made once in a forked child so
// that the test program itself keeps its user, namespace and mounts.
#include "support/abilities.h"

#include <errno.h>
#include <grp.h>
#include <sched.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>

#include "support/forked_report.h"
#include "support/syscall_filter.h"

namespace abilities {

namespace {

// Runs `attempt` in a child; it returns "" on success or the failing step.
std::string probe(const std::function<std::string()> &attempt)
{
    // Passes no time limit, so the child runs without an alarm.
    forked::Outcome out = forked::run(attempt, 0);
    if (!out.error.empty())
        return "cannot probe: " + out.error;
    // A child that died may have sent nothing, and an empty report alone would read as success, so
    // the exit is checked before the report.
    if (!out.clean)
        return "cannot probe: the probing child failed";
    return out.report;
}

std::string failed(const char *step)
{
    // Reads errno as the failing call left it, so callers must use it before any other call that
    // may set errno.
    return std::string(step) + ": " + strerror(errno);
}

}  // namespace

const std::string &change_of_user()
{
    // The static is initialised on the first call only; later calls return the same string without
    // forking again.
    static const std::string why = probe([]() -> std::string {
        // The uid goes last: once root has given it up, the process no longer has the capabilities
        // that setgroups and setgid need.
        if (setgroups(0, nullptr) != 0)
            return "needs a change to uid 65534, refused here: " + failed("setgroups");
        if (setgid(65534) != 0)
            return "needs a change to uid 65534, refused here: " + failed("setgid");
        if (setuid(65534) != 0)
            return "needs a change to uid 65534, refused here: " + failed("setuid");
        return "";
    });
    return why;
}

const std::string &private_mounts()
{
    static const std::string why = probe([]() -> std::string {
        if (unshare(CLONE_NEWNS) != 0)
            return "needs a private mount namespace, refused here: " + failed("unshare(CLONE_NEWNS)");
        // The new namespace starts with copies of the mounts, which may still share mount events
        // with the old one. Without this step the tmpfs below could appear on the real /tmp.
        if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
            return "needs a private mount namespace, refused here: " + failed("making / private");
        if (mount("tmpfs", "/tmp", "tmpfs", 0, "mode=1777") != 0)
            return "needs a private mount namespace, refused here: " + failed("mounting a tmpfs on /tmp");
        return "";
    });
    return why;
}

const std::string &change_of_root()
{
    static const std::string why = probe([]() -> std::string {
        // Changing root to the current root moves nothing for a process that is not already
        // confined, but still needs the privilege that is being probed.
        if (chroot("/") != 0)
            return "needs chroot, refused here: " + failed("chroot");
        return "";
    });
    return why;
}

const std::string &old_kernel_calls()
{
    // An installed seccomp filter cannot be taken off again, so it must stay in the child.
    static const std::string why = probe([]() -> std::string {
        if (!syscall_filter::refuse_calls_after_linux_3_2())
            return "needs a seccomp filter, refused here: " + failed("prctl");
        // The range holds one number, so a call that gets through closes at most descriptor 1000
        // of the child. ENOSYS is the answer expected under the filter.
        if (syscall(SYS_close_range, 1000u, 1000u, 0) != -1 || errno != ENOSYS)
            return "the seccomp filter lets close_range through";
        return "";
    });
    return why;
}

}  // namespace abilities
