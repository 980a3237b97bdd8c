// Runs the launcher under controlled conditions and reads its children's reports.
#include "e2e/e2e_support.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <sched.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <regex>
#include <sstream>

namespace e2e {

namespace {

const uid_t nobody = 65534;
const int time_out_seconds = 120;
// How often a plain run looks whether the launcher has ended.
const long look_interval_us = 5000;
// Sources of the descriptors a launched process inherits sit above every
// number a test asks for, so that placing one cannot clobber another.
const int source_floor = 600;
const int highest_target = 599;

struct Source {
    int from;
    int to;
};

int lifted(int fd)
{
    if (fd < 0)
        return fd;
    int moved = fcntl(fd, F_DUPFD_CLOEXEC, source_floor);
    close(fd);
    return moved;
}

int open_stream(Stream stream, const std::string &file, int flags)
{
    if (stream == Stream::dev_null)
        return lifted(open("/dev/null", flags | O_CLOEXEC));
    if (stream == Stream::file)
        return lifted(open(file.c_str(), flags | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    return -1;
}

// Opens every descriptor the launched process is to inherit. Pipe and socket
// ends that are not handed on stay open in the runner, so the ends handed on
// keep a peer.
std::vector<Source> open_sources(const Launch &launch, std::vector<int> &peers)
{
    std::vector<Source> sources;
    if (launch.in != Stream::closed)
        sources.push_back({open_stream(launch.in, "", O_RDONLY), 0});
    if (launch.out != Stream::closed)
        sources.push_back({open_stream(launch.out, launch.out_file, O_WRONLY), 1});
    if (launch.err != Stream::closed)
        sources.push_back({open_stream(launch.err, launch.err_file, O_WRONLY), 2});
    for (const ExtraFd &extra : launch.extra_fds) {
        int fd = -1;
        int pair[2];
        switch (extra.kind) {
        case FdKind::dev_null:
            fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
            break;
        case FdKind::file:
            fd = open((launch.out_file + ".fd" + std::to_string(extra.number)).c_str(),
                      O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
            break;
        case FdKind::pipe_read:
        case FdKind::pipe_write:
            if (pipe2(pair, O_CLOEXEC) == 0) {
                fd = pair[extra.kind == FdKind::pipe_read ? 0 : 1];
                peers.push_back(lifted(pair[extra.kind == FdKind::pipe_read ? 1 : 0]));
            }
            break;
        case FdKind::socket:
            if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) == 0) {
                fd = pair[0];
                peers.push_back(lifted(pair[1]));
            }
            break;
        }
        sources.push_back({lifted(fd), extra.number});
    }
    return sources;
}

std::vector<char *> c_strings(const std::vector<std::string> &strings)
{
    std::vector<char *> out;
    for (const std::string &s : strings)
        out.push_back(const_cast<char *>(s.c_str()));
    out.push_back(NULL);
    return out;
}

// In the child: everything between fork and execve. Ends with _exit(126) on
// a step that fails, so the test sees a status no launcher gives.
[[noreturn]] void become_launcher(const Launch &launch, const std::vector<Source> &sources)
{
    for (const Source &s : sources)
        if (s.from < 0 || dup2(s.from, s.to) != s.to)
            _exit(126);
    std::set<int> kept = {0, 1, 2};
    for (const Source &s : sources)
        kept.insert(s.to);
    for (int fd = 3; fd < 4096; fd++)
        if (kept.count(fd) == 0)
            close(fd);
    if (launch.in == Stream::closed)
        close(0);
    if (launch.out == Stream::closed)
        close(1);
    if (launch.err == Stream::closed)
        close(2);

    if (!launch.chroot_dir.empty() && chroot(launch.chroot_dir.c_str()) != 0)
        _exit(126);
    if (!launch.cwd.empty() && chdir(launch.cwd.c_str()) != 0)
        _exit(126);

    for (int sig = 1; sig < NSIG; sig++)
        if (sig != SIGKILL && sig != SIGSTOP)
            signal(sig, SIG_DFL);
    for (int sig : launch.ignored)
        signal(sig, SIG_IGN);
    sigset_t mask;
    sigemptyset(&mask);
    for (int sig : launch.blocked)
        sigaddset(&mask, sig);
    sigprocmask(SIG_SETMASK, &mask, NULL);

    if (launch.as_nobody && (setgroups(0, NULL) != 0 || setgid(nobody) != 0 || setuid(nobody) != 0))
        _exit(126);
    // After the uid change, so that the change itself is not refused.
    if (launch.nproc_limit >= 0) {
        struct rlimit rl = {(rlim_t)launch.nproc_limit, (rlim_t)launch.nproc_limit};
        if (setrlimit(RLIMIT_NPROC, &rl) != 0)
            _exit(126);
    }
    if (launch.nofile_limit >= 0) {
        struct rlimit rl;
        getrlimit(RLIMIT_NOFILE, &rl);
        rl.rlim_cur = (rlim_t)launch.nofile_limit;
        if (setrlimit(RLIMIT_NOFILE, &rl) != 0)
            _exit(126);
    }
    if (launch.umask_value >= 0)
        umask((mode_t)launch.umask_value);

    std::vector<char *> argv = c_strings(launch.argv);
    std::vector<char *> envp = c_strings(launch.env);
    char *no_args[] = {NULL};
    execve(launch.program.c_str(), launch.empty_argv ? no_args : argv.data(), envp.data());
    _exit(126);
}

pid_t start(const Launch &launch, std::vector<int> &held)
{
    for (const ExtraFd &extra : launch.extra_fds)
        if (extra.number < 3 || extra.number > highest_target)
            ADD_FAILURE() << "descriptor " << extra.number << " is outside 3.." << highest_target;
    std::vector<Source> sources = open_sources(launch, held);
    for (const Source &s : sources)
        held.push_back(s.from);
    fflush(NULL);
    pid_t pid = fork();
    if (pid == 0)
        become_launcher(launch, sources);
    return pid;
}

void close_all(const std::vector<int> &fds)
{
    for (int fd : fds)
        if (fd >= 0)
            close(fd);
}

// Waits for the launcher, looking every `interval_us` microseconds and calling
// `poke`, when given, each time it still runs.
Result wait_for(pid_t pid, const std::function<void(pid_t)> &poke, long interval_us)
{
    Result r;
    if (pid < 0)
        return r;
    struct timespec pause = {interval_us / 1000000, (interval_us % 1000000) * 1000};
    struct timespec start, now;
    clock_gettime(CLOCK_MONOTONIC, &start);
    for (;;) {
        pid_t done = waitpid(pid, &r.status, WNOHANG);
        if (done == pid) {
            r.finished = true;
            return r;
        }
        if (done < 0)
            return r;
        clock_gettime(CLOCK_MONOTONIC, &now);
        if (now.tv_sec - start.tv_sec >= time_out_seconds)
            break;
        if (poke)
            poke(pid);
        nanosleep(&pause, NULL);
    }
    kill(pid, SIGKILL);
    waitpid(pid, &r.status, 0);
    return r;
}

void list_into(const std::string &dir, const std::string &prefix, bool recurse,
               std::map<std::string, unsigned> &out)
{
    DIR *d = opendir(dir.c_str());
    if (d == NULL)
        return;
    struct dirent *e;
    while ((e = readdir(d)) != NULL) {
        if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0)
            continue;
        std::string path = dir + "/" + e->d_name;
        std::string rel = prefix.empty() ? e->d_name : prefix + "/" + e->d_name;
        struct stat st;
        if (lstat(path.c_str(), &st) != 0)
            continue;
        out[rel] = st.st_mode;
        // A directory that cannot be entered is listed by itself only.
        if (recurse && S_ISDIR(st.st_mode))
            list_into(path, rel, recurse, out);
    }
    closedir(d);
}

// Mounts the chosen /tmp in the calling process's fresh mount namespace.
std::string prepare_tmp(Tmp tmp, const std::string &scratch, long size_kib)
{
    if (unshare(CLONE_NEWNS) != 0)
        return std::string("unshare: ") + strerror(errno);
    if (mount("none", "/", NULL, MS_REC | MS_PRIVATE, NULL) != 0)
        return std::string("private /: ") + strerror(errno);
    switch (tmp) {
    case Tmp::tmpfs:
        if (mount("tmpfs", "/tmp", "tmpfs", 0, "mode=1777") != 0)
            return std::string("tmpfs: ") + strerror(errno);
        break;
    case Tmp::tmpfs_sized: {
        std::string options = "mode=1777,size=" + std::to_string(size_kib) + "k";
        if (mount("tmpfs", "/tmp", "tmpfs", 0, options.c_str()) != 0)
            return std::string("tmpfs of ") + std::to_string(size_kib) + " KiB: " + strerror(errno);
        break;
    }
    case Tmp::tmpfs_read_only:
        if (mount("tmpfs", "/tmp", "tmpfs", MS_RDONLY, "mode=1777") != 0)
            return std::string("read-only tmpfs: ") + strerror(errno);
        break;
    case Tmp::tmpfs_root_only:
        if (mount("tmpfs", "/tmp", "tmpfs", 0, "mode=0755") != 0)
            return std::string("tmpfs: ") + strerror(errno);
        break;
    case Tmp::empty_read_only_bind: {
        std::string empty = scratch + "/empty";
        mkdir(empty.c_str(), 0777);
        if (mount(empty.c_str(), "/tmp", NULL, MS_BIND, NULL) != 0 ||
            mount(NULL, "/tmp", NULL, MS_BIND | MS_REMOUNT | MS_RDONLY, NULL) != 0)
            return std::string("read-only bind: ") + strerror(errno);
        break;
    }
    case Tmp::missing: {
        // A root holding /usr (read-only), the usual links into it, /proc and the launcher.
        std::string root = scratch + "/root";
        std::string usr = root + "/usr";
        mkdir(usr.c_str(), 0755);
        if (mount("/usr", usr.c_str(), NULL, MS_BIND | MS_REC, NULL) != 0 ||
            mount(NULL, usr.c_str(), NULL, MS_BIND | MS_REMOUNT | MS_RDONLY, NULL) != 0)
            return std::string("bind /usr: ") + strerror(errno);
        for (const char *name : {"bin", "lib", "lib32", "lib64", "sbin"})
            if (symlink((std::string("usr/") + name).c_str(), (root + "/" + name).c_str()) != 0)
                return std::string("link: ") + strerror(errno);
        std::string proc = root + "/proc";
        mkdir(proc.c_str(), 0555);
        if (mount("proc", proc.c_str(), "proc", 0, NULL) != 0)
            return std::string("proc: ") + strerror(errno);
        break;
    }
    }
    return "";
}

// The stage: copies of the launchers and of the stand-in tar, and every
// test's scratch directory. Whatever a launched program reaches by path lies
// here, neither under /tmp, which the private runs mount over, nor under the
// build directory, which uid 65534 may be unable to enter. Made on first use,
// once per test program, and removed when the program ends.
std::string stage_dir;
std::set<std::string> staged_names;

// A stage base must not lead into /tmp, must let uid 65534 through to it
// and must allow running programs from it.
bool usable_stage_base(const char *base, std::string &why)
{
    char *real = realpath(base, NULL);
    if (real == NULL) {
        why += std::string(" ") + base + ": " + strerror(errno) + ";";
        return false;
    }
    std::string path = real;
    free(real);
    if (path == "/tmp" || path.compare(0, 5, "/tmp/") == 0) {
        why += std::string(" ") + base + " lies in /tmp;";
        return false;
    }
    struct statvfs fs;
    if (statvfs(path.c_str(), &fs) != 0 || (fs.f_flag & (ST_NOEXEC | ST_RDONLY)) != 0) {
        why += std::string(" ") + base + " is noexec or read-only;";
        return false;
    }
    for (std::string dir = path;; dir = dir.substr(0, std::max<size_t>(dir.rfind('/'), 1))) {
        struct stat st;
        if (stat(dir.c_str(), &st) != 0 || (st.st_mode & S_IXOTH) == 0) {
            why += " " + dir + " is closed to others;";
            return false;
        }
        if (dir == "/")
            return true;
    }
}

bool make_open_dir(const std::string &path)
{
    return mkdir(path.c_str(), 0755) == 0 && chmod(path.c_str(), 0755) == 0;
}

// The stage's path, or empty with `why` saying what stood in the way.
std::string stage(std::string &why)
{
    if (!stage_dir.empty())
        return stage_dir;
    for (const char *base : {"/var/tmp", "/dev/shm"}) {
        if (!usable_stage_base(base, why))
            continue;
        std::string templ = std::string(base) + "/launcher-e2e.XXXXXX";
        std::vector<char> buf(templ.begin(), templ.end());
        buf.push_back('\0');
        if (mkdtemp(buf.data()) == NULL) {
            why += " mkdtemp in " + std::string(base) + ": " + strerror(errno) + ";";
            continue;
        }
        std::string dir = buf.data();
        if (chmod(dir.c_str(), 0755) != 0 || !make_open_dir(dir + "/bin") || !make_open_dir(dir + "/scratch")) {
            why += " setting up " + dir + ": " + strerror(errno) + ";";
            std::error_code ec;
            std::filesystem::remove_all(dir, ec);
            continue;
        }
        stage_dir = dir;
        return stage_dir;
    }
    return "";
}

// The staged copy of a built program, copied on first use; empty on failure.
std::string staged(const std::string &from, const std::string &name)
{
    std::string why;
    std::string dir = stage(why);
    if (dir.empty()) {
        ADD_FAILURE() << "no stage for the launched programs:" << why;
        return "";
    }
    std::string to = dir + "/" + name;
    if (staged_names.count(name) == 0) {
        std::error_code ec;
        std::filesystem::copy_file(from, to, std::filesystem::copy_options::overwrite_existing, ec);
        if (ec || chmod(to.c_str(), 0755) != 0) {
            ADD_FAILURE() << "staging " << from << ": " << (ec ? ec.message() : strerror(errno));
            return "";
        }
        staged_names.insert(name);
    }
    return to;
}

class StageRemoval : public ::testing::Environment {
public:
    void TearDown() override
    {
        if (stage_dir.empty())
            return;
        std::error_code ec;
        std::filesystem::remove_all(stage_dir, ec);
        if (ec)
            std::cerr << "cannot remove " << stage_dir << ": " << ec.message() << "\n";
        stage_dir.clear();
        staged_names.clear();
    }
};

::testing::Environment *const stage_removal = ::testing::AddGlobalTestEnvironment(new StageRemoval);

// The address sanitiser's notice of an allocation it refused, which the
// decoder meets on purpose with an unallocatable dictionary.
bool is_sanitizer_notice(const std::string &line)
{
#ifdef __SANITIZE_ADDRESS__
    static const std::regex notice("==[0-9]+==WARNING: AddressSanitizer failed to allocate 0x[0-9a-f]+ bytes");
    return std::regex_match(line, notice);
#else
    (void)line;
    return false;
#endif
}

}  // namespace

std::string launcher_path(const std::string &variant)
{
    std::string name = variant.empty() ? "launcher" : "e2e_launcher_" + variant;
    return staged(std::string(E2E_LAUNCHER_DIR) + "/" + name, name);
}

std::string stand_in_tar_dir()
{
    std::string tar = staged(std::string(E2E_STAND_IN_TAR_DIR) + "/tar", "bin/tar");
    return tar.empty() ? "" : tar.substr(0, tar.size() - 4);
}

int exit_code(const Result &r)
{
    if (!r.finished || !WIFEXITED(r.status))
        return -1;
    return WEXITSTATUS(r.status);
}

Result run(const Launch &launch)
{
    return run_poked(launch, nullptr, look_interval_us);
}

Result run_poked(const Launch &launch, const std::function<void(pid_t)> &poke, long interval_us)
{
    std::vector<int> held;
    pid_t pid = start(launch, held);
    close_all(held);
    return wait_for(pid, poke, interval_us);
}

PrivateRun run_in_private_tmp(const Launch &launch, Tmp tmp, const std::string &scratch, long size_kib)
{
    PrivateRun out;
    std::string result_file = scratch + "/private.result";
    Launch inner = launch;
    if (tmp == Tmp::missing) {
        std::string root = scratch + "/root";
        mkdir(root.c_str(), 0755);
        std::error_code ec;
        std::filesystem::copy_file(launch.program, root + "/launcher",
                                   std::filesystem::copy_options::overwrite_existing, ec);
        if (ec) {
            out.error = "copying the launcher: " + ec.message();
            return out;
        }
        inner.chroot_dir = root;
        inner.program = "/launcher";
        inner.cwd = "/";
    }

    fflush(NULL);
    pid_t keeper = fork();
    if (keeper == 0) {
        // The namespace's only long-lived process: sets up /tmp, runs the
        // launcher, lists what is left, and writes it all to the result file.
        std::ofstream result(result_file);
        std::string error = prepare_tmp(tmp, scratch, size_kib);
        if (!error.empty()) {
            result << "error " << error << "\n";
            result.close();
            _exit(0);
        }
        std::vector<int> held;
        pid_t pid = start(inner, held);
        close_all(held);
        Result r = wait_for(pid, nullptr, look_interval_us);
        result << "finished " << r.finished << " status " << r.status << "\n";
        std::map<std::string, unsigned> after;
        if (tmp == Tmp::missing)
            list_into(scratch + "/root", "", false, after);
        else
            list_into("/tmp", "", true, after);
        for (const auto &entry : after)
            result << entry.second << " " << entry.first << "\n";
        result.close();
        _exit(0);
    }
    int status;
    waitpid(keeper, &status, 0);

    std::ifstream in(result_file);
    std::string word;
    if (!(in >> word)) {
        out.error = "the namespace keeper left no result";
        return out;
    }
    if (word == "error") {
        std::getline(in, out.error);
        out.error = "cannot set up the private /tmp:" + out.error;
        return out;
    }
    std::string status_word;
    in >> out.result.finished >> status_word >> out.result.status;
    unsigned mode;
    while (in >> mode) {
        std::string path;
        std::getline(in, path);
        out.after[path.substr(1)] = mode;
    }
    return out;
}

std::string Report::value(const std::string &key) const
{
    auto it = values.find(key);
    return it == values.end() ? "<none>" : it->second;
}

Report read_report(const std::string &path)
{
    Report r;
    std::ifstream in(path);
    if (!in)
        return r;
    r.present = true;
    // Parsed by hand: an argument line may be tens of kilobytes long.
    std::string line;
    while (std::getline(in, line)) {
        size_t arrow = line.find(" -> ");
        size_t bracket = line.find("]=");
        if (line.compare(0, 3, "fd ") == 0 && arrow != std::string::npos) {
            r.fds[std::stoi(line.substr(3, arrow - 3))] = line.substr(arrow + 4);
        } else if (line.compare(0, 5, "argv[") == 0 && bracket != std::string::npos) {
            size_t i = std::stoul(line.substr(5, bracket - 5));
            if (r.argv.size() <= i)
                r.argv.resize(i + 1);
            r.argv[i] = line.substr(bracket + 2);
        } else if (line.compare(0, 3, "Sig") == 0 && line.find(':') != std::string::npos) {
            size_t colon = line.find(':');
            size_t digits = line.find_first_not_of(" \t", colon + 1);
            r.values[line.substr(0, colon)] = digits == std::string::npos ? "" : line.substr(digits);
        } else if (line == "LD_LIBRARY_PATH unset") {
            r.ld_library_path_unset = true;
        } else if (line.compare(0, 5, "list ") == 0) {
            r.listing.push_back(line.substr(5));
        } else if (line.compare(0, 8, "spawned ") == 0) {
            r.values["spawned"] = line.substr(8);
        } else {
            size_t eq = line.find('=');
            if (eq != std::string::npos)
                r.values[line.substr(0, eq)] = line.substr(eq + 1);
        }
    }
    return r;
}

uint64_t signal_bits(const std::vector<int> &signals)
{
    uint64_t bits = 0;
    for (int sig : signals)
        bits |= (uint64_t)1 << (sig - 1);
    return bits;
}

uint64_t hex_mask(const std::string &text)
{
    return strtoull(text.c_str(), NULL, 16);
}

std::set<std::string> tree_of(const std::string &dir)
{
    std::map<std::string, unsigned> entries;
    list_into(dir, "", true, entries);
    std::set<std::string> paths;
    for (const auto &entry : entries)
        paths.insert(entry.first);
    return paths;
}

std::set<std::string> cores_in(const std::string &dir)
{
    std::set<std::string> cores;
    for (const std::string &path : tree_of(dir))
        if (path.compare(0, 4, "core") == 0)
            cores.insert(path);
    return cores;
}

bool exists(const std::string &path)
{
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

bool looks_like_workspace(const std::string &path)
{
    static const std::regex pattern("/tmp/kve\\.[A-Za-z0-9]{6}");
    return std::regex_match(path, pattern);
}

void LauncherTest::SetUp()
{
    std::string why;
    std::string dir = stage(why);
    ASSERT_NE(dir, "") << "no stage for the launched programs:" << why;
    std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    for (char &c : name)
        if (c == '/')
            c = '_';
    std::string templ = dir + "/scratch/" + name + ".XXXXXX";
    std::vector<char> buf(templ.begin(), templ.end());
    buf.push_back('\0');
    ASSERT_NE(mkdtemp(buf.data()), nullptr) << strerror(errno);
    char *real = realpath(buf.data(), NULL);
    ASSERT_NE(real, nullptr);
    scratch_ = real;
    free(real);
    cwd_ = scratch_ + "/cwd";
    tmpdir_ = scratch_ + "/tmpdir";
    ASSERT_EQ(mkdir(cwd_.c_str(), 0777), 0);
    ASSERT_EQ(mkdir(tmpdir_.c_str(), 0777), 0);
    setup_report_ = scratch_ + "/setup.report";
    tar_report_ = scratch_ + "/tar.report";
    out_file_ = scratch_ + "/stdout";
    err_file_ = scratch_ + "/stderr";
}

void LauncherTest::TearDown()
{
    for (pid_t pid : processes_)
        if (pid > 0)
            kill(pid, SIGKILL);
    std::error_code ec;
    for (const std::string &ws : workspaces_)
        if (looks_like_workspace(ws))
            std::filesystem::remove_all(ws, ec);
    if (scratch_.empty())
        return;
    // A failed test's scratch directory outlives the stage in the build directory.
    if (HasFailure()) {
        std::string kept = std::string(E2E_SCRATCH_DIR) + "/" + std::filesystem::path(scratch_).filename().string();
        std::filesystem::create_directories(E2E_SCRATCH_DIR, ec);
        std::filesystem::copy(scratch_, kept,
                              std::filesystem::copy_options::recursive | std::filesystem::copy_options::copy_symlinks,
                              ec);
        std::cerr << "scratch directory kept in " << kept << "\n";
    }
    std::filesystem::remove_all(scratch_, ec);
}

Launch LauncherTest::base_launch(const std::vector<std::string> &args, const std::string &variant)
{
    Launch l;
    l.program = launcher_path(variant);
    l.argv.push_back("launcher");
    l.argv.insert(l.argv.end(), args.begin(), args.end());
    l.env = {"PATH=/usr/bin:/bin", "SETUP_REPORT=" + setup_report_, "STAND_IN_TAR_REPORT=" + tar_report_,
             "TMPDIR=" + tmpdir_};
    // A sanitised build's options reach the launcher and its children too. Leak
    // checks are off (the launcher keeps its whole-run strings on purpose, and
    // the checker cannot start its thread under a process limit), and an
    // allocation that cannot be had returns null, as the decoder expects.
    const char *asan = getenv("ASAN_OPTIONS");
    l.env.push_back(std::string("ASAN_OPTIONS=") + (asan != NULL ? asan : "") +
                    ":detect_leaks=0:allocator_may_return_null=1");
    for (const char *name : {"UBSAN_OPTIONS", "LSAN_OPTIONS"})
        if (getenv(name) != NULL)
            l.env.push_back(std::string(name) + "=" + getenv(name));
    l.cwd = cwd_;
    l.out_file = out_file_;
    l.err_file = err_file_;
    return l;
}

void LauncherTest::use_stand_in_tar(Launch &launch, const std::string &mode)
{
    set_env(launch, "PATH", stand_in_tar_dir() + ":/usr/bin:/bin");
    set_env(launch, "STAND_IN_TAR_MODE", mode);
}

void LauncherTest::set_env(Launch &launch, const std::string &name, const std::string &value)
{
    unset_env(launch, name);
    launch.env.push_back(name + "=" + value);
}

void LauncherTest::unset_env(Launch &launch, const std::string &name)
{
    std::vector<std::string> kept;
    for (const std::string &entry : launch.env)
        if (entry.compare(0, name.size() + 1, name + "=") != 0)
            kept.push_back(entry);
    launch.env = kept;
}

void LauncherTest::open_scratch_to_nobody()
{
    ASSERT_EQ(chmod(scratch_.c_str(), 0777), 0);
}

std::string LauncherTest::claim_workspace(const Report &report)
{
    std::string ws = report.value("cwd");
    EXPECT_TRUE(looks_like_workspace(ws)) << "cwd " << ws;
    if (looks_like_workspace(ws))
        workspaces_.push_back(ws);
    return ws;
}

void LauncherTest::expect_outside_untouched()
{
    EXPECT_EQ(tree_of(cwd_), std::set<std::string>{}) << "the launcher's cwd";
    EXPECT_EQ(tree_of(tmpdir_), std::set<std::string>{}) << "TMPDIR";
    // Neither the launcher nor tar prints anything, and setup reports to its
    // file; a sanitiser's report of an error in them would show here.
    for (const std::string &file : {out_file_, err_file_}) {
        std::ifstream in(file);
        std::string line, printed;
        while (std::getline(in, line))
            if (!is_sanitizer_notice(line))
                printed += line + "\n";
        EXPECT_EQ(printed, "") << "printed to " << file;
    }
}

void LauncherTest::expect_kept(const std::string &workspace, const std::set<std::string> &extra)
{
    struct stat st;
    ASSERT_EQ(lstat(workspace.c_str(), &st), 0) << workspace << " is gone";
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    std::set<std::string> expected = {"Certs", "Certs/usr", "Certs/usr/lib", "Certs/usr/lib/libcertprobe.so"};
    expected.insert(extra.begin(), extra.end());
    EXPECT_EQ(tree_of(workspace), expected);
}

}  // namespace e2e
