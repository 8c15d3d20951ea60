// memory_size: the memory test's size on fair draws.  Every trace is
// drawn with splitmix64 and an unbiased draw below the ticket total, its
// waits counted as lottery-report counts them, and every client's memory
// test taken; the share of the client-traces whose p-value is below 5, 1,
// 0.1 and 0.01 % is the test's size at that level, beside its binomial
// standard error, sqrt(s (1 - s) / n) of n client-traces; and the share
// of the traces whose verdict over all clients (lottery::any_p_value) is
// below 5 and 1 %.
//
// usage: memory_size [--threads N] [--seed S] LOTTERIES TRACES TICKETS...
//   or TICKETS as FROM..TO for every holding from FROM to TO tickets;
//   8 threads and seed 1 by default.  Trace i is drawn from the state
//   S + i, so that the figures do not depend on the threads.

#include "analysis.h"
#include "waits.h"

#include "fair_pool.h"
#include "splitmix.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

using lottery::splitmix64;
using lottery::splitmix64_below;

const double levels[] = {0.05, 0.01, 0.001, 0.0001};
constexpr int n_levels = 4;

struct tally {
    std::int64_t tests = 0;  // client-traces with a p-value
    std::int64_t exact = 0;  // of them, with the binomial law's exact one
    std::int64_t rejected[n_levels] = {};
    double dof = 0;  // summed over the tests
    std::int64_t traces = 0, any[n_levels] = {};  // the verdicts over all clients
};

void add(tally &to, const tally &from)
{
    to.tests += from.tests;
    to.exact += from.exact;
    for (int l = 0; l < n_levels; l++)
        to.rejected[l] += from.rejected[l];
    to.dof += from.dof;
    to.traces += from.traces;
    for (int l = 0; l < n_levels; l++)
        to.any[l] += from.any[l];
}

// One trace of `lotteries` fair lotteries over the pool, and each
// client's memory test of it.
void one_trace(const std::vector<std::int64_t> &pool, const std::vector<std::uint32_t> &holder, std::int64_t lotteries,
           std::uint64_t state, tally &t)
{
    const std::size_t n = pool.size();
    const auto total = static_cast<std::uint64_t>(holder.size());
    std::vector<lottery::client_waits> waits(n);
    std::vector<std::int64_t> last(n, 0);  // the lottery each client last won, 0 before its first win
    for (std::int64_t k = 1; k <= lotteries; k++) {
        const std::uint32_t c = holder[splitmix64_below(state, total)];
        waits[c].complete.add(k - last[c] - 1);
        last[c] = k;
    }
    std::vector<double> p_values;
    for (std::size_t c = 0; c < n; c++) {
        if (lotteries > last[c])
            waits[c].unfinished.add(lotteries - last[c]);
        const lottery::memory_test m =
            lottery::test_memory(waits[c], pool[c], static_cast<std::int64_t>(total));
        p_values.push_back(m.p_value);
        if (std::isnan(m.p_value))
            continue;
        t.tests++;
        t.exact += m.exact ? 1 : 0;
        t.dof += m.dof;
        for (int l = 0; l < n_levels; l++)
            t.rejected[l] += m.p_value < levels[l] ? 1 : 0;
    }
    const double any = lottery::any_p_value(p_values);
    if (std::isnan(any))
        return;
    t.traces++;
    for (int l = 0; l < n_levels; l++)
        t.any[l] += any < levels[l] ? 1 : 0;
}

using bench::whole;

int usage()
{
    std::fprintf(stderr, "usage: memory_size [--threads N] [--seed S] LOTTERIES TRACES TICKETS...\n");
    return 1;
}

}  // namespace

int main(int argc, char **argv)
{
    long long threads = 8, seed = 1, lotteries = 0, traces = 0;
    int a = 1;
    for (; a + 1 < argc && argv[a][0] == '-' && argv[a][1] == '-'; a += 2) {
        long long &v = std::strcmp(argv[a], "--threads") == 0 ? threads : seed;
        if ((std::strcmp(argv[a], "--threads") != 0 && std::strcmp(argv[a], "--seed") != 0) || !whole(argv[a + 1], v))
            return usage();
    }
    if (argc - a < 3 || !whole(argv[a], lotteries) || !whole(argv[a + 1], traces) || lotteries < 0 || traces <= 0 ||
        threads <= 0)
        return usage();
    std::vector<std::int64_t> pool;
    std::string named;
    if (!bench::read_pool(argv + a+2, argc - (a + 2), pool, named))
        return usage();
    // The holder of every ticket, so that a draw is one look-up.
    const std::vector<std::uint32_t> holder = bench::holders(pool);
    if (holder.size() > 100000000)
        return usage();

    std::atomic<long long> next{0};
    std::vector<tally> tallies(static_cast<std::size_t>(threads));
    std::vector<std::thread> workers;
    for (auto &t : tallies)
        workers.emplace_back([&] {
            for (long long i; (i = next++) < traces;)
                one_trace(pool, holder, lotteries, static_cast<std::uint64_t>(seed + i), t);
        });
    tally all;
    for (std::size_t w = 0; w < workers.size(); w++) {
        workers[w].join();
        add(all, tallies[w]);
    }

    std::printf("pool %s (%zu clients), %lld lotteries, %lld traces from seed %lld: %lld tests, %lld exact, "
                "mean dof %.2f\n",
                named.c_str(), pool.size(), lotteries, traces, seed, static_cast<long long>(all.tests),
                static_cast<long long>(all.exact), all.tests > 0 ? all.dof / static_cast<double>(all.tests) : NAN);
    std::printf("| level | rejected | size | standard error |\n|---|---|---|---|\n");
    for (int l = 0; l < n_levels; l++) {
        const double n = static_cast<double>(all.tests), size = static_cast<double>(all.rejected[l]) / n;
        std::printf("| %g %% | %lld | %.3f %% | %.3f %% |\n", 100 * levels[l], static_cast<long long>(all.rejected[l]),
                    100 * size, 100 * std::sqrt(size * (1 - size) / n));
    }
    std::printf("\nany client, %lld traces:\n| level | rejected | size | standard error |\n|---|---|---|---|\n",
                static_cast<long long>(all.traces));
    for (int l = 0; l < 2; l++) {
        const double n = static_cast<double>(all.traces), size = static_cast<double>(all.any[l]) / n;
        std::printf("| %g %% | %lld | %.3f %% | %.3f %% |\n", 100 * levels[l], static_cast<long long>(all.any[l]),
                    100 * size, 100 * std::sqrt(size * (1 - size) / n));
    }
    return 0;
}
