/* A setup program linked statically, for runs in a root without libraries.
     setup CODE MARKER
   writes to MARKER what it was started with (its arguments, cwd,
   LD_LIBRARY_PATH and open descriptors, in the example setup's report
   format) and exits with CODE. Descriptors are found with fcntl, so that
   the report needs no proc file system. */
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

enum { highest_probed_fd = 1023 };

int main(int argc, char **argv)
{
    if (argc != 3)
        return 125;
    FILE *marker = fopen(argv[2], "w");
    if (marker == NULL)
        return 124;
    for (int i = 0; i < argc; i++)
        fprintf(marker, "argv[%d]=%s\n", i, argv[i]);
    char cwd[4096];
    fprintf(marker, "cwd=%s\n", getcwd(cwd, sizeof cwd) != NULL ? cwd : "?");
    const char *ld = getenv("LD_LIBRARY_PATH");
    if (ld != NULL)
        fprintf(marker, "LD_LIBRARY_PATH=%s\n", ld);
    else
        fprintf(marker, "LD_LIBRARY_PATH unset\n");
    int own = fileno(marker);
    for (int fd = 0; fd <= highest_probed_fd; fd++)
        if (fd != own && fcntl(fd, F_GETFD) != -1)
            fprintf(marker, "fd %d -> open\n", fd);
    if (fclose(marker) != 0)
        return 124;
    return atoi(argv[1]);
}
