// Running the built launcher under controlled argv, environment, descriptors,
// signal state, limits and user, and reading what its children reported.
#ifndef TESTS_E2E_E2E_SUPPORT_H
#define TESTS_E2E_E2E_SUPPORT_H

#include <stdint.h>
#include <sys/types.h>

#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace e2e {

// The launcher built with the example payload, or a test variant of it, as
// a copy in a directory outside /tmp and the build directory that uid 65534
// can enter, so that private runs and runs as that user reach it too.
std::string launcher_path(const std::string &variant = "");
// The directory holding the stand-in tar, named "tar", beside those copies.
std::string stand_in_tar_dir();

enum class Stream { dev_null, file, closed };

// An inherited descriptor above 2, opened by the runner on a kind of its own.
enum class FdKind { dev_null, file, pipe_read, pipe_write, socket };
struct ExtraFd {
    int number;
    FdKind kind;
};

struct Launch {
    std::string program;
    std::vector<std::string> argv;  // argv[0] included
    bool empty_argv = false;        // execve with argv = {NULL}
    std::vector<std::string> env;   // the whole environment
    std::string cwd;
    Stream in = Stream::dev_null, out = Stream::file, err = Stream::file;
    std::string out_file, err_file;
    std::vector<ExtraFd> extra_fds;
    std::vector<int> ignored;  // signals set to SIG_IGN
    std::vector<int> blocked;  // signals in the mask
    bool as_nobody = false;    // uid and gid 65534
    long nproc_limit = -1;     // RLIMIT_NPROC, set after the uid change
    long nofile_limit = -1;    // soft RLIMIT_NOFILE
    int umask_value = -1;
    std::string chroot_dir;
};

struct Result {
    bool finished = false;  // false: killed after the time-out
    int status = 0;         // wait status
};

// Exit code, or -1 when the launcher did not exit normally.
int exit_code(const Result &r);

// Starts the launcher and waits for it, killing it after a generous time-out.
Result run(const Launch &launch);

// As run, and while the launcher runs, calls `poke` with its process id every
// `interval_us` microseconds, until the launcher has ended.
Result run_poked(const Launch &launch, const std::function<void(pid_t)> &poke, long interval_us);

// How /tmp looks inside a private mount namespace.
enum class Tmp {
    tmpfs,                 // fresh, mode 1777
    tmpfs_sized,           // fresh, mode 1777, holding at most the size given
    tmpfs_read_only,       // fresh and read-only
    empty_read_only_bind,  // an empty directory bound read-only
    tmpfs_root_only,       // fresh, mode 0755: closed to an unprivileged user
    missing,               // none at all: the launcher runs chrooted into a tree without /tmp
};

struct PrivateRun {
    std::string error;  // empty when the namespace was set up
    Result result;
    // What is left in /tmp (or in the chroot's top, for Tmp::missing) once the
    // launcher has ended: relative path -> mode bits with the file type.
    std::map<std::string, unsigned> after;
};

// Runs the launcher in a private mount namespace with /tmp as `tmp`; needs root.
// `scratch` holds the namespace's own files, outside /tmp. `size_kib` is the
// size of a Tmp::tmpfs_sized.
PrivateRun run_in_private_tmp(const Launch &launch, Tmp tmp, const std::string &scratch, long size_kib = 0);

// What the example setup or the stand-in tar wrote about its start.
struct Report {
    bool present = false;
    std::map<int, std::string> fds;
    std::vector<std::string> argv;
    std::map<std::string, std::string> values;  // "KEY=VALUE" and "SigBlk:" lines
    std::vector<std::string> listing;           // "list ..." lines, without "list "
    bool ld_library_path_unset = false;
    std::string value(const std::string &key) const;
};
Report read_report(const std::string &path);

uint64_t signal_bits(const std::vector<int> &signals);
uint64_t hex_mask(const std::string &text);

// Every path below `dir`, relative, without following symbolic links.
std::set<std::string> tree_of(const std::string &dir);
// The core files among those paths.
std::set<std::string> cores_in(const std::string &dir);
bool exists(const std::string &path);
bool looks_like_workspace(const std::string &path);

// Each test gets a scratch directory beside the launcher copies, with an empty
// cwd and an empty TMPDIR for the launcher; workspaces and processes it claims
// are removed and killed when it ends.
class LauncherTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // The launcher with argv {"launcher", args...}, SETUP_REPORT and the
    // stand-in's report in the scratch directory, TMPDIR elsewhere.
    Launch base_launch(const std::vector<std::string> &args = {}, const std::string &variant = "");
    // Puts the stand-in tar first on PATH, in the given mode.
    void use_stand_in_tar(Launch &launch, const std::string &mode = "exec");
    void set_env(Launch &launch, const std::string &name, const std::string &value);
    void unset_env(Launch &launch, const std::string &name);

    // Lets uid 65534 write its reports into the scratch directory.
    void open_scratch_to_nobody();

    Report setup_report() const { return read_report(setup_report_); }
    Report tar_report() const { return read_report(tar_report_); }

    // The workspace named by a report's cwd; it is removed at the end of the test.
    std::string claim_workspace(const Report &report);
    void claim_process(pid_t pid) { processes_.push_back(pid); }

    // The launcher's cwd and TMPDIR are still empty, its stdout and stderr too.
    void expect_outside_untouched();
    // With "-x1": the workspace is an owner-only directory holding Certs/usr/lib
    // with its library and `extra` (names in the workspace's top), nothing else.
    void expect_kept(const std::string &workspace, const std::set<std::string> &extra = {});

    std::string scratch_, cwd_, tmpdir_, setup_report_, tar_report_, out_file_, err_file_;

private:
    std::vector<std::string> workspaces_;
    std::vector<pid_t> processes_;
};

}  // namespace e2e

#endif
