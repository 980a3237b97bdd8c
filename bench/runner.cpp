// The benchmark runner. Times, side by side and repeated, the launcher with a
// large payload against the pipeline a packager would write, the decoding
// floor and the extraction floor; then the launcher's start-up with a small
// payload and the cost of closing inherited descriptors in a child, and the
// launcher's own removal of the extracted tree against rm -rf. Prints one
// table.
//
//   bench_runner LAUNCHER STREAM ARCHIVE STARTUP_LAUNCHER STARTUP_STREAM DYNAMIC_STARTUP_LAUNCHER
//
// STREAM is the launcher's payload stream, ARCHIVE the same stream decoded.
// STARTUP_LAUNCHER carries a small payload, STARTUP_STREAM, whose setup
// prints the CLOCK_MONOTONIC time at which its main began;
// DYNAMIC_STARTUP_LAUNCHER is the same launcher linked dynamically.
// BENCH_REPS (default 7) and BENCH_STARTUP_REPS (default 51) set the
// repetitions.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "decoder/decode_payload.h"
#include "launcher/fd_closing.h"
#include "launcher/removal.h"

static const double mib = 1024.0 * 1024.0;
static const double dictionary_bytes = 8.0 * mib;
static const double budget_slack_bytes = 2.0 * mib;
static const double pipeline_goal = 1.00;
static const double removal_goal = 1.00;
static const double decode_floor_goal = 1.05;
static const rlim_t raised_hard_goal = 1048576;

// Where the benchmark tree keeps its files (bench/make_tree.sh).
static const char runtime_dir[] = "build/opt/Morlo KVE/Versions/1.0/Resources/runtime";

static int null_out = -1;

static void die(const char *fmt, ...) __attribute__((format(printf, 1, 2), noreturn));
static void die(const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    fprintf(stderr, "bench_runner: ");
    vfprintf(stderr, fmt, ap);
    fprintf(stderr, "\n");
    va_end(ap);
    exit(1);
}

static uint64_t now_ns()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (uint64_t)ts.tv_sec * 1000000000ull + (uint64_t)ts.tv_nsec;
}

static double file_size(const char *path)
{
    struct stat st;
    if (stat(path, &st) != 0)
        die("cannot stat %s: %s", path, strerror(errno));
    return (double)st.st_size;
}

// How one child is started: its working directory, standard input and output,
// soft descriptor limit, and a shared slot that receives the CLOCK_MONOTONIC
// time right before its exec.
struct Spawn {
    const char *dir = nullptr;
    int in_fd = -1;
    int out_fd = -1;
    rlim_t soft_nofile = RLIM_INFINITY;
    volatile uint64_t *exec_stamp = nullptr;
};

static pid_t spawn(const std::vector<const char *> &args, const Spawn &how)
{
    std::vector<char *> argv;
    for (const char *a : args)
        argv.push_back(const_cast<char *>(a));
    argv.push_back(nullptr);

    pid_t pid = fork();
    if (pid < 0)
        die("fork: %s", strerror(errno));
    if (pid > 0)
        return pid;
    if (how.dir != nullptr && chdir(how.dir) != 0)
        _exit(126);
    if (how.in_fd >= 0)
        dup2(how.in_fd, 0);
    if (how.out_fd >= 0)
        dup2(how.out_fd, 1);
    if (how.soft_nofile != RLIM_INFINITY) {
        struct rlimit rl;
        getrlimit(RLIMIT_NOFILE, &rl);
        rl.rlim_cur = how.soft_nofile;
        if (setrlimit(RLIMIT_NOFILE, &rl) != 0)
            _exit(126);
    }
    if (how.exec_stamp != nullptr)
        *how.exec_stamp = now_ns();
    execvp(argv[0], argv.data());
    _exit(127);
}

static void wait_success(pid_t pid, const char *what, struct rusage *usage)
{
    int status;
    struct rusage ignored;
    while (wait4(pid, &status, 0, usage != nullptr ? usage : &ignored) < 0)
        if (errno != EINTR)
            die("wait4 for %s: %s", what, strerror(errno));
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        die("%s failed (wait status %#x)", what, status);
}

static void rm_rf(const char *dir)
{
    wait_success(spawn({"rm", "-rf", dir}, Spawn()), "rm -rf", nullptr);
}

static std::string make_temp_dir(const char *prefix, const char *base = "/tmp")
{
    std::string path = std::string(base) + "/" + prefix + ".XXXXXX";
    if (mkdtemp(&path[0]) == nullptr)
        die("mkdtemp: %s", strerror(errno));
    return path;
}

static std::set<std::string> workspaces()
{
    std::set<std::string> found;
    DIR *d = opendir("/tmp");
    if (d == nullptr)
        die("cannot list /tmp");
    while (struct dirent *e = readdir(d))
        if (strncmp(e->d_name, "kve.", 4) == 0)
            found.insert(e->d_name);
    closedir(d);
    return found;
}

// One row of the table: its timings in seconds and the highest peak RSS seen.
struct Row {
    std::vector<double> seconds;
    long peak_kib = 0;
    void add(double s) { seconds.push_back(s); }
    void add(double s, const struct rusage &u)
    {
        seconds.push_back(s);
        peak_kib = std::max(peak_kib, (long)u.ru_maxrss);
    }
    double median() const
    {
        std::vector<double> v = seconds;
        std::sort(v.begin(), v.end());
        size_t n = v.size();
        return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2.0;
    }
    double min() const { return *std::min_element(seconds.begin(), seconds.end()); }
    double max() const { return *std::max_element(seconds.begin(), seconds.end()); }
};

static double seconds_since(uint64_t start)
{
    return (double)(now_ns() - start) / 1e9;
}

// (a) The launcher from its start until it has exited, its workspace gone.
static void time_launcher(const char *launcher, Row &row)
{
    std::set<std::string> before = workspaces();
    Spawn how;
    how.out_fd = null_out;
    struct rusage usage;
    uint64_t start = now_ns();
    wait_success(spawn({launcher}, how), "launcher", &usage);
    row.add(seconds_since(start), usage);
    // Other programs may make workspaces meanwhile: one left with this
    // payload's runtime folder in it is the launcher's.
    for (const std::string &w : workspaces()) {
        std::string runtime = "/tmp/" + w + "/" + runtime_dir;
        struct stat st;
        if (before.count(w) == 0 && lstat(runtime.c_str(), &st) == 0)
            die("the launcher left its workspace /tmp/%s", w.c_str());
    }
}

// (b) xz --format=lzma -dc STREAM | tar -xpf - into a fresh directory, then rm -rf.
static void time_pipeline(const char *stream, Row &row, Row &removal, Row &tools)
{
    uint64_t start = now_ns();
    std::string dir = make_temp_dir("bench-pipeline");
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0)
        die("pipe: %s", strerror(errno));
    Spawn decode;
    decode.out_fd = ends[1];
    pid_t xz = spawn({"xz", "--format=lzma", "-dc", stream}, decode);
    Spawn extract;
    extract.dir = dir.c_str();
    extract.in_fd = ends[0];
    extract.out_fd = null_out;
    pid_t tar = spawn({"tar", "-xpf", "-"}, extract);
    close(ends[0]);
    close(ends[1]);
    struct rusage xz_usage, tar_usage;
    wait_success(xz, "xz -dc", &xz_usage);
    wait_success(tar, "tar -xpf -", &tar_usage);
    uint64_t extracted = now_ns();
    rm_rf(dir.c_str());
    row.add(seconds_since(start));
    removal.add(seconds_since(extracted));
    tools.peak_kib = std::max({tools.peak_kib, (long)xz_usage.ru_maxrss, (long)tar_usage.ru_maxrss});
}

static void read_all(int fd, void *buf, size_t len, const char *what)
{
    for (size_t done = 0; done < len;) {
        ssize_t n = read(fd, (char *)buf + done, len - done);
        if (n <= 0)
            die("short read of %s", what);
        done += (size_t)n;
    }
}

// Runs `measure` in a forked child, which fills in a report that comes back
// by a pipe; `measure` is given the pipe's write end, open in the child only.
template <typename Report, typename Measure>
static Report in_child(const char *what, struct rusage *usage, Measure measure)
{
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0)
        die("pipe: %s", strerror(errno));
    pid_t pid = fork();
    if (pid < 0)
        die("fork: %s", strerror(errno));
    if (pid == 0) {
        close(ends[0]);
        Report report = measure(ends[1]);
        _exit(write(ends[1], &report, sizeof report) == (ssize_t)sizeof report ? 0 : 1);
    }
    close(ends[1]);
    Report report;
    read_all(ends[0], &report, sizeof report, what);
    close(ends[0]);
    wait_success(pid, what, usage);
    return report;
}

// (c) decode_payload into descriptor 0, in a child that has read the stream
// into memory first; only the call is timed.
static void time_decode_floor(const char *stream, Row &row)
{
    struct Report {
        uint64_t ns;
        int status;
    };
    struct rusage usage;
    Report report = in_child<Report>("decode floor", &usage, [stream](int) {
        Report r = {0, -1};
        int fd = open(stream, O_RDONLY);
        size_t len = (size_t)file_size(stream);
        unsigned char *data = (unsigned char *)malloc(len);
        if (fd < 0 || data == nullptr)
            return r;
        read_all(fd, data, len, stream);
        char error_text[800];
        memset(error_text, 0, sizeof error_text);
        uint64_t start = now_ns();
        r.status = decode_payload(data, (int)len, error_text, 0);
        r.ns = now_ns() - start;
        return r;
    });
    if (report.status != 0)
        die("decode floor: stream unreadable or decode_payload returned %d", report.status);
    row.add((double)report.ns / 1e9, usage);
}

// (d) tar -xpf ARCHIVE into a fresh directory; the rm -rf after it is timed apart.
// tar -xpf ARCHIVE run in `dir`, its output dropped.
static void extract_archive(const char *archive, const std::string &dir, struct rusage *usage)
{
    Spawn extract;
    extract.dir = dir.c_str();
    extract.out_fd = null_out;
    wait_success(spawn({"tar", "-xpf", archive}, extract), "tar -xpf", usage);
}

static void time_extraction_floor(const char *archive, Row &row, Row &removal)
{
    std::string dir = make_temp_dir("bench-extract");
    struct rusage usage;
    uint64_t start = now_ns();
    extract_archive(archive, dir, &usage);
    row.add(seconds_since(start), usage);
    uint64_t extracted = now_ns();
    rm_rf(dir.c_str());
    removal.add(seconds_since(extracted));
}

// Extracts ARCHIVE into a fresh directory under `base`, for a removal to be timed.
static std::string extracted_copy(const char *archive, const char *base, const char *prefix)
{
    std::string dir = make_temp_dir(prefix, base);
    extract_archive(archive, dir, nullptr);
    return dir;
}

// The launcher's own remove_tree in a forked child, timed from the parent
// as rm -rf is: process start and end included in both.
static void time_own_removal(const std::string &dir, Row &row)
{
    sync();
    uint64_t start = now_ns();
    pid_t pid = fork();
    if (pid < 0)
        die("fork: %s", strerror(errno));
    if (pid == 0)
        _exit(remove_tree(dir.c_str()) == 1 ? 0 : 1);
    wait_success(pid, "remove_tree", nullptr);
    row.add(seconds_since(start));
}

static void time_rm_rf(const std::string &dir, Row &row)
{
    sync();
    uint64_t start = now_ns();
    rm_rf(dir.c_str());
    row.add(seconds_since(start));
}

// (e) Removal of the extracted tree under `base`: remove_tree against rm -rf
// on two equal copies, made afresh for every round; which goes first alternates.
static void time_removals(const char *archive, const char *base, int reps, Row &own, Row &rm)
{
    for (int i = -1; i < reps; i++) {
        Row scratch[2];
        bool counted = i >= 0;
        std::string first = extracted_copy(archive, base, "bench-remove-own");
        std::string second = extracted_copy(archive, base, "bench-remove-rm");
        if (i % 2 == 0) {
            time_own_removal(first, counted ? own : scratch[0]);
            time_rm_rf(second, counted ? rm : scratch[1]);
        } else {
            time_rm_rf(second, counted ? rm : scratch[1]);
            time_own_removal(first, counted ? own : scratch[0]);
        }
    }
}

// The small launcher under the given soft limit: from just before its exec to
// its setup's main, and from there to the launcher's exit.
static void time_startup(const char *launcher, rlim_t soft, volatile uint64_t *exec_stamp, Row &to_setup,
                         Row &setup_to_exit)
{
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0)
        die("pipe: %s", strerror(errno));
    Spawn how;
    how.out_fd = ends[1];
    how.soft_nofile = soft;
    how.exec_stamp = exec_stamp;
    pid_t pid = spawn({launcher}, how);
    close(ends[1]);
    char text[64];
    size_t len = 0;
    for (ssize_t n; (n = read(ends[0], text + len, sizeof text - 1 - len)) > 0;)
        len += (size_t)n;
    close(ends[0]);
    wait_success(pid, "start-up launcher", nullptr);
    uint64_t exited = now_ns();
    text[len] = '\0';
    uint64_t setup_start = strtoull(text, nullptr, 10);
    if (setup_start < *exec_stamp || setup_start > exited)
        die("start-up setup printed no usable time: \"%s\"", text);
    to_setup.add((double)(setup_start - *exec_stamp) / 1e9);
    setup_to_exit.add((double)(exited - setup_start) / 1e9);
}

// close_inherited_fds in a forked child under the given soft limit; the child
// keeps its report pipe through the keep list.
static void time_fd_closing(rlim_t soft, Row &row)
{
    uint64_t ns = in_child<uint64_t>("descriptor closing child", nullptr, [soft](int report_fd) {
        struct rlimit rl;
        getrlimit(RLIMIT_NOFILE, &rl);
        rl.rlim_cur = soft;
        if (setrlimit(RLIMIT_NOFILE, &rl) != 0)
            _exit(1);
        int keep[4] = {0, 1, 2, report_fd};
        uint64_t start = now_ns();
        close_inherited_fds(keep, 4);
        return now_ns() - start;
    });
    row.add((double)ns / 1e9);
}

// Static against dynamic linking of the same launcher: the executable's size
// less its payload, and exec to setup's main at a soft limit of 1024, the two
// taking turns.
static void compare_linkages(const char *static_launcher, const char *dynamic_launcher, const char *stream,
                             int reps, volatile uint64_t *exec_stamp)
{
    fprintf(stderr, "static against dynamic: %d repetitions...\n", reps);
    Row to_setup[2], setup_to_exit[2];
    const char *launchers[2] = {static_launcher, dynamic_launcher};
    for (int i = -1; i < reps; i++)
        for (int k = 0; k < 2; k++) {
            Row scratch[2];
            bool counted = i >= 0;
            time_startup(launchers[k], 1024, exec_stamp, counted ? to_setup[k] : scratch[0],
                         counted ? setup_to_exit[k] : scratch[1]);
        }

    double payload = file_size(stream);
    double size[2] = {file_size(static_launcher) - payload, file_size(dynamic_launcher) - payload};
    printf("\nStatic against dynamic linking, the same launcher and example-size payload, %d repetitions\n", reps);
    printf("  %-58s %10s %10s %10s\n", "", "static", "dynamic", "static-dyn");
    printf("  %-58s %10.1f %10.1f %10.1f KiB\n", "executable size less the payload (unstripped)", size[0] / 1024.0,
           size[1] / 1024.0, (size[0] - size[1]) / 1024.0);
    printf("  %-58s %10.3f %10.3f %10.3f ms\n", "launcher exec -> setup main, median", to_setup[0].median() * 1e3,
           to_setup[1].median() * 1e3, (to_setup[0].median() - to_setup[1].median()) * 1e3);
    printf("  %-58s %10.3f %10.3f %10.3f ms\n", "launcher exec -> setup main, min", to_setup[0].min() * 1e3,
           to_setup[1].min() * 1e3, (to_setup[0].min() - to_setup[1].min()) * 1e3);
    printf("  %-58s %10.3f %10.3f %10.3f ms\n", "setup main -> launcher exit, median", setup_to_exit[0].median() * 1e3,
           setup_to_exit[1].median() * 1e3, (setup_to_exit[0].median() - setup_to_exit[1].median()) * 1e3);
}

static int env_count(const char *name, int fallback)
{
    const char *v = getenv(name);
    int n = v != nullptr ? atoi(v) : fallback;
    return n > 0 ? n : fallback;
}

static void print_timing(const char *label, const Row &row, double scale, const char *unit, int decimals)
{
    printf("  %-58s %10.*f %10.*f %10.*f %s", label, decimals, row.median() * scale, decimals, row.min() * scale,
           decimals, row.max() * scale, unit);
}

static void print_e2e(const char *label, const Row &row, bool with_rss)
{
    print_timing(label, row, 1e3, "ms", 1);
    if (with_rss)
        printf("  %8.1f MiB", (double)row.peak_kib / 1024.0);
    printf("\n");
}

static void print_startup(const char *label, const Row &row)
{
    print_timing(label, row, 1e3, "ms", 3);
    printf("\n");
}

static void print_goal(const char *label, double measured, const char *unit, double goal, bool met)
{
    char measured_text[32], goal_text[32];
    snprintf(measured_text, sizeof measured_text, "%.3f%s", measured, unit);
    snprintf(goal_text, sizeof goal_text, "<= %.3f%s", goal, unit);
    printf("  %-58s %10s %14s  %s\n", label, measured_text, goal_text, met ? "PASS" : "MISS");
}

static void print_removals(const char *where, const Row &own, const Row &rm)
{
    char label[128];
    snprintf(label, sizeof label, "(e) remove_tree (the launcher's), forked child, %s", where);
    print_e2e(label, own, false);
    snprintf(label, sizeof label, "    rm -rf, %s", where);
    print_e2e(label, rm, false);
    double ratio = own.median() / rm.median();
    snprintf(label, sizeof label, "remove_tree / rm -rf, %s", where);
    print_goal(label, ratio, "", removal_goal, ratio <= removal_goal);
}

int main(int argc, char **argv)
{
    if (argc != 7) {
        fprintf(stderr, "usage: bench_runner LAUNCHER STREAM ARCHIVE STARTUP_LAUNCHER STARTUP_STREAM "
                        "DYNAMIC_STARTUP_LAUNCHER\n");
        return 2;
    }
    // Absolute paths, since the extracting commands run in their own directories.
    for (int i = 1; i < argc; i++) {
        char *absolute = realpath(argv[i], nullptr);
        if (absolute == nullptr)
            die("%s: %s", argv[i], strerror(errno));
        argv[i] = absolute;
    }
    const char *launcher = argv[1], *stream = argv[2], *archive = argv[3], *startup_launcher = argv[4];
    const char *startup_stream = argv[5], *dynamic_startup_launcher = argv[6];
    int reps = env_count("BENCH_REPS", 7);
    int startup_reps = env_count("BENCH_STARTUP_REPS", 51);

    null_out = open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (null_out < 0)
        die("cannot open /dev/null");
    // The example setup writes its report here instead of to standard output.
    setenv("SETUP_REPORT", "/dev/null", 1);

    // The soft descriptor limit that every command here inherits, and the hard one as found.
    struct rlimit nofile;
    if (getrlimit(RLIMIT_NOFILE, &nofile) != 0)
        die("getrlimit: %s", strerror(errno));
    rlim_t soft_found = nofile.rlim_cur, hard_found = nofile.rlim_max;

    double launcher_bytes = file_size(launcher), stream_bytes = file_size(stream);
    double archive_bytes = file_size(archive);
    printf("Launcher benchmark: payload %.1f MB decoded (tar), %.1f MB compressed; launcher %.1f MB\n",
           archive_bytes / 1e6, stream_bytes / 1e6, launcher_bytes / 1e6);
    printf("%ld CPUs online; RLIMIT_NOFILE soft %llu (inherited by every command timed below)\n",
           sysconf(_SC_NPROCESSORS_ONLN), (unsigned long long)soft_found);

    // End to end: one warm-up round, then the repetitions, the four commands
    // taking turns so that a change in the machine's load reaches all of them.
    fprintf(stderr, "end to end: %d repetitions after one warm-up round...\n", reps);
    Row launcher_row, pipeline_row, pipeline_rm, pipeline_tools, decode_row, tar_row, tar_rm;
    for (int i = -1; i < reps; i++) {
        Row scratch[7];
        bool counted = i >= 0;
        // Each command starts with the file system's journal settled, so that
        // the previous command's removal is not paid by the next one.
        sync();
        time_launcher(launcher, counted ? launcher_row : scratch[0]);
        sync();
        time_pipeline(stream, counted ? pipeline_row : scratch[1], counted ? pipeline_rm : scratch[2],
                      counted ? pipeline_tools : scratch[3]);
        sync();
        time_decode_floor(stream, counted ? decode_row : scratch[4]);
        sync();
        time_extraction_floor(archive, counted ? tar_row : scratch[5], counted ? tar_rm : scratch[6]);
    }

    printf("\nEnd to end, %d repetitions, interleaved after one warm-up round\n", reps);
    printf("  %-58s %10s %10s %10s      %s\n", "", "median", "min", "max", "peak RSS");
    print_e2e("(a) launcher, start to exit (setup run, workspace gone)", launcher_row, true);
    print_e2e("(b) xz --format=lzma -dc | tar -xpf -, then rm -rf", pipeline_row, false);
    print_e2e("      of which rm -rf", pipeline_rm, false);
    printf("  %-58s %10s %10s %10s     %8.1f MiB\n", "      xz and tar, the higher peak", "", "", "",
           (double)pipeline_tools.peak_kib / 1024.0);
    print_e2e("(c) decode_payload into fd 0 (decoding floor)", decode_row, true);
    print_e2e("(d) tar -xpf ARCHIVE, rm -rf not included", tar_row, true);
    print_e2e("      rm -rf of that tree, apart", tar_rm, false);

    double vs_pipeline = launcher_row.median() / pipeline_row.median();
    double vs_decode = launcher_row.median() / decode_row.median();
    double budget = launcher_bytes + stream_bytes + dictionary_bytes + budget_slack_bytes;
    double peak = (double)launcher_row.peak_kib * 1024.0;
    printf("\n  %-58s %10s %14s\n", "Goals, on the medians", "measured", "goal");
    print_goal("launcher / pipeline", vs_pipeline, "", pipeline_goal, vs_pipeline <= pipeline_goal);
    print_goal("launcher / decoding floor", vs_decode, "", decode_floor_goal, vs_decode <= decode_floor_goal);
    print_goal("launcher peak RSS (wait4 ru_maxrss)", peak / mib, " MiB", budget / mib, peak <= budget);
    printf("      budget: executable %.1f MiB + stream %.1f MiB + dictionary 8 MiB + 2 MiB\n", launcher_bytes / mib,
           stream_bytes / mib);
    printf("      ru_maxrss of a reaped process is its own peak or its reaped children's, whichever is\n"
           "      higher; the launcher's children are tar (peak as in (d)) and setup.\n");
    printf("  %-58s %7.1f ms\n", "launcher - decoding floor", (launcher_row.median() - decode_row.median()) * 1e3);
    printf("  %-58s %7.1f ms\n", "  of it, rm -rf of the extracted tree as after (d)", tar_rm.median() * 1e3);
    printf("  %-58s %7.1f ms\n", "  left for streaming into tar, start-up and setup",
           (launcher_row.median() - decode_row.median() - tar_rm.median()) * 1e3);

    // On /tmp as the launcher meets it, and on a tmpfs, where the disk adds
    // nothing and the walk's own cost shows.
    fprintf(stderr, "removal: %d repetitions after one warm-up round...\n", reps);
    Row own_removal, rm_removal, own_in_memory, rm_in_memory;
    time_removals(archive, "/tmp", reps, own_removal, rm_removal);
    time_removals(archive, "/dev/shm", reps, own_in_memory, rm_in_memory);
    printf("\nRemoval of the extracted tree, %d repetitions on fresh equal copies, after one warm-up round\n", reps);
    printf("  %-58s %10s %10s %10s\n", "", "median", "min", "max");
    print_removals("/tmp", own_removal, rm_removal);
    print_removals("/dev/shm", own_in_memory, rm_in_memory);

    // Start-up and descriptor closing.
    fprintf(stderr, "start-up: %d repetitions...\n", startup_reps);
    volatile uint64_t *exec_stamp = (volatile uint64_t *)mmap(nullptr, sizeof(uint64_t), PROT_READ | PROT_WRITE,
                                                              MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (exec_stamp == MAP_FAILED)
        die("mmap: %s", strerror(errno));
    std::vector<rlim_t> startup_limits = {1024};
    if (soft_found != 1024)
        startup_limits.push_back(soft_found);
    std::vector<Row> to_setup(startup_limits.size()), setup_to_exit(startup_limits.size());
    for (int i = -1; i < startup_reps; i++)
        for (size_t k = 0; k < startup_limits.size(); k++) {
            Row scratch[2];
            bool counted = i >= 0;
            time_startup(startup_launcher, startup_limits[k], exec_stamp, counted ? to_setup[k] : scratch[0],
                         counted ? setup_to_exit[k] : scratch[1]);
        }

    // The hard limit raised, where allowed, so that the closing rows reach a large soft limit too.
    rlim_t hard_used = hard_found;
    if (hard_found < raised_hard_goal) {
        struct rlimit raised = nofile;
        raised.rlim_max = raised_hard_goal;
        if (setrlimit(RLIMIT_NOFILE, &raised) == 0)
            hard_used = raised_hard_goal;
    }
    std::vector<rlim_t> closing_limits = {1024};
    if (hard_found != 1024)
        closing_limits.push_back(hard_found);
    if (hard_used != hard_found)
        closing_limits.push_back(hard_used);
    std::vector<Row> closing(closing_limits.size());
    for (int i = -1; i < startup_reps; i++)
        for (size_t k = 0; k < closing_limits.size(); k++) {
            Row scratch;
            // Where closing goes number by number, a very large limit takes long: fewer runs there.
            if (closing_limits[k] > 65536 && i >= reps)
                continue;
            time_fd_closing(closing_limits[k], i >= 0 ? closing[k] : scratch);
        }

    printf("\nStart-up with the example-size payload, %d repetitions\n", startup_reps);
    printf("  %-58s %10s %10s %10s\n", "", "median", "min", "max");
    char label[128];
    for (size_t k = 0; k < startup_limits.size(); k++) {
        snprintf(label, sizeof label, "launcher exec -> setup main, soft limit %llu",
                 (unsigned long long)startup_limits[k]);
        print_startup(label, to_setup[k]);
        snprintf(label, sizeof label, "setup main -> launcher exit, soft limit %llu",
                 (unsigned long long)startup_limits[k]);
        print_startup(label, setup_to_exit[k]);
    }
    for (size_t k = 0; k < closing_limits.size(); k++) {
        const char *note = closing_limits[k] == hard_found ? " (hard limit found)"
                           : closing_limits[k] == hard_used ? " (hard limit raised)"
                                                            : "";
        snprintf(label, sizeof label, "close_inherited_fds, soft limit %llu%s", (unsigned long long)closing_limits[k],
                 note);
        print_timing(label, closing[k], 1e3, "ms", 3);
        printf("  (%zu runs)\n", closing[k].seconds.size());
    }
    if (hard_used != hard_found)
        printf("  hard limit raised from %llu to %llu for the closing rows\n", (unsigned long long)hard_found,
               (unsigned long long)hard_used);
    else
        printf("  hard limit %llu as found (could not raise it to %llu)\n", (unsigned long long)hard_found,
               (unsigned long long)raised_hard_goal);

    compare_linkages(startup_launcher, dynamic_startup_launcher, startup_stream, startup_reps, exec_stamp);
    return 0;
}
