// The payload build step: make_payload.sh turns a tree into an LZMA-alone stream
// whose decoded form is a GNU tar archive of exactly the tree's files, links and
// empty directories, owned by root, the same bytes on every run.
#include <dirent.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "stream_support.h"

namespace {

const unsigned char carried_header[stream_header_size] = {0x5D, 0x00, 0x00, 0x80, 0x00, 0xFF, 0xFF,
                                                          0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};

// One member of a tar archive, or what one entry of a tree should become.
struct member {
    char type; // '0' file, '2' symbolic link, '5' directory
    unsigned mode;
    long long mtime;
    unsigned long long uid, gid;
    std::string uname, gname;
    std::string link;
    bytes content;
};

typedef std::map<std::string, member> member_map;

unsigned long long octal_field(const unsigned char *field, size_t width)
{
    unsigned long long value = 0;
    for (size_t i = 0; i < width && field[i] >= '0' && field[i] <= '7'; i++)
        value = value * 8 + (field[i] - '0');
    return value;
}

std::string text_field(const unsigned char *field, size_t width)
{
    return std::string((const char *)field, strnlen((const char *)field, width));
}

bool header_checksum_ok(const unsigned char *h)
{
    unsigned long long sum = 0;
    for (int i = 0; i < 512; i++)
        sum += (i >= 148 && i < 156) ? ' ' : h[i];
    return sum == octal_field(h + 148, 8);
}

// Reads a GNU tar archive into `members`, checking on the way what every header
// and the archive's end must look like.
void parse_archive(const bytes &archive, member_map &members)
{
    ASSERT_EQ(0u, archive.size() % 10240) << "archive of " << archive.size() << " bytes";
    size_t at = 0;
    std::string long_name;
    while (at + 512 <= archive.size()) {
        const unsigned char *h = archive.data() + at;
        if (std::all_of(h, h + 512, [](unsigned char b) { return b == 0; }))
            break;
        ASSERT_TRUE(header_checksum_ok(h)) << "header at " << at;
        ASSERT_EQ(0, memcmp(h + 257, "ustar ", 6)) << "magic of the header at " << at;
        ASSERT_EQ(0, memcmp(h + 263, " \0", 2)) << "version of the header at " << at;
        uint64_t size = octal_field(h + 124, 12);
        size_t data_at = at + 512;
        size_t next = data_at + (size + 511) / 512 * 512;
        ASSERT_LE(next, archive.size());
        if (h[156] == 'L') { // GNU long name: the next header's name
            long_name = text_field(archive.data() + data_at, size);
            at = next;
            continue;
        }
        std::string name = long_name.empty() ? text_field(h, 100) : long_name;
        long_name.clear();
        member m;
        m.type = (char)h[156];
        m.mode = (unsigned)octal_field(h + 100, 8);
        m.uid = octal_field(h + 108, 8);
        m.gid = octal_field(h + 116, 8);
        m.mtime = (long long)octal_field(h + 136, 12);
        m.link = text_field(h + 157, 100);
        m.uname = text_field(h + 265, 32);
        m.gname = text_field(h + 297, 32);
        m.content.assign(archive.begin() + data_at, archive.begin() + data_at + size);
        ASSERT_EQ(0u, members.count(name)) << "member stored twice: " << name;
        members[name] = m;
        at = next;
    }
    ASSERT_GE(archive.size() - at, 1024u) << "at least two zero blocks end the archive";
    ASSERT_TRUE(std::all_of(archive.begin() + at, archive.end(), [](unsigned char b) { return b == 0; }))
        << "nothing but zeros after the last member";
}

// What the archive of `root` must hold: a member for each file and symbolic link
// and for each empty directory, none for the top or any other directory.
void expected_members(const std::string &root, const std::string &relative, member_map &members)
{
    std::string dir = relative.empty() ? root : root + "/" + relative;
    DIR *d = opendir(dir.c_str());
    ASSERT_TRUE(d != NULL) << dir;
    bool empty = true;
    while (struct dirent *e = readdir(d)) {
        if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0)
            continue;
        empty = false;
        std::string rel = relative.empty() ? e->d_name : relative + "/" + e->d_name;
        std::string path = root + "/" + rel;
        struct stat st;
        ASSERT_EQ(0, lstat(path.c_str(), &st)) << path;
        member m;
        m.mode = st.st_mode & 07777;
        m.mtime = st.st_mtime;
        m.uid = m.gid = 0;
        m.uname = m.gname = "root";
        if (S_ISDIR(st.st_mode)) {
            expected_members(root, rel, members);
            continue;
        }
        if (S_ISLNK(st.st_mode)) {
            m.type = '2';
            char target[4096];
            ssize_t n = readlink(path.c_str(), target, sizeof target);
            ASSERT_GT(n, 0) << path;
            m.link.assign(target, n);
        } else {
            ASSERT_TRUE(S_ISREG(st.st_mode)) << path;
            m.type = '0';
            m.content = read_file(path);
        }
        members["./" + rel] = m;
    }
    closedir(d);
    if (empty && !relative.empty()) {
        struct stat st;
        ASSERT_EQ(0, lstat(dir.c_str(), &st));
        member m;
        m.type = '5';
        m.mode = st.st_mode & 07777;
        m.mtime = st.st_mtime;
        m.uid = m.gid = 0;
        m.uname = m.gname = "root";
        members["./" + relative + "/"] = m;
    }
}

void expect_archive_of_tree(const bytes &archive, const std::string &tree)
{
    member_map got, want;
    parse_archive(archive, got);
    expected_members(tree, "", want);
    for (const auto &g : got) {
        SCOPED_TRACE(g.first);
        EXPECT_EQ(0u, g.first.rfind("./", 0)) << "member name does not begin with ./";
        EXPECT_NE("./", g.first);
        EXPECT_NE(".", g.first);
        auto w = want.find(g.first);
        if (w == want.end()) {
            ADD_FAILURE() << "member not in the tree (or a directory that is not empty)";
            continue;
        }
        EXPECT_EQ(w->second.type, g.second.type);
        EXPECT_EQ(w->second.mode, g.second.mode) << std::oct << g.second.mode;
        EXPECT_EQ(w->second.mtime, g.second.mtime);
        EXPECT_EQ(0u, g.second.uid);
        EXPECT_EQ(0u, g.second.gid);
        EXPECT_EQ("root", g.second.uname);
        EXPECT_EQ("root", g.second.gname);
        EXPECT_EQ(w->second.link, g.second.link);
        EXPECT_TRUE(w->second.content == g.second.content) << "content differs";
    }
    for (const auto &w : want)
        EXPECT_EQ(1u, got.count(w.first)) << "missing member " << w.first;
}

// One entry of the fixture tree; parents are made as needed.
struct fixture_entry {
    const char *path;
    char type; // 'f' file, 'l' symbolic link, 'd' empty directory, 'h' hard link to a fixture file
    unsigned mode;
    const char *content_or_target;
};

const fixture_entry fixture[] = {
    {"setup", 'f', 0755, "#!/bin/sh\nexit 0\n"},
    {"setup.vkz", 'l', 0, "build/res/setup.vkz"},
    {"build/res/setup.vkz", 'f', 0644, "vkz"},
    {"build/res/Info.txt", 'f', 0600, "info"},
    {"build/res/About.txt", 'l', 0, "Info.txt"},
    {"build/dir link", 'l', 0, "res"},
    {"build/var/Shared", 'd', 01777, NULL},
    {"Certs/usr/lib/libcert.so", 'f', 0755, NULL}, // 1300 bytes: spans three blocks
    {"Certs/usr/bin/tool", 'f', 0700, ""},
    {"Certs/etc/dangling", 'l', 0, "/nonexistent/kve-target"},
    {"Certs/etc/store.conf", 'f', 0644, "store"},
    {"Certs/etc/store-copy.conf", 'h', 0, "Certs/etc/store.conf"}, // archived as a file of its own
};

void make_parents(const std::string &path)
{
    for (size_t slash = path.find('/', 1); slash != std::string::npos; slash = path.find('/', slash + 1))
        mkdir(path.substr(0, slash).c_str(), 0755);
}

// Lays the fixture out under a new directory, creating its entries forwards or
// backwards, gives every entry its own fixed modification time and hands the
// whole tree to nobody, so that the archive's root ownership is the build
// step's doing.
std::string make_fixture_tree(bool backwards)
{
    std::string root = scratch_path("tree");
    EXPECT_EQ(0, mkdir(root.c_str(), 0755));
    const size_t n = sizeof fixture / sizeof fixture[0];
    for (size_t k = 0; k < n; k++) {
        const fixture_entry &e = fixture[backwards ? n - 1 - k : k];
        std::string path = root + "/" + e.path;
        make_parents(path);
        if (e.type == 'f') {
            write_file(path, e.content_or_target ? to_bytes(e.content_or_target) : patterned_data(1300, 200, 7));
            EXPECT_EQ(0, chmod(path.c_str(), e.mode));
        } else if (e.type == 'l') {
            EXPECT_EQ(0, symlink(e.content_or_target, path.c_str()));
        } else if (e.type == 'h') {
            continue; // made once every file exists
        } else {
            EXPECT_EQ(0, mkdir(path.c_str(), 0755));
            EXPECT_EQ(0, chmod(path.c_str(), e.mode));
        }
    }
    for (const fixture_entry &e : fixture) {
        if (e.type == 'h') {
            EXPECT_EQ(0, link((root + "/" + e.content_or_target).c_str(), (root + "/" + e.path).c_str()));
        }
    }
    for (size_t k = 0; k < n; k++) {
        std::string path = root + "/" + fixture[k].path;
        struct timespec times[2] = {{1700000000 + (time_t)k * 1000, 0}, {1700000000 + (time_t)k * 1000, 0}};
        EXPECT_EQ(0, utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW)) << path;
    }
    EXPECT_EQ(0, run_command("chown -hR 65534:65534 '" + root + "'"));
    return root;
}

bytes make_payload(const std::string &tree)
{
    std::string out = scratch_path("payload");
    EXPECT_EQ(0, run_command("'" MAKE_PAYLOAD "' '" + tree + "' '" + out + "'"));
    return read_file(out);
}

TEST(MakePayload, StreamHeaderAndArchiveMatchTheTree)
{
    struct tree_case {
        const char *name;
        std::string tree;
        bytes stream;
    } cases[] = {
        {"fixture tree", make_fixture_tree(false), {}},
        {"empty tree: no member at all", scratch_path("tree"), {}},
        {"example tree as built", EXAMPLE_TREE, read_file(EXAMPLE_STREAM)},
    };
    ASSERT_EQ(0, mkdir(cases[1].tree.c_str(), 0755));
    cases[0].stream = make_payload(cases[0].tree);
    cases[1].stream = make_payload(cases[1].tree);
    for (const tree_case &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_GT(c.stream.size(), (size_t)stream_header_size);
        EXPECT_EQ(0, memcmp(carried_header, c.stream.data(), stream_header_size));
        bytes archive = decode_to_bytes(c.stream);
        expect_archive_of_tree(archive, c.tree);
    }
}

TEST(MakePayload, SameTreeGivesSameBytesWhateverTheCreationOrder)
{
    std::string forwards = make_fixture_tree(false);
    std::string backwards = make_fixture_tree(true);
    bytes first = make_payload(forwards);
    ASSERT_FALSE(first.empty());
    EXPECT_TRUE(first == make_payload(forwards)) << "second run on the same tree";
    EXPECT_TRUE(first == make_payload(backwards)) << "tree created in the opposite order";
}

// An unchanged stream leaves the output file alone, so the launcher is not relinked.
TEST(MakePayload, UnchangedStreamLeavesOutputFileAlone)
{
    std::string tree = make_fixture_tree(false);
    std::string out = scratch_path("payload");
    const std::string command = "'" MAKE_PAYLOAD "' '" + tree + "' '" + out + "'";
    ASSERT_EQ(0, run_command(command));
    struct timespec old_times[2] = {{1000000000, 0}, {1000000000, 0}};
    ASSERT_EQ(0, utimensat(AT_FDCWD, out.c_str(), old_times, 0));
    ASSERT_EQ(0, run_command(command));
    struct stat st;
    ASSERT_EQ(0, stat(out.c_str(), &st));
    EXPECT_EQ(1000000000, st.st_mtime);

    write_file(tree + "/setup", to_bytes("changed"));
    ASSERT_EQ(0, run_command(command));
    ASSERT_EQ(0, stat(out.c_str(), &st));
    EXPECT_NE(1000000000, st.st_mtime);
}

TEST(MakePayload, TreeThatIsNotADirectoryIsRefused)
{
    std::string file = scratch_path("file");
    write_file(file, to_bytes("x"));
    const std::string trees[] = {file, scratch_path("missing")};
    for (const std::string &tree : trees) {
        SCOPED_TRACE(tree);
        std::string out = scratch_path("payload");
        EXPECT_NE(0, run_command("'" MAKE_PAYLOAD "' '" + tree + "' '" + out + "' 2>/dev/null"));
        EXPECT_NE(0, access(out.c_str(), F_OK)) << "no output made";
    }
}

} // namespace
