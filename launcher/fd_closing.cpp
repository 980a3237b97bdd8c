// Inherited descriptor closing: a listing of /proc/PID/fd, handing over to
// closing by number below the soft RLIMIT_NOFILE at the first entry that is
// not a descriptor number (on Linux the very first, ".").
#include "fd_closing.h"

#include <dirent.h>
#include <math.h>
#include <search.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <unistd.h>

const int std_fds[3] = {0, 1, 2};

enum { fallback_fd_limit = 1024 };

int compare_fds(const void *fd, const void *entry)
{
    return *(const int *)fd - *(const int *)entry;
}

static int is_kept(int fd, const int *keep, size_t count)
{
    return lfind(&fd, keep, &count, sizeof(int), compare_fds) != NULL;
}

static unsigned soft_fd_limit(void)
{
    struct rlimit rl;
    if (getrlimit(RLIMIT_NOFILE, &rl) != 0)
        return fallback_fd_limit;
    return (unsigned)rl.rlim_cur;
}

static void close_one_by_one(unsigned from, unsigned limit, const int *keep, size_t count)
{
    for (unsigned fd = from; fd < limit; fd++)
        if (!is_kept((int)fd, keep, count))
            (void)close((int)fd);
}

// The lowest kept number at or above `from`, or `limit` when there is none.
static unsigned next_kept(unsigned from, unsigned limit, const int *keep, size_t count)
{
    unsigned next = limit;
    for (size_t i = 0; i < count; i++)
        if (keep[i] >= 0 && (unsigned)keep[i] >= from && (unsigned)keep[i] < next)
            next = (unsigned)keep[i];
    return next;
}

// Closes every number below the soft limit that is not kept. close_range over
// the gaps between kept numbers costs the same at any limit; where the kernel
// lacks it, the rest is closed one number at a time.
static void close_by_range(const int *keep, size_t count)
{
    unsigned limit = soft_fd_limit();
    unsigned fd = 0;
    while (fd < limit) {
        unsigned kept = next_kept(fd, limit, keep, count);
        if (kept > fd && close_range(fd, kept - 1, 0) != 0) {
            close_one_by_one(fd, limit, keep, count);
            return;
        }
        if (kept >= limit)
            return;
        fd = kept + 1;
    }
}

void close_inherited_fds(const int *keep, size_t count)
{
    // The bound covers "/proc/" + digits + "/fd" + NUL, sized from the pid's digit count.
    pid_t pid = getpid();
    int digits = (int)(ceil(log10((double)pid)) + 1.0);
    char path[32];
    snprintf(path, (size_t)digits + 11 < sizeof path ? (size_t)digits + 11 : sizeof path, "/proc/%d/fd", (int)pid);

    DIR *listing = opendir(path);
    if (listing == NULL)
        return;
    int listing_fd = dirfd(listing);

    struct dirent *entry;
    while ((entry = readdir(listing)) != NULL) {
        char *end = NULL;
        int fd = (int)strtoul(entry->d_name, &end, 10);
        if (*end != '\0') {
            (void)closedir(listing);
            close_by_range(keep, count);
            return;
        }
        // The listing's own descriptor goes with closedir, once it is no longer read.
        if (fd != listing_fd && !is_kept(fd, keep, count))
            (void)close(fd);
    }
    (void)closedir(listing);
}

void close_all_but_std_fds(void)
{
    int keep[3];
    memcpy(keep, std_fds, sizeof keep);
    close_inherited_fds(keep, 3);
}
