#include "tail_law.h"

#include <algorithm>
#include <cmath>
#include <complex>
#include <numbers>

namespace lottery {

namespace {

using complex = std::complex<double>;
__extension__ typedef __int128 wide;

// The discrete Fourier transform of a in place, L = a.size() a power of
// two: the iterative radix-2 form, with the roots of unity each taken
// from cos and sin rather than by a recurrence, whose error would grow
// along the circle.  `inverse` takes the conjugate roots, unscaled.
void fourier(std::vector<complex> &a, const std::vector<complex> &roots, bool inverse)
{
    const std::size_t n = a.size();
    for (std::size_t i = 1, j = 0; i < n; i++) {
        std::size_t bit = n >> 1;
        for (; j & bit; bit >>= 1)
            j ^= bit;
        j ^= bit;
        if (i < j)
            std::swap(a[i], a[j]);
    }
    for (std::size_t len = 2; len <= n; len <<= 1) {
        const std::size_t step = n / len;
        for (std::size_t i = 0; i < n; i += len)
            for (std::size_t k = 0; k < len / 2; k++) {
                const complex w = inverse ? std::conj(roots[k * step]) : roots[k * step];
                const complex u = a[i + k], v = a[i + k + len / 2] * w;
                a[i + k] = u + v;
                a[i + k + len / 2] = u - v;
            }
    }
}

// Euclid's greatest common divisor, of 128-bit numbers, which std::gcd
// does not take.
wide gcd(wide a, wide b)
{
    a = a < 0 ? -a : a;
    b = b < 0 ? -b : b;
    while (b != 0) {
        const wide r = a % b;
        a = b;
        b = r;
    }
    return a;
}

// One law of the terms: its outcomes' values on the grid, centred on the
// law's mean, and the logarithms of their chances.
struct law {
    std::int64_t copies = 0;
    std::vector<double> value;  // exact, before rounding
    // The values times n t (T - t), (w T - n t)^2, whole numbers where
    // they fit, and the greatest common divisor of their differences: the
    // span of the lattice the law lies on (0 where they do not fit).
    std::vector<wide> numerator;
    wide span = 0;
    std::vector<std::int64_t> grid;
    std::vector<double> log_chance;
    double mean = 0, variance = 0;
    double log_mass = 0;  // of the outcomes kept
    double step = 0;      // of the lattice, in the values' units, where the grid is the lattice
    std::vector<std::pair<std::size_t, std::int64_t>> observed;  // (outcome, how many)
};

// The outcomes of W binomial(n, p) whose chance is within e^-40 of the
// mode's, which is all that weighs in tails down to tail_floor, and the
// observed ones wherever they are.
law law_of(const binomial_terms &b, std::int64_t tickets, std::int64_t total)
{
    law l;
    l.copies = b.copies;
    const std::int64_t n = b.trials;
    const double p = static_cast<double>(tickets) / static_cast<double>(total);
    const double log_p = std::log(p), log_q = std::log1p(-p), log_n = std::lgamma(static_cast<double>(n) + 1);
    auto log_chance = [&](std::int64_t w) {
        const double x = static_cast<double>(w);
        return log_n - std::lgamma(x + 1) - std::lgamma(static_cast<double>(n - w) + 1) + x * log_p +
               static_cast<double>(n - w) * log_q;
    };
    const std::int64_t mode = std::clamp(static_cast<std::int64_t>(std::floor((static_cast<double>(n) + 1) * p)),
                                         std::int64_t{0}, n);
    const double top = log_chance(mode);
    std::int64_t lo = mode, hi = mode;
    while (lo > 0 && log_chance(lo - 1) > top - 40)
        lo--;
    while (hi < n && log_chance(hi + 1) > top - 40)
        hi++;
    std::vector<std::int64_t> outcomes;
    for (std::int64_t w = lo; w <= hi; w++)
        outcomes.push_back(w);
    for (const auto &[w, count] : b.observed)
        if (w < lo || w > hi)
            outcomes.push_back(w);
    std::sort(outcomes.begin(), outcomes.end());
    outcomes.erase(std::unique(outcomes.begin(), outcomes.end()), outcomes.end());
    const long double tt = static_cast<long double>(tickets), all = static_cast<long double>(total);
    const bool whole = static_cast<long double>(n) * all < 0x1p62L;
    for (std::int64_t w : outcomes) {
        const long double d = static_cast<long double>(w) * all - static_cast<long double>(n) * tt;
        l.value.push_back(static_cast<double>(d * d / (static_cast<long double>(n) * tt * (all - tt))));
        l.log_chance.push_back(log_chance(w));
        if (whole) {
            const wide e = static_cast<wide>(w) * total - static_cast<wide>(n) * tickets;
            l.numerator.push_back(e * e);
            l.span = gcd(l.span, l.numerator.back() - l.numerator.front());
        }
    }
    double sum = 0, squares = 0, mass = 0;
    for (std::size_t i = 0; i < l.value.size(); i++) {
        const double f = std::exp(l.log_chance[i] - top);
        mass += f;
        sum += f * l.value[i];
        squares += f * l.value[i] * l.value[i];
    }
    l.mean = sum / mass;
    l.log_mass = top + std::log(mass);
    l.variance = std::max(0.0, squares / mass - l.mean * l.mean);
    for (const auto &[w, count] : b.observed)
        l.observed.emplace_back(static_cast<std::size_t>(std::lower_bound(outcomes.begin(), outcomes.end(), w) -
                                                         outcomes.begin()),
                                count);
    return l;
}

wide observed_sum(const std::vector<law> &laws)
{
    wide y = 0;
    for (const law &l : laws)
        for (const auto &[i, count] : l.observed)
            y += static_cast<wide>(l.grid[i]) * count;
    return y;
}

// Rounds each law's values to the grid of step h, centred on its mean;
// returns the observed sum on the grid.
wide round_to_grid(std::vector<law> &laws, double h)
{
    for (law &l : laws) {
        const double centre = std::round(l.mean / h);
        l.grid.clear();
        for (double v : l.value)
            l.grid.push_back(static_cast<std::int64_t>(std::llround(v / h - centre)));
    }
    return observed_sum(laws);
}

// A single law on its own lattice, in steps of its span: no rounding, so
// that sums equal in exact arithmetic stay equal (the values of a few
// wins a term are few and tie often).  False where the span is unknown
// or the steps are too fine for the circle to hold the sum.
bool on_lattice(law &l, std::int64_t n, std::int64_t tickets, std::int64_t total)
{
    if (l.span == 0)
        return false;
    const long double scale = static_cast<long double>(n) * static_cast<long double>(tickets) *
                              static_cast<long double>(total - tickets);
    const long double step = static_cast<long double>(l.span) / scale;  // in the values' units
    const long double sd = std::sqrt(static_cast<long double>(l.copies) * l.variance) / step;
    if (!(sd < 64 * std::sqrt(static_cast<long double>(l.copies))))
        return false;
    l.step = static_cast<double>(step);
    const wide first = l.numerator.front();
    const wide centre = static_cast<wide>(std::llround((static_cast<long double>(l.mean) * scale -
                                                        static_cast<long double>(first)) /
                                                       static_cast<long double>(l.span)));
    l.grid.clear();
    for (wide v : l.numerator)
        l.grid.push_back(static_cast<std::int64_t>((v - first) / l.span - centre));
    return true;
}

constexpr std::size_t most_points = std::size_t{1} << 20;

// The trials of the only law that has copies.
std::int64_t terms_trials(const std::vector<binomial_terms> &terms)
{
    for (const binomial_terms &b : terms)
        if (b.copies > 0 && b.trials > 0)
            return b.trials;
    return 0;
}

// The law of a term of any law on whole numbers, its outcomes those whose
// chance is within e^-40 of the mode's and the observed ones.
law law_of(const term_law &t)
{
    law l;
    l.copies = t.copies;
    double top = 0;
    for (double c : t.chances)
        top = std::max(top, c);
    std::vector<std::int64_t> outcomes;
    for (std::size_t x = 0; x < t.chances.size(); x++)
        if (t.chances[x] > top * std::exp(-40.0))
            outcomes.push_back(t.low + static_cast<std::int64_t>(x));
    for (const auto &[w, count] : t.observed)
        outcomes.push_back(w);
    std::sort(outcomes.begin(), outcomes.end());
    outcomes.erase(std::unique(outcomes.begin(), outcomes.end()), outcomes.end());
    double sum = 0, squares = 0, mass = 0;
    for (std::int64_t w : outcomes) {
        const double d = static_cast<double>(w) - t.mean;
        const std::int64_t x = w - t.low;
        const double c = x >= 0 && x < static_cast<std::int64_t>(t.chances.size()) ? t.chances[static_cast<std::size_t>(x)] : 0;
        l.value.push_back(d * d / t.variance);
        l.log_chance.push_back(std::log(c / top));
        mass += c / top;
        sum += c / top * l.value.back();
        squares += c / top * l.value.back() * l.value.back();
    }
    l.mean = sum / mass;
    l.log_mass = std::log(mass);
    l.variance = std::max(0.0, squares / mass - l.mean * l.mean);
    for (const auto &[w, count] : t.observed)
        l.observed.emplace_back(static_cast<std::size_t>(std::lower_bound(outcomes.begin(), outcomes.end(), w) -
                                                         outcomes.begin()),
                                count);
    return l;
}

// The tails of the sum of the laws' terms; `trials`, where above 0, the
// trials of the only law, whose lattice may serve as the grid.
sum_tails tails_of(std::vector<law> &laws, std::int64_t trials, std::int64_t tickets, std::int64_t total,
                   double steps);

}  // namespace

sum_tails squared_deviation_tails(const std::vector<binomial_terms> &terms, std::int64_t tickets,
                                  std::int64_t total)
{
    std::vector<law> laws;
    for (const binomial_terms &b : terms)
        if (b.copies > 0 && b.trials > 0)
            laws.push_back(law_of(b, tickets, total));
    return tails_of(laws, terms_trials(terms), tickets, total, 16);
}

sum_tails squared_deviation_tails(const std::vector<term_law> &terms, double steps)
{
    std::vector<law> laws;
    for (const term_law &t : terms)
        if (t.copies > 0 && t.variance > 0 && !t.chances.empty())
            laws.push_back(law_of(t));
    return tails_of(laws, 0, 0, 1, steps);
}

namespace {

sum_tails tails_of(std::vector<law> &laws, std::int64_t trials, std::int64_t tickets, std::int64_t total,
                   double steps)
{
    sum_tails out{NAN, NAN};
    double sd = INFINITY, spread = 0;
    for (const law &l : laws) {
        if (l.variance > 0)
            sd = std::min(sd, std::sqrt(l.variance));
        spread += static_cast<double>(l.copies) * l.variance;
    }
    if (!(spread > 0))
        return out;
    // The circle holds 40 standard deviations of the sum; the grid is a
    // `steps`th of the narrowest law's standard deviation, coarser only
    // where the circle would need more than most_points points.
    const double needed = 40 * std::sqrt(spread);
    double h = std::max(sd / steps, needed / static_cast<double>(most_points));
    wide y = 0;
    double points = needed / h;
    if (laws.size() == 1 && trials > 0 && on_lattice(laws[0], trials, tickets, total) &&
        needed / laws[0].step <= static_cast<double>(most_points)) {
        y = observed_sum(laws);
        points = needed / laws[0].step;
    } else {
        y = round_to_grid(laws, h);
    }
    const std::size_t size = std::size_t{1} << std::max(10, static_cast<int>(std::ceil(std::log2(points + 64))));
    const wide half = static_cast<wide>(size / 2);
    out.below = out.above = 0;
    if (y >= half) {
        out.below = 1;
        return out;
    }
    if (y < -half) {
        out.above = 1;
        return out;
    }
    auto slot = [&](wide v) { return static_cast<std::size_t>(((v % (2 * half)) + 2 * half) % (2 * half)); };

    std::vector<complex> roots(size / 2);
    for (std::size_t k = 0; k < size / 2; k++)
        roots[k] = std::polar(1.0, -2 * std::numbers::pi * static_cast<double>(k) / static_cast<double>(size));
    // The product of the laws' transforms, each to the power of its
    // copies, in modulus and angle: a power of a complex number by its
    // logarithm would lose the angle's precision.
    std::vector<double> log_modulus(size, 0), angle(size, 0);
    std::vector<complex> a(size);
    for (const law &l : laws) {
        std::fill(a.begin(), a.end(), complex(0, 0));
        for (std::size_t i = 0; i < l.grid.size(); i++)
            a[slot(l.grid[i])] += std::exp(l.log_chance[i] - l.log_mass);
        fourier(a, roots, false);
        const double c = static_cast<double>(l.copies);
        for (std::size_t k = 0; k < size; k++) {
            log_modulus[k] += c * std::log(std::abs(a[k]));
            angle[k] += c * std::arg(a[k]);
        }
    }
    for (std::size_t k = 0; k < size; k++)
        a[k] = std::polar(std::exp(log_modulus[k]), std::fmod(angle[k], 2 * std::numbers::pi));
    fourier(a, roots, true);
    for (wide v = -half; v < half; v++) {
        const double g = a[slot(v)].real() / static_cast<double>(size);
        (v <= y ? out.below : out.above) += g;
        if (v == y)
            out.above += g;
    }
    out.below = std::clamp(out.below, 0.0, 1.0);
    out.above = std::clamp(out.above, 0.0, 1.0);
    out.below = out.below < tail_floor ? 0 : out.below;
    out.above = out.above < tail_floor ? 0 : out.above;
    return out;
}

}  // namespace

}  // namespace lottery
