#include "summary.h"

#include "analysis.h"
#include "changing.h"
#include "error.h"
#include "fan.h"
#include "format.h"
#include "lag_report.h"
#include "tail_law.h"
#include "wait_chart.h"

#include <boost/math/distributions/binomial.hpp>

#include <algorithm>
#include <map>
#include <numbers>
#include <cmath>
#include <random>
#include <unordered_map>

namespace study {

namespace {

bool inside(double p)
{
    return p > 0 && p < 1;
}

std::string json_null(double x)
{
    return lottery::json_number(x);
}

double fraction(std::int64_t count, std::size_t of)
{
    return static_cast<double>(count) / static_cast<double>(of);
}

// A seed's (W - n p)^2 / (n p q) is (W T - n t)^2 / (n t (T - t)): its
// numerator, from the integers as far as they go, and the denominator of
// the mean over the seeds.
long double squared_deviation(std::int64_t wins, std::int64_t n, std::int64_t t, std::int64_t total)
{
    const long double d = static_cast<long double>(wins) * static_cast<long double>(total) -
                          static_cast<long double>(n) * static_cast<long double>(t);
    return d * d;
}

long double dispersion_scale(std::int64_t seeds, std::int64_t n, std::int64_t t, std::int64_t total)
{
    return static_cast<long double>(n) * static_cast<long double>(t) * static_cast<long double>(total - t) *
           static_cast<long double>(seeds);
}

}  // namespace

waits_columns waits_of(const summary &s)
{
    waits_columns w;
    for (const client_summary &c : s.clients) {
        w.figures.push_back(c.wait);
        w.tests.push_back(c.memory);
        w.below.push_back(c.memory_p_below_0_05);
    }
    return w;
}

double quantile(const std::vector<double> &sorted, double q)
{
    return quantile_of(sorted.size(), q, [&](std::uint64_t i) { return sorted[static_cast<std::size_t>(i)]; });
}

double select_quantile(std::vector<double> &values, double q)
{
    return quantile_of(values.size(), q, [&](std::uint64_t rank) {
        const auto at = values.begin() + static_cast<std::ptrdiff_t>(rank);
        std::nth_element(values.begin(), at, values.end());
        return *at;
    });
}

std::int64_t binomial_quantile(std::int64_t n, double p, double q)
{
    if (p <= 0)
        return 0;
    if (p >= 1)
        return n;
    const boost::math::binomial_distribution<double> law(static_cast<double>(n), p);
    auto cdf = [&](std::int64_t k) { return boost::math::cdf(law, static_cast<double>(k)); };
    // From the normal approximation, then step to the exact answer.
    const double sd = std::sqrt(static_cast<double>(n) * p * (1 - p));
    const double z = q < 0.5 ? -1.6448536269514722 : 1.6448536269514722;
    std::int64_t k = std::clamp(static_cast<std::int64_t>(std::floor(static_cast<double>(n) * p + z * sd)),
                                std::int64_t{0}, n);
    while (k < n && cdf(k) < q)
        k++;
    while (k > 0 && cdf(k - 1) >= q)
        k--;
    return k;
}

double dispersion_p_value(double dispersion, std::int64_t seeds, std::int64_t n, double p, double *log10_p)
{
    if (log10_p != nullptr)
        *log10_p = NAN;
    const double s = static_cast<double>(seeds), lotteries = static_cast<double>(n);
    const double variance = s * (2 - 6 / lotteries + 1 / (lotteries * p * (1 - p)));
    if (!(variance > 0) || std::isnan(dispersion))
        return NAN;
    // A gamma law of mean s and this variance: shape s^2 / variance, scale variance / s.
    const double shape = s * s / variance, x = s * dispersion * s / variance;
    const double below = lottery::gamma_lower(shape, x), above = lottery::gamma_upper(shape, x);
    if (log10_p != nullptr)
        *log10_p = std::min(0.0, std::log10(2.0) + std::min(lottery::log10_gamma_lower(shape, x),
                                                            lottery::log10_gamma_upper(shape, x)));
    return std::min(1.0, 2 * std::min(below, above));
}

namespace {

// log10 P(S >= k) for S binomial(n, p), from its chances summed outwards,
// each from the last by their ratio: where the tail underflows, its terms
// fall fast.
double log10_binomial_upper(std::int64_t k, std::int64_t n, double p)
{
    const double x = static_cast<double>(k), m = static_cast<double>(n);
    const double first = std::lgamma(m + 1) - std::lgamma(x + 1) - std::lgamma(m - x + 1) + x * std::log(p) +
                         (m - x) * std::log1p(-p);
    double sum = 1, term = 1;
    for (std::int64_t j = k; j < n && term > 1e-17 * sum; j++) {
        term *= static_cast<double>(n - j) / static_cast<double>(j + 1) * p / (1 - p);
        sum += term;
    }
    return (first + std::log(sum)) / std::numbers::ln10;
}

}  // namespace

double exact_dispersion_p_value(const std::vector<std::pair<std::int64_t, std::int64_t>> &wins, std::int64_t n,
                                std::int64_t t, std::int64_t total, double &log10_p)
{
    log10_p = NAN;
    std::int64_t seeds = 0, won = 0;
    for (const auto &[w, count] : wins) {
        seeds += count;
        won += w * count;
    }
    if (n <= 0 || seeds <= 0 || t <= 0 || t >= total || (n == 1 && 2 * t == total))
        return NAN;
    const double share = static_cast<double>(t) / static_cast<double>(total);
    if (n > 1) {
        const lottery::sum_tails tails = lottery::squared_deviation_tails({{n, seeds, wins}}, t, total);
        double p = std::min(1.0, 2 * std::min(tails.below, tails.above));
        log10_p = std::log10(p);
        if (p == 0) {
            // Beyond the exact law's floor: the gamma law's, no larger.
            const long double sum = [&] {
                long double s = 0;
                for (const auto &[w, count] : wins)
                    s += static_cast<long double>(count) * squared_deviation(w, n, t, total);
                return s;
            }();
            const double d = static_cast<double>(sum / dispersion_scale(seeds, n, t, total));
            p = std::min(2 * lottery::tail_floor, dispersion_p_value(d, seeds, n, share, &log10_p));
            log10_p = std::min(std::log10(2 * lottery::tail_floor), log10_p);
        }
        return p;
    }
    // A seed's term is q / p without its win and p / q with it: the
    // dispersion grows with the total wins S where p < q and falls with it
    // where p > q, so that either way the p-value is 2 min(P(S <= s),
    // P(S >= s)).  The lower tail is the upper one of the losses.
    const boost::math::binomial_distribution<double> law(static_cast<double>(seeds), share);
    const double at_most = boost::math::cdf(law, static_cast<double>(won));
    const double at_least = won == 0 ? 1 : boost::math::cdf(boost::math::complement(law, static_cast<double>(won - 1)));
    const double p = std::min(1.0, 2 * std::min(at_most, at_least));
    const double log10_tail = at_least <= at_most ? log10_binomial_upper(won, seeds, share)
                                                  : log10_binomial_upper(seeds - won, seeds, 1 - share);
    log10_p = p > 1e-290 ? std::log10(p) : std::min(0.0, std::log10(2.0) + log10_tail);
    return p;
}

bool dispersion_law_holds(std::int64_t seeds, std::int64_t n, std::int64_t t, std::int64_t total)
{
    // With the trials a = seeds x n, a t < 5 T is a <= (5 T - 1) / t in
    // whole numbers, which never forms a t: that can take 129 bits.
    const wide trials = static_cast<wide>(seeds) * static_cast<wide>(n), five = 5 * static_cast<wide>(total);
    auto enough = [&](std::int64_t tickets) {
        return tickets > 0 && trials > (five - 1) / static_cast<wide>(tickets);
    };
    return enough(t) && enough(total - t);
}

std::vector<double> simulated_dispersion_sums(std::int64_t seeds, std::int64_t n, std::int64_t rare,
                                              std::int64_t total)
{
    // The seeds' terms depend on their wins alone, so a study is drawn as
    // the number of its seeds at each count of wins: a multinomial draw
    // made of binomial ones, as Pearson's tables are, the seeds with w wins
    // among those with w or more.  Counting from the rarer side, the wins
    // where they are few and the losses where those are (the term of L = n
    // - W losses with T - t tickets is W's with t), the first draw places
    // nearly all the seeds and a study takes a few draws, whatever the
    // number of seeds.
    const boost::math::binomial_distribution<double> law(static_cast<double>(n),
                                                         static_cast<double>(rare) / static_cast<double>(total));
    // For each count w from 0: the chance of w among w or more, the chance
    // of more, and the seed's term; taken as the draws come to them.
    std::vector<double> chance, more, term;
    double tail = 1;
    auto next_count = [&] {
        const std::int64_t w = static_cast<std::int64_t>(chance.size());
        const double beyond = w < n ? boost::math::cdf(boost::math::complement(law, static_cast<double>(w))) : 0;
        chance.push_back(boost::math::pdf(law, static_cast<double>(w)) / tail);
        more.push_back(beyond / tail);
        term.push_back(static_cast<double>(squared_deviation(w, n, rare, total)));
        tail = beyond;
    };
    std::mt19937_64 g(lottery::simulation_seed);
    next_count();
    // The first draw, of all the seeds, is the same law in every study.
    const lottery::binomial_law first = lottery::binomial_of(seeds, chance[0], more[0]);
    std::vector<double> sums;
    for (int b = 0; b < lottery::simulated_draws; b++) {
        double sum = 0;
        std::int64_t left = seeds;
        for (std::size_t w = 0; left > 0; w++) {
            if (w == chance.size())
                next_count();
            // Where nothing is left beyond w, the rest are all at w.
            const std::int64_t placed = more[w] <= 0 ? left
                                        : w == 0     ? lottery::binomial_draw(g, first)
                                                     : lottery::binomial_draw(g, left, chance[w], more[w]);
            sum += static_cast<double>(placed) * term[w];
            left -= placed;
        }
        sums.push_back(sum);
    }
    std::sort(sums.begin(), sums.end());
    return sums;
}

bool dispersion_simulable(double dispersion, std::int64_t seeds, std::int64_t n, std::int64_t t, std::int64_t total)
{
    return !std::isnan(dispersion) && seeds > 0 && n > 0 && t > 0 && t < total && !(n == 1 && t == total - t);
}

double simulated_dispersion_p_value(const std::vector<double> &sums, double dispersion, std::int64_t seeds,
                                    std::int64_t n, std::int64_t t, std::int64_t total)
{
    // The draws' sums of terms are compared with the dispersion times the
    // scale, in doubles, whose rounding the margin for ties covers: ties in
    // exact arithmetic count as ties, though the same terms summed in
    // another order may differ in the last bits.
    const double scale = static_cast<double>(dispersion_scale(seeds, n, t, total));
    const double low = (dispersion - 1e-9 * dispersion) * scale, high = (dispersion + 1e-9 * dispersion) * scale;
    const auto at_most = std::upper_bound(sums.begin(), sums.end(), high) - sums.begin();
    const auto at_least = sums.end() - std::lower_bound(sums.begin(), sums.end(), low);
    const double draws = lottery::simulated_draws + 1;
    return std::min(1.0, 2 * std::min(static_cast<double>(1 + at_most) / draws,
                                      static_cast<double>(1 + at_least) / draws));
}

double simulated_dispersion_p_value(double dispersion, std::int64_t seeds, std::int64_t n, std::int64_t t,
                                    std::int64_t total)
{
    if (!dispersion_simulable(dispersion, seeds, n, t, total))
        return NAN;
    const std::vector<double> sums = simulated_dispersion_sums(seeds, n, std::min(t, total - t), total);
    return simulated_dispersion_p_value(sums, dispersion, seeds, n, t, total);
}

namespace {

// Pearson's test of the wins summed over the seeds; clients without
// tickets cannot win and take no part, as in each seed's own test.
void pooled_test(const results &r, int holders, summary &s)
{
    const std::size_t k = r.clients(), count = r.seeds.size();
    const std::int64_t total = r.total();
    const double n = static_cast<double>(r.lotteries), seeds = static_cast<double>(count);
    s.pooled_dof = holders - 1;
    s.pooled_chi_square = s.pooled_p_value = s.pooled_log10_p_value = NAN;
    s.pooled_p_value_even = s.pooled_log10_p_value_even = NAN;
    bool enough = s.pooled_dof > 0;
    double chi = 0;
    std::vector<std::int64_t> tickets, wins;
    for (std::size_t i = 0; i < k; i++) {
        if (r.tickets[i] == 0)
            continue;
        std::int64_t sum = 0;
        for (std::size_t j = 0; j < count; j++)
            sum += r.wins[j * k + i];
        tickets.push_back(r.tickets[i]);
        wins.push_back(sum);
        const double e = seeds * n * static_cast<double>(r.tickets[i]) / static_cast<double>(total);
        enough = enough && e >= 5;
        chi += (static_cast<double>(sum) - e) * (static_cast<double>(sum) - e) / e;
    }
    if (enough) {
        s.pooled_chi_square = chi;
        s.pooled_p_value = lottery::chi_square_p_value(chi, s.pooled_dof);
        s.pooled_log10_p_value = lottery::log10_chi_square_p_value(chi, s.pooled_dof);
        // The lower tail as lottery-report gives it: exact where the
        // tables can be listed, where the law's is off.
        const lottery::pearson_test t = lottery::pearson(tickets, wins);
        s.pooled_p_value_even = t.p_value_even;
        s.pooled_log10_p_value_even = t.log10_p_value_even;
        s.pooled_even_exact = t.exact_even;
    }
}

// The mean, spread and quantiles of the client's shares, which it
// reorders, and the binomial law's spread.
void share_spread(std::vector<double> &shares, std::int64_t wins, std::int64_t lotteries, double p,
                  client_summary &c)
{
    const double n = static_cast<double>(lotteries), seeds = static_cast<double>(shares.size());
    c.share_mean = static_cast<double>(wins) / (n * seeds);
    double squares = 0;
    for (double x : shares)
        squares += (x - c.share_mean) * (x - c.share_mean);
    c.share_sd = shares.size() > 1 ? std::sqrt(squares / (seeds - 1)) : NAN;
    c.binomial_sd = std::sqrt(p * (1 - p) / n);
    c.share_q05 = select_quantile(shares, 0.05);
    c.share_q50 = select_quantile(shares, 0.50);
    c.share_q95 = select_quantile(shares, 0.95);
}

// The binomial law's 5% and 95% quantiles of the share, and the seeds
// whose wins fall outside them.
void binomial_band(const results &r, std::size_t i, double p, client_summary &c)
{
    const std::size_t k = r.clients(), count = r.seeds.size();
    const std::int64_t lotteries = r.lotteries;
    const double n = static_cast<double>(lotteries);
    const std::int64_t low = binomial_quantile(lotteries, p, 0.05), high = binomial_quantile(lotteries, p, 0.95);
    c.binomial_q05 = static_cast<double>(low) / n;
    c.binomial_q95 = static_cast<double>(high) / n;
    std::int64_t outside = 0;
    for (std::size_t j = 0; j < count; j++)
        outside += r.wins[j * k + i] < low || r.wins[j * k + i] > high ? 1 : 0;
    c.outside_band = fraction(outside, count);
}

// The dispersion and its p-value: the gamma law's where the client's
// expected wins and losses over the study are 5 or more, and there 20
// seeds or more; elsewhere by simulation, which holds for any number of
// seeds.
double dispersion_of(const results &r, std::size_t i, std::int64_t total)
{
    const std::size_t k = r.clients(), count = r.seeds.size();
    const std::int64_t lotteries = r.lotteries, t = r.tickets[i], seeds = static_cast<std::int64_t>(count);
    if (t <= 0 || t >= total)
        return NAN;
    long double sum = 0;
    for (std::size_t j = 0; j < count; j++)
        sum += squared_deviation(r.wins[j * k + i], lotteries, t, total);
    return static_cast<double>(sum / dispersion_scale(seeds, lotteries, t, total));
}

// The dispersions' p-values by simulation, NaN where the gamma law serves
// or none can be had: the law drawn once for each rarer side's tickets,
// in list order of the clients that first need it, for at most
// simulated_laws of them; `past` marks the clients left without one.
std::vector<double> simulated_p_values(const results &r, std::int64_t total, std::vector<bool> &past)
{
    const std::size_t k = r.clients();
    const std::int64_t n = r.lotteries, seeds = static_cast<std::int64_t>(r.seeds.size());
    std::vector<double> out(k, NAN), dispersion(k, NAN);
    std::vector<std::int64_t> rares;  // in the order first needed
    std::unordered_map<std::int64_t, std::vector<std::size_t>> needing;
    for (std::size_t i = 0; i < k; i++) {
        const std::int64_t t = r.tickets[i];
        dispersion[i] = dispersion_of(r, i, total);
        if (dispersion_law_holds(seeds, n, t, total) || !dispersion_simulable(dispersion[i], seeds, n, t, total))
            continue;
        std::vector<std::size_t> &clients = needing[std::min(t, total - t)];
        if (clients.empty())
            rares.push_back(std::min(t, total - t));
        clients.push_back(i);
    }
    past.assign(k, false);
    for (std::size_t l = 0; l < rares.size(); l++) {
        const std::vector<std::size_t> &clients = needing[rares[l]];
        if (l >= simulated_laws) {
            for (std::size_t i : clients)
                past[i] = true;
            continue;
        }
        const std::vector<double> sums = simulated_dispersion_sums(seeds, n, rares[l], total);
        for (std::size_t i : clients)
            out[i] = simulated_dispersion_p_value(sums, dispersion[i], seeds, n, r.tickets[i], total);
    }
    return out;
}

// Client i's wins in each seed, as (wins, seeds) pairs in increasing order.
std::vector<std::pair<std::int64_t, std::int64_t>> wins_of(const results &r, std::size_t i)
{
    const std::size_t k = r.clients();
    std::map<std::int64_t, std::int64_t> seeds;
    for (std::size_t j = 0; j < r.seeds.size(); j++)
        seeds[r.wins[j * k + i]]++;
    return {seeds.begin(), seeds.end()};
}

void dispersion_test(const results &r, std::size_t i, std::int64_t total, double p, double simulated, bool past,
                     client_summary &c)
{
    c.dispersion = c.dispersion_p_value = NAN;
    if (!inside(p))
        return;
    const std::size_t count = r.seeds.size();
    const std::int64_t lotteries = r.lotteries, t = r.tickets[i], seeds = static_cast<std::int64_t>(count);
    c.dispersion = dispersion_of(r, i, total);
    if (!dispersion_law_holds(seeds, lotteries, t, total)) {
        c.dispersion_p_value = simulated;
        c.dispersion_p_simulated = !std::isnan(c.dispersion_p_value);
        c.dispersion_p_past_laws = past;
    } else if (count >= 20) {
        c.dispersion_p_value = dispersion_p_value(c.dispersion, seeds, lotteries, p);
        if (lotteries == 1 || c.dispersion_p_value < dispersion_exact_below)
            c.dispersion_p_value = exact_dispersion_p_value(wins_of(r, i), lotteries, t, total,
                                                            c.dispersion_log10_p_value);
    }
    if (std::isnan(c.dispersion_log10_p_value))
        c.dispersion_log10_p_value = std::log10(c.dispersion_p_value);
}

// The figures of the client's waits pooled over the seeds, their memory
// test and the seeds whose own memory test's p-value is below 0.05.
void wait_tests(const results &r, std::size_t i, std::int64_t total, double p, client_summary &c)
{
    const std::int64_t t = r.tickets[i];
    // Without the waits, the geometric law's figures are still the pool's.
    c.wait = lottery::figures(r.waits_known ? r.pooled[i] : lottery::client_waits(), t, total);
    if (!r.waits_known)
        return;
    c.memory = lottery::test_memory(r.pooled[i], t, total);
    const std::size_t k = r.clients(), count = r.seeds.size();
    std::int64_t remembered = 0;
    for (std::size_t j = 0; j < count; j++)
        remembered += r.memory_p[j * k + i] < 0.05 ? 1 : 0;
    c.memory_p_below_0_05 = inside(p) ? fraction(remembered, count) : NAN;
}

// Client i's figures; `shares` is room for its share in each seed.
client_summary summarize_client(const results &r, std::size_t i, std::int64_t total, std::int64_t stride,
                                const stride_maxima &stride_max, double simulated, bool past,
                                std::vector<double> &shares)
{
    const std::size_t k = r.clients(), count = r.seeds.size();
    const std::int64_t lotteries = r.lotteries, t = r.tickets[i];
    const double n = static_cast<double>(lotteries), p = static_cast<double>(t) / static_cast<double>(total);
    client_summary c;
    c.tickets = t;
    c.expected_share = p;
    // The sums that the figures below share, in one pass over the seeds.
    std::int64_t wins = 0, droughts = 0, short_chance = 0;
    wide deviation = 0;
    for (std::size_t j = 0; j < count; j++) {
        wins += r.wins[j * k + i];
        deviation += abs_deviation(r.wins[j * k + i], lotteries, t, total);
        droughts += r.droughts[j * k + i];
        short_chance += r.drought_p[j * k + i] < 0.05 ? 1 : 0;
        shares[j] = static_cast<double>(r.wins[j * k + i]) / n;
    }
    share_spread(shares, wins, lotteries, p, c);
    binomial_band(r, i, p, c);
    dispersion_test(r, i, total, p, simulated, past, c);
    c.drought_mean = static_cast<double>(droughts) / static_cast<double>(count);
    c.drought_chance_below_0_05 = inside(p) ? fraction(short_chance, count) : NAN;
    wait_tests(r, i, total, p, c);
    c.mean_abs_error = mean_abs_error(deviation, total, static_cast<std::int64_t>(count));
    c.binomial_abs_error = binomial_abs_error(lotteries, t, total);
    c.stride_abs_error = abs_error(stride, lotteries, t, total);
    c.stride_max_abs_error = stride_max.error.back()[i];
    c.stride_max_exact = stride_max.exact.back();
    return c;
}

// One verdict over all clients for the tests given per client, and for
// each seed's own memory tests.
void any_client(const results &r, summary &s)
{
    std::vector<double> memory, dispersion, memory_log10, dispersion_log10;
    for (const client_summary &c : s.clients) {
        memory.push_back(c.memory.p_value);
        dispersion.push_back(c.dispersion_p_value);
        memory_log10.push_back(c.memory.log10_p_value);
        dispersion_log10.push_back(c.dispersion_log10_p_value);
    }
    s.memory_p_any = lottery::any_p_value(memory);
    s.dispersion_p_any = lottery::any_p_value(dispersion);
    s.memory_log10_p_any = lottery::any_log10_p_value(memory_log10);
    s.dispersion_log10_p_any = lottery::any_log10_p_value(dispersion_log10);
    const std::size_t k = r.clients();
    std::int64_t tested = 0, below = 0;
    std::vector<double> seed(k);
    for (std::size_t j = 0; j < r.seeds.size(); j++) {
        std::copy_n(r.memory_p.begin() + static_cast<std::ptrdiff_t>(j * k), k, seed.begin());
        const double p = lottery::any_p_value(seed);
        tested += std::isnan(p) ? 0 : 1;
        below += p < 0.05 ? 1 : 0;
    }
    if (tested > 0 && r.waits_known)
        s.memory_p_any_below_0_05 = fraction(below, r.seeds.size());
}

// The seeds' scans of lags: how many found a dependence at 0.05, and,
// among those, the test found strongest in the most seeds (ties to the
// smaller lags).  A seed that found none names no test worth counting.
// The traces the seeds gave that differ, by their hashes: a trace the
// same as an earlier seed's winner for winner counts once.  A trace that
// repeats another shifted by some lotteries has a hash of its own.
std::int64_t distinct_traces(const results &r)
{
    if (!r.traces_known)
        return -1;
    std::vector<trace_hash> hashes;
    hashes.reserve(r.seeds.size());
    for (const seed_result &sr : r.seeds)
        hashes.push_back(sr.trace);
    std::sort(hashes.begin(), hashes.end());
    return std::unique(hashes.begin(), hashes.end()) - hashes.begin();
}

void lag_figures(const results &r, summary &s)
{
    s.max_lag = r.max_lag;
    if (r.max_lag <= 0)
        return;
    std::map<std::pair<int, int>, std::int64_t> strongest;
    std::int64_t tested = 0;
    for (const seed_result &sr : r.seeds) {
        if (sr.lag_a == 0)
            continue;
        tested++;
        if (sr.lag_p < 0.05)
            strongest[{sr.lag_a, sr.lag_b}]++;
    }
    if (tested == 0)
        return;
    for (const auto &[lags, seeds] : strongest)
        s.lags_significant += seeds;
    s.lags_p_below_0_05 = fraction(s.lags_significant, r.seeds.size());
    for (const auto &[lags, seeds] : strongest)
        if (seeds > s.lags_seeds) {
            s.lags_a = lags.first;
            s.lags_b = lags.second;
            s.lags_seeds = seeds;
        }
}

void pooled_lag_figures(const results &r, summary &s)
{
    if (r.max_lag <= 0 || r.lags_pooled.max_lag != r.max_lag)
        return;
    s.lags_pooled_known = true;
    s.lags_pooled = lottery::scan_tables(r.lags_pooled, lottery::group_for_lags(r.tickets));
}

// The clients' figures and the pooled test where the pool changed.
void changing_summary(const results &r, summary &s)
{
    s.pool_changes = static_cast<std::int64_t>(r.pools.size()) - 1;
    changing_pooled_test(r, s);
    std::vector<double> shares(r.seeds.size());
    const std::size_t k = r.clients(), count = r.seeds.size();
    const changing_stride stride = stride_under(r.pools, {r.lotteries});
    for (std::size_t i = 0; i < k; i++) {
        client_summary c;
        c.tickets = r.tickets[i];
        std::int64_t droughts = 0, short_chance = 0, remembered = 0;
        for (std::size_t j = 0; j < count; j++) {
            droughts += r.droughts[j * k + i];
            short_chance += r.drought_p[j * k + i] < 0.05 ? 1 : 0;
            remembered += r.memory_p[j * k + i] < 0.05 ? 1 : 0;
        }
        c.drought_mean = static_cast<double>(droughts) / static_cast<double>(count);
        changing_client(r, i, stride, shares, c);
        const bool chance = c.binomial_sd > 0;
        c.drought_chance_below_0_05 = chance ? fraction(short_chance, count) : NAN;
        if (r.waits_known)
            c.memory_p_below_0_05 = chance ? fraction(remembered, count) : NAN;
        if (std::isnan(c.dispersion_log10_p_value))
            c.dispersion_log10_p_value = std::log10(c.dispersion_p_value);
        s.clients.push_back(c);
    }
    any_client(r, s);
    lag_figures(r, s);
    pooled_lag_figures(r, s);
}

}  // namespace

summary summarize(const results &r)
{
    summary s;
    const std::size_t count = r.seeds.size();
    s.seeds = static_cast<std::int64_t>(count);
    s.first_seed = r.seeds.front().seed;
    s.last_seed = r.seeds.back().seed;
    s.lotteries = r.lotteries;
    s.distinct_traces = distinct_traces(r);

    int holders = 0;
    for (std::int64_t t : r.tickets)
        holders += t > 0 ? 1 : 0;
    std::int64_t below = 0;
    for (const seed_result &sr : r.seeds)
        below += sr.p_value < 0.05 ? 1 : 0;
    s.p_below_0_05 = holders > 1 ? fraction(below, count) : NAN;
    if (!r.pools.empty()) {
        changing_summary(r, s);
        return s;
    }
    pooled_test(r, holders, s);

    const std::int64_t total = r.total();
    const std::vector<std::int64_t> stride = stride_wins(r.tickets, r.lotteries);
    // At the fan's points, so that a figure that is a lower bound is the
    // fan's own at the last point.
    const stride_maxima stride_max = stride_max_at_last(r.tickets, sample_points(r.lotteries));
    std::vector<bool> past;
    const std::vector<double> simulated = simulated_p_values(r, total, past);
    std::vector<double> shares(count);
    for (std::size_t i = 0; i < r.clients(); i++)
        s.clients.push_back(summarize_client(r, i, total, stride[i], stride_max, simulated[i], past[i], shares));
    any_client(r, s);
    lag_figures(r, s);
    pooled_lag_figures(r, s);
    return s;
}

namespace {

void print_lags(FILE *f, const summary &s)
{
    using lottery::cell;
    if (s.max_lag < 0) {
        std::fprintf(f, "\ndependence on earlier lotteries: not known, some seeds were not scanned\n");
        return;
    }
    std::fprintf(f, "\ndependence on earlier lotteries, each seed scanned for lags 1 to %d\n", s.max_lag);
    std::fprintf(f, "seeds whose smallest adjusted p-value is below 0.05: %s\n", cell("%.4f", s.lags_p_below_0_05).c_str());
    if (s.lags_a > 0)
        std::fprintf(f, "strongest most often, among the %s seeds below 0.05: %s, in %s of them\n",
                     lottery::with_commas(s.lags_significant).c_str(), lottery::lags_named(s.lags_a, s.lags_b).c_str(),
                     lottery::with_commas(s.lags_seeds).c_str());
    else if (!std::isnan(s.lags_p_below_0_05))
        std::fprintf(f, "no seed found a dependence at the 0.05 level, so none names a strongest test\n");
    else
        std::fprintf(f, "no seed's trace was long enough for a test\n");
}

// The scan of the seeds' tables summed, with what it takes for granted.
void print_pooled_lags(FILE *f, const summary &s)
{
    if (!s.lags_pooled_known) {
        std::fprintf(f, "\ndependence on earlier lotteries, pooled over the seeds: not known, %s\n",
                     s.max_lag < 0 ? "some seeds were not scanned" : "the seeds' tables were not kept");
        return;
    }
    lottery::print_lags(f, s.lags_pooled, "pooled over the seeds");
    std::fprintf(f, "(pooled: the seeds' tables added up, as one trace of all their trials; exact\n"
                    " under a fair lottery only where the seeds are independent of each other)\n");
    if (s.lags_pooled.changing)
        std::fprintf(f, "(the pool changed: each row is held against its own trials' pools, and the\n"
                        " categories are the start-up pool's)\n");
    if (s.distinct_traces >= 0 && s.distinct_traces < s.seeds)
        std::fprintf(f, "(but the seeds repeat each other: %s seeds gave %s distinct trace%s)\n",
                     lottery::with_commas(s.seeds).c_str(), lottery::with_commas(s.distinct_traces).c_str(),
                     s.distinct_traces == 1 ? "" : "s");
}

// The block of the clients' spread against the binomial law (under a
// changing pool the Poisson-binomial law) and their droughts, with the
// dispersion's verdict over clients.
void print_spread(FILE *f, const summary &s)
{
    using lottery::cell;
    std::fprintf(f, "\nspread against the %s law, and the longest droughts\n",
                 s.pool_changes > 0 ? "Poisson-binomial" : "binomial");
    std::fprintf(f, "%6s %10s %9s %13s %25s\n", "client", "dispersion", "p-value", "mean drought",
                 "seeds with chance < 0.05");
    bool simulated = false, past = false;
    for (std::size_t i = 0; i < s.clients.size(); i++) {
        const client_summary &c = s.clients[i];
        simulated = simulated || c.dispersion_p_simulated;
        past = past || c.dispersion_p_past_laws;
        // The mark takes the space after the p-value, so that the digits
        // stay in their column.
        std::fprintf(f, "%6zu %10s %9s%s%13s %25s\n", i + 1, cell("%.4f", c.dispersion).c_str(),
                     lottery::p_value_cell("%.4g", c.dispersion_p_value, c.dispersion_log10_p_value).c_str(),
                     c.dispersion_p_simulated ? "*" : " ",
                     cell("%.2f", c.drought_mean).c_str(), cell("%.4f", c.drought_chance_below_0_05).c_str());
    }
    std::fprintf(f, "dispersion, any client: p-value %s (the smallest p-value times the clients)\n",
                 lottery::p_value_cell("%.4g", s.dispersion_p_any, s.dispersion_log10_p_any).c_str());
    static_assert(lottery::simulated_draws == 10000, "the footnote names the number of draws");
    if (simulated)
        std::fprintf(f, "(* by simulation: 10,000 studies under the fair law, as the client's expected\n"
                        " wins or losses over the study are below 5)\n");
    static_assert(simulated_laws == 1000, "the footnote names the number of laws");
    if (past)
        std::fprintf(f, "(- past the first 1,000 different tickets that need a simulation: none is drawn\n"
                        " for more)\n");
}

// The seeds' own shares' tests and the pooled test, in both tails.
void print_pooled(FILE *f, const summary &s)
{
    using lottery::cell;
    std::fprintf(f, "\nseeds whose chi-square p-value is below 0.05: %s\n", cell("%.4f", s.p_below_0_05).c_str());
    std::fprintf(f, "pooled chi-square: %s with %d degree%s of freedom, p-value %s\n",
                 cell("%.4f", s.pooled_chi_square).c_str(), s.pooled_dof, s.pooled_dof == 1 ? "" : "s",
                 lottery::p_value_cell("%.4g", s.pooled_p_value, s.pooled_log10_p_value).c_str());
    if (s.pooled_p_value_even < 0.05)
        std::fprintf(f, "the pooled shares are more even than chance allows: p-value %s%s\n"
                        " (a fair lottery is rarely this even: the chance of a chi-square as small)\n%s",
                     lottery::p_value_cell("%.2g", s.pooled_p_value_even, s.pooled_log10_p_value_even).c_str(),
                     s.pooled_even_exact ? "*" : "",
                     s.pooled_even_exact ? "(* exact: summed over every table of wins under the fair law)\n" : "");
}

}  // namespace

void print_table(FILE *f, const summary &s, const std::vector<std::string> &command)
{
    using lottery::cell;
    // Under a changing pool the columns name the Poisson-binomial law "law".
    const bool changing = s.pool_changes > 0;
    std::fprintf(f, "%s seed%s (%d to %d) of %s %s each\n", lottery::with_commas(s.seeds).c_str(),
                 s.seeds == 1 ? "" : "s", s.first_seed, s.last_seed, lottery::with_commas(s.lotteries).c_str(),
                 s.lotteries == 1 ? "lottery" : "lotteries");
    if (!command.empty())
        std::fprintf(f, "command: %s\n", lottery::shell_words(command).c_str());
    // Before every figure over the seeds, which takes each seed as a
    // sample of its own.
    if (s.distinct_traces >= 0 && s.distinct_traces < s.seeds)
        std::fprintf(f, "seeds that repeat each other: %s seeds gave %s distinct trace%s; the figures\n"
                        " over seeds count each seed as an independent sample\n",
                     lottery::with_commas(s.seeds).c_str(), lottery::with_commas(s.distinct_traces).c_str(),
                     s.distinct_traces == 1 ? "" : "s");
    if (s.pool_changes > 0)
        std::fprintf(f, "the pool changed %s time%s, the same in every seed; the tickets are the first\n"
                        " pool's, and the law is the Poisson-binomial law of each lottery's own pool\n",
                     lottery::with_commas(s.pool_changes).c_str(), s.pool_changes == 1 ? "" : "s");

    std::fprintf(f, "\nshare of wins over the seeds\n");
    std::fprintf(f, "%6s %10s %9s %9s %9s %12s\n", "client", "tickets", "entitled", "mean", "sd",
                 changing ? "law sd" : "binomial sd");
    for (std::size_t i = 0; i < s.clients.size(); i++) {
        const client_summary &c = s.clients[i];
        std::fprintf(f, "%6zu %10lld %9s %9s %9s %12s\n", i + 1, static_cast<long long>(c.tickets),
                     cell("%.6f", c.expected_share).c_str(), cell("%.6f", c.share_mean).c_str(),
                     cell("%.6f", c.share_sd).c_str(), cell("%.6f", c.binomial_sd).c_str());
    }

    std::fprintf(f, "\nquantiles of the share over the seeds, and the %s law's\n",
                 changing ? "Poisson-binomial" : "binomial");
    std::fprintf(f, "%6s %9s %9s %9s %12s %12s %8s\n", "client", "5%", "50%", "95%",
                 changing ? "law 5%" : "binomial 5%", changing ? "law 95%" : "binomial 95%", "outside");
    for (std::size_t i = 0; i < s.clients.size(); i++) {
        const client_summary &c = s.clients[i];
        std::fprintf(f, "%6zu %9s %9s %9s %12s %12s %8s\n", i + 1, cell("%.6f", c.share_q05).c_str(),
                     cell("%.6f", c.share_q50).c_str(), cell("%.6f", c.share_q95).c_str(),
                     cell("%.6f", c.binomial_q05).c_str(), cell("%.6f", c.binomial_q95).c_str(),
                     cell("%.4f", c.outside_band).c_str());
    }

    print_spread(f, s);

    std::fprintf(f, "\nwaits between wins, pooled over the seeds\n");
    const waits_columns w = waits_of(s);
    lottery::print_waits(f, w.figures, w.tests, &w.below);
    std::fprintf(f, "memory, any client: p-value %s (the smallest p-value times the clients);\n"
                    " seeds whose own, so adjusted, is below 0.05: %s\n",
                 lottery::p_value_cell("%.4g", s.memory_p_any, s.memory_log10_p_any).c_str(),
                 cell("%.4f", s.memory_p_any_below_0_05).c_str());

    std::fprintf(f, "\nabsolute error after %s %s: |wins - entitled wins|\n", lottery::with_commas(s.lotteries).c_str(),
                 s.lotteries == 1 ? "lottery" : "lotteries");
    std::fprintf(f, "%6s %13s %13s %11s %11s\n", "client", "lottery mean", changing ? "law mean" : "binomial law",
                 "stride", "stride max");
    bool bound = false;
    for (std::size_t i = 0; i < s.clients.size(); i++) {
        const client_summary &c = s.clients[i];
        bound = bound || !c.stride_max_exact;
        std::fprintf(f, "%6zu %13s %13s %11s %11s%s\n", i + 1, cell("%.4f", c.mean_abs_error).c_str(),
                     cell("%.4f", c.binomial_abs_error).c_str(), cell("%.4f", c.stride_abs_error).c_str(),
                     cell("%.4f", c.stride_max_abs_error).c_str(), c.stride_max_exact ? "" : "+");
    }
    if (bound)
        std::fprintf(f, "(+ at least: the schedule is too long to follow to the end; the largest error\n"
                        " over its decisions followed and at the fan's points, a lower bound)\n");

    print_pooled(f, s);
    if (changing) {
        std::fprintf(f, "(outside: the seeds whose wins lie outside the law's 5%%-95%% range)\n");
        std::fprintf(f, "(dispersion: the mean over seeds of (wins - expected)^2 / the law's variance,\n"
                        " about 1 when the seeds spread as the law says; p-value two-sided)\n");
    } else {
        std::fprintf(f, "(outside: the seeds whose wins lie outside the binomial 5%%-95%% range)\n");
        std::fprintf(f, "(dispersion: the mean over seeds of (wins - expected)^2 / binomial variance,\n"
                        " about 1 when the seeds spread as the binomial law says; p-value two-sided)\n");
    }
    std::fprintf(f, "(chance: of a drought as long in a fair lottery, as lottery-report gives it)\n");
    std::fprintf(f, "(lottery mean: over the seeds; %s: the mean a fair lottery gives;\n"
                    " stride: a scheduler without chance that serves each client in its turn,\n"
                    " on the same tickets; stride max: its largest error over all the lotteries)\n",
                 changing ? "law mean" : "binomial law");
    if (s.max_lag != 0) {
        print_lags(f, s);
        print_pooled_lags(f, s);
    }
}

void print_json(FILE *f, const summary &s, const std::vector<std::string> &command)
{
    auto number = json_null;
    std::fprintf(f, "{\"seeds\": %lld, \"first_seed\": %d, \"last_seed\": %d, \"lotteries\": %lld, \"command\": ",
                 static_cast<long long>(s.seeds), s.first_seed, s.last_seed, static_cast<long long>(s.lotteries));
    if (command.empty()) {
        std::fputs("null", f);
    } else {
        std::fputc('[', f);
        for (std::size_t i = 0; i < command.size(); i++)
            std::fprintf(f, "%s%s", i == 0 ? "" : ", ", lottery::json_string(command[i]).c_str());
        std::fputc(']', f);
    }
    std::fprintf(f, ", \"distinct_traces\": %s",
                 s.distinct_traces >= 0 ? std::to_string(s.distinct_traces).c_str() : "null");
    if (s.pool_changes > 0)
        std::fprintf(f, ", \"pool_changes\": %lld", static_cast<long long>(s.pool_changes));
    std::fprintf(f, ", \"p_below_0_05\": %s, \"pooled_chi_square\": %s, \"pooled_p_value\": %s", number(s.p_below_0_05).c_str(),
                 number(s.pooled_chi_square).c_str(), number(s.pooled_p_value).c_str());
    std::fprintf(f, ", \"pooled_log10_p_value\": %s, \"pooled_p_value_even\": %s, \"pooled_log10_p_value_even\": %s",
                 number(s.pooled_log10_p_value).c_str(), number(s.pooled_p_value_even).c_str(),
                 number(s.pooled_log10_p_value_even).c_str());
    std::fprintf(f, ", \"pooled_p_value_even_exact\": %s", s.pooled_even_exact ? "true" : "false");
    std::fputs(", \"clients\": [", f);
    for (std::size_t i = 0; i < s.clients.size(); i++) {
        const client_summary &c = s.clients[i];
        std::fprintf(f,
                     "%s{\"tickets\": %lld, \"expected_share\": %s, \"share_mean\": %s, \"share_sd\": %s, "
                     "\"binomial_sd\": %s, \"share_q05\": %s, \"share_q50\": %s, \"share_q95\": %s, "
                     "\"binomial_q05\": %s, \"binomial_q95\": %s, \"outside_band\": %s, \"dispersion\": %s, "
                     "\"dispersion_p_value\": %s, \"dispersion_log10_p_value\": %s, \"dispersion_p_simulated\": %s, "
                     "\"drought_mean\": %s, "
                     "\"drought_chance_below_0_05\": %s, %s, "
                     "\"memory_p_below_0_05\": %s, \"mean_abs_error\": %s, \"binomial_abs_error\": %s, "
                     "\"stride_abs_error\": %s, \"stride_max_abs_error\": %s, \"stride_max_exact\": %s}",
                     i == 0 ? "" : ", ", static_cast<long long>(c.tickets), number(c.expected_share).c_str(),
                     number(c.share_mean).c_str(), number(c.share_sd).c_str(), number(c.binomial_sd).c_str(),
                     number(c.share_q05).c_str(), number(c.share_q50).c_str(), number(c.share_q95).c_str(),
                     number(c.binomial_q05).c_str(), number(c.binomial_q95).c_str(), number(c.outside_band).c_str(),
                     number(c.dispersion).c_str(), number(c.dispersion_p_value).c_str(),
                     number(c.dispersion_log10_p_value).c_str(), c.dispersion_p_simulated ? "true" : "false", number(c.drought_mean).c_str(),
                     number(c.drought_chance_below_0_05).c_str(),
                     lottery::waits_json(c.wait, c.memory, json_null).c_str(), number(c.memory_p_below_0_05).c_str(),
                     number(c.mean_abs_error).c_str(), number(c.binomial_abs_error).c_str(),
                     number(c.stride_abs_error).c_str(), number(c.stride_max_abs_error).c_str(),
                     c.stride_max_exact ? "true" : "false");
    }
    std::fprintf(f,
                 "], \"memory_p_value_any\": %s, \"memory_log10_p_value_any\": %s, \"dispersion_p_value_any\": %s, "
                 "\"dispersion_log10_p_value_any\": %s, \"memory_p_any_below_0_05\": %s",
                 number(s.memory_p_any).c_str(), number(s.memory_log10_p_any).c_str(), number(s.dispersion_p_any).c_str(),
                 number(s.dispersion_log10_p_any).c_str(), number(s.memory_p_any_below_0_05).c_str());
    if (s.max_lag != 0) {
        const std::string strongest = s.lags_a == 0 ? "null" :
                                      "{\"lags\": " + lottery::lags_list(s.lags_a, s.lags_b) +
                                          ", \"seeds\": " + std::to_string(s.lags_seeds) + "}";
        std::fprintf(f, ", \"max_lag\": %s, \"lags_p_below_0_05\": %s, \"lags_strongest\": %s",
                     s.max_lag > 0 ? std::to_string(s.max_lag).c_str() : "null", number(s.lags_p_below_0_05).c_str(),
                     s.max_lag > 0 ? strongest.c_str() : "null");
        std::fprintf(f, ", \"lags_pooled\": %s", s.lags_pooled_known ? lottery::lags_json(s.lags_pooled).c_str() : "null");
    }
    std::fputs("}\n", f);
}

}  // namespace study
