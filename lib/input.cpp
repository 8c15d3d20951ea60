#include "input.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <memory>
#include <poll.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace lottery {

namespace {

// A regular file is mapped whole and read a window at a time: each window's
// pages are asked for in one go, and dropped once read.  That costs the
// kernel less than copying the file through read(), and the memory it
// takes stays flat however long the trace.
constexpr off_t window = 1 << 19;

struct unmap {
    void operator()(void *p) const { munmap(p, read_block); }
};

}  // namespace

int read_trace(int fd, trace::reader &r, const after_block &after, int stop, char *buffer)
{
    struct stat st {};
    const bool regular = fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    off_t at = regular ? lseek(fd, 0, SEEK_CUR) : -1;
    const off_t size = at >= 0 && st.st_size > at ? st.st_size - at : 0;
    off_t bytes = 0;

    if (size > 0) {
        // Mapped whole from the current offset up to the size at the start;
        // whatever is added meanwhile is read below.
        const off_t page = sysconf(_SC_PAGESIZE), end = st.st_size, base = at / page * page;
        const std::size_t length = static_cast<std::size_t>(end - base);
        void *map = mmap(nullptr, length, PROT_READ, MAP_PRIVATE, fd, base);
        if (map != MAP_FAILED) {
            char *data = static_cast<char *>(map);
            madvise(data, length, MADV_SEQUENTIAL);
            for (off_t from = base; from < end; from += window) {
                const std::size_t n = static_cast<std::size_t>(std::min(window, end - from));
                char *piece = data + (from - base);
#ifdef MADV_POPULATE_READ
                madvise(piece, n, MADV_POPULATE_READ);  // where the kernel has it
#endif
                const off_t skip = std::max<off_t>(at - from, 0);
                bool more = r.feed(piece + skip, n - static_cast<std::size_t>(skip));
                madvise(piece, n, MADV_DONTNEED);
                bytes += static_cast<off_t>(n) - skip;
                if (more && after)
                    more = after(r, bytes, size);
                if (!more) {
                    munmap(map, length);
                    return 0;
                }
            }
            munmap(map, length);
            at = end;
        }
        if (lseek(fd, at, SEEK_SET) < 0)
            return errno;
    }
    // Without the caller's buffer, a mapping of its own, returned whole
    // when reading ends.
    std::unique_ptr<void, unmap> owned;
    if (buffer == nullptr) {
        void *mapped = mmap(nullptr, read_block, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (mapped == MAP_FAILED)
            return errno;
        owned.reset(mapped);
        buffer = static_cast<char *>(mapped);
    }
    for (;;) {
        ssize_t n = read(fd, buffer, read_block);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && errno == EAGAIN && stop >= 0) {
            pollfd ready[] = {{fd, POLLIN, 0}, {stop, POLLIN, 0}};
            if (poll(ready, 2, -1) < 0 && errno != EINTR)
                return errno;
            if (ready[1].revents != 0)
                return 0;
            continue;
        }
        if (n < 0)
            return errno;
        if (n == 0)
            return 0;
        bytes += n;
        if (!r.feed(buffer, static_cast<std::size_t>(n)) || (after && !after(r, bytes, size)))
            return 0;
    }
}

void keep_standard_descriptors()
{
    for (int fd = 0; fd <= 2; fd++)
        if (fcntl(fd, F_GETFD) < 0 && errno == EBADF) {
            // The lowest number free is this one.  Opened the other way
            // round, so that reading standard input or writing standard
            // output or error still fails, as on the closed descriptor.
            const int held = open("/dev/null", fd == 0 ? O_WRONLY : O_RDONLY);
            if (held >= 0 && held != fd)
                close(held);
        }
}

}  // namespace lottery
