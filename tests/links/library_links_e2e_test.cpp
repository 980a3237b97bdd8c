// The launcher links the system's versioned NSS and NSPR files into the
// runtime's Resources folder. The files are added to /usr/lib32 by an overlay
// in a private mount namespace, so the system itself is left as it was.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sched.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "support/abilities.h"

namespace {

const char *const unversioned[] = {"libnspr4.so", "libnss3.so", "libplc4.so",
                                   "libplds4.so", "libsmime3.so", "libssl3.so"};
const char *const versioned[] = {"libnspr4.so.0d", "libnss3.so.1d", "libplc4.so.0d",
                                 "libplds4.so.0d", "libsmime3.so.1d", "libssl3.so.1d"};
const char *const system_dirs[] = {"/usr/lib32", "/usr/lib", "/lib"};

// Child exit codes for a namespace or overlay that cannot be had here.
enum { no_unshare = 120, no_private = 121, no_overlay = 122, no_exec = 123 };

std::set<std::string> names_in(const char *dir)
{
    std::set<std::string> names;
    DIR *d = opendir(dir);
    if (d == NULL)
        return names;
    struct dirent *e;
    while ((e = readdir(d)) != NULL)
        names.insert(e->d_name);
    closedir(d);
    return names;
}

// Why the machine's own libraries would make the outcome depend on it, or "".
std::string machine_interferes()
{
    for (const char *dir : system_dirs) {
        for (const char *name : unversioned) {
            std::string path = std::string(dir) + "/" + name;
            struct stat st;
            if (stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode))
                return "this machine has " + path;
        }
    }
    for (const std::string &entry : names_in("/usr/lib32"))
        for (const char *name : unversioned)
            if (entry.compare(0, strlen(name), name) == 0)
                return "this machine's /usr/lib32 already holds " + entry;
    return "";
}

bool overlayfs_known()
{
    std::ifstream in("/proc/filesystems");
    std::string line;
    while (std::getline(in, line))
        if (line.size() >= 7 && line.compare(line.size() - 7, 7, "overlay") == 0)
            return true;
    return false;
}

// Runs the launcher in a private mount namespace with an overlay on
// /usr/lib32; returns the child's wait status.
int run_with_overlay(const std::string &upper, const std::string &work, const std::string &report)
{
    std::string options = "lowerdir=/usr/lib32,upperdir=" + upper + ",workdir=" + work;
    pid_t pid = fork();
    if (pid == 0) {
        if (unshare(CLONE_NEWNS) != 0)
            _exit(no_unshare);
        if (mount(NULL, "/", NULL, MS_REC | MS_PRIVATE, NULL) != 0)
            _exit(no_private);
        if (mount("overlay", "/usr/lib32", "overlay", 0, options.c_str()) != 0) {
            fprintf(stderr, "overlay on /usr/lib32: %s\n", strerror(errno));
            _exit(no_overlay);
        }
        setenv("SETUP_REPORT", report.c_str(), 1);
        char arg0[] = LAUNCHER_PATH;
        char arg1[] = "list=build/opt/Morlo KVE/Versions/1.0/Resources";
        char *argv[] = {arg0, arg1, NULL};
        execv(arg0, argv);
        _exit(no_exec);
    }
    int status = -1;
    if (pid < 0 || waitpid(pid, &status, 0) != pid)
        return -1;
    return status;
}

TEST(LibraryLinksEndToEnd, VersionedFilesInUsrLib32AreLinked)
{
    SKIP_UNLESS_ABLE(abilities::private_mounts());
    if (!overlayfs_known())
        GTEST_SKIP() << "overlayfs is not available";
    struct stat st;
    if (stat("/usr/lib32", &st) != 0 || !S_ISDIR(st.st_mode))
        GTEST_SKIP() << "no /usr/lib32 to lay an overlay on";
    std::string reason = machine_interferes();
    if (!reason.empty())
        GTEST_SKIP() << reason;

    char root_template[] = "/tmp/library_links_e2e.XXXXXX";
    ASSERT_NE(mkdtemp(root_template), nullptr);
    std::string root = root_template;
    std::string upper = root + "/upper", work = root + "/work", report = root + "/report";
    ASSERT_EQ(mkdir(upper.c_str(), 0755), 0);
    ASSERT_EQ(mkdir(work.c_str(), 0755), 0);
    for (const char *name : versioned) {
        std::ofstream(upper + "/" + name) << "not really a library\n";
    }
    std::set<std::string> lib32_before = names_in("/usr/lib32");

    int status = run_with_overlay(upper, work, report);
    std::set<std::string> upper_after = names_in(upper.c_str());
    std::set<std::string> lib32_after = names_in("/usr/lib32");
    std::ifstream in(report);
    std::stringstream text;
    text << in.rdbuf();
    if (system(("rm -rf '" + root + "'").c_str()) != 0)
        ADD_FAILURE() << "could not remove " << root;

    ASSERT_TRUE(WIFEXITED(status)) << "status " << status;
    if (WEXITSTATUS(status) == no_unshare)
        GTEST_SKIP() << "unshare(CLONE_NEWNS) is not available";
    if (WEXITSTATUS(status) == no_private)
        GTEST_SKIP() << "cannot make the mounts private";
    if (WEXITSTATUS(status) == no_overlay)
        GTEST_SKIP() << "cannot mount an overlay on /usr/lib32 (reason on stderr)";
    ASSERT_NE(WEXITSTATUS(status), no_exec) << "cannot run " << LAUNCHER_PATH;
    EXPECT_EQ(WEXITSTATUS(status), 0) << text.str();

    std::set<std::string> expected, linked;
    for (size_t i = 0; i < sizeof versioned / sizeof versioned[0]; i++)
        expected.insert(std::string("list ") + unversioned[i] + " -> /usr/lib32/" + versioned[i]);
    std::string workspace, line;
    while (std::getline(text, line)) {
        if (line.compare(0, 4, "cwd=") == 0)
            workspace = line.substr(4);
        for (const char *name : unversioned)
            if (line.compare(0, 5 + strlen(name) + 1, std::string("list ") + name + " ") == 0)
                linked.insert(line);
    }
    EXPECT_EQ(linked, expected) << text.str();

    ASSERT_EQ(workspace.compare(0, 9, "/tmp/kve."), 0) << text.str();
    EXPECT_NE(lstat(workspace.c_str(), &st), 0) << workspace << " is still there";

    // Outside the namespace /usr/lib32 never saw the added files, and the
    // launcher wrote nothing into the overlay's upper layer.
    EXPECT_EQ(lib32_after, lib32_before);
    EXPECT_EQ(lib32_after.count("libnss3.so.1d"), 0u);
    std::set<std::string> upper_expected = {".", ".."};
    upper_expected.insert(std::begin(versioned), std::end(versioned));
    EXPECT_EQ(upper_after, upper_expected);
}

}  // namespace
