// Workspace removal at exit: best effort and silent, never leaving the tree.
//
// Every entry is reached relative to an open directory, one component at a
// time, with O_NOFOLLOW, so a link put in place of a directory, even while
// the walk runs, is removed as a link and never crossed. The walk keeps only
// the directory it is in open and goes back up through "..", checked against
// the directory it left, so neither the descriptor limit nor PATH_MAX bounds
// the depth it reaches.
#include "removal.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "workspace.h"

static const int directory_flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// How often one entry may turn out to be of the other kind than it was
// judged (swapped between a look and a use) before it is left alone.
static const int entry_attempts = 3;

// How often one directory is listed and handled again when entries of it
// changed under the walk (swapped for another kind, or moved) and stayed.
static const int directory_passes = 8;

// Kind bytes of a listing entry.
static const unsigned char kind_directory = 'd';
static const unsigned char kind_other = 'o';
static const unsigned char kind_unknown = '?';

// A directory's device and inode number.
struct identity {
    dev_t dev;
    ino_t ino;
};

// The workspace as mkdtemp made it; `workspace_known` is 0 until taken.
static struct identity workspace_identity;
static int workspace_known = 0;

// One directory of the walk: its listing, read whole before any entry of it
// is handled, as kind byte, name and NUL per entry, in the order it came.
struct level {
    char *listing;
    size_t length;
    size_t next;     // offset of the next entry to handle
    size_t current;  // offset of the entry the walk has descended into
    int passes;      // listings of this directory so far
    int changed;     // an entry changed under the walk in this pass and stayed
    struct identity id;
};

// The walk's levels, top first; grown on the heap as the walk goes deeper.
static struct level *levels = NULL;
static size_t level_capacity = 0;

static int identify(int fd, struct identity *id)
{
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISDIR(st.st_mode))
        return 0;
    id->dev = st.st_dev;
    id->ino = st.st_ino;
    return 1;
}

static int same_identity(const struct identity *a, const struct identity *b)
{
    return a->dev == b->dev && a->ino == b->ino;
}

static unsigned char kind_of(unsigned char d_type)
{
    if (d_type == DT_DIR)
        return kind_directory;
    return d_type == DT_UNKNOWN ? kind_unknown : kind_other;
}

// Appends one entry to a listing buffer; 0 when memory runs out.
static int append_entry(struct level *lv, size_t *capacity, unsigned char kind, const char *name)
{
    size_t need = strlen(name) + 2;
    if (lv->length + need > *capacity) {
        size_t grown = *capacity * 2 + need + 256;
        char *bigger = (char *)realloc(lv->listing, grown);
        if (bigger == NULL)
            return 0;
        lv->listing = bigger;
        *capacity = grown;
    }
    lv->listing[lv->length] = (char)kind;
    memcpy(lv->listing + lv->length + 1, name, need - 1);
    lv->length += need;
    return 1;
}

// Reads the whole listing of the directory `fd` (taken over) into `lv`,
// "." and ".." left out. The listing stream, which keeps `fd` open for the
// walk's other calls; null, with `fd` closed, when the directory cannot be
// listed whole: it then stays with its contents.
static DIR *read_listing(int fd, struct level *lv)
{
    lv->listing = NULL;
    lv->length = 0;
    lv->next = 0;
    lv->changed = 0;
    DIR *dir = fdopendir(fd);
    if (dir == NULL) {
        (void)close(fd);
        return NULL;
    }
    size_t capacity = 0;
    int whole = 1;
    for (;;) {
        errno = 0;
        struct dirent *entry = readdir(dir);
        if (entry == NULL) {
            whole = errno == 0;
            break;
        }
        const char *name = entry->d_name;
        if (name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0')))
            continue;
        if (!append_entry(lv, &capacity, kind_of(entry->d_type), name)) {
            whole = 0;
            break;
        }
    }
    if (whole)
        return dir;
    (void)closedir(dir);
    free(lv->listing);
    lv->listing = NULL;
    return NULL;
}

// Makes room for one more level; 0 when memory runs out.
static int reserve_level(size_t depth)
{
    if (depth < level_capacity)
        return 1;
    size_t grown = level_capacity * 2 + 16;
    struct level *bigger = (struct level *)realloc(levels, grown * sizeof *levels);
    if (bigger == NULL)
        return 0;
    levels = bigger;
    level_capacity = grown;
    return 1;
}

// True when the listing's kind says directory; an unknown kind is read from
// the entry's own status, and one that cannot be read counts as not one.
static int judged_directory(int fd, const char *name, unsigned char kind)
{
    if (kind != kind_unknown)
        return kind == kind_directory;
    struct stat st;
    return fstatat(fd, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
}

// Handles one entry of an open directory: a non-directory is unlinked, a
// directory is opened for the walk to descend into. An entry found to be of
// the other kind (a directory that became a link, or the reverse) is taken
// as what it is now; `changed` is set when it kept changing. The directory's
// descriptor, or -1 when there is none.
static int unlink_or_open(int fd, const char *name, int is_directory, int *changed)
{
    for (int attempt = 0; attempt < entry_attempts; attempt++, is_directory = !is_directory) {
        if (is_directory) {
            int child = openat(fd, name, directory_flags);
            if (child >= 0 || (errno != ELOOP && errno != ENOTDIR))
                return child;
        } else if (unlinkat(fd, name, 0) == 0 || errno != EISDIR) {
            return -1;
        }
    }
    *changed = 1;
    return -1;
}

// A subdirectory opened for the walk, checked to lie on the top's device:
// its identity, or 0 (descriptor closed) when the walk must not enter it.
static int admit_directory(int child, dev_t top_dev, struct identity *id)
{
    if (identify(child, id) && id->dev == top_dev)
        return 1;
    (void)close(child);
    return 0;
}

static void free_levels(size_t depth)
{
    for (size_t i = 0; i < depth; i++)
        free(levels[i].listing);
}

// Closes the directory the walk is in: through its listing stream while it
// has one, else the descriptor that ".." gave.
static void leave(int fd, DIR *dir)
{
    if (dir != NULL)
        (void)closedir(dir);
    else
        (void)close(fd);
}

// Lists the directory the walk is in once more, for another pass over the
// entries that changed under it; 0 when it cannot be listed (then closed).
static int list_again(int *fd, DIR **dir, struct level *lv)
{
    int again = openat(*fd, ".", directory_flags);
    leave(*fd, *dir);
    free(lv->listing);
    lv->listing = NULL;
    lv->length = 0;
    *dir = again >= 0 ? read_listing(again, lv) : NULL;
    if (*dir == NULL)
        return 0;
    *fd = again;
    lv->passes++;
    return 1;
}

// Removes everything below the open directory `fd` (taken over and closed),
// whose identity is `top`. 1 when its whole listing was handled, so that
// removing the directory itself is worth a try; 0 when it could not be listed
// or the walk had to stop. At most two descriptors are open at a time.
static int empty_directory(int fd, const struct identity *top)
{
    if (!reserve_level(0)) {
        (void)close(fd);
        return 0;
    }
    DIR *dir = read_listing(fd, &levels[0]);
    if (dir == NULL)
        return 0;
    levels[0].id = *top;
    levels[0].passes = 1;
    size_t depth = 1;
    for (;;) {
        struct level *lv = &levels[depth - 1];
        if (lv->next < lv->length) {
            size_t at = lv->next;
            const char *name = lv->listing + at + 1;
            lv->next += strlen(name) + 2;
            int kind = judged_directory(fd, name, (unsigned char)lv->listing[at]);
            int child = unlink_or_open(fd, name, kind, &lv->changed);
            struct identity id;
            if (child < 0 || !admit_directory(child, top->dev, &id))
                continue;
            if (!reserve_level(depth)) {
                (void)close(child);
                continue;
            }
            DIR *child_dir = read_listing(child, &levels[depth]);
            if (child_dir == NULL)
                continue;  // unlistable: it stays, with its contents
            levels[depth - 1].current = at;
            levels[depth].id = id;
            levels[depth].passes = 1;
            depth++;
            leave(fd, dir);
            fd = child;
            dir = child_dir;
            continue;
        }
        if (lv->changed && lv->passes < directory_passes) {
            if (list_again(&fd, &dir, lv))
                continue;
            free_levels(depth);
            return 0;
        }
        if (depth == 1)
            break;
        int parent = openat(fd, "..", directory_flags);
        leave(fd, dir);
        dir = NULL;
        free(lv->listing);
        depth--;
        struct identity back;
        if (parent < 0 || !identify(parent, &back) || !same_identity(&back, &levels[depth - 1].id)) {
            if (parent >= 0)
                (void)close(parent);
            free_levels(depth);
            return 0;
        }
        fd = parent;
        lv = &levels[depth - 1];
        // A name that no longer holds a directory: the one emptied was moved.
        if (unlinkat(fd, lv->listing + lv->current + 1, AT_REMOVEDIR) != 0 && errno == ENOTDIR)
            lv->changed = 1;
    }
    leave(fd, dir);
    free(levels[0].listing);
    return 1;
}

// Removes the entry `name` of the open directory `parent`: a directory with
// everything below it, if it lies on device `dev`; anything else by itself.
static void remove_entry_at(int parent, const char *name, int is_directory, dev_t dev)
{
    int changed = 0;
    int fd = unlink_or_open(parent, name, is_directory, &changed);
    struct identity id;
    if (fd >= 0 && admit_directory(fd, dev, &id) && empty_directory(fd, &id))
        (void)unlinkat(parent, name, AT_REMOVEDIR);
}

int remove_file(const char *path)
{
    if (path == NULL || path[0] == '\0')
        return 0;
    return unlink(path) == 0 ? 1 : 0;
}

int remove_tree(const char *path)
{
    if (path == NULL || path[0] == '\0')
        return 0;
    int fd = open(path, directory_flags);
    struct identity id;
    if (fd < 0)
        return 0;
    if (!identify(fd, &id)) {
        (void)close(fd);
        return 0;
    }
    if (!empty_directory(fd, &id))
        return 0;
    return rmdir(path) == 0 ? 1 : 0;
}

void remember_workspace_identity(void)
{
    struct stat st;
    workspace_known = lstat(workspace_dir, &st) == 0 && S_ISDIR(st.st_mode);
    if (workspace_known) {
        workspace_identity.dev = st.st_dev;
        workspace_identity.ino = st.st_ino;
    }
}

// The workspace opened without following a link and checked to be the
// directory that mkdtemp made; -1 when it is not (or its identity is unknown).
static int open_workspace(void)
{
    if (!workspace_known)
        return -1;
    int fd = open(workspace_dir, directory_flags);
    struct identity id;
    if (fd >= 0 && identify(fd, &id) && same_identity(&id, &workspace_identity))
        return fd;
    if (fd >= 0)
        (void)close(fd);
    return -1;
}

// Opens the next directory on the way to a payload entry: the `length`
// bytes at `component`, below `fd`, on the workspace's device; -1 otherwise.
static int open_component(int fd, const char *component, size_t length)
{
    char name[64];
    struct identity id;
    if (length >= sizeof name)
        return -1;
    memcpy(name, component, length);
    name[length] = '\0';
    int next = openat(fd, name, directory_flags);
    if (next < 0 || !admit_directory(next, workspace_identity.dev, &id))
        return -1;
    return next;
}

// Removes one payload entry, reached from the workspace one component at a
// time; a component that is a link or lies on another device ends the way.
static void remove_payload_entry(int workspace_fd, const char *entry)
{
    int fd = workspace_fd;
    const char *rest = entry;
    for (const char *slash; (slash = strchr(rest, '/')) != NULL; rest = slash + 1) {
        int next = open_component(fd, rest, (size_t)(slash - rest));
        if (fd != workspace_fd)
            (void)close(fd);
        if (next < 0)
            return;
        fd = next;
    }
    struct stat st;
    if (fstatat(fd, rest, &st, AT_SYMLINK_NOFOLLOW) == 0)
        remove_entry_at(fd, rest, S_ISDIR(st.st_mode), workspace_identity.dev);
    if (fd != workspace_fd)
        (void)close(fd);
}

void cleanup_workspace(void)
{
    int fd = open_workspace();
    if (fd < 0)
        return;
    for (int i = 0; i < payload_entry_count; i++)
        remove_payload_entry(fd, payload_entries[i]);
    if (keep_workspace) {
        (void)close(fd);
        return;
    }
    if (!empty_directory(fd, &workspace_identity))
        return;
    // Checked again: the name may have been given to something else meanwhile.
    int again = open_workspace();
    if (again < 0)
        return;
    (void)close(again);
    (void)rmdir(workspace_dir);
}
