// The library link phase over small fixture directories. Each case runs in a
// forked child, since the phase keeps its present flags for the whole process.
// runtime_resources_dir is this file's own double (workspace.cpp is not
// linked), and asprintf is wrapped at link time so that it can fail on demand.
#include <dirent.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <set>
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "support/asprintf_seam.h"

#include "launcher/library_links.h"
#include "launcher/workspace.h"

// Set in the case's child before the phase runs.
static const char *resources_path_double = NULL;
static int resources_gives_null = 0;
static int resources_calls = 0;

const char *runtime_resources_dir(void)
{
    resources_calls++;
    return resources_gives_null ? NULL : resources_path_double;
}

namespace {

enum { dir_count = 3, in_resources = dir_count, max_entries = 16, max_links = 8 };

enum entry_kind {
    regular,        // a small regular file
    link_to_file,   // a symbolic link to a regular file beside it
    dangling_link,  // a symbolic link to nothing
    directory,
};

struct fixture_entry {
    int where;  // 0..2: a library directory; in_resources: the Resources folder
    const char *name;
    entry_kind kind;
};

// What the Resources folder holds afterwards. A link's target is given as
// directory index and entry name; a null target_name stands for a regular
// file, and "*" for whichever of the case's first_of the listing yields first.
struct expected_entry {
    const char *name;
    int target_dir;
    const char *target_name;
};

struct link_case {
    const char *title;
    fixture_entry entries[max_entries];
    int missing_dir;  // index of a library directory that is not made; -1: none
    int no_resources;
    int resources_null;
    int asprintf_fails_at;
    expected_entry expected[max_links];
    const char *first_of[2];  // for an expected target_name "*"
    int expected_resources_calls;
};

#define FIVE_EXCEPT_SSL_IN(d) \
    {d, "libnspr4.so", regular}, {d, "libnss3.so", regular}, {d, "libplc4.so", regular}, \
    {d, "libplds4.so", regular}, {d, "libsmime3.so", regular}

const link_case cases[] = {
    {"all six present once, versioned names beside them",
     {FIVE_EXCEPT_SSL_IN(1), {1, "libssl3.so", regular},
      {0, "libnss3.so.1d", regular}, {2, "libssl3.so.1d", regular}},
     -1, 0, 0, 0, {}, {}, 0},
    {"each of the six in two directories",
     {FIVE_EXCEPT_SSL_IN(1), {1, "libssl3.so", regular},
      FIVE_EXCEPT_SSL_IN(2), {2, "libssl3.so", regular},
      {0, "libnspr4.so.0d", regular}},
     -1, 0, 0, 0, {}, {}, 0},
    {"five present, the sixth only versioned",
     {FIVE_EXCEPT_SSL_IN(1), {0, "libnss3.so.1d", regular}, {2, "libssl3.so.1d", regular}},
     -1, 0, 0, 0, {{"libssl3.so", 2, "libssl3.so.1d"}}, {}, 1},
    {"three found twice, three nowhere",
     {{1, "libnspr4.so", regular}, {1, "libnss3.so", regular}, {1, "libplc4.so", regular},
      {2, "libnspr4.so", regular}, {2, "libnss3.so", regular}, {2, "libplc4.so", regular},
      {0, "libplds4.so.0d", regular}, {0, "libsmime3.so.1d", regular}, {0, "libssl3.so.1d", regular}},
     -1, 0, 0, 0, {}, {}, 0},
    {"unversioned symbolic link to a regular file counts",
     {FIVE_EXCEPT_SSL_IN(0), {1, "libssl3.so.1d", regular}, {1, "libssl3.so", link_to_file}},
     -1, 0, 0, 0, {}, {}, 0},
    {"dangling unversioned link does not count and is itself linked",
     {FIVE_EXCEPT_SSL_IN(0), {1, "libssl3.so", dangling_link}},
     -1, 0, 0, 0, {{"libssl3.so", 1, "libssl3.so"}}, {}, 1},
    {"directory under the unversioned name does not count and is itself linked",
     {FIVE_EXCEPT_SSL_IN(0), {2, "libssl3.so", directory}},
     -1, 0, 0, 0, {{"libssl3.so", 2, "libssl3.so"}}, {}, 1},
    {"two versioned candidates: the first the listing yields wins",
     {{1, "libnss3.so.0d", regular}, {1, "libnss3.so.1d", regular}},
     -1, 0, 0, 0, {{"libnss3.so", 1, "*"}}, {"libnss3.so.0d", "libnss3.so.1d"}, 1},
    {"a name with a further suffix matches",
     {FIVE_EXCEPT_SSL_IN(1), {0, "libssl3.so.bak", regular}},
     -1, 0, 0, 0, {{"libssl3.so", 0, "libssl3.so.bak"}}, {}, 1},
    {"a shorter name never matches",
     {FIVE_EXCEPT_SSL_IN(1), {0, "libssl3.s", regular}, {2, "libssl3", regular}},
     -1, 0, 0, 0, {}, {}, 0},
    {"a missing first directory is skipped by both passes",
     {FIVE_EXCEPT_SSL_IN(1), {2, "libssl3.so.1d", regular}},
     0, 0, 0, 0, {{"libssl3.so", 2, "libssl3.so.1d"}}, {}, 1},
    {"no Resources folder: every matching entry is tried, nothing linked",
     {{0, "libnss3.so.1d", regular}, {1, "libnss3.so.0d", regular},
      {2, "libssl3.so.1d", regular}, {2, "libnspr4.so.0d", regular}},
     -1, 1, 0, 0, {}, {}, 4},
    {"Resources path not formed: every matching entry is tried, nothing linked",
     {{0, "libnss3.so.1d", regular}, {1, "libnss3.so.0d", regular}, {2, "libssl3.so.1d", regular}},
     -1, 0, 1, 0, {}, {}, 3},
    {"link name taken: the row stays missing, later entries fail alike, others still link",
     {{in_resources, "libnss3.so", regular},
      {0, "libnss3.so.0d", regular}, {2, "libnss3.so.1d", regular}, {2, "libssl3.so.1d", regular}},
     -1, 0, 0, 0, {{"libnss3.so", -1, NULL}, {"libssl3.so", 2, "libssl3.so.1d"}}, {}, 3},
    {"first lookup path not formed: no link pass although nothing was found",
     {{0, "libnss3.so.1d", regular}, {1, "libssl3.so.1d", regular}},
     -1, 0, 0, 1, {}, {}, 0},
    {"a later lookup path not formed: no link pass either",
     {{0, "libnss3.so.1d", regular}, {1, "libssl3.so.1d", regular}},
     -1, 0, 0, 18, {}, {}, 0},
    // 18 lookups, then the link pass: call 19 forms the first target path.
    {"target path not formed: that entry is passed over, the next one links",
     {{0, "libnss3.so.0d", regular}, {2, "libnss3.so.1d", regular}},
     -1, 0, 0, 19, {{"libnss3.so", 2, "libnss3.so.1d"}}, {}, 1},
    {"link path not formed: that entry is passed over, the next one links",
     {{0, "libnss3.so.0d", regular}, {2, "libnss3.so.1d", regular}},
     -1, 0, 0, 20, {{"libnss3.so", 2, "libnss3.so.1d"}}, {}, 2},
};

std::string scratch_root;

std::string join(const std::string &dir, const char *name)
{
    return dir + "/" + name;
}

void make_file(const std::string &path)
{
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
    ASSERT_GE(fd, 0) << path;
    ASSERT_EQ(write(fd, "lib\n", 4), 4);
    close(fd);
}

void make_entry(const std::string &dir, const fixture_entry &e)
{
    std::string path = join(dir, e.name);
    switch (e.kind) {
    case regular:
        make_file(path);
        break;
    case link_to_file: {
        std::string target = path + ".target";
        make_file(target);
        ASSERT_EQ(symlink(target.c_str(), path.c_str()), 0) << path;
        break;
    }
    case dangling_link:
        ASSERT_EQ(symlink((path + ".nowhere").c_str(), path.c_str()), 0) << path;
        break;
    case directory:
        ASSERT_EQ(mkdir(path.c_str(), 0755), 0) << path;
        break;
    }
}

// The first of the candidates that dir's listing yields.
std::string first_listed(const std::string &dir, const char *const candidates[2])
{
    DIR *d = opendir(dir.c_str());
    if (d == NULL)
        return "";
    std::string found;
    struct dirent *e;
    while (found.empty() && (e = readdir(d)) != NULL)
        if (strcmp(e->d_name, candidates[0]) == 0 || strcmp(e->d_name, candidates[1]) == 0)
            found = e->d_name;
    closedir(d);
    return found;
}

typedef std::set<std::pair<std::string, std::string>> listing;

// Every entry of the Resources folder: name and link content, or "file".
listing resources_listing(const std::string &dir)
{
    listing seen;
    DIR *d = opendir(dir.c_str());
    if (d == NULL)
        return seen;
    struct dirent *e;
    while ((e = readdir(d)) != NULL) {
        if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0)
            continue;
        char target[4096];
        ssize_t n = readlink(join(dir, e->d_name).c_str(), target, sizeof target - 1);
        target[n < 0 ? 0 : n] = '\0';
        seen.insert({e->d_name, n < 0 ? "file" : target});
    }
    closedir(d);
    return seen;
}

struct child_counts {
    int resources_calls;
    int asprintf_calls;
};

// Runs the phase once in a child; false when the child did not end normally.
bool run_phase(const link_case &c, const char *const *dirs, const std::string &resources,
               child_counts *counts)
{
    int fds[2];
    if (pipe(fds) != 0)
        return false;
    pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        resources_calls = 0;
        std::string formed = resources + "/";
        resources_path_double = formed.c_str();
        resources_gives_null = c.resources_null;
        seam::fail_asprintf_calls(c.asprintf_fails_at != 0 ? 1UL << (c.asprintf_fails_at - 1) : 0);
        link_system_libraries(dirs, dir_count);
        child_counts out = {resources_calls, seam::asprintf_calls};
        _exit(write(fds[1], &out, sizeof out) == (ssize_t)sizeof out ? 0 : 1);
    }
    close(fds[1]);
    ssize_t got = read(fds[0], counts, sizeof *counts);
    close(fds[0]);
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid)
        return false;
    return got == (ssize_t)sizeof *counts && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

class LibraryLinks : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        char root[] = "/tmp/library_links_test.XXXXXX";
        ASSERT_NE(mkdtemp(root), nullptr);
        scratch_root = root;
    }
    static void TearDownTestSuite()
    {
        std::string cmd = "rm -rf '" + scratch_root + "'";
        if (system(cmd.c_str()) != 0)
            fprintf(stderr, "could not remove %s\n", scratch_root.c_str());
    }
};

TEST_F(LibraryLinks, Cases)
{
    int number = 0;
    for (const link_case &c : cases) {
        SCOPED_TRACE(c.title);
        std::string base = scratch_root + "/case" + std::to_string(number++);
        ASSERT_EQ(mkdir(base.c_str(), 0755), 0);
        std::string dir_paths[dir_count];
        const char *dirs[dir_count];
        for (int d = 0; d < dir_count; d++) {
            dir_paths[d] = base + "/lib" + std::to_string(d);
            dirs[d] = dir_paths[d].c_str();
            if (d != c.missing_dir) {
                ASSERT_EQ(mkdir(dirs[d], 0755), 0);
            }
        }
        std::string resources = base + "/Resources";
        if (!c.no_resources) {
            ASSERT_EQ(mkdir(resources.c_str(), 0755), 0);
        }
        for (const fixture_entry &e : c.entries) {
            if (e.name != NULL) {
                ASSERT_NO_FATAL_FAILURE(make_entry(e.where == in_resources ? resources : dir_paths[e.where], e));
            }
        }

        listing expected;
        for (const expected_entry &x : c.expected) {
            if (x.name == NULL)
                continue;
            if (x.target_name == NULL) {
                expected.insert({x.name, "file"});
                continue;
            }
            std::string target_name = x.target_name;
            if (target_name == "*") {
                target_name = first_listed(dir_paths[x.target_dir], c.first_of);
                ASSERT_FALSE(target_name.empty());
            }
            expected.insert({x.name, join(dir_paths[x.target_dir], target_name.c_str())});
        }

        child_counts counts = {-1, -1};
        ASSERT_TRUE(run_phase(c, dirs, resources, &counts));
        EXPECT_EQ(resources_listing(resources), expected);
        EXPECT_EQ(counts.resources_calls, c.expected_resources_calls);
        if (c.asprintf_fails_at != 0 && c.asprintf_fails_at <= 18) {
            EXPECT_EQ(counts.asprintf_calls, c.asprintf_fails_at) << "lookups went on after a path failed";
        }
        struct stat st;
        if (c.no_resources) {
            EXPECT_NE(stat(resources.c_str(), &st), 0) << "the Resources folder appeared";
        }
    }
}

}  // namespace
