// Runs that must end with 1 before setup: damaged payloads, payloads whose setup
// cannot run, and a tar that goes away early. The stand-in tar runs the real
// one and names the workspace through its cwd.
#include <signal.h>
#include <sys/wait.h>

#include <ostream>
#include <string>
#include <vector>

#include "e2e/e2e_support.h"

namespace e2e {
namespace {

using FailureTest = LauncherTest;

// With "-x1", whatever extraction got to outside the five entries removed at
// exit may stay: Certs, Certs/usr and Certs/usr/lib with what is in it.
void expect_only_kept_parts(const std::string &ws)
{
    ASSERT_TRUE(exists(ws)) << ws << " is gone";
    for (const std::string &path : tree_of(ws)) {
        bool allowed = path == "Certs" || path == "Certs/usr" || path == "Certs/usr/lib" ||
                       path.compare(0, 14, "Certs/usr/lib/") == 0;
        EXPECT_TRUE(allowed) << "left in the workspace: " << path;
    }
}

struct PayloadCase {
    const char *variant;
    bool keep;
    bool extracted_whole;  // the archive itself is sound, only setup cannot run
};

void PrintTo(const PayloadCase &c, std::ostream *os)
{
    *os << c.variant << (c.keep ? " -x1" : "");
}

std::vector<PayloadCase> payload_cases()
{
    std::vector<PayloadCase> cases;
    // Streams the decoder refuses or that end before the archive does.
    for (const char *variant :
         {"cut_in_header", "cut_after_header", "cut_in_first_chunk", "cut_near_end", "flipped_early",
          "flipped_middle", "properties_225", "properties_255", "dictionary_unallocatable", "size_too_large"})
        for (bool keep : {false, true})
            cases.push_back({variant, keep, false});
    // Sound archives whose setup is missing, not executable (to root as well),
    // or not a program: empty, cut short, or a shell command without "#!". A
    // file whose format the kernel refuses is not handed to a shell either.
    for (const char *variant : {"no_setup", "setup_0644", "setup_empty", "setup_cut_in_header",
                                "setup_cut_after_a_page", "setup_text"})
        for (bool keep : {false, true})
            cases.push_back({variant, keep, true});
    return cases;
}

class PayloadTest : public LauncherTest, public ::testing::WithParamInterface<PayloadCase> {};

TEST_P(PayloadTest, EndsWithOneWithoutSetup)
{
    const PayloadCase &c = GetParam();
    std::vector<std::string> args;
    if (c.keep)
        args.push_back("-x1");
    Launch launch = base_launch(args, c.variant);
    use_stand_in_tar(launch);
    Result r = run(launch);
    EXPECT_EQ(exit_code(r), 1);
    EXPECT_FALSE(setup_report().present) << "setup ran";
    Report tar = tar_report();
    ASSERT_TRUE(tar.present);
    std::string ws = claim_workspace(tar);
    if (!c.keep) {
        EXPECT_FALSE(exists(ws));
    } else if (c.extracted_whole) {
        // A setup that starts and faults may leave a core where cores go to the cwd.
        expect_kept(ws, cores_in(ws));
    } else {
        expect_only_kept_parts(ws);
    }
    expect_outside_untouched();
}

INSTANTIATE_TEST_SUITE_P(Cases, PayloadTest, ::testing::ValuesIn(payload_cases()), [](const auto &info) {
    return std::string(info.param.variant) + (info.param.keep ? "_kept" : "");
});

// The other form of the stream's size field, the exact size given, serves as well.
TEST_F(FailureTest, GivenSizeStreamRunsSetup)
{
    Result r = run(base_launch({"exit=9"}, "size_given"));
    EXPECT_EQ(exit_code(r), 9);
    Report setup = setup_report();
    ASSERT_TRUE(setup.present);
    std::string ws = claim_workspace(setup);
    EXPECT_FALSE(exists(ws));
    expect_outside_untouched();
}

struct EarlyTarCase {
    const char *name;
    const char *mode;
    const char *tar_exit;
    std::vector<int> ignored;
    std::vector<int> blocked;
};

void PrintTo(const EarlyTarCase &c, std::ostream *os)
{
    *os << c.name;
}

// The archive (80 KiB decoded) is more than the pipe holds, so a tar that quits
// before reading leaves the launcher writing into a pipe without a reader.
const EarlyTarCase early_tar_cases[] = {
    {"quits_with_2", "quit", "2", {}, {}},
    {"quits_with_0", "quit", "0", {}, {}},
    {"quits_sigpipe_ignored", "quit", "2", {SIGPIPE}, {}},
    {"quits_sigpipe_blocked", "quit", "2", {}, {SIGPIPE}},
    {"reads_all_extracts_nothing", "drain", "0", {}, {}},
};

class EarlyTarTest : public LauncherTest, public ::testing::WithParamInterface<EarlyTarCase> {};

// The broken pipe is a failed write, not the launcher's end: it exits with 1.
TEST_P(EarlyTarTest, EndsWithOneWithoutSetup)
{
    const EarlyTarCase &c = GetParam();
    Launch launch = base_launch({"exit=0"});
    use_stand_in_tar(launch, c.mode);
    set_env(launch, "STAND_IN_TAR_EXIT", c.tar_exit);
    launch.ignored = c.ignored;
    launch.blocked = c.blocked;
    Result r = run(launch);
    ASSERT_TRUE(r.finished);
    EXPECT_TRUE(WIFEXITED(r.status)) << "ended by signal " << WTERMSIG(r.status);
    EXPECT_EQ(exit_code(r), 1);
    EXPECT_FALSE(setup_report().present) << "setup ran";
    std::string ws = claim_workspace(tar_report());
    EXPECT_FALSE(exists(ws));
    expect_outside_untouched();
}

INSTANTIATE_TEST_SUITE_P(Cases, EarlyTarTest, ::testing::ValuesIn(early_tar_cases),
                         [](const auto &info) { return std::string(info.param.name); });

}  // namespace
}  // namespace e2e
