// The workspace: its path, the run's keep flag, and the paths formed from it.
#ifndef LAUNCHER_WORKSPACE_H
#define LAUNCHER_WORKSPACE_H

#include <stddef.h>

// "/tmp/kve.XXXXXX", completed in place by mkdtemp at start.
extern char workspace_dir[16];

// Set by "-x1": at exit only the payload entries go, the workspace stays.
extern int keep_workspace;

// Workspace-relative entries removed at exit, in this order.
enum { payload_entry_count = 5 };
extern const char *const payload_entries[payload_entry_count];

// The runtime's Resources folder inside the workspace, ending in "/"; formed
// once and cached. Null when the path cannot be formed (formed again next time).
const char *runtime_resources_dir(void);

#endif
