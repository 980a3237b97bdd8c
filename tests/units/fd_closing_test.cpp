// close_inherited_fds in a forked child that stops itself once the closing is
// done; the parent reads /proc/<child>/fd, so the report needs none of the
// child's descriptors to survive.
#include "launcher/fd_closing.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <ostream>
#include <set>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

// Checks which descriptors close_inherited_fds leaves open, over a table of cases. For each, the
// test forks a child that run_case_in_child brings to a known set of descriptors and limits; it
// makes the call and stops, and open_fds_of lists what is left from the parent. These two flags
// steer the link seams below. They are set in the child alone, after its setup, so the setup and
// the parent reach the real calls.
static bool fail_getrlimit = false;
static bool no_close_range = false;

// Link seams (-Wl,--wrap=getrlimit64,--wrap=close_range): getrlimit fails on
// demand, and close_range behaves as on a kernel that lacks it.
extern "C" int __real_getrlimit64(__rlimit_resource_t resource, struct rlimit64 *limits);
// With --wrap, the linker sends references to the plain name here and resolves the __real_ name to
// the library's function.
extern "C" int __wrap_getrlimit64(__rlimit_resource_t resource, struct rlimit64 *limits)
{
    if (fail_getrlimit) {
        errno = EPERM;
        return -1;
    }
    return __real_getrlimit64(resource, limits);
}

extern "C" int __real_close_range(unsigned first, unsigned last, int flags);
extern "C" int __wrap_close_range(unsigned first, unsigned last, int flags)
{
    if (no_close_range) {
        // The error that a kernel gives for a system call it does not know.
        errno = ENOSYS;
        return -1;
    }
    return __real_close_range(first, last, flags);
}

namespace {

// Negative, because 0 is itself a limit that one of the cases sets.
enum { leave_limit = -1 };

// The length of keep is given separately, so a case can pass fewer entries than the array holds,
// or none.
struct fd_case {
    const char *name;
    std::vector<int> opened;  // opened on /dev/null beside 0, 1 and 2
    long soft_limit;          // set once they are open, or leave_limit
    bool getrlimit_fails;
    bool hide_proc;           // an empty file system mounted over /proc
    const int *keep;
    size_t count;
    std::vector<int> expected_open;
};

void PrintTo(const fd_case &c, std::ostream *os)
{
    *os << c.name;
}

// Unsorted, with 0 and 9 repeated, to show that neither order nor repeats matter.
const int keep_shuffled[] = {2, 0, 9, 1, 9, 30, 0};
// 6 and 500 are never opened by the case that uses this list, and must not appear as open
// afterwards.
const int keep_not_open[] = {0, 1, 2, 6, 500};
const int keep_one[] = {12};
// Used with a count of 3, so 12 lies beyond what the callee is told about and is closed.
const int keep_longer[] = {0, 1, 2, 12};

// The soft limit is an exclusive bound in the expectations: at 64, descriptor 63 is closed while
// 64 and 65 stay. When getrlimit fails the bound is 1024, so 1023 is closed and 1024 stays.
const fd_case fd_cases[] = {
    {"std_fds_kept_gaps_closed", {3, 5, 6, 17, 64, 255}, leave_limit, false, false, std_fds, 3, {0, 1, 2}},
    {"count_zero_closes_std_fds", {4, 9}, leave_limit, false, false, std_fds, 0, {}},
    {"keep_order_and_repeats", {3, 8, 9, 30, 31}, leave_limit, false, false, keep_shuffled, 7, {0, 1, 2, 9, 30}},
    {"kept_number_not_open", {5, 7}, leave_limit, false, false, keep_not_open, 5, {0, 1, 2}},
    {"only_a_high_fd_kept", {3, 12}, leave_limit, false, false, keep_one, 1, {12}},
    {"count_shorter_than_list", {3, 12}, leave_limit, false, false, keep_longer, 3, {0, 1, 2}},
    {"lowered_soft_limit", {5, 40, 200}, 64, false, false, std_fds, 3, {0, 1, 2, 200}},
    {"soft_limit_boundary", {5, 63, 64, 65}, 64, false, false, std_fds, 3, {0, 1, 2, 64, 65}},
    {"soft_limit_zero", {5, 40}, 0, false, false, std_fds, 3, {0, 1, 2, 5, 40}},
    {"getrlimit_fails_closes_below_1024", {5, 40, 1023, 1024, 3000}, leave_limit, true, false, std_fds, 3,
     {0, 1, 2, 1024, 3000}},
    {"no_proc_listing_closes_nothing", {4, 9}, leave_limit, false, true, std_fds, 3, {0, 1, 2, 4, 9}},
};

// Exit codes of a child that never reached its stop: the first fails the test, the second skips
// it.
enum { setup_failed = 70, cannot_here = 77 };

// Gives the child exactly 0, 1, 2 and the case's descriptors, closes, stops.
[[noreturn]] void run_case_in_child(const fd_case &c, bool without_close_range)
{
    // open returns the lowest free number, so filling the gaps in ascending order must yield
    // exactly fd.
    for (int fd = 0; fd < 3; fd++)
        if (fcntl(fd, F_GETFD) == -1 && open("/dev/null", O_RDWR) != fd)
            _exit(setup_failed);
    // Drops whatever the test program had open, which would otherwise show up in the result.
    if (close_range(3, ~0U, 0) != 0)
        _exit(setup_failed);

    struct rlimit rl;
    if (getrlimit(RLIMIT_NOFILE, &rl) != 0)
        _exit(setup_failed);
    int highest = c.opened.empty() ? 0 : *std::max_element(c.opened.begin(), c.opened.end());
    // A descriptor must be below the soft limit, so a case with 3000 needs at least 3001. Raising
    // it past the hard limit is refused, and the case is skipped.
    if ((rlim_t)highest >= rl.rlim_cur) {
        rl.rlim_cur = (rlim_t)highest + 1;
        if (setrlimit(RLIMIT_NOFILE, &rl) != 0)
            _exit(cannot_here);
    }
    for (int fd : c.opened) {
        int spare = open("/dev/null", O_RDONLY);
        if (spare < 0)
            _exit(setup_failed);
        // For {5, 40}, open gives 3 each time, which is duplicated onto the wanted number and
        // closed again. For a wanted 3 the descriptor is already in place and must not be closed.
        if (spare != fd) {
            if (dup2(spare, fd) != fd)
                _exit(setup_failed);
            close(spare);
        }
    }
    // Lowered only now because descriptors that are already open survive a lower limit, whereas
    // opening them afterwards would fail.
    if (c.soft_limit != leave_limit) {
        rl.rlim_cur = (rlim_t)c.soft_limit;
        if (setrlimit(RLIMIT_NOFILE, &rl) != 0)
            _exit(cannot_here);
    }
    if (c.hide_proc) {
        // The mounts are made private first so that the empty /proc stays in the child; the parent
        // needs the real one to list the child's descriptors.
        if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            mount("none", "/proc", "tmpfs", 0, nullptr) != 0)
            _exit(cannot_here);
    }
    fail_getrlimit = c.getrlimit_fails;
    no_close_range = without_close_range;

    alarm(20);  // a closing loop that never ends fails the case instead of hanging it
    close_inherited_fds(c.keep, c.count);
    alarm(0);

    // A stopped process keeps its descriptor table, which gives the parent a steady state to read.
    raise(SIGSTOP);
    _exit(0);
}

// The descriptors open in a stopped process, read from outside it.
std::set<int> open_fds_of(pid_t pid)
{
    std::set<int> fds;
    std::string path = "/proc/" + std::to_string(pid) + "/fd";
    DIR *dir = opendir(path.c_str());
    if (dir == nullptr) {
        ADD_FAILURE() << "opendir " << path << ": " << strerror(errno);
        return fds;
    }
    // Skips "." and ".."; the other names are descriptor numbers.
    while (struct dirent *entry = readdir(dir))
        if (entry->d_name[0] != '.')
            fds.insert(atoi(entry->d_name));
    closedir(dir);
    return fds;
}

// Each case with close_range, and as on a kernel without it.
class CloseInheritedFds : public testing::TestWithParam<std::tuple<fd_case, bool>> {};

TEST_P(CloseInheritedFds, LeavesExactlyTheExpectedDescriptorsOpen)
{
    const fd_case &c = std::get<0>(GetParam());
    pid_t pid = fork();
    ASSERT_GE(pid, 0) << strerror(errno);
    if (pid == 0)
        run_case_in_child(c, std::get<1>(GetParam()));

    int status = 0;
    // WUNTRACED makes the wait return when the child stops, not only when it ends.
    ASSERT_EQ(waitpid(pid, &status, WUNTRACED), pid);
    if (!WIFSTOPPED(status)) {
        if (WIFEXITED(status) && WEXITSTATUS(status) == cannot_here)
            GTEST_SKIP() << "this machine does not allow the case's limit or mount";
        FAIL() << "child ended before it stopped, wait status " << status;
    }
    std::set<int> open_now = open_fds_of(pid);
    // Comes after the listing, as the descriptors vanish with the process. SIGKILL also ends a
    // stopped process, and the second wait reaps it.
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);

    EXPECT_EQ(open_now, std::set<int>(c.expected_open.begin(), c.expected_open.end()));
}

// The 11 cases each run with and without close_range, 22 tests in all.
INSTANTIATE_TEST_SUITE_P(Cases, CloseInheritedFds, testing::Combine(testing::ValuesIn(fd_cases), testing::Bool()),
                         [](const testing::TestParamInfo<std::tuple<fd_case, bool>> &info) {
                             // The suffix keeps the two runs of a case apart, since test names
                             // must be unique.
                             return std::string(std::get<0>(info.param).name) +
                                    (std::get<1>(info.param) ? "_without_close_range" : "");
                         });

}  // namespace
