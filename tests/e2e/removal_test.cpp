// The removal at exit against a setup that works against it: the workspace's
// name given to a link, directories exchanged for links while the handler
// runs, trees deeper than the descriptor limit and PATH_MAX, and another file
// system mounted inside. Nothing outside may change, and no workspace stay.
#include <signal.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <ostream>
#include <string>
#include <vector>

#include "e2e/e2e_support.h"
#include "support/abilities.h"

namespace e2e {
namespace {

const char hostile[] = "hostile";

class HostileSetupTest : public LauncherTest {
protected:
    // An outside directory holding what the payload's entries are called, and
    // files named as the ones that setup's "fill" makes.
    std::string make_outside(const std::string &name)
    {
        std::string outside = scratch_ + "/" + name;
        for (const char *dir : {"/build/opt", "/Certs/usr/bin", "/Certs/usr/lib", "/Certs/etc", "/sub"})
            std::filesystem::create_directories(outside + dir);
        for (const char *file : {"/setup", "/setup.vkz", "/build/f", "/Certs/usr/bin/tool", "/Certs/etc/conf"})
            std::ofstream(outside + file) << "outside content\n";
        for (int i = 0; i < 100; i++) {
            char name[16];
            snprintf(name, sizeof name, "/f%04d", i);
            std::ofstream(outside + name) << "outside\n";
            std::ofstream(outside + "/sub" + name) << "outside\n";
        }
        std::filesystem::create_symlink("setup", outside + "/link");
        return outside;
    }
};

struct ReplacedCase {
    const char *name;
    bool keep;
    int exit_code;
};

void PrintTo(const ReplacedCase &c, std::ostream *os)
{
    *os << c.name;
}

const ReplacedCase replaced_cases[] = {
    {"removed", false, 0},
    {"removed_status_7", false, 7},
    {"kept", true, 0},
    {"kept_status_3", true, 3},
};

class WorkspaceReplacedTest : public HostileSetupTest, public ::testing::WithParamInterface<ReplacedCase> {};

// setup removes its own workspace and puts a link to an outside directory at
// its name: the handler removes nothing through that name.
TEST_P(WorkspaceReplacedTest, NothingIsRemovedThroughTheName)
{
    const ReplacedCase &c = GetParam();
    std::string outside = make_outside("outside");
    std::set<std::string> before = tree_of(outside);
    std::vector<std::string> args = {"replace=" + outside, "exit=" + std::to_string(c.exit_code)};
    if (c.keep)
        args.insert(args.begin(), "-x1");

    Result r = run(base_launch(args, hostile));
    EXPECT_EQ(exit_code(r), c.exit_code);
    Report report = setup_report();
    EXPECT_EQ(report.value("error"), "<none>");
    std::string ws = claim_workspace(report);
    EXPECT_EQ(tree_of(outside), before);
    struct stat st;
    ASSERT_EQ(lstat(ws.c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode)) << "the name should still hold setup's link, and only it";
    expect_outside_untouched();
}

INSTANTIATE_TEST_SUITE_P(Cases, WorkspaceReplacedTest, ::testing::ValuesIn(replaced_cases),
                         [](const auto &info) { return std::string(info.param.name); });

struct SwapCase {
    const char *name;
    const char *dir;  // exchanged with a link to the outside directory
    bool keep;
};

void PrintTo(const SwapCase &c, std::ostream *os)
{
    *os << c.name;
}

const SwapCase swap_cases[] = {
    {"in_workspace_top", "extra", false},
    {"in_payload_entry", "build/extra", false},
    {"in_payload_entry_kept", "build/extra", true},
};

const int swap_runs = 4;
const int swap_milliseconds = 1500;

bool still_running(pid_t pid)
{
    std::ifstream stat_file("/proc/" + std::to_string(pid) + "/stat");
    std::string pid_field, comm, state;
    stat_file >> pid_field >> comm >> state;
    return stat_file && state != "Z";
}

class ExchangeRaceTest : public HostileSetupTest, public ::testing::WithParamInterface<SwapCase> {};

// A process that setup leaves exchanges a directory of the workspace with a
// link to an outside directory, over and over, while the handler runs.
TEST_P(ExchangeRaceTest, OutsideStaysWholeAndTheWorkspaceGoes)
{
    const SwapCase &c = GetParam();
    std::string outside = make_outside("outside");
    std::set<std::string> before = tree_of(outside);
    for (int run_number = 0; run_number < swap_runs; run_number++) {
        SCOPED_TRACE("run " + std::to_string(run_number));
        std::vector<std::string> args = {std::string("fill=") + c.dir + ":100",
                                         std::string("swap=") + c.dir + ":" + outside + ":" +
                                             std::to_string(swap_milliseconds),
                                         "exit=5"};
        if (c.keep)
            args.insert(args.begin(), "-x1");
        Result r = run(base_launch(args, hostile));
        EXPECT_EQ(exit_code(r), 5);
        Report report = setup_report();
        ASSERT_TRUE(report.present);
        EXPECT_EQ(report.value("error"), "<none>");
        pid_t leftover = std::stoi(report.value("spawned"));
        claim_process(leftover);
        std::string ws = claim_workspace(report);
        EXPECT_TRUE(still_running(leftover)) << "the exchanges ended before the handler ran";
        kill(leftover, SIGKILL);
        EXPECT_EQ(tree_of(outside), before);
        if (c.keep) {
            expect_kept(ws);
        } else {
            EXPECT_FALSE(exists(ws));
        }
    }
    expect_outside_untouched();
}

INSTANTIATE_TEST_SUITE_P(Cases, ExchangeRaceTest, ::testing::ValuesIn(swap_cases),
                         [](const auto &info) { return std::string(info.param.name); });

struct DeepCase {
    const char *name;
    std::string action;
    long nofile_limit;
};

void PrintTo(const DeepCase &c, std::ostream *os)
{
    *os << c.name;
}

const DeepCase deep_cases[] = {
    {"deep_2000_levels_at_limit_64", "deep=deep:2000:1", 64},
    {"paths_of_9000_bytes", "deep=long:300:30", 64},
    {"deep_in_payload_entry_at_limit_64", "deep=build/deep:2000:3", 64},
};

class DeepTreeTest : public HostileSetupTest, public ::testing::WithParamInterface<DeepCase> {};

TEST_P(DeepTreeTest, WorkspaceGoesWhole)
{
    const DeepCase &c = GetParam();
    Launch launch = base_launch({c.action, "exit=2"}, hostile);
    launch.nofile_limit = c.nofile_limit;
    Result r = run(launch);
    EXPECT_EQ(exit_code(r), 2);
    Report report = setup_report();
    ASSERT_TRUE(report.present);
    EXPECT_EQ(report.value("error"), "<none>");
    std::string ws = claim_workspace(report);
    EXPECT_FALSE(exists(ws));
    if (exists(ws)) {
        // Deeper than the test's own removal reaches.
        std::string rm = "rm -rf '" + ws + "'";
        EXPECT_EQ(system(rm.c_str()), 0);
    }
    expect_outside_untouched();
}

INSTANTIATE_TEST_SUITE_P(Cases, DeepTreeTest, ::testing::ValuesIn(deep_cases),
                         [](const auto &info) { return std::string(info.param.name); });

struct MountCase {
    const char *name;
    const char *dir;  // where setup mounts a tmpfs
    bool keep;
};

void PrintTo(const MountCase &c, std::ostream *os)
{
    *os << c.name;
}

const MountCase mount_cases[] = {
    {"in_workspace_top", "mnt", false},
    {"in_payload_entry", "build/mnt", false},
    {"in_payload_entry_kept", "build/mnt", true},
};

class MountInsideTest : public HostileSetupTest, public ::testing::WithParamInterface<MountCase> {};

// In a private mount namespace, setup (root there) mounts a tmpfs inside the
// workspace: the handler leaves it and its contents, and with it the
// directories on the way to it.
TEST_P(MountInsideTest, OtherFileSystemIsNotEntered)
{
    const MountCase &c = GetParam();
    SKIP_UNLESS_ABLE(abilities::private_mounts());
    std::vector<std::string> args = {std::string("mount=") + c.dir, "exit=6"};
    if (c.keep)
        args.insert(args.begin(), "-x1");
    PrivateRun run = run_in_private_tmp(base_launch(args, hostile), Tmp::tmpfs, scratch_);
    ASSERT_EQ(run.error, "");
    EXPECT_EQ(exit_code(run.result), 6);
    Report report = setup_report();
    ASSERT_TRUE(report.present);
    EXPECT_EQ(report.value("error"), "<none>");
    std::string ws = report.value("cwd");
    ASSERT_TRUE(looks_like_workspace(ws)) << ws;
    std::string top = ws.substr(5);
    std::set<std::string> left;
    for (const auto &entry : run.after)
        left.insert(entry.first);
    std::set<std::string> expected = {top, top + "/" + c.dir, top + "/" + c.dir + "/inside"};
    if (std::string(c.dir).find('/') != std::string::npos)
        expected.insert(top + "/build");
    if (c.keep)
        for (const char *kept : {"/Certs", "/Certs/usr", "/Certs/usr/lib", "/Certs/usr/lib/libcertprobe.so"})
            expected.insert(top + kept);
    EXPECT_EQ(left, expected);
    expect_outside_untouched();
}

INSTANTIATE_TEST_SUITE_P(Cases, MountInsideTest, ::testing::ValuesIn(mount_cases),
                         [](const auto &info) { return std::string(info.param.name); });

}  // namespace
}  // namespace e2e
