/*
 * Makes lottery traces in memory, runs the report on them, and works out by plain enumeration the
 * figures the tests compare with. A trace is a start-up listing, then for each lottery a listing
 * of the wins before it, a winner line and an empty line. The two writers of traces ask holder who
 * wins a draw, and synthetic_trace makes the draws and leaves the text to trace_of. The binomial
 * and bin functions divide by the share or take its logarithm, so they need a client that holds
 * some of the tickets but not all.
 */
#include "report_support.h"

#include <gtest/gtest.h>

#include <boost/math/distributions/gamma.hpp>
#include <boost/multiprecision/cpp_int.hpp>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <string>

run_result report_on(const std::string &trace, const std::vector<std::string> &args)
{
    run_options options;
    options.input = trace;
    return run(report_program, args, options);
}

// Walks the running sum of tickets until it passes the draw, so the draw must be below the pool's
// total: nothing else ends the loop. In {25, 100, 50} draw 24 gives 0, and draw 25 gives 1. A
// client with no tickets leaves the sum as it was and is passed over.
std::size_t holder(const std::vector<long long> &pool, long long draw)
{
    std::size_t w = 0;
    for (long long sum = pool[0]; sum <= draw; sum += pool[++w]) {
    }
    return w;
}

std::string changing_trace(const std::vector<long long> &startup, const std::vector<std::vector<long long>> &pools,
                           const std::vector<long long> &draws)
{
    // The wins are sized by the start-up pool, so no later pool may have more clients, and each
    // pool needs a draw.
    std::vector<long long> wins(startup.size(), 0);
    auto listing = [&](const std::vector<long long> &tickets) {
        std::string line = "List: ";
        for (std::size_t i = 0; i < tickets.size(); i++) {
            line += '[';
            line += std::to_string(tickets[i]);
            line += ':';
            line += std::to_string(wins[i]);
            line += "] ";
        }
        return line + "\n";
    };
    std::string out = listing(startup);
    for (std::size_t t = 0; t < pools.size(); t++) {
        out += listing(pools[t]);
        const std::size_t w = holder(pools[t], draws[t]);
        out += "winner: " + std::to_string(draws[t]) + " " + std::to_string(pools[t][w]) + "\n\n";
        // Counted after the lottery is written: the win first shows in the next listing, as the
        // format requires.
        wins[w]++;
    }
    return out;
}

std::string trace_of(const std::vector<long long> &pool, const std::vector<long long> &draws,
                     std::vector<long long> *wins)
{
    std::vector<long long> counts(pool.size(), 0);
    auto listing = [&] {
        std::string s = "List: ";
        for (std::size_t i = 0; i < pool.size(); i++)
            s += '[' + std::to_string(pool[i]) + ':' + std::to_string(counts[i]) + "] ";
        return s + "\n";
    };
    std::string out = listing();
    for (long long draw : draws) {
        std::size_t w = holder(pool, draw);
        out += listing();
        out += "winner: " + std::to_string(draw) + " " + std::to_string(pool[w]) + "\n\n";
        counts[w]++;
    }
    // The last lottery's win is in no listing, so the counts are the only full tally.
    if (wins != nullptr)
        *wins = counts;
    return out;
}

std::string synthetic_trace(const std::vector<long long> &pool, int lotteries, std::vector<long long> &wins)
{
    long long total = 0;
    for (long long t : pool)
        total += t;
    std::vector<long long> draws;
    // The fixed seed gives the same draws on each call. The state wraps modulo 2^64, where the low
    // bits repeat soonest, so the draw is taken from the top 31 bits; a total above 2^31 would
    // leave its last tickets undrawn.
    unsigned long long state = 12345;
    for (int k = 0; k < lotteries; k++) {
        state = state * 6364136223846793005ULL + 1442695040888963407ULL;
        draws.push_back(static_cast<long long>((state >> 33) % static_cast<unsigned long long>(total)));
    }
    return trace_of(pool, draws, &wins);
}

std::vector<std::pair<long long, long long>> winner_lines(const std::string &trace)
{
    std::vector<std::pair<long long, long long>> out;
    for (const std::string &line : split_lines(trace))
        if (line.rfind("winner: ", 0) == 0) {
            std::size_t space = line.rfind(' ');
            out.emplace_back(std::stoll(line.substr(8, space - 8)), std::stoll(line.substr(space + 1)));
        }
    return out;
}

std::vector<std::string> split(const std::string &line, char by)
{
    std::vector<std::string> fields;
    std::size_t start = 0;
    for (;;) {
        const std::size_t at = line.find(by, start);
        // Empty fields are kept: "a,,b" gives three, a separator at the end adds an empty one, and
        // an empty line gives one.
        fields.push_back(line.substr(start, at == std::string::npos ? std::string::npos : at - start));
        if (at == std::string::npos)
            return fields;
        start = at + 1;
    }
}

double real(const std::string &field)
{
    if (field.empty())
        return NAN;
    double v = 0;
    const auto [end, ec] = std::from_chars(field.data(), field.data() + field.size(), v);
    // The whole field must be used up, so "1.5x" fails the test. The check is not fatal: the
    // caller still gets a value.
    EXPECT_TRUE(ec == std::errc() && end == field.data() + field.size()) << "'" << field << "'";
    return v;
}

long long whole(const std::string &field)
{
    long long v = 0;
    const auto [end, ec] = std::from_chars(field.data(), field.data() + field.size(), v);
    EXPECT_TRUE(ec == std::errc() && end == field.data() + field.size() && !field.empty()) << "'" << field << "'";
    return v;
}

double enumerated_binomial_p(long long wins, long long trials, long long t, long long total)
{
    const long double p = static_cast<long double>(t) / static_cast<long double>(total), n = static_cast<long double>(trials);
    // Logarithms of factorials keep large trials from overflowing.
    auto chance = [&](long long x) {
        const long double k = static_cast<long double>(x);
        return std::exp(std::lgamma(n + 1) - std::lgamma(k + 1) - std::lgamma(n - k + 1) + k * std::log(p) +
                        (n - k) * std::log1p(-p));
    };
    // For 0 wins of 3 at a half, the limit is just over 1/8: outcomes 0 and 3 count, giving 0.25.
    // Without the tolerance, rounding could drop the tied outcome.
    const long double limit = chance(wins) * (1 + 1e-7L);
    long double sum = 0;
    for (long long x = 0; x <= trials; x++)
        if (const long double c = chance(x); c <= limit)
            sum += c;
    return static_cast<double>(std::min(1.0L, sum));
}

namespace {

using boost::multiprecision::cpp_int;

// The smallest bin of 5 expected wins and losses: t R >= 5 total and
// (total - t) R >= 5 total.
long long five_expected(long long t, long long total)
{
    const long long few = std::min(t, total - t);
    // Division rounded up: 3 tickets of 10 need (50 + 2) / 3 = 17 trials, as 16 expect only 4.8
    // wins.
    return (5 * total + few - 1) / few;
}

// Whether the variance excess (1 - 6pq) / (pqR) is above 1 / `over`:
// times pqR T^2, whether over (T^2 - 6 t (T - t)) > R t (T - t).
bool excess_above(long long trials, long long t, long long total, int over)
{
    // The products can outgrow 64 bits, hence the big integers.
    const cpp_int tt = t, all = total, r = trials;
    return over * (all * all - 6 * tt * (all - tt)) > r * tt * (all - tt);
}

}  // namespace

bool thin_share(long long t, long long total)
{
    return excess_above(five_expected(t, total), t, total, 10);
}

// For 1 ticket of 100 the smallest bin is 500 trials, where 10 * 9406 is above 500 * 99, so the
// share is thin. It closes only at 3041 trials, the first where 32 * 9406 is no longer above
// trials * 99.
bool memory_bin_closes(long long trials, long long t, long long total)
{
    if (trials < five_expected(t, total))
        return false;
    return !thin_share(t, total) || !excess_above(trials, t, total, 32);
}

double thin_memory_p_value(const std::vector<std::pair<long long, long long>> &bins, double chi_square, long long t,
                           long long total)
{
    const long double p = static_cast<long double>(t) / static_cast<long double>(total), q = 1 - p;
    long double k1 = 0, k2 = 0, k3 = 0;
    for (const auto &[trials, wins] : bins) {
        const long double n = static_cast<long double>(trials), mean = n * p, var = n * p * q;
        // The raw moments of the term over every outcome that counts, from
        // the binomial law's chances in logarithms.
        long double m1 = 0, m2 = 0, m3 = 0;
        // The added 40 keeps the window wide where the variance is small; what lies beyond it is
        // negligible. The ends stay within 0 and the trials.
        const long double width = 40 * std::sqrt(var) + 40;
        const long long from = std::max(0LL, static_cast<long long>(mean - width)),
                        to = std::min(trials, static_cast<long long>(mean + width));
        for (long long w = from; w <= to; w++) {
            const long double k = static_cast<long double>(w);
            const long double chance = std::exp(std::lgamma(n + 1) - std::lgamma(k + 1) - std::lgamma(n - k + 1) +
                                                k * std::log(p) + (n - k) * std::log(q));
            const long double term = (k - mean) * (k - mean) / var;
            m1 += chance * term;
            m2 += chance * term * term;
            m3 += chance * term * term * term;
        }
        // Cumulants, unlike raw moments, add up over independent bins, so each bin's moments are
        // turned into them first.
        k1 += m1;
        k2 += m2 - m1 * m1;
        k3 += m3 - 3 * m1 * m2 + 2 * m1 * m1 * m1;
    }
    // A gamma law of shape a and scale s, shifted by c: mean c + a s,
    // variance a s^2, third cumulant 2 a s^3.
    const long double s = k3 / (2 * k2), a = 4 * k2 * k2 * k2 / (k3 * k3), c = k1 - a * s;
    // At or below the shift the whole law lies above the statistic, and the gamma law takes no
    // negative value. As a check on the fit, cumulants 2, 4 and 16 give s = 2, a = 1 and c = 0,
    // the chi-square law with two degrees of freedom.
    if (chi_square <= c)
        return 1;
    const boost::math::gamma_distribution<double> law(static_cast<double>(a), static_cast<double>(s));
    // The complement gives the upper tail directly; 1 minus the lower one would lose small
    // p-values to rounding.
    return boost::math::cdf(boost::math::complement(law, chi_square - static_cast<double>(c)));
}
