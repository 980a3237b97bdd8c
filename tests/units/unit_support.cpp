// Fixture trees and forked children for the launcher's unit tests.
#include "units/unit_support.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <ftw.h>
#include <grp.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>

#include <gtest/gtest.h>

#include "support/forked_report.h"

namespace units {

std::string make_temp_dir(const std::string &prefix)
{
    std::string templ = prefix + "XXXXXX";
    std::vector<char> buffer(templ.begin(), templ.end());
    buffer.push_back('\0');
    if (mkdtemp(buffer.data()) == nullptr) {
        ADD_FAILURE() << "mkdtemp " << templ << ": " << strerror(errno);
        return "";
    }
    return buffer.data();
}

static void make_parents(const std::string &root, const std::string &path)
{
    for (size_t slash = path.find('/'); slash != std::string::npos; slash = path.find('/', slash + 1)) {
        std::string dir = root + "/" + path.substr(0, slash);
        if (mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST)
            ADD_FAILURE() << "mkdir " << dir << ": " << strerror(errno);
    }
}

static void make_file(const std::string &path)
{
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
    if (fd < 0) {
        ADD_FAILURE() << "create " << path << ": " << strerror(errno);
        return;
    }
    if (write(fd, "x\n", 2) != 2)
        ADD_FAILURE() << "write " << path << ": " << strerror(errno);
    close(fd);
}

void make_tree(const std::string &root, const std::vector<node> &nodes, const std::string &link_base)
{
    for (const node &n : nodes) {
        make_parents(root, n.path);
        std::string path = root + "/" + n.path;
        int rc = 0;
        switch (n.kind) {
        case 'f':
            make_file(path);
            break;
        case 'd':
            rc = mkdir(path.c_str(), 0755);
            break;
        case 'l': {
            std::string target = n.target;
            if (!target.empty() && target[0] == '@')
                target = link_base + target.substr(1);
            rc = symlink(target.c_str(), path.c_str());
            break;
        }
        case 'p':
            rc = mkfifo(path.c_str(), 0644);
            break;
        case 'm':
            rc = chmod(path.c_str(), 0);
            break;
        case 'n':
            rc = mkdir(path.c_str(), 0755);
            for (int i = 0, count = atoi(n.target.c_str()); rc == 0 && i < count; i++)
                make_file(path + "/" + std::to_string(i));
            break;
        default:
            ADD_FAILURE() << "unknown fixture kind '" << n.kind << "'";
        }
        if (rc != 0)
            ADD_FAILURE() << "fixture '" << n.kind << "' " << path << ": " << strerror(errno);
    }
}

static void list_into(const std::string &root, const std::string &rel, std::vector<std::string> &out)
{
    DIR *dir = opendir((root + "/" + rel).c_str());
    if (dir == nullptr) {
        ADD_FAILURE() << "list " << root << "/" << rel << ": " << strerror(errno);
        return;
    }
    while (struct dirent *entry = readdir(dir)) {
        if (strcmp(entry->d_name, ".") == 0 || strcmp(entry->d_name, "..") == 0)
            continue;
        std::string path = rel.empty() ? entry->d_name : rel + "/" + entry->d_name;
        struct stat st;
        if (lstat((root + "/" + path).c_str(), &st) != 0) {
            out.push_back("? " + path);
            continue;
        }
        char kind = S_ISDIR(st.st_mode) ? 'd' : S_ISLNK(st.st_mode) ? 'l' : S_ISFIFO(st.st_mode) ? 'p'
                  : S_ISREG(st.st_mode) ? 'f' : '?';
        out.push_back(std::string(1, kind) + " " + path);
        if (kind == 'd')
            list_into(root, path, out);
    }
    closedir(dir);
}

std::vector<std::string> list_tree(const std::string &root)
{
    std::vector<std::string> out;
    list_into(root, "", out);
    std::sort(out.begin(), out.end());
    return out;
}

static unsigned chown_uid, chown_gid;

static int chown_one(const char *path, const struct stat *, int, struct FTW *)
{
    if (lchown(path, chown_uid, chown_gid) != 0)
        ADD_FAILURE() << "lchown " << path << ": " << strerror(errno);
    return 0;
}

void chown_tree(const std::string &root, unsigned uid, unsigned gid)
{
    chown_uid = uid;
    chown_gid = gid;
    if (nftw(root.c_str(), chown_one, 16, FTW_PHYS) != 0)
        ADD_FAILURE() << "walk " << root << ": " << strerror(errno);
}

static int open_up_one(const char *path, const struct stat *st, int, struct FTW *)
{
    if (S_ISDIR(st->st_mode))
        (void)chmod(path, 0700);
    return 0;
}

static int remove_one(const char *path, const struct stat *st, int, struct FTW *)
{
    (void)(S_ISDIR(st->st_mode) ? rmdir(path) : unlink(path));
    return 0;
}

void remove_fixture(const std::string &root)
{
    struct stat st;
    if (root.empty() || lstat(root.c_str(), &st) != 0)
        return;
    // Directories a case closed (mode 0) are opened up first, top down, so
    // that the removal can list them whoever runs the tests.
    if (S_ISDIR(st.st_mode))
        (void)chmod(root.c_str(), 0700);
    (void)nftw(root.c_str(), open_up_one, 16, FTW_PHYS);
    (void)nftw(root.c_str(), remove_one, 16, FTW_DEPTH | FTW_PHYS);
}

bool become_nobody()
{
    return setgroups(0, nullptr) == 0 && setgid(65534) == 0 && setuid(65534) == 0;
}

child_result run_in_child(const std::function<std::string()> &body)
{
    // A walk that never ends fails the case instead of hanging it.
    forked::Outcome out = forked::run(body, 20);
    if (!out.error.empty())
        ADD_FAILURE() << out.error;
    return child_result{out.error.empty() && out.clean, out.wait_status, out.report};
}

}  // namespace units
