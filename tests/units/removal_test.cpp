// remove_file, remove_tree and cleanup_workspace on small fixture trees, each
// call made in a forked child (as nobody where root would bypass a mode).
#include "launcher/removal.h"
#include "launcher/workspace.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <string.h>
#include <sched.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/abilities.h"
#include "units/unit_support.h"

namespace {

using units::node;
using listing = std::vector<std::string>;

listing sorted(listing l)
{
    std::sort(l.begin(), l.end());
    return l;
}

std::string describe(const units::child_result &r)
{
    return "wait status " + std::to_string(r.wait_status) + ", report '" + r.report + "'";
}

// ---- remove_file and remove_tree ----

enum removal_call { call_remove_file, call_remove_tree };

struct removal_case {
    const char *name;
    std::vector<node> fixture;  // "@" in link targets: the fixture root
    removal_call call;
    const char *target;         // below the fixture root; nullptr and "" are passed as they are
    bool as_nobody;             // fixture owned by 65534, call made as 65534
    int expected_result;
    listing expected_left;      // below the fixture root
};

void PrintTo(const removal_case &c, std::ostream *os)
{
    *os << c.name;
}

const std::vector<node> small_tree = {
    {'f', "file", ""}, {'f', "tree/a", ""}, {'d', "tree/empty", ""}, {'l', "tree/link", "a"},
};
const listing small_tree_listing = {"f file", "d tree", "f tree/a", "d tree/empty", "l tree/link"};

const std::vector<node> outside_and_links = {
    {'f', "outside/f", ""},           {'f', "outside/sub/g", ""},  {'l', "tree/abs", "@/outside"},
    {'l', "tree/rel", "../outside"},  {'l', "tree/deeper/up", "../../outside/sub"},
    {'l', "tree/to-file", "@/outside/f"},
};
const listing outside_listing = {"d outside", "f outside/f", "d outside/sub", "f outside/sub/g"};

const removal_case removal_cases[] = {
    {"file_null_path", small_tree, call_remove_file, nullptr, false, 0, small_tree_listing},
    {"file_empty_path", small_tree, call_remove_file, "", false, 0, small_tree_listing},
    {"tree_null_path", small_tree, call_remove_tree, nullptr, false, 0, small_tree_listing},
    {"tree_empty_path", small_tree, call_remove_tree, "", false, 0, small_tree_listing},
    {"file_missing", small_tree, call_remove_file, "missing", false, 0, small_tree_listing},
    {"tree_missing", small_tree, call_remove_tree, "tree/missing", false, 0, small_tree_listing},
    {"file_regular", small_tree, call_remove_file, "file", false, 1,
     {"d tree", "f tree/a", "d tree/empty", "l tree/link"}},
    {"file_on_directory", small_tree, call_remove_file, "tree/empty", false, 0, small_tree_listing},
    {"file_on_link_to_directory", {{'f', "dir/x", ""}, {'l', "link", "dir"}}, call_remove_file, "link", false, 1,
     {"d dir", "f dir/x"}},
    {"file_dangling_link", {{'l', "gone", "@/missing"}}, call_remove_file, "gone", false, 1, {}},
    {"file_fifo", {{'p', "fifo", ""}}, call_remove_file, "fifo", false, 1, {}},
    {"tree_on_regular_file", small_tree, call_remove_tree, "file", false, 0, small_tree_listing},
    {"tree_empty_directory", {{'d', "tree", ""}, {'f', "beside", ""}}, call_remove_tree, "tree", false, 1,
     {"f beside"}},
    {"tree_nested",
     {{'f', "tree/a/b/c/deep", ""}, {'d', "tree/a/b/empty", ""}, {'f', "tree/a/y", ""}, {'f', "tree/x", ""},
      {'f', "beside", ""}},
     call_remove_tree, "tree", false, 1, {"f beside"}},
    {"tree_dot_lookalikes",
     {{'f', "tree/...", ""}, {'f', "tree/.x", ""}, {'f', "tree/..x", ""}, {'f', "tree/x..", ""},
      {'f', "tree/. ", ""}, {'f', "tree/.. ", ""}, {'f', "tree/..../...", ""}, {'f', "tree/.hidden/..f", ""}},
     call_remove_tree, "tree", false, 1, {}},
    {"tree_links_to_outside_not_followed", outside_and_links, call_remove_tree, "tree", false, 1, outside_listing},
    {"tree_links_to_ancestors_not_followed",
     {{'l', "tree/a/up", ".."}, {'l', "tree/a/self", "."}, {'l', "tree/a/top", "@/tree"}, {'l', "tree/a/root", "@"},
      {'f', "tree/a/f", ""}, {'f', "beside", ""}},
     call_remove_tree, "tree", false, 1, {"f beside"}},
    {"tree_link_to_directory_inside",
     {{'f', "tree/a/f", ""}, {'l', "tree/link", "a"}, {'l', "tree/a/back", "../link"}}, call_remove_tree, "tree",
     false, 1, {}},
    {"tree_dangling_links",
     {{'l', "tree/gone", "@/missing"}, {'l', "tree/loop", "loop"}, {'l', "tree/rel", "nowhere/deeper"}},
     call_remove_tree, "tree", false, 1, {}},
    {"tree_fifo_inside", {{'p', "tree/fifo", ""}, {'f', "tree/f", ""}}, call_remove_tree, "tree", false, 1, {}},
    {"tree_many_entries", {{'n', "tree/many", "300"}, {'f', "tree/f", ""}}, call_remove_tree, "tree", false, 1, {}},
    {"tree_unlistable_empty_subdirectory",
     {{'f', "tree/a", ""}, {'d', "tree/locked", ""}, {'m', "tree/locked", ""}, {'f', "tree/z/f", ""},
      {'f', "beside", ""}},
     call_remove_tree, "tree", true, 0, {"f beside", "d tree", "d tree/locked"}},
    {"tree_unlistable_subdirectory_deep",
     {{'f', "top/mid/locked/f", ""}, {'f', "top/mid/locked/d/g", ""}, {'m', "top/mid/locked", ""},
      {'f', "top/mid/sib/f", ""}, {'f', "top/mid/x", ""}, {'f', "top/other", ""}, {'f', "top/zz/f", ""}},
     call_remove_tree, "top", true, 0,
     {"d top", "d top/mid", "d top/mid/locked", "f top/mid/locked/f", "d top/mid/locked/d",
      "f top/mid/locked/d/g"}},
    {"tree_on_unlistable_directory", {{'f', "locked/f", ""}, {'m', "locked", ""}}, call_remove_tree, "locked", true,
     0, {"d locked", "f locked/f"}},
    {"tree_on_link_to_directory_not_followed", {{'f', "dir/x", ""}, {'l', "link", "dir"}}, call_remove_tree, "link",
     false, 0, {"d dir", "f dir/x", "l link"}},
    {"tree_on_link_to_outside_not_followed", outside_and_links, call_remove_tree, "tree/abs", false, 0,
     {"d outside", "f outside/f", "d outside/sub", "f outside/sub/g", "d tree", "l tree/abs", "l tree/rel",
      "d tree/deeper", "l tree/deeper/up", "l tree/to-file"}},
    {"tree_through_link_in_path", {{'f', "dir/sub/x", ""}, {'l', "link", "dir"}}, call_remove_tree, "link/sub", false,
     1, {"d dir", "l link"}},
};

class RemoveEntries : public testing::TestWithParam<removal_case> {};

TEST_P(RemoveEntries, RemovesWhatItShouldAndNothingElse)
{
    const removal_case &c = GetParam();
    if (c.as_nobody)
        SKIP_UNLESS_ABLE(abilities::change_of_user());
    std::string root = units::make_temp_dir("/tmp/units-removal.");
    ASSERT_FALSE(root.empty());
    units::make_tree(root, c.fixture, root);
    if (c.as_nobody)
        units::chown_tree(root, 65534, 65534);

    std::string target = c.target == nullptr ? "" : c.target[0] == '\0' ? "" : root + "/" + c.target;
    units::child_result r = units::run_in_child([&]() -> std::string {
        // The current directory holds the fixture, so an empty path that
        // reached the file system would show.
        if (chdir(root.c_str()) != 0 || (c.as_nobody && !units::become_nobody()))
            return "cannot prepare the child";
        const char *path = c.target == nullptr ? nullptr : target.c_str();
        int result = c.call == call_remove_file ? remove_file(path) : remove_tree(path);
        return std::to_string(result);
    });

    EXPECT_TRUE(r.exited) << describe(r);
    EXPECT_EQ(r.report, std::to_string(c.expected_result));
    EXPECT_EQ(units::list_tree(root), sorted(c.expected_left));
    units::remove_fixture(root);
}

INSTANTIATE_TEST_SUITE_P(Cases, RemoveEntries, testing::ValuesIn(removal_cases),
                         [](const testing::TestParamInfo<removal_case> &info) { return std::string(info.param.name); });

// ---- trees deeper than the descriptor limit, paths longer than PATH_MAX ----

struct deep_case {
    const char *name;
    int depth;
    int name_length;     // of each level's directory
    bool beside;         // a file and an empty directory beside each level's directory
    long nofile_limit;   // soft RLIMIT_NOFILE in the child
};

void PrintTo(const deep_case &c, std::ostream *os)
{
    *os << c.name;
}

const deep_case deep_cases[] = {
    {"deep_2000_levels_at_limit_64", 2000, 1, false, 64},
    {"paths_of_9000_bytes", 300, 30, false, 64},
    {"deep_with_entries_beside_at_limit_16", 600, 12, true, 16},
};

// Makes `depth` nested directories below `top` relative to open directories,
// since their paths may be longer than PATH_MAX; false on a failing step.
bool make_deep_tree(const std::string &top, const deep_case &c)
{
    if (mkdir(top.c_str(), 0755) != 0)
        return false;
    int fd = open(top.c_str(), O_RDONLY | O_DIRECTORY);
    std::string name(c.name_length, 'd');
    for (int level = 0; fd >= 0 && level < c.depth; level++) {
        bool made = mkdirat(fd, name.c_str(), 0755) == 0;
        if (made && c.beside) {
            int file = openat(fd, "file", O_WRONLY | O_CREAT, 0644);
            made = file >= 0 && close(file) == 0 && mkdirat(fd, "empty", 0755) == 0;
        }
        int next = made ? openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY) : -1;
        close(fd);
        fd = next;
    }
    return fd >= 0 && close(fd) == 0;
}

class RemoveDeepTree : public testing::TestWithParam<deep_case> {};

TEST_P(RemoveDeepTree, RemovesItWhole)
{
    const deep_case &c = GetParam();
    std::string root = units::make_temp_dir("/tmp/units-removal.");
    ASSERT_FALSE(root.empty());
    std::string top = root + "/tree";
    bool made = make_deep_tree(top, c);

    units::child_result r = units::run_in_child([&]() -> std::string {
        struct rlimit rl;
        getrlimit(RLIMIT_NOFILE, &rl);
        rl.rlim_cur = (rlim_t)c.nofile_limit;
        if (setrlimit(RLIMIT_NOFILE, &rl) != 0)
            return "cannot lower the limit";
        return std::to_string(remove_tree(top.c_str()));
    });

    EXPECT_TRUE(made);
    EXPECT_TRUE(r.exited) << describe(r);
    EXPECT_EQ(r.report, "1");
    EXPECT_EQ(units::list_tree(root), listing{});
    // Whatever is left is deeper than the fixture helpers reach.
    std::string rm = "rm -rf '" + root + "'";
    EXPECT_EQ(system(rm.c_str()), 0);
}

INSTANTIATE_TEST_SUITE_P(Cases, RemoveDeepTree, testing::ValuesIn(deep_cases),
                         [](const testing::TestParamInfo<deep_case> &info) { return std::string(info.param.name); });

// ---- another file system mounted inside ----

enum mounted_call { mounted_remove_tree, mounted_cleanup, mounted_cleanup_keep };

struct mounted_case {
    const char *name;
    mounted_call call;
    const char *mount_point;  // below the tree or workspace
    int expected_result;      // of remove_tree
};

void PrintTo(const mounted_case &c, std::ostream *os)
{
    *os << c.name;
}

const mounted_case mounted_cases[] = {
    {"remove_tree_deep_inside", mounted_remove_tree, "a/b/mnt", 0},
    {"remove_tree_at_top", mounted_remove_tree, "mnt", 0},
    {"cleanup_in_payload_entry", mounted_cleanup, "build/mnt", 0},
    {"cleanup_in_payload_entry_keep", mounted_cleanup_keep, "build/mnt", 0},
    {"cleanup_in_workspace_top", mounted_cleanup, "mnt", 0},
    {"cleanup_on_the_way_to_an_entry", mounted_cleanup, "Certs/usr", 0},
};

// In a child with a private mount namespace: a tmpfs holding one file at the
// mount point, then the removal. Reports the result, whether the file is still
// there, and what is left beside the mount point's parent chain.
std::string remove_around_mount(const mounted_case &c, const std::string &top)
{
    if (unshare(CLONE_NEWNS) != 0 || mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        return std::string("cannot: no private mount namespace: ") + strerror(errno);
    std::string point = top + "/" + c.mount_point;
    if (mount("tmpfs", point.c_str(), "tmpfs", 0, "mode=0755") != 0)
        return std::string("cannot: mount a tmpfs: ") + strerror(errno);
    std::string inside = point + "/inside";
    int fd = open(inside.c_str(), O_WRONLY | O_CREAT, 0644);
    if (fd < 0 || close(fd) != 0)
        return "cannot make the file inside";
    std::string result = "-";
    if (c.call == mounted_remove_tree) {
        result = std::to_string(remove_tree(top.c_str()));
    } else {
        keep_workspace = c.call == mounted_cleanup_keep;
        cleanup_workspace();
    }
    struct stat st;
    std::string left = lstat(inside.c_str(), &st) == 0 ? "inside stays" : "inside gone";
    left += lstat((top + "/other").c_str(), &st) == 0 ? ", other stays" : ", other gone";
    umount(point.c_str());
    return result + ", " + left;
}

class RemoveAroundMount : public testing::TestWithParam<mounted_case> {};

TEST_P(RemoveAroundMount, OtherFileSystemIsNotEntered)
{
    const mounted_case &c = GetParam();
    SKIP_UNLESS_ABLE(abilities::private_mounts());
    std::string top;
    std::string root;
    if (c.call == mounted_remove_tree) {
        root = units::make_temp_dir("/tmp/units-removal.");
        ASSERT_FALSE(root.empty());
        top = root + "/tree";
        ASSERT_EQ(mkdir(top.c_str(), 0755), 0) << strerror(errno);
    } else {
        strcpy(workspace_dir, "/tmp/kve.XXXXXX");
        ASSERT_NE(mkdtemp(workspace_dir), nullptr) << strerror(errno);
        remember_workspace_identity();
        top = root = workspace_dir;
    }
    units::make_tree(top, {{'d', std::string(c.mount_point), ""}, {'f', "other", ""}, {'f', "build/f", ""},
                           {'f', "Certs/usr/bin/tool", ""}, {'f', "Certs/etc/conf", ""}},
                     root);

    units::child_result r = units::run_in_child([&]() { return remove_around_mount(c, top); });
    if (r.report.compare(0, 8, "cannot: ") == 0) {
        units::remove_fixture(root);
        FAIL() << "private mounts were probed to work, yet " << r.report.substr(8);
    }

    EXPECT_TRUE(r.exited) << describe(r);
    std::string expected_result = c.call == mounted_remove_tree ? std::to_string(c.expected_result) : "-";
    std::string other = c.call == mounted_cleanup_keep ? "other stays" : "other gone";
    EXPECT_EQ(r.report, expected_result + ", inside stays, " + other);
    // The mount point stays, and with it the directories on the way to it.
    struct stat st;
    EXPECT_EQ(lstat((top + "/" + c.mount_point).c_str(), &st), 0);
    units::remove_fixture(root);
}

INSTANTIATE_TEST_SUITE_P(Cases, RemoveAroundMount, testing::ValuesIn(mounted_cases),
                         [](const testing::TestParamInfo<mounted_case> &info) { return std::string(info.param.name); });

// ---- an entry that cannot be removed ----

struct pinned_case {
    const char *name;
    const char *pinned;  // made immutable
    listing expected_left;
};

void PrintTo(const pinned_case &c, std::ostream *os)
{
    *os << c.name;
}

const std::vector<node> pin_tree = {
    {'f', "tree/a", ""}, {'f', "tree/b", ""}, {'f', "tree/c", ""}, {'f', "tree/d", ""},
    {'f', "tree/sub/e", ""}, {'f', "tree/sub/f", ""}, {'f', "beside", ""},
};

// Each file in turn, so that in one row or another the pinned entry is the
// first that the listing yields and the others all come after it.
const pinned_case pinned_cases[] = {
    {"pinned_a", "tree/a", {"f beside", "d tree", "f tree/a"}},
    {"pinned_b", "tree/b", {"f beside", "d tree", "f tree/b"}},
    {"pinned_c", "tree/c", {"f beside", "d tree", "f tree/c"}},
    {"pinned_d", "tree/d", {"f beside", "d tree", "f tree/d"}},
    {"pinned_nested", "tree/sub/e", {"f beside", "d tree", "d tree/sub", "f tree/sub/e"}},
};

// Sets or clears the immutable attribute; errno on failure.
int set_immutable(const std::string &path, bool on)
{
    int fd = open(path.c_str(), O_RDONLY);
    if (fd < 0)
        return errno;
    int flags = 0;
    int rc = ioctl(fd, FS_IOC_GETFLAGS, &flags);
    if (rc == 0) {
        flags = on ? flags | FS_IMMUTABLE_FL : flags & ~FS_IMMUTABLE_FL;
        rc = ioctl(fd, FS_IOC_SETFLAGS, &flags);
    }
    int saved = rc == 0 ? 0 : errno;
    close(fd);
    return saved;
}

class RemoveTreeUnremovableEntry : public testing::TestWithParam<pinned_case> {};

TEST_P(RemoveTreeUnremovableEntry, EveryOtherEntryIsStillRemoved)
{
    const pinned_case &c = GetParam();
    std::string root = units::make_temp_dir("/tmp/units-removal.");
    ASSERT_FALSE(root.empty());
    units::make_tree(root, pin_tree, root);
    std::string pinned = root + "/" + c.pinned;
    if (int err = set_immutable(pinned, true)) {
        units::remove_fixture(root);
        GTEST_SKIP() << "cannot make a file immutable here: " << strerror(err);
    }

    std::string tree = root + "/tree";
    units::child_result r = units::run_in_child([&]() { return std::to_string(remove_tree(tree.c_str())); });

    EXPECT_TRUE(r.exited) << describe(r);
    EXPECT_EQ(r.report, "0");
    EXPECT_EQ(units::list_tree(root), sorted(c.expected_left));
    EXPECT_EQ(set_immutable(pinned, false), 0);
    units::remove_fixture(root);
}

INSTANTIATE_TEST_SUITE_P(Cases, RemoveTreeUnremovableEntry, testing::ValuesIn(pinned_cases),
                         [](const testing::TestParamInfo<pinned_case> &info) { return std::string(info.param.name); });

// ---- cleanup_workspace ----

// What became of the workspace's name before the handler runs.
enum workspace_state {
    ws_as_made,
    ws_gone,                // removed
    ws_link_to_outside,     // removed, and a link to the outside directory put in its place
    ws_other_directory,     // renamed away, and a new directory with the same contents made there
    ws_identity_not_taken,  // the handler was never told which directory mkdtemp made
};

struct cleanup_case {
    const char *name;
    std::vector<node> workspace;  // "@" in link targets: the outside directory
    workspace_state state;
    int keep;                     // keep_workspace, as set by "-x1"
    bool as_nobody;               // workspace owned by 65534, handler run as 65534
    bool workspace_stays;
    listing expected_left;        // below the workspace's name, when it stays
};

void PrintTo(const cleanup_case &c, std::ostream *os)
{
    *os << c.name;
}

const char resources[] = "build/opt/Morlo KVE/Versions/1.0/Resources";

const std::vector<node> full_payload = {
    {'f', "setup", ""},
    {'l', "setup.vkz", std::string(resources) + "/setup.vkz"},
    {'f', std::string(resources) + "/setup.vkz", ""},
    {'l', std::string(resources) + "/libnss3.so", "/usr/lib/libnss3.so.1d"},
    {'d', "build/var/opt/Morlo KVE/Shared", ""},
    {'f', "Certs/usr/bin/certutil", ""},
    {'f', "Certs/etc/pki/nssdb/cert9.db", ""},
    {'f', "Certs/usr/lib/libnssckbi.so", ""},
    {'f', "left-by-setup.txt", ""},
};

// The five entries as links to directories (and a file) outside the workspace.
const std::vector<node> linked_payload = {
    {'l', "setup", "@/f"},
    {'l', "setup.vkz", "@/f"},
    {'l', "build", "@"},
    {'l', "Certs/usr/bin", "@/bin"},
    {'l', "Certs/etc", "@/etc"},
    {'f', "Certs/usr/lib/libnssckbi.so", ""},
    {'f', "left-by-setup.txt", ""},
};

// setup, build and Certs/etc are gone; setup.vkz points nowhere.
const std::vector<node> partial_payload = {
    {'l', "setup.vkz", std::string(resources) + "/setup.vkz"},
    {'f', "Certs/usr/bin/certutil", ""},
    {'f', "Certs/usr/lib/libnssckbi.so", ""},
    {'f', "left-by-setup.txt", ""},
};

const std::vector<node> odd_kinds_payload = {
    {'f', "setup/inner", ""},
    {'f', "setup.vkz", ""},
    {'f', "build", ""},
    {'p', "Certs/usr/bin", ""},
    {'l', "Certs/etc", "Certs/etc"},
    {'f', "Certs/usr/lib/libnssckbi.so", ""},
};

const listing kept_after_x1 = {"d Certs", "d Certs/usr", "d Certs/usr/lib", "f Certs/usr/lib/libnssckbi.so",
                               "f left-by-setup.txt"};

// Holds what some payload entries are called, so that a handler that went
// through a link put at the workspace's name would find them.
const std::vector<node> outside_tree = {
    {'f', "f", ""},          {'f', "bin/tool", ""},        {'f', "etc/g", ""}, {'f', "sub/h", ""},
    {'f', "setup", ""},      {'f', "build/opt/x", ""},     {'f', "Certs/etc/conf", ""},
};

// The entries below "Certs" reached through a link to a directory inside.
const std::vector<node> certs_linked_inside = {
    {'f', "setup", ""},
    {'f', "inner/usr/bin/certutil", ""},
    {'f', "inner/etc/g", ""},
    {'f', "inner/usr/lib/libnssckbi.so", ""},
    {'l', "Certs", "inner"},
};

std::vector<node> full_payload_plus_closed_usr()
{
    std::vector<node> nodes = full_payload;
    nodes.push_back({'m', "Certs/usr", ""});
    return nodes;
}

const cleanup_case cleanup_cases[] = {
    {"full_run_removes_all", full_payload, ws_as_made, 0, false, false, {}},
    {"full_run_keep_leaves_lib_and_extra", full_payload, ws_as_made, 1, false, true, kept_after_x1},
    {"linked_entries_removed_as_links", linked_payload, ws_as_made, 0, false, false, {}},
    {"linked_entries_removed_as_links_keep", linked_payload, ws_as_made, 1, false, true, kept_after_x1},
    {"missing_entries_skipped", partial_payload, ws_as_made, 0, false, false, {}},
    {"missing_entries_skipped_keep", partial_payload, ws_as_made, 1, false, true, kept_after_x1},
    {"entries_of_other_kinds_keep", odd_kinds_payload, ws_as_made, 1, false, true,
     {"d Certs", "d Certs/usr", "d Certs/usr/lib", "f Certs/usr/lib/libnssckbi.so"}},
    {"empty_workspace_removed", {}, ws_as_made, 0, false, false, {}},
    {"empty_workspace_keep", {}, ws_as_made, 1, false, true, {}},
    {"workspace_already_gone", {}, ws_gone, 0, false, false, {}},
    {"workspace_already_gone_keep", {}, ws_gone, 1, false, false, {}},
    // The entries on the way that cannot be entered are passed over; the
    // rest go, and the workspace stays when what was passed over is left.
    {"closed_way_to_entries_skipped_keep", full_payload_plus_closed_usr(), ws_as_made, 1, true, true,
     {"d Certs", "d Certs/usr", "d Certs/usr/bin", "f Certs/usr/bin/certutil", "d Certs/usr/lib",
      "f Certs/usr/lib/libnssckbi.so", "f left-by-setup.txt"}},
    {"closed_way_to_entries_workspace_stays", full_payload_plus_closed_usr(), ws_as_made, 0, true, true,
     {"d Certs", "d Certs/usr", "d Certs/usr/bin", "f Certs/usr/bin/certutil", "d Certs/usr/lib",
      "f Certs/usr/lib/libnssckbi.so"}},
    // A link on the way is never crossed; the workspace's own walk then
    // removes the link and the directory it points to, which lie inside.
    {"entries_behind_linked_certs_skipped_keep", certs_linked_inside, ws_as_made, 1, false, true,
     {"l Certs", "d inner", "d inner/usr", "d inner/usr/bin", "f inner/usr/bin/certutil", "d inner/etc",
      "f inner/etc/g", "d inner/usr/lib", "f inner/usr/lib/libnssckbi.so"}},
    {"entries_behind_linked_certs_workspace_still_removed", certs_linked_inside, ws_as_made, 0, false, false, {}},
    // The name no longer leads to the directory that mkdtemp made: nothing is
    // removed through it, and what it leads to stays as it was.
    {"workspace_replaced_by_link", {}, ws_link_to_outside, 0, false, true, {}},
    {"workspace_replaced_by_link_keep", {}, ws_link_to_outside, 1, false, true, {}},
    {"workspace_replaced_by_other_directory", full_payload, ws_other_directory, 0, false, true, {}},
    {"workspace_replaced_by_other_directory_keep", full_payload, ws_other_directory, 1, false, true, {}},
    {"workspace_identity_not_taken", full_payload, ws_identity_not_taken, 0, false, true, {}},
};

class CleanupWorkspace : public testing::TestWithParam<cleanup_case> {};

// Gives the workspace's name to what the case says, after the identity was taken.
void replace_workspace(const cleanup_case &c, const std::string &workspace, const std::string &outside)
{
    if (c.state == ws_gone || c.state == ws_link_to_outside) {
        ASSERT_EQ(rmdir(workspace.c_str()), 0) << strerror(errno);
    }
    if (c.state == ws_link_to_outside) {
        ASSERT_EQ(symlink(outside.c_str(), workspace.c_str()), 0) << strerror(errno);
    }
    if (c.state == ws_other_directory) {
        // Made before the first is removed, so that it cannot get the same inode.
        ASSERT_EQ(rename(workspace.c_str(), (workspace + ".old").c_str()), 0) << strerror(errno);
        ASSERT_EQ(mkdir(workspace.c_str(), 0700), 0) << strerror(errno);
        units::make_tree(workspace, c.workspace, outside);
        units::remove_fixture(workspace + ".old");
    }
}

TEST_P(CleanupWorkspace, LeavesOnlyWhatTheKeepFlagKeeps)
{
    const cleanup_case &c = GetParam();
    if (c.as_nobody)
        SKIP_UNLESS_ABLE(abilities::change_of_user());
    std::string outside = units::make_temp_dir("/tmp/units-outside.");
    ASSERT_FALSE(outside.empty());
    units::make_tree(outside, outside_tree, outside);
    listing outside_before = units::list_tree(outside);

    strcpy(workspace_dir, "/tmp/kve.XXXXXX");
    // Taken of the template's name, which names nothing: no identity.
    if (c.state == ws_identity_not_taken)
        remember_workspace_identity();
    ASSERT_NE(mkdtemp(workspace_dir), nullptr) << strerror(errno);
    ASSERT_EQ(strlen(workspace_dir), 15u);
    std::string workspace = workspace_dir;
    if (c.state != ws_identity_not_taken)
        remember_workspace_identity();
    units::make_tree(workspace, c.workspace, outside);
    replace_workspace(c, workspace, outside);
    if (c.as_nobody)
        units::chown_tree(workspace, 65534, 65534);
    bool untouched = c.state == ws_link_to_outside || c.state == ws_other_directory || c.state == ws_identity_not_taken;
    listing before = untouched && c.state != ws_link_to_outside ? units::list_tree(workspace) : listing{};

    units::child_result r = units::run_in_child([&]() -> std::string {
        if (c.as_nobody && !units::become_nobody())
            return "cannot become nobody";
        keep_workspace = c.keep;
        cleanup_workspace();
        return "";
    });

    EXPECT_TRUE(r.exited) << describe(r);
    EXPECT_EQ(r.report, "");
    struct stat st;
    bool stays = lstat(workspace.c_str(), &st) == 0;
    EXPECT_EQ(stays, c.workspace_stays);
    if (stays && c.state == ws_link_to_outside) {
        EXPECT_TRUE(S_ISLNK(st.st_mode));
    } else if (stays) {
        EXPECT_TRUE(S_ISDIR(st.st_mode));
        EXPECT_EQ(units::list_tree(workspace), untouched ? before : sorted(c.expected_left));
    }
    EXPECT_EQ(units::list_tree(outside), outside_before);
    if (c.state == ws_link_to_outside)
        unlink(workspace.c_str());
    units::remove_fixture(workspace);
    units::remove_fixture(outside);
}

INSTANTIATE_TEST_SUITE_P(Cases, CleanupWorkspace, testing::ValuesIn(cleanup_cases),
                         [](const testing::TestParamInfo<cleanup_case> &info) { return std::string(info.param.name); });

}  // namespace
