// changing_dispersion_size: the dispersion test's size on fair studies of a
// pool that changes (lottery-study --changing-pool).  Every study is SEEDS
// seeds of LOTTERIES lotteries drawn with splitmix64 and an unbiased draw
// below each lottery's ticket total, over one history of five clients:
//
//   from lottery 1:        100 200 300   0   1
//   after a tenth:         100 200 300 150   1
//   after a quarter:        30 200 300 150   3
//   after a half:           30 200   0 150   3
//   after three quarters:  300  20   0 150   1
//
// (client 4 arrives, client 3 leaves, the others' shares change up to
// x10, and client 5's few wins a seed make its terms lumpy), summed up by
// lottery-study's own summary.  The share of the client-studies whose
// p-value is below each level is the size there, beside its binomial
// standard error sqrt(s (1 - s) / n), and beside it the gamma law's alone;
// over all clients and for each.
// Clients whose p-value is simulated (few expected wins over the study)
// are left out.
//
// usage: changing_dispersion_size [--threads N] [--seed S] SEEDS LOTTERIES STUDIES
//   8 threads and seed 1 by default.  Study i is drawn from the state
//   S + i, so that the figures do not depend on the threads.

#include "changing.h"
#include "summary.h"

#include "fair_pool.h"
#include "splitmix.h"

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

const double levels[] = {0.05, 0.01, 0.001, 0.0001};
constexpr int n_levels = 4;

// The summary's p-values, and the gamma law's alone beside them (as a
// changing pool's were past 1,000 seeds before the exact law).
// All clients' first, then each client's.
constexpr std::size_t clients = 5;
struct tally {
    std::int64_t tests[clients + 1] = {}, rejected[clients + 1][n_levels] = {}, gamma[clients + 1][n_levels] = {};
};

std::vector<trace::stretch> history_of(std::int64_t lotteries)
{
    const std::vector<std::vector<std::int64_t>> pools{
        {100, 200, 300, 0, 1}, {100, 200, 300, 150, 1}, {30, 200, 300, 150, 3}, {30, 200, 0, 150, 3},
        {300, 20, 0, 150, 1}};
    const std::int64_t from[] = {0, lotteries / 10, lotteries / 4, lotteries / 2, 3 * lotteries / 4};
    std::vector<trace::stretch> history;
    for (std::size_t j = 0; j < pools.size(); j++) {
        std::int64_t total = 0;
        for (std::int64_t t : pools[j])
            total += t;
        history.push_back({from[j], total, pools[j]});
    }
    return history;
}

void one_study(const std::vector<trace::stretch> &history, std::int64_t seeds, std::int64_t lotteries,
               std::uint64_t state, tally &t)
{
    const std::size_t k = clients;
    std::vector<std::vector<std::uint32_t>> holder;
    for (const trace::stretch &s : history)
        holder.push_back(bench::holders(s.tickets));
    study::results r;
    r.lotteries = lotteries;
    r.tickets = history.front().tickets;
    r.pools = history;
    r.wins.assign(static_cast<std::size_t>(seeds) * k, 0);
    for (std::int64_t j = 0; j < seeds; j++) {
        r.seeds.push_back({static_cast<std::int32_t>(j + 1), NAN, NAN});
        for (std::size_t s = 0; s < history.size(); s++) {
            const std::int64_t end = s + 1 < history.size() ? history[s + 1].from : lotteries;
            const auto total = static_cast<std::uint64_t>(holder[s].size());
            for (std::int64_t l = history[s].from; l < end; l++)
                r.wins[static_cast<std::size_t>(j) * k + holder[s][lottery::splitmix64_below(state, total)]]++;
        }
    }
    r.droughts.assign(r.wins.size(), 0);
    r.drought_p.assign(r.wins.size(), NAN);
    r.memory_p.assign(r.wins.size(), NAN);
    r.waits_known = false;
    const study::summary s = study::summarize(r);
    for (std::size_t i = 0; i < k; i++) {
        const study::client_summary &c = s.clients[i];
        if (std::isnan(c.dispersion_p_value) || c.dispersion_p_simulated)
            continue;
        double log10_p = 0;
        const double gamma = study::gamma_dispersion_p_value(
            c.dispersion, seeds, lottery::cumulants_of(study::groups_of(history, lotteries, i)), log10_p);
        for (std::size_t to : {std::size_t{0}, i + 1}) {
            t.tests[to]++;
            for (int l = 0; l < n_levels; l++) {
                t.rejected[to][l] += c.dispersion_p_value < levels[l] ? 1 : 0;
                t.gamma[to][l] += gamma < levels[l] ? 1 : 0;
            }
        }
    }
}

void print_rates(const char *what, const std::int64_t *rejected, std::int64_t n)
{
    std::printf("%s, %lld:", what, static_cast<long long>(n));
    if (n == 0) {
        std::printf(" none\n");
        return;
    }
    for (int l = 0; l < n_levels; l++) {
        const double size = static_cast<double>(rejected[l]) / static_cast<double>(n);
        std::printf("  %g: %lld = %.3g %% (se %.2g)", levels[l], static_cast<long long>(rejected[l]), 100 * size,
                    100 * std::sqrt(size * (1 - size) / static_cast<double>(n)));
    }
    std::printf("\n");
}

int usage()
{
    std::fprintf(stderr, "usage: changing_dispersion_size [--threads N] [--seed S] SEEDS LOTTERIES STUDIES\n");
    return 1;
}

}  // namespace

int main(int argc, char **argv)
{
    using bench::whole;
    long long threads = 8, seed = 1, seeds = 0, lotteries = 0, studies = 0;
    int a = 1;
    for (; a + 1 < argc && argv[a][0] == '-' && argv[a][1] == '-'; a += 2) {
        long long &v = std::strcmp(argv[a], "--threads") == 0 ? threads : seed;
        if ((std::strcmp(argv[a], "--threads") != 0 && std::strcmp(argv[a], "--seed") != 0) || !whole(argv[a + 1], v))
            return usage();
    }
    if (argc - a != 3 || !whole(argv[a], seeds) || !whole(argv[a + 1], lotteries) || !whole(argv[a + 2], studies) ||
        seeds <= 0 || lotteries < 8 || studies <= 0 || threads <= 0)
        return usage();
    const std::vector<trace::stretch> history = history_of(lotteries);

    const auto start = std::chrono::steady_clock::now();
    std::atomic<long long> next{0};
    std::vector<tally> tallies(static_cast<std::size_t>(threads));
    std::vector<std::thread> workers;
    for (auto &t : tallies)
        workers.emplace_back([&] {
            for (long long i; (i = next++) < studies;)
                one_study(history, seeds, lotteries, static_cast<std::uint64_t>(seed + i), t);
        });
    tally all;
    for (std::size_t w = 0; w < workers.size(); w++) {
        workers[w].join();
        for (std::size_t i = 0; i <= clients; i++) {
            all.tests[i] += tallies[w].tests[i];
            for (int l = 0; l < n_levels; l++) {
                all.rejected[i][l] += tallies[w].rejected[i][l];
                all.gamma[i][l] += tallies[w].gamma[i][l];
            }
        }
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("changing pool of 5 clients, %lld seeds x %lld lotteries, %lld studies from seed %lld, %.1f s\n",
                seeds, lotteries, studies, seed, seconds);
    for (std::size_t i = 0; i <= clients; i++) {
        const std::string who = i == 0 ? "client-studies" : "client " + std::to_string(i);
        print_rates(who.c_str(), all.rejected[i], all.tests[i]);
        print_rates("  the gamma law alone", all.gamma[i], all.tests[i]);
    }
    return 0;
}
