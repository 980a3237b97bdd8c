// A setup program that works against the launcher's removal at exit, driven
// by "name=value" arguments taken in order (others, "-x1" included, are
// passed over). Reports "cwd=" to SETUP_REPORT first, then "spawned PID" for
// a process left behind and "error=..." for an action that failed.
//   replace=TARGET          remove the workspace and put a link to TARGET at its name
//   fill=DIR:COUNT          make DIR holding files f0000.. and a directory sub/ with the same
//   swap=DIR:TARGET:MS      put a link to TARGET beside DIR (as DIR.link) and leave a process
//                           that exchanges the two names for MS milliseconds
//   deep=DIR:LEVELS:LENGTH  make DIR with LEVELS nested directories of LENGTH-byte names,
//                           a file in each; made relative to open directories
//   mount=DIR               mount a tmpfs at DIR (made) holding a file "inside"
//   exit=CODE               exit with CODE (default 0)
#include <errno.h>
#include <fcntl.h>
#include <ftw.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace {

FILE *report = stdout;

std::vector<std::string> fields_of(const char *value)
{
    std::vector<std::string> fields;
    std::string text = value;
    for (size_t start = 0;;) {
        size_t colon = text.find(':', start);
        fields.push_back(text.substr(start, colon - start));
        if (colon == std::string::npos)
            return fields;
        start = colon + 1;
    }
}

int remove_one(const char *path, const struct stat *, int, struct FTW *)
{
    (void)remove(path);
    return 0;
}

void replace_workspace(const char *target)
{
    char cwd[4096];
    if (getcwd(cwd, sizeof cwd) == NULL || nftw(cwd, remove_one, 16, FTW_DEPTH | FTW_PHYS) != 0 ||
        symlink(target, cwd) != 0)
        fprintf(report, "error=replace: %s\n", strerror(errno));
}

void make_files(const std::string &dir, int count)
{
    mkdir(dir.c_str(), 0755);
    for (int i = 0; i < count; i++) {
        char name[16];
        snprintf(name, sizeof name, "/f%04d", i);
        int fd = open((dir + name).c_str(), O_WRONLY | O_CREAT, 0644);
        if (fd >= 0)
            close(fd);
    }
}

void fill(const std::vector<std::string> &f)
{
    int count = atoi(f.at(1).c_str());
    make_files(f[0], count);
    make_files(f[0] + "/sub", count);
}

int exchange(const char *a, const char *b)
{
#ifdef SYS_renameat2
    return (int)syscall(SYS_renameat2, AT_FDCWD, a, AT_FDCWD, b, 2 /* RENAME_EXCHANGE */);
#else
    errno = ENOSYS;
    return -1;
#endif
}

long long now_ms()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (long long)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

// The leftover process tells setup, by a pipe, that its first exchange was
// made, so that setup ends only once the exchanges are under way.
void swap(const std::vector<std::string> &f)
{
    std::string dir = f.at(0), link = dir + ".link";
    long long until = now_ms() + atoll(f.at(2).c_str());
    int ready[2];
    if (symlink(f.at(1).c_str(), link.c_str()) != 0 || pipe(ready) != 0) {
        fprintf(report, "error=swap: %s\n", strerror(errno));
        return;
    }
    fflush(report);
    pid_t pid = fork();
    if (pid == 0) {
        close(ready[0]);
        bool told = false;
        while (now_ms() < until) {
            if (exchange(dir.c_str(), link.c_str()) == 0 && !told) {
                told = write(ready[1], "x", 1) == 1;
                close(ready[1]);
            }
        }
        _exit(0);
    }
    close(ready[1]);
    char byte;
    if (pid < 0 || read(ready[0], &byte, 1) != 1)
        fprintf(report, "error=swap: no exchange made\n");
    close(ready[0]);
    fprintf(report, "spawned %d\n", (int)pid);
}

void deep(const std::vector<std::string> &f)
{
    int levels = atoi(f.at(1).c_str());
    std::string name(atoi(f.at(2).c_str()), 'n');
    int fd = mkdir(f[0].c_str(), 0755) == 0 ? open(f[0].c_str(), O_RDONLY | O_DIRECTORY) : -1;
    for (int i = 0; fd >= 0 && i < levels; i++) {
        int file = openat(fd, "file", O_WRONLY | O_CREAT, 0644);
        if (file >= 0)
            close(file);
        int next = mkdirat(fd, name.c_str(), 0755) == 0 ? openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY) : -1;
        close(fd);
        fd = next;
    }
    if (fd < 0)
        fprintf(report, "error=deep: %s\n", strerror(errno));
    else
        close(fd);
}

void mount_inside(const char *dir)
{
    std::string inside = std::string(dir) + "/inside";
    int fd = -1;
    if (mkdir(dir, 0755) != 0 || mount("tmpfs", dir, "tmpfs", 0, "mode=0755") != 0 ||
        (fd = open(inside.c_str(), O_WRONLY | O_CREAT, 0644)) < 0)
        fprintf(report, "error=mount: %s\n", strerror(errno));
    if (fd >= 0)
        close(fd);
}

}  // namespace

int main(int argc, char **argv)
{
    const char *path = getenv("SETUP_REPORT");
    if (path != NULL && (report = fopen(path, "w")) == NULL)
        return 120;
    char cwd[4096];
    fprintf(report, "cwd=%s\n", getcwd(cwd, sizeof cwd) != NULL ? cwd : "");
    int code = 0;
    for (int i = 1; i < argc; i++) {
        const char *a = argv[i];
        const char *eq = strchr(a, '=');
        if (eq == NULL)
            continue;
        std::string action(a, eq - a);
        const char *value = eq + 1;
        if (action == "replace")
            replace_workspace(value);
        else if (action == "fill")
            fill(fields_of(value));
        else if (action == "swap")
            swap(fields_of(value));
        else if (action == "deep")
            deep(fields_of(value));
        else if (action == "mount")
            mount_inside(value);
        else if (action == "exit")
            code = atoi(value);
    }
    fclose(report);
    return code;
}
