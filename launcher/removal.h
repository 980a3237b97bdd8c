// Removing the workspace at exit.
#ifndef LAUNCHER_REMOVAL_H
#define LAUNCHER_REMOVAL_H

// Unlinks one entry that is not a directory. 1 when removed, else 0.
int remove_file(const char *path);

// Removes a directory with everything below it, never following a symbolic
// link (a link handed to it is left alone) and never entering another file
// system. 1 when the directory itself was removed, else 0.
int remove_tree(const char *path);

// Takes the identity of the directory that mkdtemp just made at
// workspace_dir; without it the exit handler removes nothing.
void remember_workspace_identity(void);

// Exit handler: removes the payload entries, then the workspace unless "-x1";
// only when workspace_dir still names the directory remembered above.
void cleanup_workspace(void);

#endif
