// The launcher needs no library on the machine it runs on. Every launcher is
// linked statically; one whose payload holds no shared library runs in a root
// that holds none either (the launcher, a static tar, an empty /tmp), on this
// kernel and on one whose 32-bit calls end at Linux 3.2.
#include <errno.h>
#include <fcntl.h>
#include <sched.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <ostream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "e2e/e2e_support.h"
#include "support/abilities.h"
#include "support/elf_linkage.h"

namespace e2e {
namespace {

// The oldest kernel the static launcher accepts, as the README states it:
// the one glibc's static start-up is built for.
const char oldest_kernel[] = "3.2.0";

const bool launchers_static = E2E_LAUNCHERS_STATIC;

struct LinkageCase {
    std::string name;
    std::string path;
    bool linked_statically;
    int bits;
    const char *abi_kernel;  // checked when not null
};

void PrintTo(const LinkageCase &c, std::ostream *os)
{
    *os << c.name;
}

// Every launcher the build makes, the static programs of the root below, and
// a program known to be dynamic, so that a reading that misses a dynamic
// linkage fails here too.
std::vector<LinkageCase> linkage_cases()
{
    std::vector<LinkageCase> cases;
    std::stringstream names(E2E_LAUNCHER_NAMES);
    for (std::string name; std::getline(names, name, ',');)
        cases.push_back({name, std::string(E2E_LAUNCHER_DIR) + "/" + name, launchers_static, 32,
                         launchers_static ? oldest_kernel : nullptr});
    if (launchers_static)
        cases.push_back({"static_setup", std::string(E2E_STATIC_TREE) + "/setup", true, 32, nullptr});
    cases.push_back({"static_tar", E2E_STATIC_TAR, true, 64, nullptr});
    cases.push_back({"example_setup", E2E_DYNAMIC_PROGRAM, false, 32, nullptr});
    return cases;
}

class LinkageTest : public ::testing::TestWithParam<LinkageCase> {};

TEST_P(LinkageTest, InterpreterAndNeededEntriesAsLinked)
{
    const LinkageCase &c = GetParam();
    ASSERT_TRUE(exists(c.path)) << c.path << " is missing (the static tar comes with scripts/install-deps.sh)";
    elf::Linkage linkage = elf::read_linkage(c.path);
    ASSERT_EQ(linkage.error, "");
    EXPECT_EQ(linkage.bits, c.bits);
    if (c.linked_statically) {
        EXPECT_EQ(linkage.interpreter, "");
        EXPECT_EQ(linkage.needed, std::vector<std::string>{});
        EXPECT_FALSE(linkage.dynamic_section);
    } else {
        EXPECT_NE(linkage.interpreter, "");
        EXPECT_NE(std::find(linkage.needed.begin(), linkage.needed.end(), "libc.so.6"), linkage.needed.end());
    }
    if (c.abi_kernel != nullptr) {
        EXPECT_EQ(linkage.abi_kernel, c.abi_kernel);
    }
}

INSTANTIATE_TEST_SUITE_P(Programs, LinkageTest, ::testing::ValuesIn(linkage_cases()),
                         [](const auto &info) { return info.param.name; });

// Every regular file below `dir` that is an ELF file is a program without an
// interpreter and without NEEDED entries, and no name is a shared library's.
void expect_no_shared_library(const std::string &dir)
{
    for (const std::string &path : tree_of(dir)) {
        std::string full = dir + "/" + path;
        EXPECT_EQ(path.find(".so"), std::string::npos) << full;
        struct stat st;
        if (lstat(full.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || !elf::is_elf(full))
            continue;
        elf::Linkage linkage = elf::read_linkage(full);
        EXPECT_EQ(linkage.error, "") << full;
        EXPECT_EQ(linkage.interpreter, "") << full;
        EXPECT_EQ(linkage.needed, std::vector<std::string>{}) << full;
    }
}

// Runs the launcher with the root's /proc mounted, in a private mount
// namespace of a child that holds the mount for the length of the run.
// `error` says what could not be set up.
Result run_with_proc(const Launch &launch, const std::string &root, std::string &error)
{
    int report[2];
    if (pipe2(report, O_CLOEXEC) != 0) {
        error = std::string("pipe: ") + strerror(errno);
        return Result();
    }
    fflush(NULL);
    pid_t keeper = fork();
    if (keeper == 0) {
        close(report[0]);
        std::string why;
        Result r;
        if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
            why = std::string("private mount namespace: ") + strerror(errno);
        else if (mount("proc", (root + "/proc").c_str(), "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0)
            why = std::string("mounting proc in the root: ") + strerror(errno);
        else
            r = run(launch);
        bool sent = write(report[1], &r, sizeof r) == (ssize_t)sizeof r &&
                    write(report[1], why.data(), why.size()) == (ssize_t)why.size();
        _exit(sent ? 0 : 1);
    }
    close(report[1]);
    Result r;
    bool got = keeper > 0 && read(report[0], &r, sizeof r) == (ssize_t)sizeof r;
    char text[512];
    ssize_t n = got ? read(report[0], text, sizeof text) : 0;
    error = !got ? "the namespace keeper reported nothing" : std::string(text, n > 0 ? (size_t)n : 0);
    close(report[0]);
    int status;
    if (keeper > 0)
        waitpid(keeper, &status, 0);
    return r;
}

struct RootCase {
    const char *name;
    int code;         // setup's exit code
    bool proc;        // a proc file system mounted in the root
    bool old_kernel;  // 32-bit calls after Linux 3.2 fail with ENOSYS
    std::set<int> setup_fds;
};

void PrintTo(const RootCase &c, std::ostream *os)
{
    *os << c.name;
}

// Descriptor 5 is inherited. With /proc the children close it, by
// close_range or, where that fails with ENOSYS, number by number; without
// /proc no child closes anything.
const RootCase root_cases[] = {
    {"exit_0", 0, true, false, {0, 1, 2}},
    {"exit_3_calls_end_at_linux_3_2", 3, true, true, {0, 1, 2}},
    {"exit_42_without_proc", 42, false, false, {0, 1, 2, 5}},
    {"exit_255_without_proc_calls_end_at_linux_3_2", 255, false, true, {0, 1, 2, 5}},
};

class StaticRootTest : public LauncherTest, public ::testing::WithParamInterface<RootCase> {
protected:
    // The root: the launcher, the static tar as /bin/tar, an empty /tmp of
    // mode 1777, and an empty /proc to mount on when the case wants one.
    std::string make_root(const RootCase &c)
    {
        std::string root = scratch_ + "/root";
        std::error_code ec;
        std::filesystem::create_directories(root + "/bin", ec);
        EXPECT_FALSE(ec) << ec.message();
        EXPECT_EQ(mkdir((root + "/tmp").c_str(), 0700), 0);
        EXPECT_EQ(chmod((root + "/tmp").c_str(), 01777), 0);
        if (c.proc) {
            EXPECT_EQ(mkdir((root + "/proc").c_str(), 0555), 0);
        }
        std::filesystem::copy_file(launcher_path("static_setup"), root + "/launcher", ec);
        EXPECT_FALSE(ec) << ec.message();
        std::filesystem::copy_file(E2E_STATIC_TAR, root + "/bin/tar", ec);
        EXPECT_FALSE(ec) << ec.message();
        EXPECT_EQ(chmod((root + "/launcher").c_str(), 0755), 0);
        EXPECT_EQ(chmod((root + "/bin/tar").c_str(), 0755), 0);
        return root;
    }
};

TEST_P(StaticRootTest, SetupRunsAndItsStatusComesBack)
{
    const RootCase &c = GetParam();
    if (!launchers_static)
        GTEST_SKIP() << "the launchers of this build are linked dynamically";
    SKIP_UNLESS_ABLE(abilities::change_of_root());
    if (c.proc) {
        SKIP_UNLESS_ABLE(abilities::private_mounts());
    }
    if (c.old_kernel) {
        SKIP_UNLESS_ABLE(abilities::old_kernel_calls());
    }
    ASSERT_TRUE(exists(E2E_STATIC_TAR)) << "no static tar at " << E2E_STATIC_TAR << ": run scripts/install-deps.sh";

    std::string root = make_root(c);
    ASSERT_FALSE(HasFailure()) << "cannot lay out the root";
    expect_no_shared_library(root);
    expect_no_shared_library(E2E_STATIC_TREE);

    Launch launch = base_launch({std::to_string(c.code), "/marker"});
    launch.program = "/launcher";
    launch.chroot_dir = root;
    launch.cwd = "/";
    launch.env = {"PATH=/bin"};
    launch.extra_fds = {{5, FdKind::dev_null}};
    launch.old_kernel = c.old_kernel;
    // Closing number by number then ends soon.
    launch.nofile_limit = 1024;
    std::string error;
    Result r = c.proc ? run_with_proc(launch, root, error) : run(launch);
    ASSERT_EQ(error, "") << "cannot set up the root";
    EXPECT_TRUE(r.finished);
    EXPECT_EQ(exit_code(r), c.code);

    Report marker = read_report(root + "/marker");
    ASSERT_TRUE(marker.present) << "setup did not run";
    std::string ws = marker.value("cwd");
    EXPECT_TRUE(looks_like_workspace(ws)) << ws;
    EXPECT_EQ(marker.argv, (std::vector<std::string>{ws + "/setup", std::to_string(c.code), "/marker"}));
    EXPECT_EQ(marker.value("LD_LIBRARY_PATH"), ws + "/Certs/usr/lib");
    std::set<int> fds;
    for (const auto &fd : marker.fds)
        fds.insert(fd.first);
    EXPECT_EQ(fds, c.setup_fds);

    EXPECT_EQ(tree_of(root + "/tmp"), std::set<std::string>{}) << "a workspace is left";
    std::set<std::string> top = {"bin", "bin/tar", "launcher", "marker", "tmp"};
    if (c.proc)
        top.insert("proc");
    EXPECT_EQ(tree_of(root), top);
    expect_outside_untouched();
}

INSTANTIATE_TEST_SUITE_P(Cases, StaticRootTest, ::testing::ValuesIn(root_cases),
                         [](const auto &info) { return std::string(info.param.name); });

}  // namespace
}  // namespace e2e
