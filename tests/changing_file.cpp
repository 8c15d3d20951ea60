// A library for LD_PRELOAD that changes a file under a program that reads
// it with pread(2).  LOTTERY_CHANGE_FILE=PATH, LOTTERY_CHANGE_AT=OFFSET and
// LOTTERY_CHANGE_TO=SIZE: before the first pread at OFFSET or past it, PATH
// is cut (or grown) to SIZE bytes.  With LOTTERY_NO_TMPFILE set, a file
// without a name (O_TMPFILE) cannot be made, as on file systems that have
// none.

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

std::atomic<bool> changed = false;

ssize_t read_at(int fd, void *buffer, std::size_t n, off_t offset)
{
    const char *path = std::getenv("LOTTERY_CHANGE_FILE");
    const char *at = std::getenv("LOTTERY_CHANGE_AT");
    const char *to = std::getenv("LOTTERY_CHANGE_TO");
    if (path != nullptr && at != nullptr && to != nullptr && offset >= std::atoll(at) && !changed.exchange(true))
        (void)truncate(path, std::atoll(to));
    return syscall(SYS_pread64, fd, buffer, n, offset);
}

int open_file(const char *path, int flags, va_list rest)
{
    mode_t mode = 0;
    if ((flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE)
        mode = va_arg(rest, mode_t);
    if ((flags & O_TMPFILE) == O_TMPFILE && std::getenv("LOTTERY_NO_TMPFILE") != nullptr) {
        errno = EOPNOTSUPP;
        return -1;
    }
    return static_cast<int>(syscall(SYS_openat, AT_FDCWD, path, flags, mode));
}

}  // namespace

extern "C" ssize_t pread(int fd, void *buffer, std::size_t n, off_t offset)
{
    return read_at(fd, buffer, n, offset);
}

extern "C" ssize_t pread64(int fd, void *buffer, std::size_t n, off_t offset)
{
    return read_at(fd, buffer, n, offset);
}

extern "C" int open(const char *path, int flags, ...)
{
    va_list rest;
    va_start(rest, flags);
    const int fd = open_file(path, flags, rest);
    va_end(rest);
    return fd;
}

extern "C" int open64(const char *path, int flags, ...)
{
    va_list rest;
    va_start(rest, flags);
    const int fd = open_file(path, flags, rest);
    va_end(rest);
    return fd;
}
