// Removing the workspace at exit.
#ifndef LAUNCHER_REMOVAL_H
#define LAUNCHER_REMOVAL_H

// Unlinks one entry that is not a directory. 1 when removed, else 0.
int remove_file(const char *path);

// Removes a directory with everything below it, never following a symbolic
// link. 1 when the directory itself was removed, else 0.
int remove_tree(const char *path);

// Exit handler: removes the payload entries, then the workspace unless "-x1".
void cleanup_workspace(void);

#endif
