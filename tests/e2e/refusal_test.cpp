// Failures the system itself imposes: no tar on PATH, a refused fork, a /tmp
// where the workspace cannot be made or entered, no descriptors for the pipe,
// a /tmp too small for the payload.
// Each run has a private mount namespace with its own /tmp, so what the
// launcher leaves there is exactly what this run left; where the namespace, or
// the change of user a case needs, cannot be had here, the case skips.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <ostream>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "e2e/e2e_support.h"
#include "support/abilities.h"

namespace e2e {
namespace {

// What a private /tmp holds afterwards, with the workspace's six random
// characters replaced by "XXXXXX" once they have been checked.
std::set<std::string> shape_of(const PrivateRun &run)
{
    static const std::regex workspace("kve\\.[A-Za-z0-9]{6}(/.*)?");
    std::set<std::string> shape;
    for (const auto &entry : run.after) {
        const std::string &path = entry.first;
        shape.insert(std::regex_match(path, workspace) ? "kve.XXXXXX" + path.substr(10) : path);
    }
    return shape;
}

// The mode, with its type, of the one workspace left in a private /tmp, or 0.
unsigned workspace_mode(const PrivateRun &run)
{
    for (const auto &entry : run.after)
        if (entry.first.find('/') == std::string::npos && entry.first.compare(0, 4, "kve.") == 0)
            return entry.second;
    return 0;
}

const std::set<std::string> nothing = {};
const std::set<std::string> empty_workspace = {"kve.XXXXXX"};
const std::set<std::string> kept_workspace = {"kve.XXXXXX", "kve.XXXXXX/Certs", "kve.XXXXXX/Certs/usr",
                                              "kve.XXXXXX/Certs/usr/lib",
                                              "kve.XXXXXX/Certs/usr/lib/libcertprobe.so"};

class RefusalTest : public LauncherTest {
protected:
    PrivateRun run_private(const Launch &launch, Tmp tmp)
    {
        PrivateRun run = run_in_private_tmp(launch, tmp, scratch_);
        EXPECT_EQ(run.error, "");
        EXPECT_TRUE(run.result.finished);
        return run;
    }
};

// Ways the run is refused after the workspace is made and before setup runs.
enum class Before { tar_not_on_path, tar_not_executable, extraction_fork, setup_fork };

struct BeforeSetupCase {
    const char *name;
    Before refusal;
    bool keep;
};

void PrintTo(const BeforeSetupCase &c, std::ostream *os)
{
    *os << c.name;
}

const BeforeSetupCase before_setup_cases[] = {
    {"tar_not_on_path", Before::tar_not_on_path, false},
    {"tar_not_on_path_kept", Before::tar_not_on_path, true},
    {"tar_not_executable", Before::tar_not_executable, false},
    {"extraction_fork", Before::extraction_fork, false},
    {"extraction_fork_kept", Before::extraction_fork, true},
    {"setup_fork", Before::setup_fork, false},
    {"setup_fork_kept", Before::setup_fork, true},
};

class BeforeSetupTest : public RefusalTest, public ::testing::WithParamInterface<BeforeSetupCase> {};

// A fork is refused through RLIMIT_NPROC, which counts every process of uid
// 65534, the launcher included: a limit of 1 refuses the launcher's next fork.
// For the setup fork, the stand-in tar sets that limit on the launcher while
// extraction goes on.
TEST_P(BeforeSetupTest, EndsWithOneAndLeavesNoWorkspace)
{
    const BeforeSetupCase &c = GetParam();
    SKIP_UNLESS_ABLE(abilities::private_mounts());
    if (c.refusal == Before::extraction_fork || c.refusal == Before::setup_fork)
        SKIP_UNLESS_ABLE(abilities::change_of_user());
    Launch launch = base_launch(c.keep ? std::vector<std::string>{"-x1"} : std::vector<std::string>{});
    std::string bin = scratch_ + "/bin";
    switch (c.refusal) {
    case Before::tar_not_executable:
        std::filesystem::create_directory(bin);
        std::filesystem::copy_file(stand_in_tar_dir() + "/tar", bin + "/tar");
        chmod((bin + "/tar").c_str(), 0644);
        set_env(launch, "PATH", bin);
        break;
    case Before::tar_not_on_path:
        std::filesystem::create_directory(bin);
        set_env(launch, "PATH", bin);
        break;
    case Before::extraction_fork:
        open_scratch_to_nobody();
        launch.as_nobody = true;
        launch.nproc_limit = 1;
        break;
    case Before::setup_fork:
        open_scratch_to_nobody();
        launch.as_nobody = true;
        use_stand_in_tar(launch, "tighten");
        break;
    }
    PrivateRun run = run_private(launch, Tmp::tmpfs);
    EXPECT_EQ(exit_code(run.result), 1);
    EXPECT_FALSE(setup_report().present) << "setup ran";
    EXPECT_EQ(tar_report().present, c.refusal == Before::setup_fork);
    bool extracted = c.refusal == Before::setup_fork;
    EXPECT_EQ(shape_of(run), !c.keep ? nothing : extracted ? kept_workspace : empty_workspace);
    if (c.keep) {
        EXPECT_EQ(workspace_mode(run), (unsigned)(S_IFDIR | 0700));
    }
    expect_outside_untouched();
}

INSTANTIATE_TEST_SUITE_P(Cases, BeforeSetupTest, ::testing::ValuesIn(before_setup_cases),
                         [](const auto &info) { return std::string(info.param.name); });

// What a run refused at its start leaves in /tmp.
enum class Left { nothing, chroot_top, unlistable_workspace };

struct StartCase {
    const char *name;
    Tmp tmp;
    bool keep;
    bool as_nobody;
    int umask_value;
    long nofile_limit;
    Stream in;
    Left left;
};

void PrintTo(const StartCase &c, std::ostream *os)
{
    *os << c.name;
}

const Stream null_in = Stream::dev_null;

const StartCase start_cases[] = {
    // mkdtemp fails: nothing is made, so even "-x1" leaves nothing.
    {"read_only_tmpfs", Tmp::tmpfs_read_only, true, false, -1, -1, null_in, Left::nothing},
    {"empty_read_only_bind", Tmp::empty_read_only_bind, true, false, -1, -1, null_in, Left::nothing},
    {"tmp_closed_to_the_user", Tmp::tmpfs_root_only, true, true, -1, -1, null_in, Left::nothing},
    {"no_tmp", Tmp::missing, true, false, -1, -1, null_in, Left::chroot_top},
    // chdir fails: mkdtemp's mode 0700 is cut by the umask, and an unprivileged
    // owner cannot enter a directory without its search bit. Mode 0600 can
    // still be listed, so it is removed at exit.
    {"workspace_not_enterable", Tmp::tmpfs, false, true, 0177, -1, null_in, Left::nothing},
    // Mode 0000 cannot be listed either: the removal at exit does not remove
    // a directory it cannot list, so the empty workspace stays.
    {"workspace_not_listable", Tmp::tmpfs, false, true, 0777, -1, null_in, Left::unlistable_workspace},
    // pipe fails: a soft descriptor limit of 3 with standard input closed
    // leaves one free number, too few for the pipe but enough for the removal.
    {"pipe_refused", Tmp::tmpfs, false, false, -1, 3, Stream::closed, Left::nothing},
};

class StartRefusedTest : public RefusalTest, public ::testing::WithParamInterface<StartCase> {};

TEST_P(StartRefusedTest, EndsWithOneBeforeTar)
{
    const StartCase &c = GetParam();
    SKIP_UNLESS_ABLE(abilities::private_mounts());
    if (c.as_nobody)
        SKIP_UNLESS_ABLE(abilities::change_of_user());
#ifdef __SANITIZE_ADDRESS__
    if (c.nofile_limit >= 0)
        GTEST_SKIP() << "the address sanitiser's start-up loops for ever without a free descriptor";
#endif
    open_scratch_to_nobody();
    Launch launch = base_launch(c.keep ? std::vector<std::string>{"-x1"} : std::vector<std::string>{});
    use_stand_in_tar(launch);
    launch.as_nobody = c.as_nobody;
    launch.umask_value = c.umask_value;
    launch.nofile_limit = c.nofile_limit;
    launch.in = c.in;
    PrivateRun run = run_private(launch, c.tmp);
    EXPECT_EQ(exit_code(run.result), 1);
    EXPECT_FALSE(setup_report().present) << "setup ran";
    EXPECT_FALSE(tar_report().present) << "tar ran";
    switch (c.left) {
    case Left::nothing:
        EXPECT_EQ(shape_of(run), nothing);
        break;
    case Left::chroot_top:
        EXPECT_EQ(shape_of(run),
                  (std::set<std::string>{"bin", "launcher", "lib", "lib32", "lib64", "proc", "sbin", "usr"}));
        break;
    case Left::unlistable_workspace:
        EXPECT_EQ(shape_of(run), empty_workspace);
        EXPECT_EQ(workspace_mode(run), (unsigned)S_IFDIR);
        break;
    }
    expect_outside_untouched();
}

INSTANTIATE_TEST_SUITE_P(Cases, StartRefusedTest, ::testing::ValuesIn(start_cases),
                         [](const auto &info) { return std::string(info.param.name); });

struct FullTmpCase {
    const char *name;
    long size_kib;
    const char *variant;
};

void PrintTo(const FullTmpCase &c, std::ostream *os)
{
    *os << c.name;
}

// tar fills /tmp and goes on to the next member, and its status is not looked
// at; setup, archived last, is left empty or cut short. The example payload
// takes about 100 KiB of a tmpfs; "filled" adds 192 KiB before setup.
const FullTmpCase full_tmp_cases[] = {
    {"tmpfs_16k", 16, ""},
    {"tmpfs_64k", 64, ""},
    {"tmpfs_256k_filled", 256, "filled"},
};

class FullTmpTest : public LauncherTest, public ::testing::WithParamInterface<FullTmpCase> {};

// setup asked for exit=5 never runs: the run ends with 1, not with a status
// that a broken setup passed off as its own, and the workspace goes.
TEST_P(FullTmpTest, EndsWithOneAndLeavesNothing)
{
    SKIP_UNLESS_ABLE(abilities::private_mounts());
    const FullTmpCase &c = GetParam();
    PrivateRun run = run_in_private_tmp(base_launch({"exit=5"}, c.variant), Tmp::tmpfs_sized, scratch_, c.size_kib);
    EXPECT_EQ(run.error, "");
    EXPECT_TRUE(run.result.finished);
    EXPECT_EQ(exit_code(run.result), 1);
    EXPECT_FALSE(setup_report().present) << "setup ran";
    EXPECT_EQ(shape_of(run), nothing);
    expect_outside_untouched();
}

INSTANTIATE_TEST_SUITE_P(Cases, FullTmpTest, ::testing::ValuesIn(full_tmp_cases),
                         [](const auto &info) { return std::string(info.param.name); });

}  // namespace
}  // namespace e2e
