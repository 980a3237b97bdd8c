// Helpers for the launcher's unit tests: fixture trees, their listings and
// forked children that report back through a pipe.
#ifndef TESTS_UNITS_UNIT_SUPPORT_H
#define TESTS_UNITS_UNIT_SUPPORT_H

#include <functional>
#include <string>
#include <vector>

namespace units {

// One entry of a fixture tree, relative to its root; missing parents are made
// with mode 0755. Kinds: 'f' file, 'd' directory, 'l' symbolic link to
// `target` (a leading "@" stands for the link base), 'p' named pipe,
// 'm' an existing directory set to mode 0, 'n' a directory filled with
// `target` (a decimal count) files.
struct node {
    char kind;
    std::string path;
    std::string target;
};

// A fresh directory made with mkdtemp from `prefix` + "XXXXXX"; "" on failure.
std::string make_temp_dir(const std::string &prefix);

// Lays out `nodes` under `root`; a failing step is a test failure.
void make_tree(const std::string &root, const std::vector<node> &nodes, const std::string &link_base);

// Everything below `root` as sorted "kind path" lines ("d a", "f a/x",
// "l a/up", "p a/fifo"), links not followed.
std::vector<std::string> list_tree(const std::string &root);

// Changes the owner of `root` and everything below it, links not followed.
void chown_tree(const std::string &root, unsigned uid, unsigned gid);

// Removes a fixture whatever is left of it (test cleanup, not the code under test).
void remove_fixture(const std::string &root);

// Drops to uid and gid 65534 with no supplementary groups; false on failure.
bool become_nobody();

struct child_result {
    bool exited;         // ended by _exit(0) after the body returned
    int wait_status;
    std::string report;  // what the body returned
};

// Runs `body` in a forked child and hands back the string it returned.
child_result run_in_child(const std::function<std::string()> &body);

}  // namespace units

#endif
