// changing_law_cost: what the dispersion's exact tail under a changing pool
// costs a client: the Poisson-binomial law of its wins over LOTTERIES
// lotteries in CHANGES + 1 stretches of equal length, each of a chance
// drawn between 0.05 and 0.5 (splitmix64 from seed 1), and the law of the
// sum of SEEDS seeds' terms on the dispersion's grid.  Prints the
// milliseconds of each, the best of three.
//
// usage: changing_law_cost LOTTERIES CHANGES SEEDS

#include "changing.h"
#include "poisson_binomial.h"
#include "tail_law.h"

#include "fair_pool.h"
#include "splitmix.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <utility>
#include <vector>

namespace {

template <typename F> double best_ms(F f)
{
    double best = 1e300;
    for (int i = 0; i < 3; i++) {
        const auto start = std::chrono::steady_clock::now();
        f();
        best = std::min(best, std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    }
    return best;
}

}  // namespace

int main(int argc, char **argv)
{
    long long lotteries = 0, changes = 0, seeds = 0;
    if (argc != 4 || !bench::whole(argv[1], lotteries) || !bench::whole(argv[2], changes) ||
        !bench::whole(argv[3], seeds) || lotteries <= changes || changes < 0 || seeds <= 0) {
        std::fprintf(stderr, "usage: changing_law_cost LOTTERIES CHANGES SEEDS\n");
        return 1;
    }
    std::uint64_t state = 1;
    std::vector<lottery::trial_group> groups;
    for (long long j = 0; j <= changes; j++) {
        const std::int64_t trials = (j + 1) * lotteries / (changes + 1) - j * lotteries / (changes + 1);
        groups.push_back({trials, 0.05 + 0.45 * static_cast<double>(lottery::splitmix64_below(state, 1000)) / 1000});
    }
    const lottery::law_cumulants c = lottery::cumulants_of(groups);
    lottery::windowed_law law;
    const double law_ms = best_ms([&] { law = lottery::poisson_binomial_law(groups); });
    // The seeds' wins spread as the law's quantiles, one seed moved far
    // out: the observed outcomes hardly change the cost.
    std::vector<std::pair<std::int64_t, std::int64_t>> observed;
    double below = 0;
    std::int64_t placed = 0;
    for (std::size_t x = 0; x < law.chance.size() && placed < seeds - 1; x++) {
        below += law.chance[x];
        const auto upto = std::min<std::int64_t>(seeds - 1, std::llround(below * static_cast<double>(seeds - 1)));
        if (upto > placed)
            observed.emplace_back(law.first + static_cast<std::int64_t>(x), upto - placed);
        placed = std::max(placed, upto);
    }
    observed.emplace_back(static_cast<std::int64_t>(c.mean + 6 * std::sqrt(c.variance)), seeds - placed);
    const lottery::term_law terms{seeds, law.first, law.chance, c.mean, c.variance, observed};
    lottery::sum_tails tails;
    const double tail_ms =
        best_ms([&] { tails = lottery::squared_deviation_tails({terms}, study::dispersion_grid_steps); });
    std::printf("%lld lotteries, %lld changes: law of %zu outcomes %.1f ms; tails of %lld seeds %.1f ms (above %.3g)\n",
                lotteries, changes, law.chance.size(), law_ms, seeds, tail_ms, tails.above);
    return 0;
}
