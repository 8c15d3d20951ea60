#include "analysis.h"

#include "pool_shares.h"

#include <boost/math/special_functions/gamma.hpp>

#include <algorithm>
#include <bit>
#include <cmath>
#include <memory>
#include <mutex>
#include <numbers>
#include <utility>

namespace lottery {

namespace {

void record(samples &s, const trace::reader &r)
{
    s.lotteries.push_back(r.lotteries());
    for (const trace::client &c : r.clients())
        s.wins.push_back(c.wins);
}

void take_sample(void *context, trace::reader &r)
{
    record(*static_cast<samples *>(context), r);
    r.notify_at = next_sample(r.lotteries());
}

// Q(m), the chance of no drought of d or more in m lotteries, obeys
//     Q(m) = 1 for m < d,  Q(d) = 1 - q^d,  Q(m) = Q(m-1) - p q^d Q(m-d-1):
// a run of d losses that ends at lottery m and no earlier one of that
// length is a win at m-d followed by d losses.  Only the last d+1 values
// are kept, in a ring where Q(m-d-1) holds the slot that Q(m) takes.
double exact_chance(std::int64_t n, std::int64_t d, double p)
{
    const double q = 1 - p, qd = std::pow(q, static_cast<double>(d)), r = p * qd;
    const std::size_t size = static_cast<std::size_t>(d) + 1;
    std::vector<double> last(size, 1.0);
    double q_m = 1 - qd;
    last[size - 1] = q_m;
    std::size_t slot = 0;
    for (std::int64_t m = d + 1; m <= n; m++) {
        q_m -= r * last[slot];
        last[slot] = q_m;
        if (++slot == size)
            slot = 0;
    }
    return 1 - q_m;
}

// log C(m, k) for a small k, without the rounding of lgamma at a large m.
double log_choose(double m, std::int64_t k)
{
    double sum = 0;
    for (std::int64_t i = 0; i < k; i++)
        sum += std::log((m - static_cast<double>(i)) / static_cast<double>(k - i));
    return sum;
}

// Inclusion and exclusion over the droughts of d or more, each counted
// from its start: the one at the first lottery (q^d), or one after a win
// (p q^d).  k such droughts fit in C(n - kd, k) ways after wins, and in
// C(n - kd, k - 1) ways with the first at the start.  Exact, with as many
// terms as droughts fit, and taken only where that is few.
double sum_chance(std::int64_t n, std::int64_t d, double p)
{
    const double log_qd = static_cast<double>(d) * std::log1p(-p), log_r = std::log(p) + log_qd;
    double chance = 0;
    for (std::int64_t k = 1; k * d + k - 1 <= n; k++) {
        double m = static_cast<double>(n - k * d);
        double term = std::exp(log_choose(m, k - 1) + log_qd + static_cast<double>(k - 1) * log_r);
        if (m >= static_cast<double>(k))
            term += std::exp(log_choose(m, k) + static_cast<double>(k) * log_r);
        chance += k % 2 == 1 ? term : -term;
    }
    return std::clamp(chance, 0.0, 1.0);
}

// The terms of sum_chance in logarithms: log of the k-th.
double log_term(std::int64_t n, std::int64_t d, std::int64_t k, double log_qd, double log_r)
{
    const double m = static_cast<double>(n - k * d);
    const double first = log_choose(m, k - 1) + log_qd + static_cast<double>(k - 1) * log_r;
    if (m < static_cast<double>(k))
        return first;
    const double second = log_choose(m, k) + static_cast<double>(k) * log_r;
    const double top = std::max(first, second);
    return top + std::log1p(std::exp(std::min(first, second) - top));
}

// The log of the term for a single drought, q^d (1 + (n - d) p): where it
// is small (below small_chance) the chance is nearly that term alone.
double log_first_term(std::int64_t n, std::int64_t d, double p)
{
    const double log_qd = static_cast<double>(d) * std::log1p(-p);
    return log_term(n, d, 1, log_qd, std::log(p) + log_qd);
}

constexpr double small_chance = 1e-6;

// The log of sum_chance's sum, taken as a multiple of its first term,
// where that term is below small_chance: then each term is at most about
// n p q^d, below small_chance, times the one before, the sum takes a few
// terms and keeps its relative precision, which 1 - Q(n) of exact_chance
// loses below about 1e-16 and a double loses below 1e-308.
double log_small_chance(std::int64_t n, std::int64_t d, double p)
{
    const double log_qd = static_cast<double>(d) * std::log1p(-p), log_r = std::log(p) + log_qd;
    const double first = log_term(n, d, 1, log_qd, log_r);
    double sum = 1;
    for (std::int64_t k = 2; k * d + k - 1 <= n; k++) {
        const double ratio = std::exp(log_term(n, d, k, log_qd, log_r) - first);
        sum += k % 2 == 1 ? ratio : -ratio;
        if (ratio < 1e-18)
            break;
    }
    return first + std::log(sum);
}

// Feller's asymptotic formula (An Introduction to Probability Theory, XIII.7):
// Q(n) ~ A / (1 + p x B) x^-n, where x is the root above 1 of
// p x (1 + qx + ... + (qx)^(d-1)) = 1, A that sum and B the sum of j (qx)^j.
// The root is found by bisection on t = log(q x), where the equation has
// no spurious root at x = 1/q, and everything is kept in logarithms.
double feller_chance(std::int64_t n, std::int64_t d, double p)
{
    const double q = 1 - p, dd = static_cast<double>(d);
    // log(1 + u + ... + u^(d-1)) for u = e^t.
    auto log_sum = [dd](double t) {
        if (t == 0)
            return std::log(dd);
        if (t > 0)
            return (dd - 1) * t + std::log1p(-std::exp(-dd * t)) - std::log1p(-std::exp(-t));
        return std::log(-std::expm1(dd * t)) - std::log(-std::expm1(t));
    };
    auto f = [&](double t) { return std::log(p / q) + t + log_sum(t); };  // increasing in t
    double lo = -1, hi = 1;
    while (f(lo) > 0)
        lo *= 2;
    while (f(hi) < 0)
        hi *= 2;
    for (int i = 0; i < 200; i++) {
        double mid = (lo + hi) / 2;
        if (mid <= lo || mid >= hi)
            break;
        (f(mid) < 0 ? lo : hi) = mid;
    }
    const double t = (lo + hi) / 2, log_x = t - std::log1p(-p);
    double b;
    if (std::fabs(dd * t) < 1e-4)
        b = dd * (dd - 1) / 2 + t * dd * (dd - 1) * (2 * dd - 1) / 6;
    else
        b = (dd * std::exp(dd * t) * std::expm1(t) - std::exp(t) * std::expm1(dd * t)) / (std::expm1(t) * std::expm1(t));
    // A = 1 / (p x) at the root.
    const double px = p * std::exp(log_x);
    const double log_q_n = -std::log(px) - std::log1p(px * b) - static_cast<double>(n) * log_x;
    return std::clamp(-std::expm1(log_q_n), 0.0, 1.0);
}


// log(n!) less Stirling's log(sqrt(2 pi n) (n/e)^n), after Loader ("Fast
// and accurate computation of binomial probabilities", 2000): with it and
// bd0 below a binomial probability keeps its precision where lgamma of a
// large n would lose it to cancellation.
double stirling_error(double n)
{
    if (n <= 15)
        return std::lgamma(n + 1) - (n + 0.5) * std::log(n) + n - 0.5 * std::log(2 * std::numbers::pi);
    const double nn = n * n;
    return (1.0 / 12 - (1.0 / 360 - (1.0 / 1260 - (1.0 / 1680 - 1.0 / 1188 / nn) / nn) / nn) / nn) / n;
}

// x log(x / m) + m - x, by its series where x is near m and the plain
// form would cancel.
double deviance(double x, double m)
{
    if (std::fabs(x - m) < 0.1 * (x + m)) {
        double v = (x - m) / (x + m), s = (x - m) * v, term = 2 * x * v;
        v *= v;
        for (int j = 1; j < 1000; j++) {
            term *= v;
            const double next = s + term / (2 * j + 1);
            if (next == s)
                return next;
            s = next;
        }
        return s;
    }
    return x * std::log(x / m) + m - x;
}

// The binomial probability of k in n trials of chance p, q = 1 - p.
double binomial_probability(std::int64_t k, std::int64_t n, double p, double q)
{
    const double kk = static_cast<double>(k), nn = static_cast<double>(n);
    if (k == 0)
        return std::exp(nn * std::log(q));
    if (k == n)
        return std::exp(nn * std::log(p));
    const double rest = nn - kk;
    const double log_f = stirling_error(nn) - stirling_error(kk) - stirling_error(rest) - deviance(kk, nn * p) -
                         deviance(rest, nn * q);
    return std::exp(log_f - 0.5 * std::log(2 * std::numbers::pi * kk * rest / nn));
}

// A double uniform on [0, 1) from the top 53 bits of a draw: the same on
// every machine, where std::uniform_real_distribution's is not promised.
double uniform(std::mt19937_64 &g) { return static_cast<double>(g() >> 11) * 0x1p-53; }

}  // namespace

std::int64_t next_sample(std::int64_t n)
{
    return n < 100 ? n + 1 : static_cast<std::int64_t>(std::ceil(static_cast<double>(n) * 1.05));
}

void sample_while_reading(trace::reader &r, samples &s)
{
    r.on_lottery = take_sample;
    r.context = &s;
    // A reader resumed inside the trace samples from the next point on.
    for (r.notify_at = 1; r.notify_at <= r.lotteries();)
        r.notify_at = next_sample(r.notify_at);
}

void end_samples(samples &s, const trace::reader &r)
{
    if (r.lotteries() > 0 && (s.lotteries.empty() || s.lotteries.back() != r.lotteries()))
        record(s, r);
}

// One walk along the stretches: the sums at each stretch's start are
// carried on to the next, and a number between two starts takes the
// sums at the first plus its lotteries past it times that pool's terms.
running_entitlement entitled_at(const std::vector<trace::stretch> &pools, const std::vector<double> &at)
{
    running_entitlement e;
    if (pools.empty())
        return e;
    const std::size_t k = pools.front().tickets.size();
    std::vector<double> p(k), pq(k), base_p(k, 0.0), base_pq(k, 0.0);
    auto terms = [&](std::size_t j) {
        for (std::size_t i = 0; i < k; i++) {
            p[i] = static_cast<double>(pools[j].tickets[i]) / static_cast<double>(pools[j].total);
            pq[i] = p[i] * (1 - p[i]);
        }
    };
    std::size_t j = 0;
    terms(0);
    for (const double n : at) {
        while (j + 1 < pools.size() && static_cast<double>(pools[j + 1].from) < n) {
            const double length = static_cast<double>(pools[j + 1].from - pools[j].from);
            for (std::size_t i = 0; i < k; i++) {
                base_p[i] += length * p[i];
                base_pq[i] += length * pq[i];
            }
            terms(++j);
        }
        const double past = n - static_cast<double>(pools[j].from);
        for (std::size_t i = 0; i < k; i++) {
            e.expected.push_back(base_p[i] + past * p[i]);
            e.variance.push_back(base_pq[i] + past * pq[i]);
        }
        e.stretch.push_back(j);
    }
    return e;
}

void add_waits(client_waits &to, const trace::client &c, std::int64_t lotteries)
{
    to.complete.add(c.waits);
    if (lotteries > c.last_win)
        to.unfinished.add(lotteries - c.last_win);
}

std::int64_t longest_drought(const trace::client &c, std::int64_t lotteries)
{
    return std::max(c.drought, lotteries - c.last_win);
}

double drought_chance(std::int64_t lotteries, std::int64_t drought, double share)
{
    if (lotteries <= 0 || !(share > 0 && share < 1))
        return NAN;
    if (drought <= 0)
        return 1;
    if (drought > lotteries)
        return 0;
    if (log_first_term(lotteries, drought, share) < std::log(small_chance))
        return std::exp(log_small_chance(lotteries, drought, share));
    if (lotteries <= exact_lotteries) {
        // The exact chance takes a pass over the lotteries; a study's seeds
        // of one length ask for the same few droughts with the same shares.
        return remembered(lotteries, drought, share, [&] { return exact_chance(lotteries, drought, share); });
    }
    // Where the drought is a twentieth of the run or more, at most twenty
    // fit and the sum is exact; where it is shorter, the run is long
    // against it and Feller's formula is good to far better than 1e-6.
    if (20 * drought >= lotteries)
        return sum_chance(lotteries, drought, share);
    return feller_chance(lotteries, drought, share);
}

double log10_drought_chance(std::int64_t lotteries, std::int64_t drought, double share)
{
    if (lotteries > 0 && share > 0 && share < 1 && drought > 0 && drought <= lotteries &&
        log_first_term(lotteries, drought, share) < std::log(small_chance))
        return log_small_chance(lotteries, drought, share) / std::numbers::ln10;
    return std::log10(drought_chance(lotteries, drought, share));
}

namespace {

// The smallest of the values that are defined, and how many are.
std::pair<double, std::size_t> smallest_defined(const std::vector<double> &values)
{
    double smallest = NAN;
    std::size_t defined = 0;
    for (double x : values)
        if (!std::isnan(x)) {
            defined++;
            smallest = std::isnan(smallest) ? x : std::min(smallest, x);
        }
    return {smallest, defined};
}

}  // namespace

double any_p_value(const std::vector<double> &p)
{
    const auto [smallest, defined] = smallest_defined(p);
    return defined == 0 ? NAN : std::min(1.0, smallest * static_cast<double>(defined));
}

double any_log10_p_value(const std::vector<double> &log10_p)
{
    const auto [smallest, defined] = smallest_defined(log10_p);
    return defined == 0 ? NAN : std::min(0.0, smallest + std::log10(static_cast<double>(defined)));
}

namespace {

// The shares' test as the stats carry it.
void take_shares_test(stats &s, const pearson_test &t)
{
    s.chi_square = t.chi_square;
    s.dof = t.dof;
    s.p_value = t.p_value;
    s.log10_p_value = t.log10_p_value;
    s.p_value_even = t.p_value_even;
    s.log10_p_value_even = t.log10_p_value_even;
    s.exact = t.exact;
    s.exact_even = t.exact_even;
    s.simulated = t.simulated;
    s.draws = t.draws;
}

// The memory tests' verdict over all clients.
void take_memory_verdict(stats &s)
{
    std::vector<double> memory;
    for (const client_stats &cs : s.clients)
        memory.push_back(cs.memory.p_value);
    s.memory_p_any = any_p_value(memory);
}

// The droughts' verdict over all clients, and its logarithm.
void take_drought_verdict(stats &s)
{
    std::vector<double> drought, drought_log10;
    for (const client_stats &cs : s.clients) {
        drought.push_back(cs.drought_p_value);
        drought_log10.push_back(cs.drought_log10_p_value);
    }
    s.drought_p_any = any_p_value(drought);
    s.drought_log10_p_any = any_log10_p_value(drought_log10);
}

// Client i's waits in a changing pool: its complete waits and the wait
// it ends with, both in the lotteries it held tickets in.
client_waits held_waits(const trace::reader &r, std::size_t i)
{
    const trace::client &c = r.clients()[i];
    client_waits w;
    w.complete.add(c.waits);
    const std::int64_t idle = c.idle + (c.tickets == 0 ? r.lotteries() - r.pools().back().from : 0);
    const std::int64_t unfinished = r.lotteries() - c.last_win - (idle - c.idle_at_win);
    if (unfinished > 0)
        w.unfinished.add(unfinished);
    return w;
}

// Whether client i held the same share in every lottery it held tickets
// in: then its waits are a fixed pool's, and the share is returned in
// `tickets` of `total`.
bool share_unchanged(const trace::reader &r, std::size_t i, std::int64_t &tickets, std::int64_t &total)
{
    __extension__ typedef __int128 wide;
    tickets = 0;
    total = 1;
    const std::vector<trace::stretch> &pools = r.pools();
    for (std::size_t j = 0; j < pools.size(); j++) {
        const std::int64_t end = j + 1 < pools.size() ? pools[j + 1].from : r.lotteries();
        const std::int64_t t = pools[j].tickets[i];
        if (end == pools[j].from || t == 0)
            continue;
        if (tickets == 0) {
            tickets = t;
            total = pools[j].total;
        } else if (static_cast<wide>(t) * total != static_cast<wide>(tickets) * pools[j].total) {
            return false;
        }
    }
    return true;
}

// The waits and the memory test of client i in a changing pool: a fixed
// pool's where its share never changed, else against its trials' shares,
// without the geometric law's figures.
void changing_waits(const trace::reader &r, std::size_t i, client_stats &cs)
{
    const client_waits w = held_waits(r, i);
    std::int64_t tickets = 0, total = 1;
    if (share_unchanged(r, i, tickets, total)) {
        cs.wait = figures(w, tickets, total);
        cs.memory = test_memory(w, tickets, total);
        return;
    }
    cs.wait = figures(w, 0, 1);  // a share of 0 has no geometric figures
    cs.memory = test_changing_memory(w, r.held_runs(i));
}

// The shares, droughts and waits of a pool that changed, against each
// lottery's own pool.
stats compute_changing(const trace::reader &r)
{
    stats s;
    s.changed = true;
    const std::int64_t lotteries = r.lotteries();
    const double n = static_cast<double>(lotteries);
    const pool_sums sums = sums_of(r.pools(), lotteries);
    std::vector<std::int64_t> wins;
    for (std::size_t i = 0; i < r.clients().size(); i++) {
        const trace::client &c = r.clients()[i];
        client_stats cs{};
        cs.expected_wins = sums.expected[i];
        cs.expected = n > 0 ? sums.expected[i] / n : NAN;
        cs.observed = n > 0 ? static_cast<double>(c.wins) / n : NAN;
        cs.z = sums.variance[i] > 0 ? (static_cast<double>(c.wins) - sums.expected[i]) / std::sqrt(sums.variance[i]) : NAN;
        cs.longest_drought = held_drought(r, i);
        const drought_chance_of chance = held_drought_chance(r.pools(), lotteries, i, cs.longest_drought);
        cs.drought_p_value = chance.p;
        cs.drought_log10_p_value = chance.log10_p;
        changing_waits(r, i, cs);
        wins.push_back(c.wins);
        s.clients.push_back(cs);
    }
    take_drought_verdict(s);
    take_memory_verdict(s);
    const pearson_test t = changing_test(r.pools(), lotteries, wins);
    take_shares_test(s, t);
    return s;
}

}  // namespace

stats compute(const trace::reader &r)
{
    // A pool that changed before the first lottery alone is a fixed pool.
    if (r.pools().size() > 1)
        return compute_changing(r);
    stats s;
    const std::int64_t lotteries = r.lotteries();
    const double n = static_cast<double>(lotteries);
    const double total = static_cast<double>(r.total());
    std::vector<std::int64_t> tickets, wins;
    for (const trace::client &c : r.clients()) {
        client_stats cs{};
        cs.expected = static_cast<double>(c.tickets) / total;
        cs.expected_wins = n * cs.expected;
        cs.observed = n > 0 ? static_cast<double>(c.wins) / n : NAN;
        double variance = cs.expected * (1 - cs.expected) / n;
        cs.z = n > 0 && variance > 0 ? (cs.observed - cs.expected) / std::sqrt(variance) : NAN;
        cs.longest_drought = longest_drought(c, lotteries);
        cs.drought_p_value = drought_chance(lotteries, cs.longest_drought, cs.expected);
        cs.drought_log10_p_value = log10_drought_chance(lotteries, cs.longest_drought, cs.expected);
        client_waits w;
        add_waits(w, c, lotteries);
        cs.wait = figures(w, c.tickets, r.total());
        cs.memory = test_memory(w, c.tickets, r.total());
        if (c.tickets > 0) {
            // Clients without tickets cannot win and take no part in the test.
            tickets.push_back(c.tickets);
            wins.push_back(c.wins);
        }
        s.clients.push_back(cs);
    }
    const pearson_test t = pearson(tickets, wins);
    take_shares_test(s, t);
    take_memory_verdict(s);
    take_drought_verdict(s);
    return s;
}

bool chi_square_law_holds(const std::vector<std::int64_t> &tickets, std::int64_t lotteries)
{
    __extension__ typedef unsigned __int128 wide;
    wide total = 0;
    for (std::int64_t t : tickets)
        total += static_cast<wide>(t);
    for (std::int64_t t : tickets)
        if (static_cast<wide>(lotteries) * static_cast<wide>(t) < 5 * total)
            return false;
    return true;
}

binomial_law binomial_of(std::int64_t n, double p, double q)
{
    binomial_law law;
    law.n = n;
    law.p = p;
    law.q = q;
    if (n <= 0 || p <= 0 || q <= 0)
        return law;
    law.mode = std::min(n, static_cast<std::int64_t>(std::floor((static_cast<double>(n) + 1) * p)));
    law.at_mode = binomial_probability(law.mode, n, p, q);
    law.odds = p / q;
    return law;
}

std::int64_t binomial_draw(std::mt19937_64 &g, std::int64_t n, double p, double q)
{
    return binomial_draw(g, binomial_of(n, p, q));
}

std::int64_t binomial_draw(std::mt19937_64 &g, const binomial_law &law)
{
    const std::int64_t n = law.n, mode = law.mode;
    if (n <= 0 || law.p <= 0)
        return 0;
    if (law.q <= 0)
        return n;
    // The terms are taken from the mode outwards, the larger side first,
    // so that the search takes about a standard deviation of steps and
    // the probabilities come from the mode's by ratios that do not
    // underflow before they matter.
    const double at_mode = law.at_mode, odds = law.odds;
    double u = uniform(g) - at_mode;
    if (u < 0)
        return mode;
    double up = at_mode, down = at_mode;
    std::int64_t high = mode, low = mode;
    while (high < n || low > 0) {
        if (high < n) {
            up *= static_cast<double>(n - high) / static_cast<double>(high + 1) * odds;
            high++;
            u -= up;
            if (u < 0)
                return high;
        }
        if (low > 0) {
            down *= static_cast<double>(low) / static_cast<double>(n - low + 1) / odds;
            low--;
            u -= down;
            if (u < 0)
                return low;
        }
    }
    // What rounding leaves of the last uniform's worth falls to the mode.
    return mode;
}

namespace {

// A whole number uniform on [0, bound), from draws of all 64 bits: those
// below 2^64 mod bound are drawn again, so that every remainder comes
// equally often.
std::uint64_t uniform_below(std::mt19937_64 &g, std::uint64_t bound)
{
    const std::uint64_t short_of = (0 - bound) % bound;
    for (;;)
        if (const std::uint64_t x = g(); x >= short_of)
            return x % bound;
}

// Pearson's statistic as the sum of every client's expected count, the
// term of a client that won nothing, and for each client that won the
// difference its wins make: a pass over the winners alone.
double sparse_statistic(const std::vector<std::int64_t> &wins, const std::vector<double> &expected)
{
    double chi = 0;
    for (double e : expected)
        chi += e;
    for (std::size_t i = 0; i < wins.size(); i++)
        if (wins[i] > 0) {
            const double d = static_cast<double>(wins[i]) - expected[i];
            chi += d * d / expected[i] - expected[i];
        }
    return chi;
}

// Whether a table is cheaper drawn lottery by lottery, a draw and a search
// of log2(clients) steps each, than client by client, a binomial draw each:
// where the lotteries are far fewer than the clients.
bool by_lotteries(std::size_t clients, std::int64_t lotteries)
{
    return static_cast<std::uint64_t>(lotteries) * std::bit_width(clients) < clients;
}

// Pearson's statistic of a table, summed in list order.
double statistic_of(const std::vector<std::int64_t> &w, const std::vector<double> &expected)
{
    double chi = 0;
    for (std::size_t i = 0; i < w.size(); i++) {
        const double d = static_cast<double>(w[i]) - expected[i];
        chi += d * d / expected[i];
    }
    return chi;
}

// The tables drawn client by client: a client's wins are binomial in the
// lotteries the clients before it left, with its share of the tickets they
// left, and the last client takes the rest.  A table costs a draw a client,
// whatever the number of lotteries.
std::vector<double> drawn_by_clients(const std::vector<std::int64_t> &tickets, std::int64_t lotteries,
                                     std::int64_t whole, const std::vector<double> &expected, int draws,
                                     std::uint64_t seed)
{
    const std::size_t k = tickets.size();
    std::mt19937_64 g(seed);
    std::vector<std::int64_t> table(k);
    std::vector<double> out;
    for (int b = 0; b < draws; b++) {
        std::int64_t left = lotteries, left_tickets = whole;
        for (std::size_t i = 0; i + 1 < k; i++) {
            const double share = static_cast<double>(tickets[i]) / static_cast<double>(left_tickets);
            const double rest = static_cast<double>(left_tickets - tickets[i]) / static_cast<double>(left_tickets);
            table[i] = binomial_draw(g, left, share, rest);
            left -= table[i];
            left_tickets -= tickets[i];
        }
        table[k - 1] = left;
        out.push_back(statistic_of(table, expected));
    }
    return out;
}

// The tables drawn lottery by lottery, each a ticket drawn from the whole
// pool, its holder found among the running sums of the tickets: a table
// costs its lotteries, each a search over the clients, and its statistic
// a pass over its winners.
std::vector<double> drawn_by_lotteries(const std::vector<std::int64_t> &tickets, std::int64_t lotteries,
                                       const std::vector<double> &expected, int draws, std::uint64_t seed)
{
    const std::size_t k = tickets.size();
    std::vector<std::uint64_t> upto(k);  // the tickets of the clients up to each, itself included
    std::uint64_t whole = 0;
    for (std::size_t i = 0; i < k; i++)
        upto[i] = whole += static_cast<std::uint64_t>(tickets[i]);
    double everyone = 0;
    for (double e : expected)
        everyone += e;
    std::mt19937_64 g(seed);
    std::vector<std::int64_t> table(k, 0);
    std::vector<std::size_t> winners;
    std::vector<double> out;
    for (int b = 0; b < draws; b++) {
        for (std::int64_t l = 0; l < lotteries; l++) {
            const std::uint64_t ticket = uniform_below(g, whole);
            const std::size_t i = static_cast<std::size_t>(std::upper_bound(upto.begin(), upto.end(), ticket) -
                                                           upto.begin());
            if (table[i]++ == 0)
                winners.push_back(i);
        }
        // In list order, as sparse_statistic sums the trace's own.
        std::sort(winners.begin(), winners.end());
        double chi = everyone;
        for (std::size_t i : winners) {
            const double d = static_cast<double>(table[i]) - expected[i];
            chi += d * d / expected[i] - expected[i];
            table[i] = 0;
        }
        winners.clear();
        out.push_back(chi);
    }
    return out;
}

// The law of Pearson's statistic over the tables of wins, as the
// statistics sorted and the chance of those below each; for drawn tables,
// each of the same chance, `below` is left empty.  `complete` is false
// where the enumeration gave up.
struct table_law {
    std::vector<double> statistics;
    std::vector<double> below;  // below[i]: the chance of statistics[0 .. i - 1], one more than them
    double left_out = 0;        // the chance of the tables not listed
    bool complete = true;
};

// Past these the enumeration gives up: more clients than its walk should
// go deep, or more steps than a second set of draws costs.
constexpr std::size_t enumerated_clients = 1000;
constexpr std::int64_t enumerated_steps = 1000000;
// A branch of a smaller chance is left out, and at most this much chance
// in all, so that a p-value is exact to it.
constexpr double least_table = 1e-13;
constexpr double left_out_chance = 1e-6;

// Every table of wins by a walk over the clients, the smaller holders
// first: a client's wins are binomial in the lotteries the clients before
// it left, with its share of the tickets they left (as the tables are
// drawn), taken outwards from the mode, and the last client takes the
// rest.  A branch whose chance falls below `least_table` is left out with
// the rest of its tail, and its chance counted; the walk gives up past
// `enumerated_steps` (each a table or a branch) or where more than `left_out_chance` is left out.
// So it is exact where the tables are few, or where most of the chance
// lies on a few of them: where a single table can hold a large share of
// it, which no number of draws places on the right side of a level.
table_law enumerated_law(const std::vector<std::int64_t> &tickets, std::int64_t lotteries,
                         const std::vector<double> &expected)
{
    table_law law;
    const std::size_t k = tickets.size();
    if (k > enumerated_clients) {
        law.complete = false;
        return law;
    }
    std::vector<std::size_t> order(k);
    for (std::size_t i = 0; i < k; i++)
        order[i] = i;
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return tickets[a] < tickets[b]; });
    // What the clients from the j-th on hold: their tickets, and the
    // statistic's terms where they win nothing, their expected counts.
    std::vector<std::int64_t> tickets_from(k + 1, 0);
    std::vector<double> expected_from(k + 1, 0);
    for (std::size_t j = k; j-- > 0;) {
        tickets_from[j] = tickets_from[j + 1] + tickets[order[j]];
        expected_from[j] = expected_from[j + 1] + expected[order[j]];
    }
    std::vector<std::pair<double, double>> tables;  // statistic, chance
    std::int64_t steps = 0;
    double left_out = 0;
    auto term = [&](std::size_t j, std::int64_t w) {
        const double d = static_cast<double>(w) - expected[order[j]];
        return d * d / expected[order[j]];
    };
    auto walk = [&](auto &self, std::size_t j, std::int64_t left, double chance, double chi) -> void {
        if (!law.complete || ++steps > enumerated_steps) {
            law.complete = false;
            return;
        }
        if (left == 0 || j + 1 == k) {
            tables.emplace_back(left == 0 ? chi + expected_from[j] : chi + term(j, left), chance);
            return;
        }
        const std::int64_t t = tickets[order[j]], all = tickets_from[j];
        const binomial_law b = binomial_of(left, static_cast<double>(t) / static_cast<double>(all),
                                           static_cast<double>(all - t) / static_cast<double>(all));
        double taken = 0;
        // Upwards from the mode, then downwards from the one below it.
        double at = b.at_mode;
        for (std::int64_t w = b.mode; w <= left && chance * at >= least_table; w++) {
            self(self, j + 1, left - w, chance * at, chi + term(j, w));
            taken += at;
            if (w < left)
                at *= static_cast<double>(left - w) / static_cast<double>(w + 1) * b.odds;
        }
        at = b.at_mode;
        for (std::int64_t w = b.mode; w > 0;) {
            at *= static_cast<double>(w) / static_cast<double>(left - w + 1) / b.odds;
            w--;
            if (chance * at < least_table)
                break;
            self(self, j + 1, left - w, chance * at, chi + term(j, w));
            taken += at;
        }
        left_out += chance * std::max(0.0, 1 - taken);
        if (left_out > left_out_chance)
            law.complete = false;
    };
    walk(walk, 0, lotteries, 1.0, 0.0);
    if (!law.complete)
        return law;
    std::sort(tables.begin(), tables.end());
    law.left_out = left_out;
    law.below.push_back(0);
    for (const auto &[chi, chance] : tables) {
        law.statistics.push_back(chi);
        law.below.push_back(law.below.back() + chance);
    }
    return law;
}

// The law of the statistic over every table (`exact`), or the sorted
// statistics of the first set of drawn tables (`first`, `simulated_draws`)
// or the second (`more`, `more_draws`), for a pool and its lotteries.
// Drawn, each table is drawn client by client, or lottery by lottery where
// the lotteries are far fewer than the clients, so that a table costs at
// most a draw a client and at most a few a lottery.
//
// The laws depend on the pool and the lotteries alone (the generator's
// seeds are fixed, for the same p-value on every run), so the process
// keeps the last of each kind, for a pool and lotteries, and each thread a
// hold on them: a study of many short traces finds them once, and each
// trace counts those beyond its own by a search.
enum law_kind { exact, first, more };

const table_law &law_of_tables(law_kind kind, const std::vector<std::int64_t> &tickets, std::int64_t lotteries,
                               std::int64_t whole, const std::vector<double> &expected)
{
    struct found {
        std::vector<std::int64_t> tickets;
        std::int64_t lotteries = -1;
        table_law law;
    };
    static std::mutex finding[3];
    static std::shared_ptr<const found> shared[3];
    thread_local std::shared_ptr<const found> held[3];
    std::shared_ptr<const found> &mine = held[kind];
    if (mine == nullptr || mine->lotteries != lotteries || mine->tickets != tickets) {
        // One thread finds it; the others that want the same law wait.
        const std::lock_guard<std::mutex> lock(finding[kind]);
        std::shared_ptr<const found> &last = shared[kind];
        if (last == nullptr || last->lotteries != lotteries || last->tickets != tickets) {
            auto f = std::make_shared<found>();
            f->tickets = tickets;
            f->lotteries = lotteries;
            if (kind == exact) {
                f->law = enumerated_law(tickets, lotteries, expected);
            } else {
                const int draws = kind == first ? simulated_draws : more_draws;
                const std::uint64_t seed = simulation_seed + (kind == first ? 0 : 1);
                f->law.statistics = by_lotteries(tickets.size(), lotteries)
                                        ? drawn_by_lotteries(tickets, lotteries, expected, draws, seed)
                                        : drawn_by_clients(tickets, lotteries, whole, expected, draws, seed);
                std::sort(f->law.statistics.begin(), f->law.statistics.end());
            }
            last = std::move(f);
        }
        mine = last;
    }
    return mine->law;
}

// The two p-values of a statistic `own` from a law of the statistic: the
// chance of one at least as large and of one at most as small, ties in
// exact arithmetic counted as ties; from drawn tables, each (1 + those) /
// (draws + 1).
void p_values_from(const table_law &law, double own, pearson_test &t)
{
    const std::vector<double> &statistics = law.statistics;
    const double low = own - 1e-9 * own, high = own + 1e-9 * own;
    const auto from = static_cast<std::size_t>(std::lower_bound(statistics.begin(), statistics.end(), low) - statistics.begin());
    const auto to = static_cast<std::size_t>(std::upper_bound(statistics.begin(), statistics.end(), high) - statistics.begin());
    if (!law.below.empty()) {
        // What was left out is counted in, so that a p-value errs up, by
        // at most left_out_chance, and is never 0.
        const double all = law.below.back();
        t.p_value = std::min(1.0, all - law.below[from] + law.left_out);
        t.p_value_even = std::min(1.0, law.below[to] + law.left_out);
        return;
    }
    const double draws = static_cast<double>(statistics.size()) + 1;
    t.draws = static_cast<int>(statistics.size());
    t.p_value = static_cast<double>(1 + statistics.size() - from) / draws;
    t.p_value_even = static_cast<double>(1 + to) / draws;
}

}  // namespace

bool near_level(double p)
{
    return p >= 0.035 && p <= 0.07;
}

pearson_test pearson(const std::vector<std::int64_t> &tickets, const std::vector<std::int64_t> &wins, bool enumerate)
{
    pearson_test t;
    const std::size_t k = tickets.size();
    std::int64_t lotteries = 0, whole = 0;
    for (std::size_t i = 0; i < k; i++) {
        lotteries += wins[i];
        whole += tickets[i];
    }
    t.dof = static_cast<int>(k) - 1;
    if (lotteries <= 0 || t.dof <= 0)
        return t;
    const double n = static_cast<double>(lotteries), total = static_cast<double>(whole);
    std::vector<double> expected(k);
    for (std::size_t i = 0; i < k; i++)
        expected[i] = n * (static_cast<double>(tickets[i]) / total);
    t.chi_square = statistic_of(wins, expected);
    const bool law_holds = chi_square_law_holds(tickets, lotteries);
    if (law_holds) {
        t.p_value = chi_square_p_value(t.chi_square, t.dof);
        t.log10_p_value = log10_chi_square_p_value(t.chi_square, t.dof);
        t.p_value_even = gamma_lower(t.dof / 2.0, t.chi_square / 2.0);
        t.log10_p_value_even = log10_gamma_lower(t.dof / 2.0, t.chi_square / 2.0);
    }
    // The law's lower tail is far off where the expected counts are 5 or
    // more but the tables near the expected one are few (two clients at a
    // few hundred lotteries put 19 % of fair traces below 0.05): it is
    // exact wherever the tables can be listed, as both tails are where
    // the law does not hold.
    if (enumerate) {
        const table_law &law = law_of_tables(exact, tickets, lotteries, whole, expected);
        if (law.complete) {
            pearson_test e;
            p_values_from(law, t.chi_square, e);
            t.exact_even = true;
            t.p_value_even = e.p_value_even;
            t.log10_p_value_even = std::log10(e.p_value_even);
            if (!law_holds) {
                t.exact = true;
                t.p_value = e.p_value;
                t.log10_p_value = std::log10(e.p_value);
            }
        }
    }
    if (law_holds || t.exact)
        return t;
    // Compared in the form the tables' statistics were summed in.
    t.simulated = true;
    const double own = by_lotteries(k, lotteries) ? sparse_statistic(wins, expected) : t.chi_square;
    p_values_from(law_of_tables(first, tickets, lotteries, whole, expected), own, t);
    if (near_level(t.p_value) || near_level(t.p_value_even))
        p_values_from(law_of_tables(more, tickets, lotteries, whole, expected), own, t);
    t.log10_p_value = std::log10(t.p_value);
    t.log10_p_value_even = std::log10(t.p_value_even);
    return t;
}

namespace {

// Boost's policy but for an overflow or underflow on the way, which gives
// the limit instead of an exception.
using no_overflow = boost::math::policies::policy<boost::math::policies::overflow_error<boost::math::policies::ignore_error>,
                                                  boost::math::policies::underflow_error<boost::math::policies::ignore_error>>;

}  // namespace

double gamma_upper(double a, double x)
{
    return boost::math::gamma_q(a, x, no_overflow());
}

double gamma_lower(double a, double x)
{
    return boost::math::gamma_p(a, x, no_overflow());
}

double chi_square_p_value(double chi, int dof)
{
    return gamma_upper(dof / 2.0, chi / 2.0);
}

namespace {

// Below this a p-value is taken from its logarithm rather than the other
// way round: a double still holds it whole above, not below.
constexpr double smallest_whole = 1e-290;

// log Q(a, x) for x > a + 1, where Q can be too small for a double:
// x^a e^-x / Gamma(a) times the continued fraction of Q, evaluated by
// Lentz's method.
double log_upper_by_fraction(double a, double x)
{
    constexpr double tiny = 1e-300;
    double b = x + 1 - a, c = 1 / tiny, d = 1 / b, h = d;
    for (int i = 1; i < 100000; i++) {
        const double an = -i * (i - a);
        b += 2;
        d = an * d + b;
        d = std::fabs(d) < tiny ? tiny : d;
        c = b + an / c;
        c = std::fabs(c) < tiny ? tiny : c;
        d = 1 / d;
        const double step = d * c;
        h *= step;
        if (std::fabs(step - 1) < 1e-15)
            break;
    }
    return a * std::log(x) - x - std::lgamma(a) + std::log(h);
}

// log P(a, x) for x < a + 1: x^a e^-x / Gamma(a + 1) times the series
// 1 + x / (a + 1) + x^2 / ((a + 1)(a + 2)) + ...
double log_lower_by_series(double a, double x)
{
    double term = 1, sum = 1;
    for (int n = 1; n < 100000; n++) {
        term *= x / (a + n);
        sum += term;
        if (term < sum * 1e-16)
            break;
    }
    return a * std::log(x) - x - std::lgamma(a + 1) + std::log(sum);
}

}  // namespace

double log10_gamma_upper(double a, double x)
{
    const double q = gamma_upper(a, x);
    if (!(q < smallest_whole) || !(x > a + 1))
        return std::log10(q);
    return log_upper_by_fraction(a, x) / std::numbers::ln10;
}

double log10_gamma_lower(double a, double x)
{
    const double p = gamma_lower(a, x);
    if (!(p < smallest_whole) || !(x > 0 && x < a + 1))
        return std::log10(p);
    return log_lower_by_series(a, x) / std::numbers::ln10;
}

double log10_chi_square_p_value(double chi, int dof)
{
    return log10_gamma_upper(dof / 2.0, chi / 2.0);
}

}  // namespace lottery
