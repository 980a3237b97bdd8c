// The example payload's setup program: reports what it was started with, then
// acts on "name=value" arguments so that tests can drive it.
//
// Report: to the file named by SETUP_REPORT, else to standard output.
// Actions, in argument order after the report is taken:
//   list=DIR        add DIR's entries (and link targets) to the report
//   touch=NAME      create NAME in the current directory
//   rm=PATH         remove PATH (a file, link or whole tree)
//   linkout=E:T     replace entry E by a symbolic link to T
//   spawn=SECONDS   leave a background process that sleeps that long
//   kill=SIGNAL     end by that signal number (core dumps allowed)
//   exit=CODE       exit with CODE (default 0)
#include <dirent.h>
#include <stdarg.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include "certprobe.h"

static char report[65536];
static size_t report_len;

static void add(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
static void add(const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(report + report_len, sizeof report - report_len, fmt, ap);
    va_end(ap);
    if (n > 0)
        report_len += (size_t)n < sizeof report - report_len ? (size_t)n : sizeof report - report_len - 1;
}

static void add_open_fds(void)
{
    DIR *d = opendir("/proc/self/fd");
    if (d == NULL) {
        add("fds unreadable\n");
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
        add("fd %s -> %s\n", e->d_name, target);
    }
    closedir(d);
}

static void add_signal_state(void)
{
    struct sigaction sa;
    sigaction(SIGPIPE, NULL, &sa);
    add("SIGPIPE=%s\n", sa.sa_handler == SIG_IGN ? "ignore" : sa.sa_handler == SIG_DFL ? "default" : "handler");
    FILE *f = fopen("/proc/self/status", "r");
    if (f == NULL)
        return;
    char line[256];
    while (fgets(line, sizeof line, f) != NULL)
        if (strncmp(line, "SigBlk:", 7) == 0 || strncmp(line, "SigIgn:", 7) == 0)
            add("%s", line);
    fclose(f);
}

static void add_listing(const char *dir)
{
    DIR *d = opendir(dir);
    if (d == NULL) {
        add("list %s: missing\n", dir);
        return;
    }
    struct dirent *e;
    while ((e = readdir(d)) != NULL) {
        if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0)
            continue;
        char path[4096], target[4096];
        snprintf(path, sizeof path, "%s/%s", dir, e->d_name);
        ssize_t n = readlink(path, target, sizeof target - 1);
        if (n >= 0) {
            target[n] = '\0';
            add("list %s -> %s\n", e->d_name, target);
        } else {
            add("list %s\n", e->d_name);
        }
    }
    closedir(d);
}

static void remove_path(const char *path)
{
    struct stat st;
    if (lstat(path, &st) != 0)
        return;
    if (S_ISDIR(st.st_mode)) {
        DIR *d = opendir(path);
        if (d != NULL) {
            struct dirent *e;
            while ((e = readdir(d)) != NULL) {
                if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0)
                    continue;
                char sub[4096];
                snprintf(sub, sizeof sub, "%s/%s", path, e->d_name);
                remove_path(sub);
            }
            closedir(d);
        }
        rmdir(path);
    } else {
        unlink(path);
    }
}

static void spawn_background(int seconds)
{
    pid_t pid = fork();
    if (pid == 0) {
        // Let go of the caller's streams so that only the process itself lingers.
        int null_fd = open("/dev/null", O_RDWR);
        for (int fd = 0; fd < 3; fd++)
            dup2(null_fd, fd);
        setsid();
        sleep((unsigned)seconds);
        _exit(0);
    }
    add("spawned %d\n", (int)pid);
}

static void write_report(void)
{
    const char *target = getenv("SETUP_REPORT");
    int fd = 1;
    if (target != NULL)
        fd = open(target, O_WRONLY | O_CREAT | O_TRUNC | O_APPEND, 0644);
    if (fd < 0)
        return;
    for (size_t done = 0; done < report_len;) {
        ssize_t n = write(fd, report + done, report_len - done);
        if (n <= 0)
            break;
        done += (size_t)n;
    }
    if (fd != 1)
        close(fd);
}

int main(int argc, char **argv)
{
    add_open_fds();
    add_signal_state();
    add("argc=%d\n", argc);
    for (int i = 0; i < argc; i++)
        add("argv[%d]=%s\n", i, argv[i]);
    char cwd[4096];
    add("cwd=%s\n", getcwd(cwd, sizeof cwd) != NULL ? cwd : "?");
    const char *ld = getenv("LD_LIBRARY_PATH");
    if (ld != NULL)
        add("LD_LIBRARY_PATH=%s\n", ld);
    else
        add("LD_LIBRARY_PATH unset\n");
    add("library=%s\n", certprobe_name());

    int exit_code = 0;
    int kill_signal = 0;
    for (int i = 1; i < argc; i++) {
        const char *a = argv[i];
        if (strncmp(a, "list=", 5) == 0) {
            add_listing(a + 5);
        } else if (strncmp(a, "touch=", 6) == 0) {
            int fd = open(a + 6, O_WRONLY | O_CREAT, 0644);
            if (fd >= 0)
                close(fd);
        } else if (strncmp(a, "rm=", 3) == 0) {
            remove_path(a + 3);
        } else if (strncmp(a, "linkout=", 8) == 0) {
            char entry[4096];
            snprintf(entry, sizeof entry, "%s", a + 8);
            char *colon = strchr(entry, ':');
            if (colon != NULL) {
                *colon = '\0';
                remove_path(entry);
                if (symlink(colon + 1, entry) != 0)
                    add("linkout %s failed\n", entry);
            }
        } else if (strncmp(a, "spawn=", 6) == 0) {
            spawn_background(atoi(a + 6));
        } else if (strncmp(a, "kill=", 5) == 0) {
            kill_signal = atoi(a + 5);
        } else if (strncmp(a, "exit=", 5) == 0) {
            exit_code = atoi(a + 5);
        }
    }
    write_report();

    if (kill_signal != 0) {
        struct rlimit core = {RLIM_INFINITY, RLIM_INFINITY};
        setrlimit(RLIMIT_CORE, &core);
        signal(kill_signal, SIG_DFL);
        sigset_t set;
        sigemptyset(&set);
        sigaddset(&set, kill_signal);
        sigprocmask(SIG_UNBLOCK, &set, NULL);
        raise(kill_signal);
    }
    return exit_code;
}
