// What the launcher's children start with: descriptors, signal dispositions and
// mask, seen by the example setup and by the stand-in tar, under every
// arrangement of the standard streams the launcher may be started with.
#include <signal.h>
#include <string.h>

#include <ostream>
#include <string>
#include <vector>

#include "e2e/e2e_support.h"

namespace e2e {
namespace {

using InheritanceTest = LauncherTest;

// tar's fixed arrangement: the pipe on 0, /dev/null on 1 and 2, nothing above.
void expect_tar_descriptors(const Report &tar)
{
    ASSERT_TRUE(tar.present);
    std::vector<int> numbers;
    for (const auto &fd : tar.fds)
        numbers.push_back(fd.first);
    EXPECT_EQ(numbers, (std::vector<int>{0, 1, 2}));
    EXPECT_EQ(tar.fds.count(0) ? tar.fds.at(0).compare(0, 6, "pipe:[") : -1, 0) << "tar's fd 0";
    EXPECT_EQ(tar.fds.count(1) ? tar.fds.at(1) : "", "/dev/null");
    EXPECT_EQ(tar.fds.count(2) ? tar.fds.at(2) : "", "/dev/null");
    EXPECT_EQ(tar.argv, (std::vector<std::string>{"tar", "-xpf", "-"}));
}

struct StreamsCase {
    const char *name;
    Stream in, out, err;
    std::vector<ExtraFd> extra;
};

void PrintTo(const StreamsCase &c, std::ostream *os)
{
    *os << c.name;
}

const std::vector<ExtraFd> assorted = {
    {3, FdKind::dev_null}, {4, FdKind::pipe_read}, {5, FdKind::pipe_write},
    {9, FdKind::file},     {64, FdKind::socket},   {511, FdKind::dev_null},
};

const StreamsCase streams_cases[] = {
    {"all_open", Stream::dev_null, Stream::file, Stream::file, {}},
    {"all_open_with_inherited", Stream::dev_null, Stream::file, Stream::file, assorted},
    {"stdin_closed", Stream::closed, Stream::file, Stream::file, {}},
    {"stdout_closed", Stream::dev_null, Stream::closed, Stream::file, {}},
    {"stderr_closed", Stream::dev_null, Stream::file, Stream::closed, {}},
    {"stdin_stdout_closed", Stream::closed, Stream::closed, Stream::file, {}},
    {"stdin_stderr_closed", Stream::closed, Stream::file, Stream::closed, {}},
    {"stdout_stderr_closed", Stream::dev_null, Stream::closed, Stream::closed, {}},
    {"all_closed", Stream::closed, Stream::closed, Stream::closed, {}},
    {"all_closed_with_inherited", Stream::closed, Stream::closed, Stream::closed, assorted},
    {"stdout_closed_with_fd_3", Stream::dev_null, Stream::closed, Stream::file, {{3, FdKind::file}}},
};

class StreamsTest : public LauncherTest, public ::testing::WithParamInterface<StreamsCase> {};

TEST_P(StreamsTest, SetupKeepsTheLaunchersOwnStreamsAndTarGetsItsArrangement)
{
    const StreamsCase &c = GetParam();
    Launch launch = base_launch({"exit=0"});
    use_stand_in_tar(launch);
    launch.in = c.in;
    launch.out = c.out;
    launch.err = c.err;
    launch.extra_fds = c.extra;
    Result r = run(launch);
    EXPECT_EQ(exit_code(r), 0);

    expect_tar_descriptors(tar_report());
    Report setup = setup_report();
    ASSERT_TRUE(setup.present);
    std::map<int, std::string> expected;
    if (c.in != Stream::closed)
        expected[0] = "/dev/null";
    if (c.out != Stream::closed)
        expected[1] = out_file_;
    if (c.err != Stream::closed)
        expected[2] = err_file_;
    EXPECT_EQ(setup.fds, expected);
    EXPECT_EQ(setup.value("library"), "certprobe 1.0");

    std::string ws = claim_workspace(setup);
    EXPECT_EQ(tar_report().value("cwd"), ws);
    EXPECT_FALSE(exists(ws));
    expect_outside_untouched();
}

INSTANTIATE_TEST_SUITE_P(Cases, StreamsTest, ::testing::ValuesIn(streams_cases),
                         [](const auto &info) { return std::string(info.param.name); });

struct SignalCase {
    const char *name;
    std::vector<int> ignored;
    std::vector<int> blocked;
};

void PrintTo(const SignalCase &c, std::ostream *os)
{
    *os << c.name;
}

const SignalCase signal_cases[] = {
    {"defaults", {}, {}},
    {"sigpipe_ignored", {SIGPIPE}, {}},
    {"some_blocked", {}, {SIGHUP, SIGUSR1, SIGUSR2, SIGTERM}},
    {"sigpipe_blocked", {}, {SIGPIPE}},
    {"sigpipe_ignored_and_blocked", {SIGPIPE}, {SIGPIPE, SIGINT}},
    {"several_ignored", {SIGHUP, SIGINT, SIGQUIT, SIGPIPE, SIGUSR1}, {SIGALRM, SIGWINCH}},
    {"realtime_blocked", {SIGRTMIN + 2}, {SIGRTMIN + 3, SIGRTMAX}},
};

class SignalStateTest : public LauncherTest, public ::testing::WithParamInterface<SignalCase> {};

void expect_signal_state(const Report &report, const SignalCase &c)
{
    ASSERT_TRUE(report.present);
    bool pipe_ignored = false;
    for (int sig : c.ignored)
        pipe_ignored = pipe_ignored || sig == SIGPIPE;
    EXPECT_EQ(report.value("SIGPIPE"), pipe_ignored ? "ignore" : "default");
    EXPECT_EQ(hex_mask(report.value("SigBlk")), signal_bits(c.blocked));
    EXPECT_EQ(hex_mask(report.value("SigIgn")), signal_bits(c.ignored));
}

TEST_P(SignalStateTest, SetupAndTarStartWithTheLaunchersSignalState)
{
    const SignalCase &c = GetParam();
    Launch launch = base_launch({"exit=6"});
    use_stand_in_tar(launch);
    launch.ignored = c.ignored;
    launch.blocked = c.blocked;
    Result r = run(launch);
    EXPECT_EQ(exit_code(r), 6);
    {
        SCOPED_TRACE("tar");
        expect_signal_state(tar_report(), c);
    }
    {
        SCOPED_TRACE("setup");
        expect_signal_state(setup_report(), c);
    }
    std::string ws = claim_workspace(setup_report());
    EXPECT_FALSE(exists(ws));
    expect_outside_untouched();
}

INSTANTIATE_TEST_SUITE_P(Cases, SignalStateTest, ::testing::ValuesIn(signal_cases),
                         [](const auto &info) { return std::string(info.param.name); });

// With SIGCHLD ignored the system reaps setup itself, the wait fails, and the
// launcher returns 1 whatever setup's code; setup did run.
TEST_F(InheritanceTest, SigchldIgnoredGivesOne)
{
    for (const char *action : {"exit=0", "exit=7"}) {
        SCOPED_TRACE(action);
        Launch launch = base_launch({action});
        launch.ignored = {SIGCHLD};
        Result r = run(launch);
        EXPECT_EQ(exit_code(r), 1);
        Report setup = setup_report();
        ASSERT_TRUE(setup.present);
        EXPECT_EQ(hex_mask(setup.value("SigIgn")), signal_bits({SIGCHLD}));
        std::string ws = claim_workspace(setup);
        EXPECT_FALSE(exists(ws));
    }
    expect_outside_untouched();
}

// tar's own exit status plays no part once it has read the whole archive.
TEST_F(InheritanceTest, TarFailingAfterExtractionIsNotLookedAt)
{
    Launch launch = base_launch({"exit=7"});
    use_stand_in_tar(launch, "wrap");
    set_env(launch, "STAND_IN_TAR_EXIT", "2");
    Result r = run(launch);
    EXPECT_EQ(exit_code(r), 7);
    std::string ws = claim_workspace(setup_report());
    EXPECT_EQ(tar_report().value("cwd"), ws);
    EXPECT_FALSE(exists(ws));
    expect_outside_untouched();
}

}  // namespace
}  // namespace e2e
