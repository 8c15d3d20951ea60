/*
 * Redraws one status line in place on standard error; callers ask due() first, since show() does
 * not check the time itself.
 */
#include "progress.h"

#include <cstdio>
#include <ctime>

namespace lottery {

volatile sig_atomic_t progress_shown = 0;

double now()
{
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

bool progress::due()
{
    if (!on_)
        return false;
    const double t = now();
    if (t < next_)
        return false;
    // Counted from this call: after a late one at 10 s the next is due at 10.25, with no burst to
    // catch up.
    next_ = t + 0.25;
    return true;
}

void progress::show(const std::string &line)
{
    std::fprintf(stderr, "\r\033[K%s", line.c_str());
    std::fflush(stderr);
    progress_shown = 1;
}

void progress::clear()
{
    if (progress_shown) {
        std::fputs("\r\033[K", stderr);
        std::fflush(stderr);
        progress_shown = 0;
    }
}

}  // namespace lottery
