// dispersion_size: the dispersion test's size on fair studies.  Every
// study is SEEDS seeds of LOTTERIES lotteries drawn with splitmix64 and an
// unbiased draw below the ticket total, summed up by lottery-study's own
// summary; the share of the client-studies whose p-value is below each
// level, and of the studies whose verdict over all clients is, is the
// size there, beside its binomial standard error sqrt(s (1 - s) / n).
//
// usage: dispersion_size [--threads N] [--seed S] SEEDS LOTTERIES STUDIES TICKETS...
//   or TICKETS as FROM..TO for every holding from FROM to TO tickets;
//   8 threads and seed 1 by default.  Study i is drawn from the state
//   S + i, so that the figures do not depend on the threads.

#include "summary.h"

#include "fair_pool.h"
#include "splitmix.h"

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

const double levels[] = {0.05, 0.01, 0.001, 0.0001};
constexpr int n_levels = 4;

struct tally {
    std::int64_t tests = 0, studies = 0, verdicts = 0;
    std::int64_t rejected[n_levels] = {}, any[n_levels] = {};
};

void add(tally &to, const tally &from)
{
    to.tests += from.tests;
    to.studies += from.studies;
    to.verdicts += from.verdicts;
    for (int l = 0; l < n_levels; l++) {
        to.rejected[l] += from.rejected[l];
        to.any[l] += from.any[l];
    }
}

void one_study(const std::vector<std::int64_t> &pool, const std::vector<std::uint32_t> &holder, std::int64_t seeds,
               std::int64_t lotteries, std::uint64_t state, tally &t)
{
    const std::size_t k = pool.size();
    const auto total = static_cast<std::uint64_t>(holder.size());
    study::results r;
    r.lotteries = lotteries;
    r.tickets = pool;
    r.wins.assign(static_cast<std::size_t>(seeds) * k, 0);
    for (std::int64_t j = 0; j < seeds; j++) {
        r.seeds.push_back({static_cast<std::int32_t>(j + 1), NAN, NAN});
        for (std::int64_t l = 0; l < lotteries; l++)
            r.wins[static_cast<std::size_t>(j) * k + holder[lottery::splitmix64_below(state, total)]]++;
    }
    r.droughts.assign(r.wins.size(), 0);
    r.drought_p.assign(r.wins.size(), NAN);
    r.memory_p.assign(r.wins.size(), NAN);
    r.waits_known = false;
    const study::summary s = study::summarize(r);
    t.studies++;
    for (const study::client_summary &c : s.clients) {
        if (std::isnan(c.dispersion_p_value))
            continue;
        t.tests++;
        for (int l = 0; l < n_levels; l++)
            t.rejected[l] += c.dispersion_p_value < levels[l] ? 1 : 0;
    }
    if (std::isnan(s.dispersion_p_any))
        return;
    t.verdicts++;
    for (int l = 0; l < n_levels; l++)
        t.any[l] += s.dispersion_p_any < levels[l] ? 1 : 0;
}

using bench::whole;

int usage()
{
    std::fprintf(stderr, "usage: dispersion_size [--threads N] [--seed S] SEEDS LOTTERIES STUDIES TICKETS...\n");
    return 1;
}

void print_rates(const char *what, const std::int64_t *rejected, std::int64_t n)
{
    std::printf("%s, %lld:", what, static_cast<long long>(n));
    for (int l = 0; l < n_levels; l++) {
        const double size = static_cast<double>(rejected[l]) / static_cast<double>(n);
        std::printf("  %g: %lld = %.3g %% (se %.2g)", levels[l], static_cast<long long>(rejected[l]), 100 * size,
                    100 * std::sqrt(size * (1 - size) / static_cast<double>(n)));
    }
    std::printf("\n");
}

}  // namespace

int main(int argc, char **argv)
{
    long long threads = 8, seed = 1, seeds = 0, lotteries = 0, studies = 0;
    int a = 1;
    for (; a + 1 < argc && argv[a][0] == '-' && argv[a][1] == '-'; a += 2) {
        long long &v = std::strcmp(argv[a], "--threads") == 0 ? threads : seed;
        if ((std::strcmp(argv[a], "--threads") != 0 && std::strcmp(argv[a], "--seed") != 0) || !whole(argv[a + 1], v))
            return usage();
    }
    if (argc - a < 4 || !whole(argv[a], seeds) || !whole(argv[a + 1], lotteries) || !whole(argv[a + 2], studies) ||
        seeds <= 0 || lotteries <= 0 || studies <= 0 || threads <= 0)
        return usage();
    std::vector<std::int64_t> pool;
    std::string named;
    if (!bench::read_pool(argv + a+3, argc - (a + 3), pool, named))
        return usage();
    const std::vector<std::uint32_t> holder = bench::holders(pool);
    if (holder.size() > 100000000)
        return usage();

    const auto start = std::chrono::steady_clock::now();
    std::atomic<long long> next{0};
    std::vector<tally> tallies(static_cast<std::size_t>(threads));
    std::vector<std::thread> workers;
    for (auto &t : tallies)
        workers.emplace_back([&] {
            for (long long i; (i = next++) < studies;)
                one_study(pool, holder, seeds, lotteries, static_cast<std::uint64_t>(seed + i), t);
        });
    tally all;
    for (std::size_t w = 0; w < workers.size(); w++) {
        workers[w].join();
        add(all, tallies[w]);
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("pool %s (%zu clients), %lld seeds x %lld lotteries, %lld studies from seed %lld, %.1f s\n",
                named.c_str(), pool.size(), seeds, lotteries, studies, seed, seconds);
    print_rates("client-studies", all.rejected, all.tests);
    print_rates("any client", all.any, all.verdicts);
    return 0;
}
