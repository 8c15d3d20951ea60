// shares_size: the size of the shares' test (lottery::pearson), both
// tails, on fair tables.
//
//   shares_size exact FROM:TO TICKETS...
//     For each number of lotteries from FROM to TO, every table of wins
//     over the pool and its probability under the multinomial law: the
//     test's size at 0.05 is the sum of the probabilities of the tables
//     whose p-value is below 0.05.  Beside it, the size of the test with
//     the exact p-value, the chance of a statistic at least as large (at
//     most as small) summed over the same tables, which a simulated
//     p-value approximates: their difference is the simulation's error.
//   shares_size fair LOTTERIES TRACES TICKETS...
//     TRACES fair traces, each drawn with splitmix64 and an unbiased draw
//     below the ticket total from the state of its number, and the share
//     whose p-value is below 0.05 and 0.01, with its binomial standard
//     error.
//   --simulate before either takes the test's p-values by simulation
//   alone, never exact.
//
// TICKETS may be FROM:TO for every holding from FROM to TO tickets.

#include "analysis.h"

#include "splitmix.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace {

using counts = std::vector<std::int64_t>;

struct table {
    double statistic, chance, p, p_even;
    bool exact;
};

// Whether the test's own p-values may be exact: off with --simulate, to
// measure the simulation's error alone.
bool enumerate = true;

// Every table of n lotteries over the pool, its statistic, its chance
// under the multinomial law and the test's two p-values.
std::vector<table> every_table(const counts &tickets, std::int64_t n)
{
    double total = 0;
    for (std::int64_t t : tickets)
        total += static_cast<double>(t);
    std::vector<table> out;
    counts wins(tickets.size());
    std::function<void(std::size_t, std::int64_t, double)> fill = [&](std::size_t i, std::int64_t left, double log_p) {
        const double log_share = std::log(static_cast<double>(tickets[i]) / total);
        if (i + 1 == tickets.size()) {
            wins[i] = left;
            const double chance = std::exp(log_p + static_cast<double>(left) * log_share -
                                           std::lgamma(static_cast<double>(left) + 1));
            const lottery::pearson_test t = lottery::pearson(tickets, wins, enumerate);
            out.push_back({t.chi_square, chance, t.p_value, t.p_value_even, t.exact});
            return;
        }
        for (std::int64_t w = 0; w <= left; w++) {
            wins[i] = w;
            fill(i + 1, left - w, log_p + static_cast<double>(w) * log_share - std::lgamma(static_cast<double>(w) + 1));
        }
    };
    fill(0, n, std::lgamma(static_cast<double>(n) + 1));
    return out;
}

struct sizes {
    double upper = 0, upper_exact = 0, even = 0, even_exact = 0;
};

sizes exact_sizes(std::vector<table> tables)
{
    std::sort(tables.begin(), tables.end(), [](const table &a, const table &b) { return a.statistic < b.statistic; });
    const std::size_t m = tables.size();
    // The exact p-values: the chance of a statistic at least (at most) the
    // table's, equal in exact arithmetic counted as equal.
    std::vector<double> below(m + 1, 0);  // below[i]: the chance of tables 0 to i - 1
    for (std::size_t i = 0; i < m; i++)
        below[i + 1] = below[i] + tables[i].chance;
    sizes s;
    std::size_t lo = 0, hi = 0;
    for (std::size_t i = 0; i < m; i++) {
        const double x = tables[i].statistic, tie = 1e-9 * x;
        while (tables[lo].statistic < x - tie)
            lo++;
        while (hi < m && tables[hi].statistic <= x + tie)
            hi++;
        const double at_least = below[m] - below[lo], at_most = below[hi];
        s.upper += tables[i].p < 0.05 ? tables[i].chance : 0;
        s.even += tables[i].p_even < 0.05 ? tables[i].chance : 0;
        s.upper_exact += at_least < 0.05 ? tables[i].chance : 0;
        s.even_exact += at_most < 0.05 ? tables[i].chance : 0;
    }
    return s;
}

int exact(std::int64_t from, std::int64_t to, const counts &tickets)
{
    std::printf("%9s %8s %9s %12s %12s %12s %12s %12s %12s\n", "lotteries", "tables", "p-values", "upper",
                "upper exact", "difference", "even", "even exact", "difference");
    double least = 1, most = 0, least_even = 1, most_even = 0, worst = 0, worst_even = 0;
    for (std::int64_t n = from; n <= to; n++) {
        const std::vector<table> tables = every_table(tickets, n);
        const sizes s = exact_sizes(tables);
        const bool exact = std::all_of(tables.begin(), tables.end(), [](const table &t) { return t.exact; });
        std::printf("%9lld %8zu %9s %11.4f%% %11.4f%% %+11.4f%% %11.4f%% %11.4f%% %+11.4f%%\n",
                    static_cast<long long>(n), tables.size(), exact ? "exact" : "simulated", 100 * s.upper, 100 * s.upper_exact, 100 * (s.upper - s.upper_exact), 100 * s.even,
                    100 * s.even_exact, 100 * (s.even - s.even_exact));
        least = std::min(least, s.upper);
        most = std::max(most, s.upper);
        least_even = std::min(least_even, s.even);
        most_even = std::max(most_even, s.even);
        worst = std::max(worst, std::fabs(s.upper - s.upper_exact));
        worst_even = std::max(worst_even, std::fabs(s.even - s.even_exact));
    }
    std::printf("sizes %.4f-%.4f %% (upper), %.4f-%.4f %% (even); largest error %.4f and %.4f points\n", 100 * least,
                100 * most, 100 * least_even, 100 * most_even, 100 * worst, 100 * worst_even);
    return 0;
}

int fair(std::int64_t lotteries, std::int64_t traces, const counts &tickets)
{
    std::vector<std::uint32_t> holder;
    for (std::size_t i = 0; i < tickets.size(); i++)
        holder.insert(holder.end(), static_cast<std::size_t>(tickets[i]), static_cast<std::uint32_t>(i));
    std::atomic<std::int64_t> next{0};
    struct tally {
        std::int64_t tests = 0, upper05 = 0, upper01 = 0, even05 = 0, even01 = 0, simulated = 0, exact = 0;
    };
    const unsigned threads = 4;
    std::vector<tally> tallies(threads);
    std::vector<std::thread> pool;
    for (unsigned t = 0; t < threads; t++)
        pool.emplace_back([&, t] {
            counts wins(tickets.size());
            for (std::int64_t i; (i = next++) < traces;) {
                std::fill(wins.begin(), wins.end(), 0);
                std::uint64_t state = lottery::splitmix64_state(i + 1);
                for (std::int64_t l = 0; l < lotteries; l++)
                    wins[holder[lottery::splitmix64_below(state, holder.size())]]++;
                const lottery::pearson_test p = lottery::pearson(tickets, wins, enumerate);
                tally &y = tallies[t];
                y.tests++;
                y.upper05 += p.p_value < 0.05;
                y.upper01 += p.p_value < 0.01;
                y.even05 += p.p_value_even < 0.05;
                y.even01 += p.p_value_even < 0.01;
                y.simulated += p.simulated;
                y.exact += p.exact;
            }
        });
    for (std::thread &t : pool)
        t.join();
    tally all;
    for (const tally &y : tallies) {
        all.tests += y.tests;
        all.upper05 += y.upper05;
        all.upper01 += y.upper01;
        all.even05 += y.even05;
        all.even01 += y.even01;
        all.simulated += y.simulated;
        all.exact += y.exact;
    }
    auto rate = [&](std::int64_t k) {
        const double s = static_cast<double>(k) / static_cast<double>(all.tests);
        return std::to_string(100 * s).substr(0, 5) + " % (se " +
               std::to_string(100 * std::sqrt(s * (1 - s) / static_cast<double>(all.tests))).substr(0, 4) + ")";
    };
    std::printf("%lld traces of %lld lotteries, %zu clients, %lld exact, %lld simulated\n",
                static_cast<long long>(all.tests), static_cast<long long>(lotteries), tickets.size(),
                static_cast<long long>(all.exact), static_cast<long long>(all.simulated));
    std::printf("upper: %s at 0.05, %s at 0.01\n", rate(all.upper05).c_str(), rate(all.upper01).c_str());
    std::printf("even:  %s at 0.05, %s at 0.01\n", rate(all.even05).c_str(), rate(all.even01).c_str());
    return 0;
}

bool range(const char *text, std::int64_t &from, std::int64_t &to)
{
    char *end = nullptr;
    from = std::strtoll(text, &end, 10);
    if (*end == '\0') {
        to = from;
        return from > 0;
    }
    if (*end != ':')
        return false;
    to = std::strtoll(end + 1, &end, 10);
    return *end == '\0' && from > 0 && to >= from;
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc > 1 && std::strcmp(argv[1], "--simulate") == 0) {
        enumerate = false;
        argv++;
        argc--;
    }
    const char *usage = "usage: shares_size [--simulate] exact FROM:TO TICKETS... | shares_size [--simulate] fair LOTTERIES TRACES TICKETS...\n";
    const bool is_exact = argc >= 4 && std::strcmp(argv[1], "exact") == 0;
    const bool is_fair = argc >= 5 && std::strcmp(argv[1], "fair") == 0;
    if (!is_exact && !is_fair) {
        std::fputs(usage, stderr);
        return 2;
    }
    counts tickets;
    for (int a = is_exact ? 3 : 4; a < argc; a++) {
        std::int64_t from = 0, to = 0;
        if (!range(argv[a], from, to)) {
            std::fputs(usage, stderr);
            return 2;
        }
        for (std::int64_t t = from; t <= to; t++)
            tickets.push_back(t);
    }
    std::int64_t from = 0, to = 0;
    if (is_exact) {
        if (!range(argv[2], from, to)) {
            std::fputs(usage, stderr);
            return 2;
        }
        return exact(from, to, tickets);
    }
    const std::int64_t lotteries = std::atoll(argv[2]), traces = std::atoll(argv[3]);
    if (lotteries <= 0 || traces <= 0) {
        std::fputs(usage, stderr);
        return 2;
    }
    return fair(lotteries, traces, tickets);
}
