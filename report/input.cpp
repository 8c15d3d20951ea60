#include "input.h"

#include "output.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <string>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace report {

volatile sig_atomic_t progress_shown = 0;

namespace {

double now()
{
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// The progress line, as dd and pv show it: refreshed a few times a second,
// looked at once a block, never per lottery.
class progress {
public:
    progress(bool on, off_t size) : on_(on), size_(size), start_(now()) {}
    ~progress() { clear(); }

    void update(const trace::reader &r, off_t bytes)
    {
        if (!on_)
            return;
        double t = now();
        if (t < next_)
            return;
        next_ = t + 0.25;
        double elapsed = t - start_;
        std::string line = "lottery-report: " + with_commas(r.lotteries()) + " lotteries, " + amount(bytes);
        if (elapsed > 0.1) {
            char rate[64];
            std::snprintf(rate, sizeof rate, ", %.1f M lotteries/s", static_cast<double>(r.lotteries()) / elapsed / 1e6);
            line += rate;
        }
        if (size_ > 0) {
            char share[64];
            std::snprintf(share, sizeof share, ", %.0f%%", 100.0 * static_cast<double>(bytes) / static_cast<double>(size_));
            line += share;
            if (bytes > 0 && elapsed > 0.1)
                line += ", " + clock(elapsed * static_cast<double>(size_ - bytes) / static_cast<double>(bytes)) + " left";
        }
        std::fprintf(stderr, "\r\033[K%s", line.c_str());
        std::fflush(stderr);
        progress_shown = 1;
    }

    void clear()
    {
        if (progress_shown) {
            std::fputs("\r\033[K", stderr);
            std::fflush(stderr);
            progress_shown = 0;
        }
    }

private:
    static std::string amount(off_t bytes)
    {
        char text[64];
        double b = static_cast<double>(bytes);
        if (b >= 1e9)
            std::snprintf(text, sizeof text, "%.2f GB", b / 1e9);
        else
            std::snprintf(text, sizeof text, "%.1f MB", b / 1e6);
        return text;
    }

    static std::string clock(double seconds)
    {
        long s = static_cast<long>(seconds + 0.5);
        char text[64];
        if (s >= 3600)
            std::snprintf(text, sizeof text, "%ld:%02ld:%02ld", s / 3600, s / 60 % 60, s % 60);
        else
            std::snprintf(text, sizeof text, "%ld:%02ld", s / 60, s % 60);
        return text;
    }

    bool on_;
    off_t size_;
    double start_, next_ = 0;
};

// A regular file is mapped whole and read a window at a time: each window's
// pages are asked for in one go, and dropped once read.  That costs the
// kernel less than copying the file through read(), and the memory it
// takes stays flat however long the trace.
constexpr off_t window = 1 << 19;

}  // namespace

int read_trace(int fd, trace::reader &r, bool show_progress)
{
    struct stat st {};
    const bool regular = fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    off_t at = regular ? lseek(fd, 0, SEEK_CUR) : -1;
    progress shown(show_progress, at >= 0 && st.st_size > at ? st.st_size - at : 0);
    off_t bytes = 0;

    if (at >= 0 && st.st_size > at) {
        // Mapped whole from the current offset up to the size at the start;
        // whatever is added meanwhile is read below.
        const off_t page = sysconf(_SC_PAGESIZE), size = st.st_size, base = at / page * page;
        const std::size_t length = static_cast<std::size_t>(size - base);
        void *map = mmap(nullptr, length, PROT_READ, MAP_PRIVATE, fd, base);
        if (map != MAP_FAILED) {
            char *data = static_cast<char *>(map);
            madvise(data, length, MADV_SEQUENTIAL);
            for (off_t from = base; from < size; from += window) {
                const std::size_t n = static_cast<std::size_t>(std::min(window, size - from));
                char *piece = data + (from - base);
#ifdef MADV_POPULATE_READ
                madvise(piece, n, MADV_POPULATE_READ);  // where the kernel has it
#endif
                const off_t skip = std::max<off_t>(at - from, 0);
                const bool more = r.feed(piece + skip, n - static_cast<std::size_t>(skip));
                madvise(piece, n, MADV_DONTNEED);
                bytes += static_cast<off_t>(n) - skip;
                shown.update(r, bytes);
                if (!more) {
                    munmap(map, length);
                    return 0;
                }
            }
            munmap(map, length);
            at = size;
        }
        if (lseek(fd, at, SEEK_SET) < 0)
            return errno;
    }
    static char buffer[1 << 17];
    for (;;) {
        ssize_t n = read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return errno;
        if (n == 0)
            return 0;
        bytes += n;
        if (!r.feed(buffer, static_cast<std::size_t>(n)))
            return 0;
        shown.update(r, bytes);
    }
}

}  // namespace report
