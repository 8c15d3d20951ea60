/*
 * Works out the law of a sum of independent yes-or-no trials given in groups of equal chance, and
 * its quantiles. Each group's binomial law is built as a window of chances around its mode, and
 * the windows are convolved one after another into the law of the whole sum. A quantile is read
 * off that law by accumulation up to exact_trials trials; beyond that it comes from the cumulants
 * alone, by a normal approximation corrected for skewness and excess.
 */
#include "poisson_binomial.h"

#include <boost/math/distributions/normal.hpp>

#include <algorithm>
#include <cmath>
#include <cstddef>

namespace lottery {

namespace {

// Chances below this share of the largest are left out of a law.
constexpr double negligible = 1e-30;

// The binomial law of n trials of chance p, from its mode outwards as
// far as its chances are not negligible, by the ratio of neighbours.
windowed_law binomial_window(std::int64_t n, double p)
{
    if (n == 0 || p <= 0)
        return {0, {1.0}};
    if (p >= 1)
        return {n, {1.0}};
    const double q = 1 - p, odds = p / q;
    // Rounding can lift the product to n + 1 when p is just below 1, hence the min.
    const std::int64_t mode = std::min(n, static_cast<std::int64_t>(std::floor(static_cast<double>(n + 1) * p)));
    std::vector<double> above, below;
    // Chances are relative to the mode's, set to 1, so no factorial or tiny power is needed. With
    // n = 4 and p = 0.5 the mode is 2, each side gets 0.667 and 0.167, the sum is 2.667, and the
    // mode's chance becomes 1 / 2.667 = 0.375.
    double c = 1;
    for (std::int64_t k = mode; k < n; k++) {
        c *= static_cast<double>(n - k) / static_cast<double>(k + 1) * odds;
        if (c < negligible)
            break;
        above.push_back(c);
    }
    c = 1;
    for (std::int64_t k = mode; k > 0; k--) {
        c *= static_cast<double>(k) / static_cast<double>(n - k + 1) / odds;
        if (c < negligible)
            break;
        below.push_back(c);
    }
    windowed_law law{mode - static_cast<std::int64_t>(below.size()), {}};
    // below runs from the mode downwards, so it is reversed to put the chances in ascending order
    // of count.
    law.chance.assign(below.rbegin(), below.rend());
    law.chance.push_back(1);
    law.chance.insert(law.chance.end(), above.begin(), above.end());
    double sum = 0;
    for (double x : law.chance)
        sum += x;
    for (double &x : law.chance)
        x /= sum;
    return law;
}

// The law of the sum of two independent counts, trimmed of its
// negligible ends.
windowed_law convolve(const windowed_law &a, const windowed_law &b)
{
    windowed_law out{a.first + b.first, std::vector<double>(a.chance.size() + b.chance.size() - 1, 0.0)};
    for (std::size_t i = 0; i < a.chance.size(); i++)
        for (std::size_t j = 0; j < b.chance.size(); j++)
            out.chance[i + j] += a.chance[i] * b.chance[j];
    const double top = *std::max_element(out.chance.begin(), out.chance.end());
    std::size_t from = 0, to = out.chance.size();
    // Both loops leave at least one entry. What is cut is not rescaled, so the total may end
    // slightly under 1.
    while (from + 1 < to && out.chance[from] < top * negligible)
        from++;
    while (to - 1 > from && out.chance[to - 1] < top * negligible)
        to--;
    out.first += static_cast<std::int64_t>(from);
    out.chance = std::vector<double>(out.chance.begin() + static_cast<std::ptrdiff_t>(from),
                                     out.chance.begin() + static_cast<std::ptrdiff_t>(to));
    return out;
}

std::int64_t trials_of(const std::vector<trial_group> &groups)
{
    std::int64_t n = 0;
    for (const trial_group &g : groups)
        n += g.trials;
    return n;
}

}  // namespace

law_cumulants cumulants_of(const std::vector<trial_group> &groups)
{
    law_cumulants c;
    for (const trial_group &g : groups) {
        // Cumulants of independent counts add up, so each group contributes n times those of a
        // single trial.
        const double n = static_cast<double>(g.trials), p = g.p, q = 1 - g.p, pq = p * q;
        c.mean += n * p;
        c.variance += n * pq;
        c.third += n * pq * (q - p);
        c.fourth += n * pq * (1 - 6 * pq);
    }
    return c;
}

windowed_law poisson_binomial_law(const std::vector<trial_group> &groups)
{
    windowed_law law{0, {1.0}};
    for (const trial_group &g : groups)
        if (g.trials > 0)
            law = convolve(law, binomial_window(g.trials, g.p));
    return law;
}

std::int64_t cornish_fisher_quantile(const std::vector<trial_group> &groups, double q)
{
    const law_cumulants c = cumulants_of(groups);
    const std::int64_t n = trials_of(groups);
    // No spread means no trials or only chances of 0 or 1: the sum is certain, and dividing by the
    // variance below would fail.
    if (!(c.variance > 0))
        return std::clamp(static_cast<std::int64_t>(std::llround(c.mean)), std::int64_t{0}, n);
    const double z = boost::math::quantile(boost::math::normal_distribution<double>(), q);
    const double skew = c.third / std::pow(c.variance, 1.5), excess = c.fourth / (c.variance * c.variance);
    const double x = z + (z * z - 1) * skew / 6 + (z * z * z - 3 * z) * excess / 24 -
                     (2 * z * z * z - 5 * z) * skew * skew / 36;
    // P(sum <= k) is about the expansion's chance below k + 1/2.
    const double k = std::ceil(c.mean + std::sqrt(c.variance) * x - 0.5);
    return std::clamp(static_cast<std::int64_t>(k), std::int64_t{0}, n);
}

std::int64_t poisson_binomial_quantile(const std::vector<trial_group> &groups, double q)
{
    if (trials_of(groups) > exact_trials)
        return cornish_fisher_quantile(groups, q);
    const windowed_law law = poisson_binomial_law(groups);
    double below = 0;
    for (std::size_t k = 0; k < law.chance.size(); k++) {
        below += law.chance[k];
        if (below >= q)
            return law.first + static_cast<std::int64_t>(k);
    }
    // Trimming and rounding can leave the total short of a q near 1; the window's largest count is
    // the answer then.
    return law.first + static_cast<std::int64_t>(law.chance.size()) - 1;
}

}  // namespace lottery
