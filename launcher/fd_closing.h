// Closing the descriptors a child inherited, all but a keep list.
#ifndef LAUNCHER_FD_CLOSING_H
#define LAUNCHER_FD_CLOSING_H

#include <stddef.h>

// Standard input, output and error: what every child keeps.
extern const int std_fds[3];

// Keep-list comparison for lfind: the sought number minus the entry.
int compare_fds(const void *fd, const void *entry);

// Closes every open descriptor that is not in keep[0..count). Called in a
// child between fork and exec; reports nothing.
void close_inherited_fds(const int *keep, size_t count);

// What each child calls before exec: closes all but a copy of std_fds.
void close_all_but_std_fds(void);

#endif
