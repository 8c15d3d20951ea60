// lags: the scan of lags' counting alone, over winners drawn beforehand,
// at the largest lags 64 and 128, on one thread and on every processor.
// Each figure is the best of a few runs, in seconds, from the first
// winner added to the scan returned.
//
// usage: lags [LOTTERIES [RUNS]]
//   10^7 lotteries and 3 runs by default; four clients of equal tickets,
//   so that the counts take four categories, the most they can.

#include "lags.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

namespace {

std::uint64_t splitmix(std::uint64_t &state)
{
    std::uint64_t z = (state += 0x9e3779b97f4a7c15);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9;
    z = (z ^ (z >> 27)) * 0x94d049bb133111eb;
    return z ^ (z >> 31);
}

double seconds(const std::vector<std::uint8_t> &winners, int lags, int threads, int runs, std::int64_t &tests)
{
    const std::vector<std::int64_t> pool{1, 1, 1, 1};
    double best = 1e300;
    for (int r = 0; r < runs; r++) {
        const auto start = std::chrono::steady_clock::now();
        lottery::lag_counter counter(lags, pool, threads);
        for (std::uint8_t w : winners)
            counter.add(w);
        const lottery::lag_scan scan = counter.finish();
        const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
        best = std::min(best, took.count());
        tests = static_cast<std::int64_t>(scan.tests.size());
    }
    return best;
}

}  // namespace

int main(int argc, char **argv)
{
    const long lotteries = argc > 1 ? std::atol(argv[1]) : 10000000;
    const int runs = argc > 2 ? std::atoi(argv[2]) : 3;
    if (argc > 3 || lotteries <= 0 || runs <= 0) {
        std::fprintf(stderr, "usage: lags [LOTTERIES [RUNS]]\n");
        return 1;
    }
    std::vector<std::uint8_t> winners(static_cast<std::size_t>(lotteries));
    std::uint64_t state = 1;
    for (std::uint8_t &w : winners)
        w = static_cast<std::uint8_t>(splitmix(state) >> 62);
    const int all = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
    std::printf("| largest lag | threads | seconds | ns per lottery | tests |\n|---|---|---|---|---|\n");
    for (int lags : {64, 128})
        for (int threads : {1, all}) {
            std::int64_t tests = 0;
            const double s = seconds(winners, lags, threads, runs, tests);
            const double per_lottery = s * 1e9 / static_cast<double>(lotteries);
            std::printf("| %d | %d | %.3f | %.1f | %lld |\n", lags, threads, s, per_lottery,
                        static_cast<long long>(tests));
        }
    return 0;
}
