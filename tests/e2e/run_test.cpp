// The launcher's ordinary runs: exit status, "-x1", the argument vector, the
// library path, the workspace's place, and what setup may leave or replace.
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <ostream>
#include <string>
#include <vector>

#include "e2e/e2e_support.h"

namespace e2e {
namespace {

using RunTest = LauncherTest;

struct ExitCase {
    const char *name;
    const char *action;
    int expected;
};

void PrintTo(const ExitCase &c, std::ostream *os)
{
    *os << c.name;
}

const ExitCase exit_cases[] = {
    {"exit_0", "exit=0", 0},
    {"exit_1", "exit=1", 1},
    {"exit_2", "exit=2", 2},
    {"exit_255", "exit=255", 255},
    {"killed_sigkill", "kill=9", 1},
    {"killed_sigterm", "kill=15", 1},
    {"killed_sigquit_core", "kill=3", 1},
    {"killed_sigsegv_core", "kill=11", 1},
    {"killed_sigabrt_core", "kill=6", 1},
};

class ExitStatusTest : public LauncherTest, public ::testing::WithParamInterface<ExitCase> {};

TEST_P(ExitStatusTest, SetupStatusBecomesTheLaunchersAndTheWorkspaceGoes)
{
    const ExitCase &c = GetParam();
    Result r = run(base_launch({c.action}));
    EXPECT_EQ(exit_code(r), c.expected);
    Report report = setup_report();
    ASSERT_TRUE(report.present);
    std::string ws = claim_workspace(report);
    EXPECT_FALSE(exists(ws));
    expect_outside_untouched();
}

INSTANTIATE_TEST_SUITE_P(Cases, ExitStatusTest, ::testing::ValuesIn(exit_cases),
                         [](const auto &info) { return std::string(info.param.name); });

// The core dump really happens in the signal cases above that allow one: with
// "-x1" it stays in the workspace, setup's cwd, when cores go to the cwd.
TEST_F(RunTest, CoreDumpingSetupGivesOne)
{
    std::ifstream pattern_file("/proc/sys/kernel/core_pattern");
    std::string pattern;
    std::getline(pattern_file, pattern);
    if (pattern.find('|') != std::string::npos || pattern.find('/') != std::string::npos)
        GTEST_SKIP() << "cores do not go to the cwd here: core_pattern " << pattern;
    for (const char *action : {"kill=3", "kill=11"}) {
        SCOPED_TRACE(action);
        Result r = run(base_launch({"-x1", action}));
        EXPECT_EQ(exit_code(r), 1);
        std::string ws = claim_workspace(setup_report());
        std::set<std::string> cores = cores_in(ws);
        EXPECT_EQ(cores.size(), 1u);
        expect_kept(ws, cores);
        std::filesystem::remove_all(ws);
    }
}

struct KeepCase {
    const char *name;
    std::vector<std::string> argv;  // argv[0] included
    bool keeps;
};

void PrintTo(const KeepCase &c, std::ostream *os)
{
    *os << c.name;
}

const KeepCase keep_cases[] = {
    {"second", {"launcher", "-x1", "touch=left.txt"}, true},
    {"last", {"launcher", "touch=left.txt", "-x1"}, true},
    {"only", {"launcher", "-x1"}, true},
    {"program_name", {"-x1", "touch=left.txt"}, true},
    {"twice", {"launcher", "-x1", "touch=left.txt", "-x1"}, true},
    {"absent", {"launcher", "touch=left.txt"}, false},
    {"longer", {"launcher", "-x10", "touch=left.txt"}, false},
    {"upper_case", {"launcher", "-X1", "touch=left.txt"}, false},
    {"double_dash", {"launcher", "--x1", "touch=left.txt"}, false},
    {"no_dash", {"launcher", "x1", "touch=left.txt"}, false},
    {"trailing_space", {"launcher", "-x1 ", "touch=left.txt"}, false},
    {"inside_value", {"launcher", "touch=-x1"}, false},
};

class KeepOptionTest : public LauncherTest, public ::testing::WithParamInterface<KeepCase> {};

TEST_P(KeepOptionTest, KeepsTheWorkspaceLessThePayloadEntries)
{
    const KeepCase &c = GetParam();
    Launch launch = base_launch();
    launch.argv = c.argv;
    Result r = run(launch);
    EXPECT_EQ(exit_code(r), 0);
    Report report = setup_report();
    ASSERT_TRUE(report.present);
    std::string ws = claim_workspace(report);

    std::vector<std::string> expected_argv = c.argv;
    expected_argv[0] = ws + "/setup";
    EXPECT_EQ(report.argv, expected_argv);

    if (c.keeps) {
        std::set<std::string> left;
        for (const std::string &arg : c.argv)
            if (arg.compare(0, 6, "touch=") == 0)
                left.insert(arg.substr(6));
        expect_kept(ws, left);
    } else {
        EXPECT_FALSE(exists(ws));
    }
    expect_outside_untouched();
}

INSTANTIATE_TEST_SUITE_P(Cases, KeepOptionTest, ::testing::ValuesIn(keep_cases),
                         [](const auto &info) { return std::string(info.param.name); });

struct ArgvCase {
    const char *name;
    std::vector<std::string> argv;
};

void PrintTo(const ArgvCase &c, std::ostream *os)
{
    *os << c.name;
}

std::vector<std::string> many_arguments()
{
    std::vector<std::string> argv = {"launcher"};
    for (int i = 0; i < 300; i++)
        argv.push_back("arg" + std::to_string(i));
    return argv;
}

const ArgvCase argv_cases[] = {
    {"program_name_only", {"launcher"}},
    {"ordinary", {"launcher", "a", "b c", "", "--flag=1", "-x", "\xc3\xbcnic\xc3\xb6" "de", "exit=0"}},
    {"empty_program_name", {"", "a"}},
    {"other_program_name", {"/some/where/else", "a"}},
    {"long", {"launcher", std::string(20000, 'y')}},
    {"many", many_arguments()},
};

class ArgumentVectorTest : public LauncherTest, public ::testing::WithParamInterface<ArgvCase> {};

TEST_P(ArgumentVectorTest, SetupGetsItsOwnPathThenTheRestUnchanged)
{
    Launch launch = base_launch();
    launch.argv = GetParam().argv;
    Result r = run(launch);
    EXPECT_EQ(exit_code(r), 0);
    Report report = setup_report();
    ASSERT_TRUE(report.present);
    std::string ws = claim_workspace(report);
    std::vector<std::string> expected = GetParam().argv;
    expected[0] = ws + "/setup";
    EXPECT_EQ(report.argv, expected);
    EXPECT_EQ(report.value("argc"), std::to_string(expected.size()));
    EXPECT_FALSE(exists(ws));
    expect_outside_untouched();
}

INSTANTIATE_TEST_SUITE_P(Cases, ArgumentVectorTest, ::testing::ValuesIn(argv_cases),
                         [](const auto &info) { return std::string(info.param.name); });

// Linux since 5.18 hands a program started this way one empty argument, so
// there the launcher sees {""}; older kernels give it no argument at all.
TEST_F(RunTest, EmptyArgumentVectorStillGivesSetupItsPath)
{
    Launch launch = base_launch();
    launch.empty_argv = true;
    Result r = run(launch);
    EXPECT_EQ(exit_code(r), 0);
    Report report = setup_report();
    ASSERT_TRUE(report.present);
    std::string ws = claim_workspace(report);
    EXPECT_EQ(report.argv, std::vector<std::string>{ws + "/setup"});
    EXPECT_EQ(report.value("argc"), "1");
    EXPECT_FALSE(exists(ws));
    expect_outside_untouched();
}

struct LibraryPathCase {
    const char *name;
    bool set;
    const char *value;
    const char *expected_suffix;  // after the workspace's "/Certs/usr/lib"
};

void PrintTo(const LibraryPathCase &c, std::ostream *os)
{
    *os << c.name;
}

const LibraryPathCase library_path_cases[] = {
    {"unset", false, "", ""},
    {"list", true, "/a:/b", ":/a:/b"},
    // Set but empty counts as unset: no empty element, which the loader would
    // read as the current directory.
    {"empty", true, "", ""},
    {"one_dir", true, "/usr/local/lib", ":/usr/local/lib"},
    // Any other value goes on as it is, empty elements included.
    {"empty_elements", true, ":/a::", "::/a::"},
    {"colon", true, ":", "::"},
};

class LibraryPathTest : public LauncherTest, public ::testing::WithParamInterface<LibraryPathCase> {};

// setup only starts when its library is found through the new path; tar sees
// the variable as the launcher got it, an empty value too.
TEST_P(LibraryPathTest, SetupSeesTheLibraryFolderInFrontAndTarTheOldValue)
{
    const LibraryPathCase &c = GetParam();
    Launch launch = base_launch();
    use_stand_in_tar(launch);
    if (c.set)
        set_env(launch, "LD_LIBRARY_PATH", c.value);
    Result r = run(launch);
    EXPECT_EQ(exit_code(r), 0);
    Report report = setup_report();
    ASSERT_TRUE(report.present);
    std::string ws = claim_workspace(report);
    EXPECT_FALSE(report.ld_library_path_unset);
    EXPECT_EQ(report.value("LD_LIBRARY_PATH"), ws + "/Certs/usr/lib" + c.expected_suffix);
    EXPECT_EQ(report.value("library"), "certprobe 1.0");

    Report tar = tar_report();
    ASSERT_TRUE(tar.present);
    EXPECT_EQ(tar.ld_library_path_unset, !c.set);
    if (c.set) {
        EXPECT_EQ(tar.value("LD_LIBRARY_PATH"), c.value);
    }
    EXPECT_FALSE(exists(ws));
    expect_outside_untouched();
}

INSTANTIATE_TEST_SUITE_P(Cases, LibraryPathTest, ::testing::ValuesIn(library_path_cases),
                         [](const auto &info) { return std::string(info.param.name); });

// The workspace lies directly under /tmp whatever TMPDIR says, is owner-only,
// holds the whole archive when setup starts, and is where tar and setup run.
TEST_F(RunTest, WorkspaceIsAnOwnerOnlyDirectoryUnderTmp)
{
    Launch launch = base_launch({"-x1", "list=."});
    use_stand_in_tar(launch);
    Result r = run(launch);
    EXPECT_EQ(exit_code(r), 0);
    Report report = setup_report();
    ASSERT_TRUE(report.present);
    std::string ws = claim_workspace(report);
    EXPECT_EQ(ws.size(), 15u);
    EXPECT_EQ(report.argv.at(0), ws + "/setup");
    EXPECT_EQ(tar_report().value("cwd"), ws);
    std::set<std::string> top(report.listing.begin(), report.listing.end());
    EXPECT_EQ(top, (std::set<std::string>{"Certs", "build", "setup",
                                          "setup.vkz -> build/opt/Morlo KVE/Versions/1.0/Resources/setup.vkz"}));
    struct stat st;
    ASSERT_EQ(lstat(ws.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, geteuid());
    expect_kept(ws);
    expect_outside_untouched();
}

TEST_F(RunTest, WorkspaceGoesWithWhatSetupLeftInIt)
{
    Result r = run(base_launch({"touch=left.txt", "touch=.hidden", "touch=..."}));
    EXPECT_EQ(exit_code(r), 0);
    std::string ws = claim_workspace(setup_report());
    EXPECT_FALSE(exists(ws));
    expect_outside_untouched();
}

// setup may also remove payload entries, or the whole workspace, itself.
TEST_F(RunTest, EntriesSetupRemovedArePassedOver)
{
    for (const char *action : {"rm=build", "rm=Certs", "rm=setup.vkz"}) {
        SCOPED_TRACE(action);
        Result r = run(base_launch({action, "exit=4"}));
        EXPECT_EQ(exit_code(r), 4);
        std::string ws = claim_workspace(setup_report());
        EXPECT_FALSE(exists(ws));
    }
    Result r = run(base_launch({"-x1", "rm=Certs/usr/lib", "exit=5"}));
    EXPECT_EQ(exit_code(r), 5);
    std::string ws = claim_workspace(setup_report());
    EXPECT_EQ(tree_of(ws), (std::set<std::string>{"Certs", "Certs/usr"}));
    expect_outside_untouched();
}

// The wait is for setup alone: a process it leaves behind does not hold the
// launcher, which removes the workspace while that process still runs.
TEST_F(RunTest, BackgroundProcessOfSetupDoesNotHoldTheLauncher)
{
    Result r = run(base_launch({"spawn=30", "exit=3"}));
    EXPECT_EQ(exit_code(r), 3);
    Report report = setup_report();
    ASSERT_TRUE(report.present);
    pid_t leftover = std::stoi(report.value("spawned"));
    claim_process(leftover);
    std::string ws = claim_workspace(report);
    EXPECT_EQ(kill(leftover, 0), 0) << "the background process had already ended";
    std::ifstream stat_file("/proc/" + std::to_string(leftover) + "/stat");
    std::string pid_field, comm, state;
    stat_file >> pid_field >> comm >> state;
    EXPECT_NE(state, "Z");
    EXPECT_FALSE(exists(ws));
    expect_outside_untouched();
}

struct LinkOutCase {
    const char *name;
    std::vector<std::string> entries;  // replaced by links to directories outside
    bool keep;
};

void PrintTo(const LinkOutCase &c, std::ostream *os)
{
    *os << c.name;
}

const LinkOutCase link_out_cases[] = {
    {"build", {"build"}, false},
    {"certs_etc", {"Certs/etc"}, false},
    {"certs_usr_bin", {"Certs/usr/bin"}, false},
    {"setup_vkz", {"setup.vkz"}, false},
    {"setup", {"setup"}, false},
    {"all_five", {"setup", "setup.vkz", "build", "Certs/usr/bin", "Certs/etc"}, false},
    {"all_five_kept", {"setup", "setup.vkz", "build", "Certs/usr/bin", "Certs/etc"}, true},
    {"certs_usr_lib_kept", {"Certs/usr/lib"}, true},
    // New links inside what is removed: in a payload directory, in the workspace's top.
    {"inside_build", {"build/opt/elsewhere"}, false},
    {"inside_certs_etc", {"Certs/etc/elsewhere"}, false},
    {"workspace_top", {"elsewhere"}, false},
    // Directories on the way to two of the entries.
    {"certs", {"Certs"}, false},
    {"certs_usr", {"Certs/usr"}, false},
};

class LinkOutTest : public LauncherTest, public ::testing::WithParamInterface<LinkOutCase> {};

// Each outside directory holds what the entries below the replaced one are
// called (usr/bin, bin, etc), so a removal that followed a link would find
// something to remove.
TEST_P(LinkOutTest, OutsideDirectoriesStayWhole)
{
    const LinkOutCase &c = GetParam();
    std::vector<std::string> args;
    if (c.keep)
        args.push_back("-x1");
    std::vector<std::string> outsides;
    for (size_t i = 0; i < c.entries.size(); i++) {
        std::string outside = scratch_ + "/outside" + std::to_string(i);
        for (const char *dir : {"/usr/bin", "/usr/lib", "/bin", "/etc", "/sub/deeper"})
            std::filesystem::create_directories(outside + dir);
        for (const char *file :
             {"/file", "/usr/bin/tool", "/usr/lib/lib.so", "/bin/tool", "/etc/conf", "/sub/deeper/f"})
            std::ofstream(outside + file) << "outside content\n";
        std::filesystem::create_symlink("file", outside + "/link");
        outsides.push_back(outside);
        args.push_back("linkout=" + c.entries[i] + ":" + outside);
    }
    std::vector<std::set<std::string>> before;
    for (const std::string &outside : outsides)
        before.push_back(tree_of(outside));

    Result r = run(base_launch(args));
    EXPECT_EQ(exit_code(r), 0);
    Report report = setup_report();
    ASSERT_TRUE(report.present);
    std::string ws = claim_workspace(report);
    for (size_t i = 0; i < outsides.size(); i++)
        EXPECT_EQ(tree_of(outsides[i]), before[i]) << "outside directory for " << c.entries[i];

    if (!c.keep) {
        EXPECT_FALSE(exists(ws));
    } else if (c.entries.size() == 5) {
        expect_kept(ws);
    } else {
        // Certs/usr/lib itself is a link now; it is not among the entries removed.
        EXPECT_EQ(tree_of(ws), (std::set<std::string>{"Certs", "Certs/usr", "Certs/usr/lib"}));
    }
    expect_outside_untouched();
}

INSTANTIATE_TEST_SUITE_P(Cases, LinkOutTest, ::testing::ValuesIn(link_out_cases),
                         [](const auto &info) { return std::string(info.param.name); });

}  // namespace
}  // namespace e2e
