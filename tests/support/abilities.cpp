// Probes of what the tests may do here, each made once in a forked child so
// that the test program itself keeps its user, namespace and mounts.
#include "support/abilities.h"

#include <errno.h>
#include <grp.h>
#include <sched.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>

namespace abilities {

namespace {

// Runs `attempt` in a child; it returns "" on success or the failing step.
// The child's answer comes back through a pipe.
std::string probe(const std::function<std::string()> &attempt)
{
    int report[2];
    if (pipe(report) != 0)
        return std::string("cannot probe: pipe: ") + strerror(errno);
    pid_t pid = fork();
    if (pid < 0) {
        close(report[0]);
        close(report[1]);
        return std::string("cannot probe: fork: ") + strerror(errno);
    }
    if (pid == 0) {
        close(report[0]);
        std::string why = attempt();
        ssize_t written = write(report[1], why.data(), why.size());
        _exit(written == (ssize_t)why.size() ? 0 : 1);
    }
    close(report[1]);
    std::string why;
    char buffer[512];
    ssize_t n;
    while ((n = read(report[0], buffer, sizeof buffer)) > 0 || (n < 0 && errno == EINTR))
        if (n > 0)
            why.append(buffer, (size_t)n);
    close(report[0]);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return "cannot probe: the probing child failed";
    return why;
}

std::string failed(const char *step)
{
    return std::string(step) + ": " + strerror(errno);
}

}  // namespace

const std::string &change_of_user()
{
    static const std::string why = probe([]() -> std::string {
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
        if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
            return "needs a private mount namespace, refused here: " + failed("making / private");
        if (mount("tmpfs", "/tmp", "tmpfs", 0, "mode=1777") != 0)
            return "needs a private mount namespace, refused here: " + failed("mounting a tmpfs on /tmp");
        return "";
    });
    return why;
}

}  // namespace abilities
