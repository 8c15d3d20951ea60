// floor: the least a lottery trace can cost.  One random() per lottery and
// a copy of as many bytes as lottery writes, with no formatting, written in
// the same large blocks.  Whatever lottery spends beyond this is the price
// of rendering its lines.
//
// usage: floor SEED LOTTERIES BYTES
//   BYTES is the size of lottery's trace for the same arguments; each
//   lottery copies its share of them, the first few take one more.

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

const std::size_t limit = 1 << 17;
char out[limit + 256];
std::size_t used;

void flush()
{
    for (std::size_t done = 0; done < used;) {
        ssize_t n = write(STDOUT_FILENO, out + done, used - done);
        if (n <= 0) {
            std::perror("floor: standard output");
            std::exit(1);
        }
        done += static_cast<std::size_t>(n);
    }
    used = 0;
}

int main(int argc, char **argv)
{
    // Widen a pipe as lottery does, so that both meet the same pipe.
    if (fcntl(STDOUT_FILENO, F_GETPIPE_SZ) > 0)
        fcntl(STDOUT_FILENO, F_SETPIPE_SZ, 1 << 20);
    if (argc != 4) {
        std::fprintf(stderr, "usage: floor SEED LOTTERIES BYTES\n");
        return 1;
    }
    srandom(static_cast<unsigned>(std::atoi(argv[1])));
    long lotteries = std::atol(argv[2]);
    long long bytes = std::atoll(argv[3]);
    if (lotteries <= 0 || bytes < 0 || bytes / lotteries >= 200) {
        std::fprintf(stderr, "floor: needs lotteries > 0 and under 200 bytes a lottery\n");
        return 1;
    }
    long share = static_cast<long>(bytes / lotteries);
    long extra = static_cast<long>(bytes % lotteries);
    static char text[256];
    std::memset(text, 'x', sizeof text);
    for (long i = 0; i < lotteries; i++) {
        // The value is not used: a call per lottery is what is measured.
        (void)random();
        std::size_t n = static_cast<std::size_t>(share + (i < extra));
        if (used >= limit)
            flush();
        std::memcpy(out + used, text, n);
        used += n;
    }
    flush();
    return 0;
}
