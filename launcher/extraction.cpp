// The extraction phase: the launcher decodes the payload into a pipe while a
// child runs "tar -xpf -" on the other end in the workspace.
#include "extraction.h"

#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include "decoder/decode_payload.h"
#include "fd_closing.h"
#include "payload/payload.h"

static char *const extract_argv[] = {(char *)"tar", (char *)"-xpf", (char *)"-", NULL};

enum { error_text_size = 800 };

// A pipe end that landed on standard output or error (the launcher was started
// with them closed) is moved above 2, so the redirections below cannot clobber it.
static int move_off_stdio(int fd)
{
    if (fd != 1 && fd != 2)
        return fd;
    int moved = fcntl(fd, F_DUPFD, 3);
    if (moved < 0)
        return fd;
    (void)close(fd);
    return moved;
}

// Points `target` at "/dev/null" for writing; stays as inherited when it cannot be opened.
static void redirect_to_null(int target)
{
    int fd = open("/dev/null", O_WRONLY);
    if (fd > 0 && fd != target) {
        (void)dup2(fd, target);
        (void)close(fd);
    }
}

static void run_tar_child(int read_end, int write_end)
{
    read_end = move_off_stdio(read_end);
    write_end = move_off_stdio(write_end);
    redirect_to_null(2);
    (void)dup2(read_end, 0);
    redirect_to_null(1);
    if (read_end != 0)
        (void)close(read_end);
    (void)close(write_end);

    close_all_but_std_fds();
    execvp(extract_argv[0], extract_argv);
    _exit(1);
}

// Decodes the payload into the write end. A reader that has gone makes the
// write fail instead of ending the launcher: SIGPIPE is ignored for the length
// of the decode only, so the children keep the disposition the launcher got.
static int decode_into(int write_end)
{
    struct sigaction ignore, inherited;
    memset(&ignore, 0, sizeof ignore);
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    int changed = sigaction(SIGPIPE, &ignore, &inherited) == 0;

    char error_text[error_text_size];
    memset(error_text, 0, sizeof error_text);
    int status = decode_payload(c_start, (int)(c_end - c_start), error_text, write_end);

    (void)close(write_end);
    if (changed)
        (void)sigaction(SIGPIPE, &inherited, NULL);
    return status;
}

int extract_payload(void)
{
    int ends[2];
    if (pipe(ends) == -1)
        return 1;
    pid_t child = fork();
    if (child < 0)
        return 1;
    if (child == 0)
        run_tar_child(ends[0], ends[1]);

    (void)close(ends[0]);
    int status = decode_into(ends[1]);
    int wait_status;
    (void)waitpid(child, &wait_status, 0);
    return status;
}
