#include "analysis.h"

#include <boost/math/distributions/chi_squared.hpp>

#include <algorithm>
#include <cmath>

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

}  // namespace

std::int64_t next_sample(std::int64_t n)
{
    return n < 100 ? n + 1 : static_cast<std::int64_t>(std::ceil(static_cast<double>(n) * 1.05));
}

void sample_while_reading(trace::reader &r, samples &s)
{
    r.on_lottery = take_sample;
    r.context = &s;
    r.notify_at = 1;
}

void end_samples(samples &s, const trace::reader &r)
{
    if (r.lotteries() > 0 && (s.lotteries.empty() || s.lotteries.back() != r.lotteries()))
        record(s, r);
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
    if (lotteries <= exact_lotteries)
        return exact_chance(lotteries, drought, share);
    // Where the drought is a twentieth of the run or more, at most twenty
    // fit and the sum is exact; where it is shorter, the run is long
    // against it and Feller's formula is good to far better than 1e-6.
    if (20 * drought >= lotteries)
        return sum_chance(lotteries, drought, share);
    return feller_chance(lotteries, drought, share);
}

stats compute(const trace::reader &r)
{
    stats s;
    const std::int64_t lotteries = r.lotteries();
    const double n = static_cast<double>(lotteries);
    const double total = static_cast<double>(r.total());
    int holders = 0;
    double chi = 0;
    for (const trace::client &c : r.clients()) {
        client_stats cs{};
        cs.expected = static_cast<double>(c.tickets) / total;
        cs.observed = n > 0 ? static_cast<double>(c.wins) / n : NAN;
        double variance = cs.expected * (1 - cs.expected) / n;
        cs.z = n > 0 && variance > 0 ? (cs.observed - cs.expected) / std::sqrt(variance) : NAN;
        cs.longest_drought = longest_drought(c, lotteries);
        cs.drought_p_value = drought_chance(lotteries, cs.longest_drought, cs.expected);
        cs.wait = figures(c.waits, c.tickets, r.total());
        client_waits w;
        add_waits(w, c, lotteries);
        cs.memory = test_memory(w, c.tickets, r.total());
        if (c.tickets > 0) {
            // Clients without tickets cannot win and take no part in the test.
            holders++;
            double e = n * cs.expected;
            if (n > 0)
                chi += (static_cast<double>(c.wins) - e) * (static_cast<double>(c.wins) - e) / e;
        }
        s.clients.push_back(cs);
    }
    s.dof = holders - 1;
    if (n > 0 && s.dof > 0) {
        s.chi_square = chi;
        s.p_value = chi_square_p_value(chi, s.dof);
    }
    return s;
}

double chi_square_p_value(double chi, int dof)
{
    boost::math::chi_squared_distribution<double> d(dof);
    return boost::math::cdf(boost::math::complement(d, chi));
}

}  // namespace lottery
