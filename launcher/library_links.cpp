// System library links: lookups of the unversioned names, then links to the
// first versioned entries for the libraries still missing.
#include "library_links.h"

#include <dirent.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "workspace.h"

struct system_lib {
    const char *match_name;
    const char *link_name;
    size_t match_len;
    int present;
};

enum { system_lib_count = 6, lookup_threshold = 5 };

static system_lib system_libs[system_lib_count] = {
    {"libnspr4.so", "libnspr4.so", 11, 0},
    {"libnss3.so", "libnss3.so", 10, 0},
    {"libplc4.so", "libplc4.so", 10, 0},
    {"libplds4.so", "libplds4.so", 11, 0},
    {"libsmime3.so", "libsmime3.so", 12, 0},
    {"libssl3.so", "libssl3.so", 10, 0},
};

const char *const library_dirs[library_dir_count] = {"/usr/lib32", "/usr/lib", "/lib"};

// Counts the unversioned names that are regular files, marking rows present.
// Returns -1 when a lookup path cannot be formed.
static int count_present_libraries(const char *const *dirs, size_t dir_count)
{
    unsigned found = 0;
    for (int row = 0; row < system_lib_count; row++) {
        for (size_t d = 0; d < dir_count; d++) {
            char *path = NULL;
            if (asprintf(&path, "%s/%s", dirs[d], system_libs[row].link_name) == -1)
                return -1;
            struct stat st;
            int ok = stat(path, &st) == 0 && S_ISREG(st.st_mode);
            free(path);
            if (ok) {
                system_libs[row].present = 1;
                found++;
            }
        }
    }
    return (int)found;
}

static system_lib *missing_row_for(const char *name)
{
    for (int row = 0; row < system_lib_count; row++)
        if (!system_libs[row].present && strncmp(name, system_libs[row].match_name, system_libs[row].match_len) == 0)
            return &system_libs[row];
    return NULL;
}

static void link_entry(system_lib *lib, const char *dir, const char *name)
{
    char *target = NULL;
    if (asprintf(&target, "%s/%s", dir, name) <= 0)
        return;
    const char *resources = runtime_resources_dir();
    char *link_path = NULL;
    if (resources != NULL && asprintf(&link_path, "%s/%s", resources, lib->link_name) > 0) {
        if (symlink(target, link_path) == 0)
            lib->present = 1;
        free(link_path);
    }
    free(target);
}

static void link_missing_libraries(const char *const *dirs, size_t dir_count)
{
    for (size_t d = 0; d < dir_count; d++) {
        DIR *listing = opendir(dirs[d]);
        if (listing == NULL)
            continue;
        struct dirent *entry;
        while ((entry = readdir(listing)) != NULL) {
            system_lib *lib = missing_row_for(entry->d_name);
            if (lib != NULL)
                link_entry(lib, dirs[d], entry->d_name);
        }
        (void)closedir(listing);
    }
}

void link_system_libraries(const char *const *dirs, size_t dir_count)
{
    int found = count_present_libraries(dirs, dir_count);
    if (found < 0 || found > lookup_threshold)
        return;
    link_missing_libraries(dirs, dir_count);
}
