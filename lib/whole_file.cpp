#include "whole_file.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace lottery {

namespace {

// The temporary files a signal handler must remove.  A slot is filled
// before it is counted, emptied before its file is removed, and emptied
// after its file is renamed: a signal in between then unlinks a name that
// is gone, where the other order could leave the file behind.
constexpr int slots = 8;
const char *volatile pending[slots];
volatile sig_atomic_t used = 0;

int hold(const char *temp)
{
    for (int i = 0; i < used; i++)
        if (pending[i] == nullptr) {
            pending[i] = temp;
            return i;
        }
    const int i = used;
    if (i == slots)
        return -1;
    pending[i] = temp;
    used = i + 1;
    return i;
}

}  // namespace

void discard_all()
{
    for (int i = 0; i < used; i++) {
        const char *temp = pending[i];
        if (temp != nullptr)
            unlink(temp);
    }
}

namespace {

// A chain of symbolic links longer than this is taken for a loop, as the
// kernel takes one.
constexpr int most_links = 40;

// Where a path's folder ends: the length of "dir/" in "dir/name", 0 for a
// name alone.
std::size_t folder_length(const std::string &path)
{
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? 0 : slash + 1;
}

// The file a path names once the symbolic links in its last part are
// followed, whether that file exists yet or not: the link's target, taken
// from the link's own folder where it is relative, and so on down a chain.
// A path that is not a link is its own.  Returns 0, or why the links
// cannot be followed: ELOOP past most_links of them.
int follow(const char *path, std::string &to)
{
    to = path;
    for (int links = 0;; links++) {
        struct stat st {};
        if (lstat(to.c_str(), &st) != 0 || !S_ISLNK(st.st_mode))
            return 0;
        if (links == most_links)
            return ELOOP;
        // A link's size may say less than its target (the kernel's own
        // links say 0 or 64): a path's room, or more where it says so.
        std::string target(std::max(static_cast<std::size_t>(st.st_size), std::size_t{PATH_MAX}) + 1, '\0');
        const ssize_t n = readlink(to.c_str(), target.data(), target.size());
        if (n < 0)
            return errno;
        if (static_cast<std::size_t>(n) == target.size())
            return ENAMETOOLONG;
        target.resize(static_cast<std::size_t>(n));
        to = !target.empty() && target.front() == '/' ? target : to.substr(0, folder_length(to)) + target;
    }
}

// The file a path names, its links followed and its folder resolved, for
// a file that may not exist yet.
std::string resolved(const char *path)
{
    std::string p;
    if (follow(path, p) != 0)
        p = path;
    const std::size_t name = folder_length(p);
    const std::string dir = name == 0 ? "." : p.substr(0, name);
    char real[PATH_MAX];
    if (realpath(dir.c_str(), real) == nullptr)
        return p;
    return std::string(real) + "/" + p.substr(name);
}

// The file a path names is this regular file.
bool is_regular(const char *path, const struct stat &file)
{
    struct stat st {};
    return stat(path, &st) == 0 && S_ISREG(st.st_mode) && st.st_dev == file.st_dev && st.st_ino == file.st_ino;
}

}  // namespace

bool same_destination(const char *a, const char *b)
{
    struct stat sa {}, sb {};
    const bool a_exists = stat(a, &sa) == 0, b_exists = stat(b, &sb) == 0;
    if (a_exists && b_exists)
        return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
    return !a_exists && !b_exists && resolved(a) == resolved(b);
}

std::string same_file(std::span<output *const> outputs)
{
    for (std::size_t i = 0; i < outputs.size(); i++)
        for (std::size_t j = i + 1; j < outputs.size(); j++) {
            const output &a = *outputs[i], &b = *outputs[j];
            if (a.path != nullptr && b.path != nullptr && same_destination(a.path, b.path))
                return std::string(a.option) + " " + a.path + " and " + b.option + " " + b.path +
                       " name the same file";
        }
    return "";
}

std::string clash(std::span<output *const> outputs, std::span<const char *const> inputs, const char *inputs_option,
                  const char *printed)
{
    struct stat out {}, err {};
    const bool out_regular = fstat(STDOUT_FILENO, &out) == 0 && S_ISREG(out.st_mode);
    const bool err_regular = fstat(STDERR_FILENO, &err) == 0 && S_ISREG(err.st_mode);
    for (const output *given : outputs) {
        const output &o = *given;
        if (o.path == nullptr)
            continue;
        const std::string named = std::string(o.option) + " " + o.path;
        if (out_regular && is_regular(o.path, out))
            return named + " is standard output, a file " + printed + " is written to";
        // Replacing it would lose the messages already written there.
        if (err_regular && is_regular(o.path, err))
            return named + " is standard error, a file the messages are written to";
        for (const char *input : inputs) {
            struct stat in {};
            if ((input == nullptr ? fstat(STDIN_FILENO, &in) : stat(input, &in)) == 0 && is_regular(o.path, in))
                return named + " and " + inputs_option + (input == nullptr ? ", standard input," : " ") +
                       (input == nullptr ? "" : input) + " name the same file";
        }
    }
    return "";
}

std::string empty_path(std::span<output *const> outputs)
{
    for (const output *o : outputs)
        if (o->path != nullptr && *o->path == '\0')
            return std::string(o->option) + ": an empty path names no file";
    return "";
}

namespace {

template <typename Step>
bool each(std::span<output *const> outputs, Step step, std::string &why)
{
    for (output *o : outputs)
        if (o->path != nullptr && !step(*o)) {
            why = std::string(o->path) + ": " + why;
            return false;
        }
    return true;
}

}  // namespace

bool open_all(std::span<output *const> outputs, std::string &why)
{
    return each(outputs, [&](output &o) { return o.file.open(o.path, why); }, why);
}

bool check_all(std::span<output *const> outputs, std::string &why)
{
    return each(outputs, [&](output &o) { return o.file.check(o.path, why); }, why);
}

bool close_all(std::span<output *const> outputs, std::string &why)
{
    return each(outputs, [&](output &o) { return o.file.close(why); }, why);
}

bool commit_all(std::span<output *const> outputs, std::vector<std::string> &failed)
{
    std::string written, lost;
    for (output *o : outputs) {
        if (o->path == nullptr)
            continue;
        std::string why;
        const bool committed = o->file.commit(why);
        if (!committed)
            failed.push_back(std::string(o->path) + ": " + why);
        std::string &list = committed ? written : lost;
        list.append(list.empty() ? "" : ", ").append(o->option).append(" ").append(o->path);
    }
    if (failed.empty())
        return true;
    failed.push_back("not written: " + lost + (written.empty() ? "" : "; written: " + written));
    return false;
}

bool whole_file::open(const char *path, std::string &why)
{
    // The kernel's own links, such as /dev/stdout, name no file that could
    // be followed when they lead to a pipe ("pipe:[...]"): what a path
    // leads to is looked at first.
    struct stat st {};
    if (stat(path, &st) == 0 && !S_ISREG(st.st_mode)) {
        f_ = std::fopen(path, "we");  // close-on-exec, as the temporary files
        if (f_ == nullptr)
            why = std::strerror(errno);
        return f_ != nullptr;
    }
    // Through a symbolic link, the file it names is the one written, the
    // link left as it is, whether that file exists yet or not.
    if (const int err = follow(path, path_); err != 0) {
        why = std::strerror(err);
        return false;
    }
    const bool exists = stat(path_.c_str(), &st) == 0;
    mode_t mode;
    if (exists) {
        mode = st.st_mode & 07777;
    } else {
        mode_t mask = umask(0);
        umask(mask);
        mode = 0666 & ~mask;
    }
    // .NAME.XXXXXX in the destination's folder, so that the rename stays
    // within one file system; NAME cut short where the whole would not fit
    // the folder's longest name, at a character's start in UTF-8.
    const std::size_t name = folder_length(path_);
    const std::string folder = name == 0 ? "." : path_.substr(0, name);
    const long name_max = pathconf(folder.c_str(), _PC_NAME_MAX);
    const std::size_t room = name_max > 0 ? static_cast<std::size_t>(name_max) : 255, around = std::strlen("..XXXXXX");
    std::size_t keep = std::min(path_.size() - name, room > around ? room - around : 0);
    while (keep > 0 && keep < path_.size() - name && (static_cast<unsigned char>(path_[name + keep]) & 0xc0) == 0x80)
        keep--;
    temp_ = path_.substr(0, name) + "." + path_.substr(name, keep) + ".XXXXXX";
    // Where the file system can, the file has no name at all until it is
    // committed, so that even SIGKILL leaves nothing; elsewhere it is
    // .NAME.XXXXXX from the start.  Close-on-exec: a program that starts
    // others must not hand it on.
    int fd = ::open(folder.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
    nameless_ = fd >= 0;
    if (!nameless_) {
        fd = mkostemp(temp_.data(), O_CLOEXEC);
        if (fd < 0) {
            why = std::strerror(errno);
            temp_.clear();
            return false;
        }
        slot_ = hold(temp_.c_str());
        if (slot_ < 0) {
            why = "too many output files";
            ::close(fd);
            discard();
            return false;
        }
    }
    // The file replaced keeps its owner and group where the program may
    // give them, else its group alone, else neither; before the mode, as
    // a change of owner clears the set-user-ID and set-group-ID bits.
    // Where neither may be given, the file is the writer's own, as a new
    // file would be.
    if (exists && fchown(fd, st.st_uid, st.st_gid) != 0 && errno == EPERM)
        (void)fchown(fd, static_cast<uid_t>(-1), st.st_gid);
    if (fchmod(fd, mode) != 0 || (f_ = fdopen(fd, "w")) == nullptr) {
        why = std::strerror(errno);
        ::close(fd);
        discard();
        return false;
    }
    return true;
}

bool whole_file::check(const char *path, std::string &why)
{
    if (struct stat st {}; stat(path, &st) == 0 && S_ISFIFO(st.st_mode)) {
        if (faccessat(AT_FDCWD, path, W_OK, AT_EACCESS) == 0)
            return true;
        why = std::strerror(errno);
        return false;
    }
    const bool opened = open(path, why);
    discard();
    return opened;
}

bool whole_file::close(std::string &why)
{
    if (f_ == nullptr)
        return true;
    int err = 0;
    errno = 0;
    if (std::fflush(f_) != 0 || std::ferror(f_))
        err = errno != 0 ? errno : EIO;
    if (err == 0 && !temp_.empty() && fsync(fileno(f_)) != 0)
        err = errno;
    // A nameless file lives only while a descriptor holds it.
    if (err == 0 && nameless_ && (kept_ = fcntl(fileno(f_), F_DUPFD_CLOEXEC, 0)) < 0)
        err = errno;
    if (std::fclose(f_) != 0 && err == 0)
        err = errno;
    f_ = nullptr;
    if (err != 0) {
        why = std::strerror(err);
        discard();
        return false;
    }
    return true;
}

bool whole_file::commit(std::string &why)
{
    if (!close(why))
        return false;
    if (nameless_ && !give_name(why)) {
        discard();
        return false;
    }
    if (!temp_.empty()) {
        if (rename(temp_.c_str(), path_.c_str()) != 0) {
            why = std::strerror(errno);
            discard();
            return false;
        }
        pending[slot_] = nullptr;
        temp_.clear();
    }
    return true;
}

// Links the nameless file in under .NAME.XXXXXX, for the rename that puts
// it in place; the name is held for a signal's handler to remove from
// before it exists.
bool whole_file::give_name(std::string &why)
{
    const std::string pattern = temp_;
    const std::string fd_path = "/proc/self/fd/" + std::to_string(kept_);
    static const char letters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    std::uint64_t bits = static_cast<std::uint64_t>(getpid()) * 0x9e3779b97f4a7c15u ^
                         static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(this));
    for (int attempt = 0; attempt < 100; attempt++) {
        temp_ = pattern;
        for (std::size_t i = temp_.size() - 6; i < temp_.size(); i++) {
            bits = bits * 6364136223846793005u + 1442695040888963407u;
            temp_[i] = letters[(bits >> 33) % (sizeof letters - 1)];
        }
        slot_ = hold(temp_.c_str());
        if (slot_ < 0) {
            why = "too many output files";
            return false;
        }
        int linked = linkat(AT_FDCWD, fd_path.c_str(), AT_FDCWD, temp_.c_str(), AT_SYMLINK_FOLLOW);
        if (linked != 0 && errno == ENOENT)  // no /proc: the way that needs a privilege
            linked = linkat(kept_, "", AT_FDCWD, temp_.c_str(), AT_EMPTY_PATH);
        if (linked == 0) {
            ::close(kept_);
            kept_ = -1;
            nameless_ = false;
            return true;
        }
        const int err = errno;
        pending[slot_] = nullptr;
        slot_ = -1;
        if (err != EEXIST) {
            why = std::strerror(err);
            temp_.clear();
            return false;
        }
    }
    why = "no free name for the temporary file";
    temp_.clear();
    return false;
}

void whole_file::discard()
{
    if (f_ != nullptr) {
        std::fclose(f_);
        f_ = nullptr;
    }
    if (kept_ >= 0) {
        ::close(kept_);
        kept_ = -1;
    }
    if (nameless_) {
        nameless_ = false;
        temp_.clear();
    }
    if (!temp_.empty()) {
        if (slot_ >= 0)
            pending[slot_] = nullptr;
        unlink(temp_.c_str());
        temp_.clear();
    }
}

}  // namespace lottery
