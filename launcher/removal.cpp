// Workspace removal at exit: best effort and silent.
#include "removal.h"

#include <dirent.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "workspace.h"

int remove_file(const char *path)
{
    if (path == NULL || path[0] == '\0')
        return 0;
    return unlink(path) == 0 ? 1 : 0;
}

// Removes one entry of a directory being removed, judged by its own status.
static void remove_entry(const char *path)
{
    struct stat st;
    if (lstat(path, &st) == 0 && S_ISDIR(st.st_mode))
        (void)remove_tree(path);
    else
        (void)remove_file(path);
}

int remove_tree(const char *path)
{
    if (path == NULL || path[0] == '\0')
        return 0;
    DIR *dir = opendir(path);
    if (dir == NULL)
        return 0;

    struct dirent *entry;
    while ((entry = readdir(dir)) != NULL) {
        const char *name = entry->d_name;
        if (strcmp(name, ".") == 0 || strcmp(name, "..") == 0)
            continue;
        size_t size = strlen(path) + strlen(name) + 2;
        char *entry_path = (char *)malloc(size);
        if (entry_path == NULL)
            continue;
        snprintf(entry_path, size, "%s/%s", path, name);
        remove_entry(entry_path);
        free(entry_path);
    }
    (void)closedir(dir);
    return rmdir(path) == 0 ? 1 : 0;
}

// True when every directory between the workspace and the entry is a real
// directory, not a link: setup may have replaced "Certs" or "Certs/usr" with a
// link elsewhere, and the entries below it must then not be reached through it.
static int reached_without_links(const char *path)
{
    size_t size = strlen(path) + 1;
    char *prefix = (char *)malloc(size);
    if (prefix == NULL)
        return 0;
    memcpy(prefix, path, size);
    int real = 1;
    for (char *slash = strchr(prefix + strlen(workspace_dir) + 1, '/'); real && slash != NULL;
         slash = strchr(slash + 1, '/')) {
        *slash = '\0';
        struct stat st;
        real = lstat(prefix, &st) == 0 && S_ISDIR(st.st_mode);
        *slash = '/';
    }
    free(prefix);
    return real;
}

void cleanup_workspace(void)
{
    for (int i = 0; i < payload_entry_count; i++) {
        char *path = NULL;
        if (asprintf(&path, "%s/%s", workspace_dir, payload_entries[i]) <= 0)
            continue;
        struct stat st;
        if (reached_without_links(path) && lstat(path, &st) == 0) {
            if (S_ISDIR(st.st_mode))
                (void)remove_tree(path);
            else
                (void)remove_file(path);
        }
        free(path);
    }
    if (!keep_workspace)
        (void)remove_tree(workspace_dir);
}
