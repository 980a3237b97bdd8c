// The launcher stopped and continued over and over while it extracts a large
// payload, as job control, a debugger or a tracer does: a pipe write cut
// short by the stop is finished, so every run still ends with setup's status.
#include <signal.h>
#include <stdio.h>
#include <time.h>

#include <ostream>
#include <string>

#include "e2e/e2e_support.h"

namespace e2e {
namespace {

struct StopCase {
    const char *name;
    long interval_us;  // from one stop to the next
    long stopped_us;   // how long each stop lasts
};

void PrintTo(const StopCase &c, std::ostream *os)
{
    *os << c.name;
}

const StopCase stop_cases[] = {
    {"every_2ms_for_200us", 2000, 200},
    {"every_5ms_for_1ms", 5000, 1000},
};

// Each run extracts the "large" payload (200 MiB of zero bytes before setup).
const int runs = 5;

void pause_us(long us)
{
    struct timespec t = {us / 1000000, (us % 1000000) * 1000};
    nanosleep(&t, NULL);
}

class StopContinueTest : public LauncherTest, public ::testing::WithParamInterface<StopCase> {};

TEST_P(StopContinueTest, EveryRunEndsWithSetupsStatus)
{
    const StopCase &c = GetParam();
    for (int i = 0; i < runs; i++) {
        SCOPED_TRACE("run " + std::to_string(i + 1) + " of " + std::to_string(runs));
        remove(setup_report_.c_str());
        int stops = 0;
        Result r = run_poked(
            base_launch({"exit=7"}, "large"),
            [&](pid_t pid) {
                kill(pid, SIGSTOP);
                pause_us(c.stopped_us);
                kill(pid, SIGCONT);
                stops++;
            },
            c.interval_us);
        EXPECT_EQ(exit_code(r), 7) << "after " << stops << " stops";
        EXPECT_GE(stops, 10) << "the extraction ended before it was stopped often";
        Report report = setup_report();
        EXPECT_TRUE(report.present) << "setup did not run";
        if (report.present) {
            std::string ws = claim_workspace(report);
            EXPECT_FALSE(exists(ws));
        }
    }
    expect_outside_untouched();
}

INSTANTIATE_TEST_SUITE_P(Cases, StopContinueTest, ::testing::ValuesIn(stop_cases),
                         [](const auto &info) { return std::string(info.param.name); });

}  // namespace
}  // namespace e2e
