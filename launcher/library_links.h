// The library link phase: NSS and NSPR names the runtime needs, linked into
// its Resources folder when the system lacks them under unversioned names.
#ifndef LAUNCHER_LIBRARY_LINKS_H
#define LAUNCHER_LIBRARY_LINKS_H

#include <stddef.h>

enum { library_dir_count = 3 };
extern const char *const library_dirs[library_dir_count];

// Looks the six libraries up in dirs[0..dir_count) and, when at most five
// lookups succeed, links the first matching entry for each missing one.
// Prints nothing and never fails the run.
void link_system_libraries(const char *const *dirs, size_t dir_count);

#endif
