// A stand-in "tar", found first on PATH by the launcher under test. It records
// what it was started with (open descriptors with their targets, argv, cwd,
// LD_LIBRARY_PATH, SIGPIPE disposition, SigBlk and SigIgn) in the same line
// format as the example setup's report, to the file named by
// STAND_IN_TAR_REPORT, then acts as STAND_IN_TAR_MODE says:
//   exec     (default) replace itself with /usr/bin/tar, same argv
//   quit     exit with STAND_IN_TAR_EXIT (default 2) without reading
//   drain    read standard input to its end, extract nothing, exit 0
//   wrap     run /usr/bin/tar as a child, then exit with STAND_IN_TAR_EXIT
//   tighten  lower the parent's RLIMIT_NPROC to 1, then exec /usr/bin/tar
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

static const char real_tar[] = "/usr/bin/tar";

static std::string report;

static void add_open_fds()
{
    DIR *d = opendir("/proc/self/fd");
    if (d == NULL) {
        report += "fds unreadable\n";
        return;
    }
    int own = dirfd(d);
    struct dirent *e;
    while ((e = readdir(d)) != NULL) {
        if (e->d_name[0] == '.' || atoi(e->d_name) == own)
            continue;
        char path[300], target[4096];
        snprintf(path, sizeof path, "/proc/self/fd/%s", e->d_name);
        ssize_t n = readlink(path, target, sizeof target - 1);
        target[n < 0 ? 0 : n] = '\0';
        report += std::string("fd ") + e->d_name + " -> " + target + "\n";
    }
    closedir(d);
}

static void add_signal_state()
{
    struct sigaction sa;
    sigaction(SIGPIPE, NULL, &sa);
    report += std::string("SIGPIPE=") +
              (sa.sa_handler == SIG_IGN ? "ignore" : sa.sa_handler == SIG_DFL ? "default" : "handler") + "\n";
    FILE *f = fopen("/proc/self/status", "r");
    if (f == NULL)
        return;
    char line[256];
    while (fgets(line, sizeof line, f) != NULL)
        if (strncmp(line, "SigBlk:", 7) == 0 || strncmp(line, "SigIgn:", 7) == 0)
            report += line;
    fclose(f);
}

static void write_report()
{
    const char *target = getenv("STAND_IN_TAR_REPORT");
    if (target == NULL)
        return;
    int fd = open(target, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0)
        return;
    for (size_t done = 0; done < report.size();) {
        ssize_t n = write(fd, report.data() + done, report.size() - done);
        if (n <= 0)
            break;
        done += (size_t)n;
    }
    close(fd);
}

static int exit_code()
{
    const char *code = getenv("STAND_IN_TAR_EXIT");
    return code != NULL ? atoi(code) : 2;
}

int main(int argc, char **argv)
{
    add_open_fds();
    add_signal_state();
    report += "argc=" + std::to_string(argc) + "\n";
    for (int i = 0; i < argc; i++)
        report += "argv[" + std::to_string(i) + "]=" + argv[i] + "\n";
    char cwd[4096];
    report += std::string("cwd=") + (getcwd(cwd, sizeof cwd) != NULL ? cwd : "?") + "\n";
    const char *ld = getenv("LD_LIBRARY_PATH");
    report += ld != NULL ? std::string("LD_LIBRARY_PATH=") + ld + "\n" : "LD_LIBRARY_PATH unset\n";
    write_report();

    const char *mode_env = getenv("STAND_IN_TAR_MODE");
    std::string mode = mode_env != NULL ? mode_env : "exec";
    if (mode == "quit")
        return exit_code();
    if (mode == "drain") {
        char buf[65536];
        while (read(0, buf, sizeof buf) > 0) {
        }
        return 0;
    }
    if (mode == "wrap") {
        pid_t child = fork();
        if (child == 0) {
            execv(real_tar, argv);
            _exit(127);
        }
        int status;
        waitpid(child, &status, 0);
        return exit_code();
    }
    if (mode == "tighten") {
        struct rlimit one = {1, 1};
        if (prlimit(getppid(), RLIMIT_NPROC, &one, NULL) != 0)
            return 3;
    }
    execv(real_tar, argv);
    return 127;
}
