#include "pool_shares.h"

#include <algorithm>
#include <cmath>
#include <numeric>
#include <random>

namespace lottery {

namespace {

std::size_t root_of(std::vector<std::size_t> &parent, std::size_t i)
{
    while (parent[i] != i)
        i = parent[i] = parent[parent[i]];
    return i;
}

// The length of the stretch at j: up to the next one, the last up to the
// trace's end.
std::int64_t length_of(const std::vector<trace::stretch> &pools, std::size_t j, std::int64_t lotteries)
{
    return (j + 1 < pools.size() ? pools[j + 1].from : lotteries) - pools[j].from;
}

// Solves A x = b for a symmetric positive definite A of size m (by rows)
// by Cholesky's factorisation, in place; returns b^T x, or NaN where a
// pivot is not positive, as rounding may leave it for a matrix that is
// nearly singular.
double solved_form(std::vector<double> a, std::vector<double> b, std::size_t m)
{
    for (std::size_t j = 0; j < m; j++) {
        double d = a[j * m + j];
        for (std::size_t k = 0; k < j; k++)
            d -= a[j * m + k] * a[j * m + k];
        if (!(d > 0))
            return NAN;
        d = std::sqrt(d);
        a[j * m + j] = d;
        for (std::size_t i = j + 1; i < m; i++) {
            double v = a[i * m + j];
            for (std::size_t k = 0; k < j; k++)
                v -= a[i * m + k] * a[j * m + k];
            a[i * m + j] = v / d;
        }
    }
    // L y = b: then b^T A^-1 b = y^T y.
    double form = 0;
    for (std::size_t i = 0; i < m; i++) {
        double v = b[i];
        for (std::size_t k = 0; k < i; k++)
            v -= a[i * m + k] * b[k];
        b[i] = v / a[i * m + i];
        form += b[i] * b[i];
    }
    return form;
}

}  // namespace

pool_sums sums_of(const std::vector<trace::stretch> &pools, std::int64_t lotteries)
{
    pool_sums s;
    const std::size_t k = pools.empty() ? 0 : pools.front().tickets.size();
    s.expected.assign(k, 0);
    s.variance.assign(k, 0);
    s.covariance.assign(k * k, 0);
    s.held.assign(k, false);
    std::vector<std::size_t> parent(k);
    std::iota(parent.begin(), parent.end(), std::size_t{0});
    std::vector<double> p(k);
    for (std::size_t j = 0; j < pools.size(); j++) {
        const double n = static_cast<double>(length_of(pools, j, lotteries));
        if (n <= 0)
            continue;
        const trace::stretch &pool = pools[j];
        const double total = static_cast<double>(pool.total);
        std::size_t first = k;
        for (std::size_t i = 0; i < k; i++) {
            p[i] = static_cast<double>(pool.tickets[i]) / total;
            if (pool.tickets[i] == 0)
                continue;
            s.held[i] = true;
            // q as a ratio of whole numbers, which keeps its precision near 0.
            const double q = static_cast<double>(pool.total - pool.tickets[i]) / total;
            s.expected[i] += n * p[i];
            s.variance[i] += n * p[i] * q;
            s.covariance[i * k + i] += n * p[i] * q;
            if (first == k)
                first = i;
            else
                parent[root_of(parent, i)] = root_of(parent, first);
        }
        for (std::size_t i = 0; i < k; i++)
            for (std::size_t l = 0; l < k; l++)
                if (i != l && p[i] > 0 && p[l] > 0)
                    s.covariance[i * k + l] -= n * p[i] * p[l];
    }
    s.component.resize(k);
    for (std::size_t i = 0; i < k; i++)
        s.component[i] = root_of(parent, i);
    return s;
}

// V's null space: x^T V x is the sum over lotteries of the variance of
// x_I, I the winner drawn from that lottery's pool, which is 0 just where
// x is the same for every holder of every pool, so constant on each
// component of clients linked by holding tickets in one lottery (and
// anything on clients that never held tickets).  The rank is thus the
// holders less the components, and V restricted to the holders less one
// client of each component is positive definite.  The deviations W - E
// sum to 0 over each component (its wins are the lotteries its pools
// held, as are its expected wins), so they lie in V's range, where every
// generalised inverse gives the same form: that of the restricted V's
// inverse, found by Cholesky's factorisation, is the pseudo-inverse's.
quadratic quadratic_form(const pool_sums &s, const std::vector<double> &deviation)
{
    quadratic q;
    const std::size_t k = s.held.size();
    // The last holder of each component is left out.
    std::vector<bool> dropped(k, false), seen(k, false);
    for (std::size_t i = k; i-- > 0;)
        if (s.held[i] && !seen[s.component[i]])
            dropped[i] = seen[s.component[i]] = true;
    std::vector<std::size_t> kept;
    for (std::size_t i = 0; i < k; i++)
        if (s.held[i] && !dropped[i])
            kept.push_back(i);
    const std::size_t m = kept.size();
    q.rank = static_cast<int>(m);
    if (m == 0)
        return q;
    std::vector<double> a(m * m), b(m);
    for (std::size_t r = 0; r < m; r++) {
        b[r] = deviation[kept[r]];
        for (std::size_t c = 0; c < m; c++)
            a[r * m + c] = s.covariance[kept[r] * k + kept[c]];
    }
    q.value = solved_form(std::move(a), std::move(b), m);
    return q;
}

namespace {

// The statistics of `draws` tables of wins drawn under the pools, sorted:
// in each stretch a multinomial of its lotteries over its holders, drawn
// client by client as binomials of the lotteries the clients before left.
std::vector<double> drawn_under(const std::vector<trace::stretch> &pools, std::int64_t lotteries,
                                const pool_sums &s, int draws, std::uint64_t seed)
{
    const std::size_t k = s.held.size();
    std::mt19937_64 g(seed);
    std::vector<double> statistics, deviation(k);
    statistics.reserve(static_cast<std::size_t>(draws));
    std::vector<std::int64_t> w(k);
    for (int d = 0; d < draws; d++) {
        std::fill(w.begin(), w.end(), 0);
        for (std::size_t j = 0; j < pools.size(); j++) {
            std::int64_t left = length_of(pools, j, lotteries), tickets = pools[j].total;
            const std::vector<std::int64_t> &t = pools[j].tickets;
            for (std::size_t i = 0; i < k && left > 0; i++) {
                if (t[i] == 0)
                    continue;
                const std::int64_t x = t[i] == tickets
                                           ? left
                                           : binomial_draw(g, left, static_cast<double>(t[i]) / static_cast<double>(tickets),
                                                           static_cast<double>(tickets - t[i]) / static_cast<double>(tickets));
                w[i] += x;
                left -= x;
                tickets -= t[i];
            }
        }
        for (std::size_t i = 0; i < k; i++)
            deviation[i] = static_cast<double>(w[i]) - s.expected[i];
        statistics.push_back(quadratic_form(s, deviation).value);
    }
    std::sort(statistics.begin(), statistics.end());
    return statistics;
}

// The share of drawn statistics at least as large and at most as small
// as `own`, each (1 + those) / (draws + 1), near ties counted as ties.
void simulated_p_values(const std::vector<double> &statistics, double own, pearson_test &t)
{
    const double low = own - 1e-9 * own, high = own + 1e-9 * own;
    const auto from = std::lower_bound(statistics.begin(), statistics.end(), low) - statistics.begin();
    const auto to = std::upper_bound(statistics.begin(), statistics.end(), high) - statistics.begin();
    const double draws = static_cast<double>(statistics.size()) + 1;
    t.draws = static_cast<int>(statistics.size());
    t.p_value = static_cast<double>(1 + static_cast<std::int64_t>(statistics.size()) - from) / draws;
    t.p_value_even = static_cast<double>(1 + to) / draws;
}

}  // namespace

pearson_test changing_test(const std::vector<trace::stretch> &pools, std::int64_t lotteries,
                           const std::vector<std::int64_t> &wins)
{
    pearson_test t;
    const pool_sums s = sums_of(pools, lotteries);
    const std::size_t k = s.held.size();
    std::vector<double> deviation(k);
    bool law_holds = true;
    for (std::size_t i = 0; i < k; i++) {
        deviation[i] = static_cast<double>(wins[i]) - s.expected[i];
        if (s.held[i] && s.expected[i] < 5)
            law_holds = false;
    }
    const quadratic q = quadratic_form(s, deviation);
    t.dof = q.rank;
    if (lotteries <= 0 || q.rank <= 0 || std::isnan(q.value))
        return t;
    // Rounding may leave a form of deviations near 0 a little below it.
    t.chi_square = std::max(0.0, q.value);
    if (law_holds) {
        t.p_value = chi_square_p_value(t.chi_square, t.dof);
        t.log10_p_value = log10_chi_square_p_value(t.chi_square, t.dof);
        t.p_value_even = gamma_lower(t.dof / 2.0, t.chi_square / 2.0);
        t.log10_p_value_even = log10_gamma_lower(t.dof / 2.0, t.chi_square / 2.0);
        // The law's lower tail is far off where the tables near the
        // expected one are few, and a scheduler without chance puts the
        // wins there (its chi-square near 0, the law's p-value near 0):
        // shares found more even than chance allows are confirmed from
        // drawn tables, both tails.
        if (!(t.p_value_even < 0.05))
            return t;
    }
    t.simulated = true;
    simulated_p_values(drawn_under(pools, lotteries, s, simulated_draws, simulation_seed), t.chi_square, t);
    if (near_level(t.p_value) || near_level(t.p_value_even))
        simulated_p_values(drawn_under(pools, lotteries, s, more_draws, simulation_seed + 1), t.chi_square, t);
    t.log10_p_value = std::log10(t.p_value);
    t.log10_p_value_even = std::log10(t.p_value_even);
    return t;
}

std::int64_t held_drought(const trace::reader &r, std::size_t i)
{
    const trace::client &c = r.clients()[i];
    const trace::stretch &now = r.pools().back();
    const std::int64_t idle = c.idle + (c.tickets == 0 ? r.lotteries() - now.from : 0);
    return std::max(c.drought, r.lotteries() - c.last_win - (idle - c.idle_at_win));
}

namespace {

// The chance of a run of d losses among the lotteries client i holds
// tickets in, lottery by lottery: the chance v[r] of being alive (no such
// run yet) with the current run r < d, kept in a ring, shifted each
// lottery.  A lottery of chance p adds p times all that is alive at run 0,
// moves every other run up by one at chance q, and loses q v[d-1] to the
// drought.  The common factor q of the shift is kept apart, so that a
// lottery costs a few operations whatever d; the ring is scaled back only
// when that factor nears the bottom of the range, which takes d times
// -log q over 575 operations a lottery (a few hundredths for a drought as
// long as a fair lottery's).
template <typename real>
real chance_of_run(const std::vector<trace::stretch> &pools, std::int64_t lotteries, std::size_t i, std::int64_t d,
                   real bottom)
{
    const std::size_t size = static_cast<std::size_t>(d);
    // v[(head + r) % size] * factor is the chance at run r; all starts at run 0.
    std::vector<real> v(size, 0);
    std::size_t head = 0;
    real factor = 1, inverse = 1, alive = 1, lost = 0;
    v[0] = 1;
    for (std::size_t j = 0; j < pools.size(); j++) {
        const std::int64_t n = length_of(pools, j, lotteries), t = pools[j].tickets[i];
        if (n <= 0 || t == 0)
            continue;
        if (t == pools[j].total) {
            // It wins every lottery of the stretch: all that is alive is at run 0.
            std::fill(v.begin(), v.end(), real{0});
            head = 0;
            v[0] = alive;
            factor = inverse = 1;
            continue;
        }
        const real total = static_cast<real>(pools[j].total);
        const real p = static_cast<real>(t) / total, q = static_cast<real>(pools[j].total - t) / total;
        const real over_q = total / static_cast<real>(pools[j].total - t);
        for (std::int64_t step = 0; step < n; step++) {
            // The slot of run d - 1, before head, becomes that of run 0.
            const std::size_t last = head == 0 ? size - 1 : head - 1;
            const real out = q * v[last] * factor, won = p * alive;
            lost += out;
            alive -= out;
            factor *= q;
            inverse *= over_q;
            if (factor < bottom) {
                for (real &x : v)
                    x *= factor;
                factor = inverse = 1;
            }
            v[last] = won * inverse;
            head = last;
        }
    }
    return lost;
}

}  // namespace

drought_chance_of held_drought_chance(const std::vector<trace::stretch> &pools, std::int64_t lotteries,
                                      std::size_t i, std::int64_t d)
{
    drought_chance_of c;
    bool held = false, always_all = true;
    for (std::size_t j = 0; j < pools.size(); j++)
        if (length_of(pools, j, lotteries) > 0 && pools[j].tickets[i] > 0) {
            held = true;
            always_all = always_all && pools[j].tickets[i] == pools[j].total;
        }
    if (!held || always_all || d > max_held_drought)
        return c;
    if (d <= 0) {
        c.p = 1;
        c.log10_p = 0;
        return c;
    }
    // In doubles, whose terms below the smallest double add up to less
    // than 1e-300 over any trace; a chance near that is found again in
    // long double, whose range holds far smaller ones.
    const double chance = chance_of_run<double>(pools, lotteries, i, d, 1e-250);
    if (chance >= 1e-290) {
        c.p = std::min(chance, 1.0);
        c.log10_p = std::min(std::log10(chance), 0.0);
        return c;
    }
    const long double small = chance_of_run<long double>(pools, lotteries, i, d, 1e-4000L);
    c.p = static_cast<double>(small);
    c.log10_p = static_cast<double>(std::log10(small));
    return c;
}

}  // namespace lottery
