// A forked child's one-string report, read through a pipe.
#include "support/forked_report.h"

#include <errno.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

namespace forked {

// Forks a child that writes the body's string into a pipe, while the parent reads to end of file
// and then reaps it. Reading comes before waiting, since a child whose report overfills the pipe
// would block in write and never exit.
Outcome run(const std::function<std::string()> &body, unsigned alarm_seconds)
{
    Outcome out{"", 0, false, ""};
    int report[2];
    if (pipe(report) != 0) {
        out.error = std::string("pipe: ") + strerror(errno);
        return out;
    }
    pid_t pid = fork();
    if (pid < 0) {
        out.error = std::string("fork: ") + strerror(errno);
        close(report[0]);
        close(report[1]);
        return out;
    }
    if (pid == 0) {
        close(report[0]);
        if (alarm_seconds != 0)
            alarm(alarm_seconds);
        std::string text = body();
        const char *p = text.data();
        size_t left = text.size();
        // A write may take only part of the text, so the rest is sent in further rounds.
        while (left > 0) {
            ssize_t n = write(report[1], p, left);
            if (n <= 0)
                _exit(2);
            p += n;
            left -= (size_t)n;
        }
        // Skips the exit handlers and stdio buffers copied from the parent.
        _exit(0);
    }
    // While the parent held this end open, its read would never see end of file.
    close(report[1]);
    char buffer[4096];
    ssize_t n;
    while ((n = read(report[0], buffer, sizeof buffer)) > 0 || (n < 0 && errno == EINTR))
        if (n > 0)
            out.report.append(buffer, (size_t)n);
    close(report[0]);
    while (waitpid(pid, &out.wait_status, 0) < 0 && errno == EINTR) {
    }
    out.clean = WIFEXITED(out.wait_status) && WEXITSTATUS(out.wait_status) == 0;
    return out;
}

}  // namespace forked
