// The launcher's entry: scan for "-x1", make and enter the workspace, extract
// the payload, link missing system libraries, run setup and pass on its status.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include "extraction.h"
#include "fd_closing.h"
#include "library_links.h"
#include "removal.h"
#include "workspace.h"

static const char keep_option[] = "-x1";

static void scan_options(int argc, char **argv)
{
    for (int i = 0; i < argc; i++) {
        if (strcmp(argv[i], keep_option) == 0) {
            keep_workspace = 1;
            return;
        }
    }
}

// Puts the payload's library folder in front of LD_LIBRARY_PATH. An empty old
// value counts as unset: appended, it would leave an empty element, which the
// dynamic loader reads as the current directory. On failure the variable stays
// as it was.
static void extend_library_path(void)
{
    const char *old = getenv("LD_LIBRARY_PATH");
    char *value = NULL;
    int formed = old != NULL && old[0] != '\0' ? asprintf(&value, "%s/Certs/usr/lib:%s", workspace_dir, old)
                                               : asprintf(&value, "%s/Certs/usr/lib", workspace_dir);
    if (formed < 0)
        return;
    (void)setenv("LD_LIBRARY_PATH", value, 1);
}

static int exit_status_of(int wait_status)
{
    if ((wait_status & 0x7f) != 0)
        return 1;
    return (wait_status >> 8) & 0xff;
}

// Runs setup with the launcher's own arguments, argv[0] replaced by its path.
// execv, not execvp: a setup that the kernel cannot execute (empty, cut short,
// no executable format) must fail the run, not be handed to the shell.
static int run_setup(int argc, char **argv)
{
    char *setup_path = NULL;
    if (asprintf(&setup_path, "%s/setup", workspace_dir) < 0)
        return 1;
    // An empty argument vector still hands setup its own path.
    char *own_argv[2] = {setup_path, NULL};
    char **setup_argv = argc > 0 ? argv : own_argv;
    setup_argv[0] = setup_path;

    extend_library_path();

    pid_t child = fork();
    if (child < 0)
        return 1;
    if (child == 0) {
        close_all_but_std_fds();
        execv(setup_path, setup_argv);
        _exit(1);
    }
    int wait_status;
    if (waitpid(child, &wait_status, 0) == -1)
        return 1;
    return exit_status_of(wait_status);
}

int main(int argc, char **argv)
{
    scan_options(argc, argv);
    if (mkdtemp(workspace_dir) == NULL)
        return 1;
    remember_workspace_identity();
    (void)atexit(cleanup_workspace);
    if (chdir(workspace_dir) != 0)
        return 1;
    if (extract_payload() != 0)
        return 1;
    link_system_libraries(library_dirs, library_dir_count);
    return run_setup(argc, argv);
}
