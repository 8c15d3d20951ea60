#include "whole_file.h"

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace lottery {

namespace {

// The temporary files a signal handler must remove.  A slot is filled
// before it is counted, and emptied before its file is renamed or removed.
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

// The path with its folder resolved, for a file that may not exist yet.
std::string resolved(const char *path)
{
    const std::string p = path;
    const std::size_t slash = p.rfind('/');
    const std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : p.substr(0, slash);
    char real[PATH_MAX];
    if (realpath(dir.c_str(), real) == nullptr)
        return p;
    return std::string(real) + "/" + p.substr(slash == std::string::npos ? 0 : slash + 1);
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

std::string same_file(std::span<const output> outputs)
{
    for (std::size_t i = 0; i < outputs.size(); i++)
        for (std::size_t j = i + 1; j < outputs.size(); j++) {
            const output &a = outputs[i], &b = outputs[j];
            if (a.path != nullptr && b.path != nullptr && same_destination(a.path, b.path))
                return std::string(a.option) + " " + a.path + " and " + b.option + " " + b.path +
                       " name the same file";
        }
    return "";
}

namespace {

bool each(std::span<output> outputs, bool (whole_file::*step)(std::string &), std::string &why)
{
    for (output &o : outputs)
        if (o.path != nullptr && !(o.file.*step)(why)) {
            why = std::string(o.path) + ": " + why;
            return false;
        }
    return true;
}

}  // namespace

bool open_all(std::span<output> outputs, std::string &why)
{
    for (output &o : outputs)
        if (o.path != nullptr && !o.file.open(o.path, why)) {
            why = std::string(o.path) + ": " + why;
            return false;
        }
    return true;
}

bool close_all(std::span<output> outputs, std::string &why)
{
    return each(outputs, &whole_file::close, why);
}

bool commit_all(std::span<output> outputs, std::string &why)
{
    return each(outputs, &whole_file::commit, why);
}

bool whole_file::open(const char *path, std::string &why)
{
    path_ = path;
    struct stat st {};
    const bool exists = stat(path, &st) == 0;
    if (exists && !S_ISREG(st.st_mode)) {
        f_ = std::fopen(path, "we");  // close-on-exec, as the temporary files
        if (f_ == nullptr)
            why = std::strerror(errno);
        return f_ != nullptr;
    }
    mode_t mode;
    if (exists) {
        mode = st.st_mode & 07777;
        // Through a symbolic link, the file it names is the one replaced.
        char real[PATH_MAX];
        if (realpath(path, real) != nullptr)
            path_ = real;
    } else {
        mode_t mask = umask(0);
        umask(mask);
        mode = 0666 & ~mask;
    }
    // .NAME.XXXXXX in the destination's folder, so that the rename stays
    // within one file system.
    const std::size_t slash = path_.rfind('/'), name = slash == std::string::npos ? 0 : slash + 1;
    temp_ = path_.substr(0, name) + "." + path_.substr(name) + ".XXXXXX";
    // Close-on-exec: a program that starts others must not hand it on.
    int fd = mkostemp(temp_.data(), O_CLOEXEC);
    if (fd < 0) {
        why = std::strerror(errno);
        temp_.clear();
        return false;
    }
    slot_ = hold(temp_.c_str());
    if (slot_ < 0 || fchmod(fd, mode) != 0 || (f_ = fdopen(fd, "w")) == nullptr) {
        why = slot_ < 0 ? "too many output files" : std::strerror(errno);
        ::close(fd);
        discard();
        return false;
    }
    return true;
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

void whole_file::discard()
{
    if (f_ != nullptr) {
        std::fclose(f_);
        f_ = nullptr;
    }
    if (!temp_.empty()) {
        if (slot_ >= 0)
            pending[slot_] = nullptr;
        unlink(temp_.c_str());
        temp_.clear();
    }
}

}  // namespace lottery
