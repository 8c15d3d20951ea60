#include "waits.h"

#include "analysis.h"
#include "tail_law.h"

#include <boost/math/distributions/binomial.hpp>

#include <algorithm>
#include <cstdint>
#include <numeric>
#include <set>
#include <utility>

namespace lottery {

// The dense counts grow to hold a wait only while they stay within a
// multiple of the waits that came here, so that a client of a few long
// waits (one that seldom wins, in a study of a million clients) keeps a
// few entries, not thousands.
void wait_counts::add_long(std::int64_t wait, std::int64_t count)
{
    const std::uint64_t w = static_cast<std::uint64_t>(wait);
    const bool dense = w < limit_ && w < 16 * (added_long_ + 1);
    added_long_++;
    if (!dense) {
        long_[wait] += count;
        return;
    }
    const std::size_t size = std::min(limit_, std::max(static_cast<std::size_t>(w) + 1, 2 * counts_.size()));
    counts_.resize(size, 0);
    // The waits held apart below the new size move in (a negative one, a
    // stretch's share of a wait that began before it, stays apart).
    for (auto at = long_.lower_bound(0); at != long_.end() && static_cast<std::uint64_t>(at->first) < size;
         at = long_.erase(at))
        counts_[static_cast<std::size_t>(at->first)] += at->second;
    counts_[static_cast<std::size_t>(w)] += count;
}

void wait_counts::add(const wait_counts &other)
{
    for (std::size_t k = 0; k < other.counts_.size(); k++)
        if (other.counts_[k] != 0)
            add(static_cast<std::int64_t>(k), other.counts_[k]);
    for (const auto &[wait, count] : other.long_)
        add(wait, count);
}

wait_list wait_counts::pairs() const
{
    wait_list out;
    const auto nonnegative = long_.lower_bound(0);
    for (auto at = long_.begin(); at != nonnegative; ++at)
        if (at->second != 0)
            out.emplace_back(*at);
    for (std::size_t k = 0; k < counts_.size(); k++)
        if (counts_[k] != 0)
            out.emplace_back(static_cast<std::int64_t>(k), counts_[k]);
    for (auto at = nonnegative; at != long_.end(); ++at)
        if (at->second != 0)
            out.emplace_back(*at);
    return out;
}

std::int64_t wait_counts::waits() const
{
    std::int64_t n = 0;
    for (std::int64_t c : counts_)
        n += c;
    for (const auto &[wait, count] : long_)
        n += count;
    return n;
}

namespace {

__extension__ typedef unsigned __int128 wide;

// The chance of at least chi under the gamma law shifted to the mean,
// variance and third cumulant given (Pearson's type III), and its base-10
// logarithm.
double pearson_three_upper(double chi, double mean, double variance, double third, double &log10_p)
{
    const double scale = third / (2 * variance), shape = 4 * variance * variance * variance / (third * third);
    const double shift = mean - shape * scale;
    log10_p = 0;
    if (chi <= shift)
        return 1;
    log10_p = log10_gamma_upper(shape, (chi - shift) / scale);
    return gamma_upper(shape, (chi - shift) / scale);
}

// A term (W - pR)^2 / (pqR), W binomial in R trials with chance p, has
// the mean 1, the variance 2 + a and the third cumulant 8 + 12 a + 10 b
// + c, with a = (1 - 6pq) / (pqR), b = (q - p)^2 / (pqR) and c = (1 -
// 30pq + 120 p^2 q^2) / (pqR)^2: the chi-square law's 2 and 8 with the
// binomial law's cumulants on top.  The p-value of the sum is that of the
// gamma law shifted to match its mean, variance and third cumulant
// (Pearson's type III), which is the chi-square law itself where a, b
// and c are 0.
double thin_p_value(const std::vector<wait_bin> &bins, double chi, double p, double &log10_p)
{
    const double pq = p * (1 - p);
    double mean = 0, variance = 0, third = 0;
    for (const wait_bin &b : bins) {
        // A run of equal bins counts as its bins, each of its share of the trials.
        const double n = static_cast<double>(b.runs);
        const double r = static_cast<double>(b.trials) / n * pq;
        const double a = (1 - 6 * pq) / r, skew = (1 - 2 * p) * (1 - 2 * p) / r;
        const double c = (1 - 30 * pq + 120 * pq * pq) / (r * r);
        mean += n;
        variance += n * (2 + a);
        third += n * (8 + 12 * a + 10 * skew + c);
    }
    return pearson_three_upper(chi, mean, variance, third, log10_p);
}

// The exact p-value of a memory test too short for one bin, remembered: a
// study of many short traces asks for the same few outcomes over and over,
// each costing Boost's binomial law many evaluations.
double remembered_two_sided(std::int64_t wins, std::int64_t trials, double p)
{
    return remembered(trials, wins, p, [&] { return binomial_two_sided(wins, trials, p); });
}

}  // namespace

namespace {

// The trials at wait k are the complete waits of k or more and the
// unfinished ones longer than k; the wins at k, the complete waits of k.
// Between the lengths that occur, the trials stay the same and nothing is
// won: such a stretch is taken in one step, so the cost follows the
// lengths that occur, not the longest wait.  Calls stretch(k, length,
// trials) for waits k to k + length - 1, each with `trials` and no win,
// and won_at(k, trials, won) for a wait where complete waits end, `won`
// of its `trials` won; returns one past the last wait with a trial.
template <typename Stretch, typename Won>
std::int64_t walk_waits(const client_waits &w, Stretch stretch, Won won_at)
{
    const auto complete = w.complete.pairs(), unfinished = w.unfinished.pairs();
    std::int64_t trials = 0;  // at the current wait
    for (const auto &[wait, count] : complete)
        trials += count;
    for (const auto &[wait, count] : unfinished)
        trials += count;
    std::size_t c = 0, u = 0;
    std::int64_t k = 0;
    while (trials > 0) {
        // The unfinished waits of length k are gone from the trials at k;
        // the next length at which something changes is a complete wait
        // (won at it, gone after it) or an unfinished one.
        while (u < unfinished.size() && unfinished[u].first == k)
            trials -= unfinished[u++].second;
        if (trials == 0)
            break;
        std::int64_t next = INT64_MAX;
        if (c < complete.size())
            next = complete[c].first;
        if (u < unfinished.size())
            next = std::min(next, unfinished[u].first);
        if (next > k) {
            stretch(k, next - k, trials);
            k = next;
            continue;
        }
        const std::int64_t won = complete[c++].second;
        won_at(k, trials, won);
        trials -= won;
        k++;
    }
    return k;
}

// a / b rounded up, for a >= 0 and b > 0.
std::int64_t divide_up(std::int64_t a, std::int64_t b)
{
    return a / b + (a % b != 0 ? 1 : 0);
}

// When the bins of a client entitled to `tickets` of `total` close.
struct bin_rule {
    std::int64_t enough = 0;  // the trials at which p R >= 5 and q R >= 5
    std::int64_t closes = 0;  // the trials at which a bin closes
    bool thin = false;
};

bin_rule rule_for(std::int64_t tickets, std::int64_t total)
{
    bin_rule r;
    // A bin closes once p R >= 5 and q R >= 5, that is once R t >= 5 T and
    // R (T - t) >= 5 T: at `enough` trials, in integers.
    r.enough = std::max(divide_up(5 * total, tickets), divide_up(5 * total, total - tickets));
    // The share is thin where a bin of `enough` trials has a term whose
    // variance 2 + (1 - 6pq) / (pqR) is more than 2.1, that is where
    // 10 T^2 > (R + 60) t (T - t): shares below about 0.10 or above 0.90,
    // whose many bins near 5 expected wins would make the chi-square law
    // reject too often.  Its bins close later, once the variance is at
    // most 2 + 1/32, at (R + 192) t (T - t) >= 32 T^2 trials, and the
    // p-value is thin_p_value's.  A bin that would need more than 2^62
    // trials never closes.
    const wide few = static_cast<wide>(std::min(tickets, total - tickets)),
               many = static_cast<wide>(std::max(tickets, total - tickets)),
               square = static_cast<wide>(total) * static_cast<wide>(total);
    r.thin = 10 * square > (static_cast<wide>(r.enough) + 60) * few * many;
    r.closes = r.enough;
    if (r.thin) {
        const wide trials = (32 * square + few * many - 1) / (few * many) - 192;
        r.closes = static_cast<std::int64_t>(std::min(trials, static_cast<wide>(std::int64_t{1} << 62)));
    }
    return r;
}

// Fills the bins as walk_waits() goes up the waits, each closing at
// `closes` trials.
struct bin_filler {
    std::int64_t closes;
    std::vector<wait_bin> bins;
    wait_bin open;  // the bin being filled, from open.wait_from

    void stretch(std::int64_t k, std::int64_t length, std::int64_t trials)
    {
        for (std::int64_t done = 0; done < length;) {
            // The fewest waits of this stretch that close the open bin, or
            // all that are left of it.
            const std::int64_t m = std::min(length - done, divide_up(closes - open.trials, trials));
            open.trials += m * trials;
            done += m;
            if (open.trials >= closes) {
                open.wait_to = k + done - 1;
                bins.push_back(open);
                open = wait_bin{k + done, 0, 0, 0};
                // The bins that fill the rest of the stretch are all alike,
                // without a win: one bin holds them, as many bins, so that
                // a client that does not win for long takes no memory for it.
                const std::int64_t each = divide_up(closes, trials), alike = (length - done) / each;
                if (alike > 1) {
                    bins.push_back(wait_bin{k + done, k + done + alike * each - 1, alike * each * trials, 0, alike});
                    done += alike * each;
                    open = wait_bin{k + done, 0, 0, 0};
                }
            }
        }
    }

    void won_at(std::int64_t k, std::int64_t trials, std::int64_t won)
    {
        open.trials += trials;
        open.wins += won;
        if (open.trials >= closes) {
            open.wait_to = k;
            bins.push_back(open);
            open = wait_bin{k + 1, 0, 0, 0};
        }
    }

    // What is left at the top, up to wait `end` - 1, joins the last bin,
    // or is the only one; a run of bins gives up its last for it.
    void finish(std::int64_t end)
    {
        if (open.trials == 0)
            return;
        open.wait_to = end - 1;
        if (!bins.empty() && bins.back().runs > 1) {
            wait_bin &run = bins.back();
            const std::int64_t each = run.trials / run.runs, width = (run.wait_to - run.wait_from + 1) / run.runs;
            const wait_bin last{run.wait_to - width + 1, run.wait_to, each, 0};
            run.runs--;
            run.trials -= each;
            run.wait_to -= width;
            bins.push_back(last);
        }
        if (bins.empty()) {
            bins.push_back(open);
        } else {
            bins.back().wait_to = open.wait_to;
            bins.back().trials += open.trials;
            bins.back().wins += open.wins;
        }
    }
};

// The bins of the waits, none where there is no trial.
std::vector<wait_bin> fill_bins(const client_waits &w, std::int64_t closes)
{
    bin_filler filler{closes, {}, {}};
    const std::int64_t end = walk_waits(
        w, [&](std::int64_t k, std::int64_t length, std::int64_t trials) { filler.stretch(k, length, trials); },
        [&](std::int64_t k, std::int64_t trials, std::int64_t won) { filler.won_at(k, trials, won); });
    filler.finish(end);
    return std::move(filler.bins);
}

// (W - pR)^2 / (pqR) = (W T - R t)^2 / (R t (T - t)): in integers as far
// as a long double holds them.  A run's term is its bins' sum: without a
// win, (pR)^2 / (pqR) = pR / q grows with the trials alone.
double chi_square_of(const std::vector<wait_bin> &bins, std::int64_t tickets, std::int64_t total)
{
    const long double tt = static_cast<long double>(tickets), all = static_cast<long double>(total);
    long double chi = 0;
    for (const wait_bin &b : bins) {
        const long double d = static_cast<long double>(b.wins) * all - static_cast<long double>(b.trials) * tt;
        chi += d * d / (static_cast<long double>(b.trials) * tt * (all - tt));
    }
    return static_cast<double>(chi);
}

// The chance of a sum of the bins' terms at least as large, by its exact
// law: the bins of the same trials make one law, a run of bins as many
// copies of it, each without a win.  0 below the law's floor.
double exact_p_value(const std::vector<wait_bin> &bins, std::int64_t tickets, std::int64_t total)
{
    std::map<std::int64_t, std::map<std::int64_t, std::int64_t>> by_trials;  // trials -> wins -> bins
    for (const wait_bin &b : bins)
        by_trials[b.trials / b.runs][b.runs > 1 ? 0 : b.wins] += b.runs;
    std::vector<binomial_terms> terms;
    for (const auto &[trials, wins] : by_trials) {
        binomial_terms &law = terms.emplace_back();
        law.trials = trials;
        for (const auto &[w, count] : wins) {
            law.copies += count;
            law.observed.emplace_back(w, count);
        }
    }
    return squared_deviation_tails(terms, tickets, total).above;
}

}  // namespace

memory_test test_memory(const client_waits &w, std::int64_t tickets, std::int64_t total)
{
    memory_test t;
    t.share = static_cast<double>(tickets) / static_cast<double>(total);
    if (tickets <= 0 || tickets >= total)
        return t;
    const bin_rule rule = rule_for(tickets, total);
    t.bins = fill_bins(w, rule.closes);
    const std::vector<wait_bin> &bins = t.bins;
    if (bins.empty())
        return t;  // no trials

    t.chi_square = chi_square_of(bins, tickets, total);
    std::int64_t dof = 0;
    for (const wait_bin &b : bins)
        dof += b.runs;
    t.dof = static_cast<int>(std::min<std::int64_t>(dof, INT32_MAX));
    // Only the last bin can fall short of `enough`, and only where it is
    // the only one; there the chi-square law would reject far too often.
    // A thin share's only bin may have `enough` trials and still not close:
    // it takes thin_p_value's law, as a closed one does.
    const double p = static_cast<double>(tickets) / static_cast<double>(total);
    if (bins.size() == 1 && bins[0].runs == 1 && bins[0].trials < rule.enough) {
        t.p_value = remembered_two_sided(bins[0].wins, bins[0].trials, p);
        t.exact = true;
        // Where it underflows, the chi-square law's logarithm, which
        // orders such outcomes as the binomial law does.
        t.log10_p_value = t.p_value > 0 ? std::log10(t.p_value) : log10_chi_square_p_value(t.chi_square, 1);
    } else if (rule.thin) {
        t.p_value = thin_p_value(bins, t.chi_square, p, t.log10_p_value);
        if (t.p_value < memory_exact_below) {
            // Below the exact law's floor, the moments' law, no larger.
            const double exact = exact_p_value(bins, tickets, total);
            t.p_value = exact > 0 ? exact : std::min(tail_floor, t.p_value);
            t.log10_p_value = exact > 0 ? std::log10(exact) : std::min(std::log10(tail_floor), t.log10_p_value);
        }
    } else {
        t.p_value = chi_square_p_value(t.chi_square, t.dof);
        t.log10_p_value = log10_chi_square_p_value(t.chi_square, t.dof);
    }
    return t;
}

double any_memory_log10_p_value(const std::vector<memory_test> &tests)
{
    std::vector<double> log10_p;
    for (const memory_test &t : tests)
        log10_p.push_back(t.log10_p_value);
    return any_log10_p_value(log10_p);
}

// The chances rise to the mode and fall after it, so the outcomes more
// likely than the one observed are an interval around the mode, found by
// bisection on each side; the p-value is the two tails outside it, from
// the law's cdf.  SciPy's binomtest counts ties the same way.
double binomial_two_sided(std::int64_t wins, std::int64_t trials, double p)
{
    if (trials <= 0 || wins < 0 || wins > trials || !(p > 0 && p < 1))
        return NAN;
    const boost::math::binomial_distribution<double> law(static_cast<double>(trials), p);
    auto pdf = [&](std::int64_t x) { return boost::math::pdf(law, static_cast<double>(x)); };
    const double d = pdf(wins) * (1 + 1e-7);
    const double guess = std::floor((static_cast<double>(trials) + 1) * p);
    std::int64_t m = std::clamp(static_cast<std::int64_t>(guess), std::int64_t{0}, trials);
    // The guess can be a step off where (trials + 1) p rounds.
    while (m < trials && pdf(m + 1) > pdf(m))
        m++;
    while (m > 0 && pdf(m - 1) > pdf(m))
        m--;
    if (pdf(m) <= d)
        return 1;
    // lo: the first outcome up to the mode more likely than d.
    std::int64_t a = 0, b = m;
    while (a < b) {
        const std::int64_t mid = a + (b - a) / 2;
        if (pdf(mid) > d)
            b = mid;
        else
            a = mid + 1;
    }
    const std::int64_t lo = a;
    // hi: the last outcome from the mode on more likely than d.
    a = m;
    b = trials;
    while (a < b) {
        const std::int64_t mid = a + (b - a + 1) / 2;
        if (pdf(mid) > d)
            a = mid;
        else
            b = mid - 1;
    }
    const std::int64_t hi = a;
    double out = 0;
    if (lo > 0)
        out += boost::math::cdf(law, static_cast<double>(lo - 1));
    if (hi < trials)
        out += boost::math::cdf(boost::math::complement(law, static_cast<double>(hi)));
    return std::min(1.0, out);
}

double bin_z(const wait_bin &b, double p)
{
    if (!std::isnan(b.sums.p))
        return b.sums.pq > 0 ? (static_cast<double>(b.wins) - b.sums.p) / std::sqrt(b.sums.pq) : NAN;
    const double r = static_cast<double>(b.trials);
    if (!(p > 0 && p < 1) || b.trials <= 0)
        return NAN;
    return (static_cast<double>(b.wins) - p * r) / std::sqrt(p * (1 - p) * r);
}

// Merges the two neighbours with the fewest trials between them, again
// and again: the bins of short waits, rich in trials, keep their own
// points, and the sparse bins of long waits are gathered.  The pairs are
// kept ordered by their trials, each bin linked to its neighbours.
std::vector<wait_bin> chart_bins(const std::vector<wait_bin> &bins, std::size_t most)
{
    if (most == 0 || bins.size() <= most)
        return bins;
    std::vector<wait_bin> b = bins;
    const std::size_t n = b.size(), none = SIZE_MAX;
    std::vector<std::size_t> prev(n), next(n);
    std::set<std::pair<std::int64_t, std::size_t>> pairs;  // (trials of i and its next, i)
    for (std::size_t i = 0; i < n; i++) {
        prev[i] = i == 0 ? none : i - 1;
        next[i] = i + 1 == n ? none : i + 1;
        if (i + 1 < n)
            pairs.insert({b[i].trials + b[i + 1].trials, i});
    }
    for (std::size_t alive = n; alive > most; alive--) {
        const std::size_t i = pairs.begin()->second, j = next[i];
        pairs.erase(pairs.begin());
        if (prev[i] != none)
            pairs.erase({b[prev[i]].trials + b[i].trials, prev[i]});
        if (next[j] != none)
            pairs.erase({b[j].trials + b[next[j]].trials, j});
        b[i].wait_to = b[j].wait_to;
        b[i].trials += b[j].trials;
        b[i].wins += b[j].wins;
        b[i].sums = {b[i].sums.p + b[j].sums.p, b[i].sums.pq + b[j].sums.pq, b[i].sums.third + b[j].sums.third,
                     b[i].sums.fourth + b[j].sums.fourth, b[i].sums.sixth + b[j].sums.sixth};
        next[i] = next[j];
        if (next[j] != none)
            prev[next[j]] = i;
        if (prev[i] != none)
            pairs.insert({b[prev[i]].trials + b[i].trials, prev[i]});
        if (next[i] != none)
            pairs.insert({b[i].trials + b[next[i]].trials, i});
    }
    std::vector<wait_bin> out;
    for (std::size_t i = 0; i != none; i = next[i])
        out.push_back(b[i]);
    return out;
}

namespace {

// The smallest k with 1 - q^(k+1) >= 0.99 for q = 1 - p, p strictly
// between 0 and 1.
std::int64_t geometric_q99(double p)
{
    // q^(k+1) <= 0.01: k + 1 >= log 0.01 / log q, then the exact step.
    const double log_q = std::log1p(-p);
    const double guess = std::ceil(std::log(0.01) / log_q) - 1;
    if (guess > 9e18)
        return INT64_MAX;
    std::int64_t k = std::max<std::int64_t>(0, static_cast<std::int64_t>(guess));
    auto enough = [&](std::int64_t j) { return -std::expm1(static_cast<double>(j + 1) * log_q) >= 0.99; };
    while (k > 0 && enough(k - 1))
        k--;
    while (!enough(k))
        k++;
    return k;
}

}  // namespace

// The trials and wins at each wait as test_memory() walks them: between
// the lengths that occur nothing is won and S stays the same, so such a
// stretch adds its length times S to the mean in one step.
wait_figures figures(const client_waits &w, std::int64_t tickets, std::int64_t total)
{
    wait_figures f;
    const double p = static_cast<double>(tickets) / static_cast<double>(total);
    if (p > 0 && p < 1) {
        f.geometric_mean = static_cast<double>(total - tickets) / static_cast<double>(tickets);
        f.geometric_q99 = geometric_q99(p);
    }
    // Where the counts give S = 0.01 exactly, the product of rounded
    // ratios can come out a little above (0.1 x 0.1 does): a relative
    // tolerance lets such ties count.
    auto fallen = [](long double s) { return s <= 0.01L * (1 + 1e-9L); };
    long double s = 1, sum = 0;  // S(k), and S(1) + ... + S(k)
    std::int64_t q99 = -1;
    walk_waits(
        w,
        // Nothing won at k to k + length - 1: S(k + 1) to S(k + length) are S(k).
        [&](std::int64_t, std::int64_t length, std::int64_t) { sum += static_cast<long double>(length) * s; },
        [&](std::int64_t k, std::int64_t trials, std::int64_t won) {
            s *= static_cast<long double>(trials - won) / static_cast<long double>(trials);
            sum += s;  // S(k + 1)
            if (q99 < 0 && fallen(s))
                q99 = k;
        });
    if (q99 < 0)
        return f;
    f.mean = static_cast<double>(sum);
    f.q99 = q99;
    return f;
}

std::string waits_text(const wait_counts &complete)
{
    std::string s;
    for (const auto &[wait, count] : complete.pairs()) {
        if (!s.empty())
            s += ' ';
        s += std::to_string(wait);
        s += ':';
        s += std::to_string(count);
    }
    return s;
}

bool read_waits_text(std::string_view text, wait_list &complete, std::string &why)
{
    const char *p = text.data(), *end = p + text.size();
    std::int64_t last = -1;
    // Digits without a leading zero, within 64 bits.
    auto whole = [&](std::int64_t &v) {
        const char *start = p;
        std::uint64_t u = 0;
        while (p < end && *p >= '0' && *p <= '9' && p - start < 19)
            u = u * 10 + static_cast<std::uint64_t>(*p++ - '0');
        v = static_cast<std::int64_t>(u);
        return p > start && (p - start == 1 || *start != '0') && (p == end || *p < '0' || *p > '9') &&
               u <= static_cast<std::uint64_t>(INT64_MAX);
    };
    while (p < end) {
        if (last >= 0 && *p++ != ' ') {
            why = "the waits are not \"wait:count\" pairs separated by spaces";
            return false;
        }
        std::int64_t wait = 0, count = 0;
        if (!whole(wait) || p == end || *p++ != ':' || !whole(count) || count == 0) {
            why = "the waits are not \"wait:count\" pairs separated by spaces";
            return false;
        }
        if (wait <= last) {
            why = "the waits are not in increasing order";
            return false;
        }
        last = wait;
        complete.emplace_back(wait, count);
    }
    return true;
}

}  // namespace lottery

namespace lottery {

namespace {

// The sums of `trials` trials of chance p.
trial_sums sums_of(double p, double trials)
{
    const double pq = p * (1 - p);
    return {trials * p, trials * pq, trials * pq * (1 - 2 * p), trials * pq * (1 - 6 * pq),
            trials * pq * (1 - 30 * pq + 120 * pq * pq)};
}

void add_to(trial_sums &to, const trial_sums &s, double times)
{
    to.p += times * s.p;
    to.pq += times * s.pq;
    to.third += times * s.third;
    to.fourth += times * s.fourth;
    to.sixth += times * s.sixth;
}

// The trials at the waits of a changing pool: from wait `from` on (up
// to the next one's `from`), `count` trials at each wait and their sums.
struct held_step {
    std::int64_t to = 0, count = 0;  // the last wait of the step
    trial_sums sums;
};

// The runs added up into steps: the trials at wait k are those of the runs
// that end at k or later, so each run's end is where a step ends.
std::vector<held_step> steps_of(const std::vector<held_run> &runs)
{
    std::map<std::int64_t, held_step> by_end;
    for (const held_run &r : runs) {
        held_step &s = by_end[r.end];
        s.to = r.end;
        s.count += r.count;
        add_to(s.sums, sums_of(static_cast<double>(r.tickets) / static_cast<double>(r.total), 1),
               static_cast<double>(r.count));
    }
    std::vector<held_step> steps;
    for (const auto &[end, s] : by_end)
        steps.push_back(s);
    // From the longest down: each step holds the runs that reach it.
    for (std::size_t j = steps.size(); j-- > 1;) {
        steps[j - 1].count += steps[j].count;
        add_to(steps[j - 1].sums, steps[j].sums, 1);
    }
    return steps;
}

// A bin being filled in a changing pool; `thin` once it has reached 5
// expected wins and losses with trials that are thin (thin_trials).
struct sum_bin {
    wait_bin bin;
    bool thin = false;
};

// Where sums of shares that make 5 exactly come out a little below.
constexpr double five = 5 * (1 - 1e-9);

bool enough(std::int64_t trials, const trial_sums &s)
{
    return s.p >= five && static_cast<double>(trials) - s.p >= five;
}

// Whether trials like these are thin: whether the fewest of their kind
// that reach 5 expected wins and losses, R0 of them (each with the mean
// cumulants of these), make a term whose variance 2 + fourth / pq^2 is
// above 2.1.  For one share p that is (1 - 6pq) / (pq R0) > 0.1, the
// fixed pool's rule.
bool thin_trials(std::int64_t trials, const trial_sums &s)
{
    const double n = static_cast<double>(trials), p = s.p / n;
    const double fewest = std::ceil(5 / std::min(p, 1 - p) * (1 - 1e-12));
    const double pq = s.pq / n, fourth = s.fourth / n;
    return fourth > 0.1 * pq * pq * fewest;
}

// The bin with `waits` more waits of `count` trials of sums s each.
sum_bin widened(const sum_bin &b, std::int64_t waits, std::int64_t count, const trial_sums &s)
{
    sum_bin out = b;
    out.bin.trials += waits * count;
    add_to(out.bin.sums, s, static_cast<double>(waits));
    return out;
}

// The first j from `from` to `most` for which `holds` holds, taking it to
// hold from there on; most + 1 where it does not hold at `most`.
template <typename Holds>
std::int64_t first_holding(std::int64_t from, std::int64_t most, Holds holds)
{
    if (from > most || !holds(most))
        return most + 1;
    while (from < most) {
        const std::int64_t mid = from + (most - from) / 2;
        if (holds(mid))
            most = mid;
        else
            from = mid + 1;
    }
    return from;
}

// The fewest of up to `most` more waits of `count` trials of sums s each
// that close bin b, most + 1 where they do not; `thin` says whether the
// bin is thin once it has reached 5 expected wins and losses.
std::int64_t waits_to_close(const sum_bin &b, std::int64_t most, std::int64_t count, const trial_sums &s, bool &thin)
{
    std::int64_t from = 1;
    thin = b.thin;
    if (!b.thin) {
        const std::int64_t first = first_holding(1, most, [&](std::int64_t j) {
            const sum_bin w = widened(b, j, count, s);
            return enough(w.bin.trials, w.bin.sums);
        });
        if (first > most)
            return first;
        const sum_bin at = widened(b, first, count, s);
        if (!thin_trials(at.bin.trials, at.bin.sums))
            return first;
        thin = true;
        from = first;
    }
    return first_holding(from, most, [&](std::int64_t j) {
        const trial_sums at = widened(b, j, count, s).bin.sums;
        return at.fourth <= at.pq * at.pq / 32;
    });
}

// Fills the bins of a changing pool wait by wait, as bin_filler does a
// fixed pool's, closing each by waits_to_close().
struct sum_filler {
    std::vector<sum_bin> bins;
    sum_bin open;

    void close(std::int64_t to)
    {
        open.bin.wait_to = to;
        bins.push_back(open);
        open = sum_bin{};
        open.bin = wait_bin{to + 1, 0, 0, 0, 1, {}};
    }

    void stretch(std::int64_t k, std::int64_t length, std::int64_t count, const trial_sums &s)
    {
        for (std::int64_t done = 0; done < length;) {
            bool thin = false;
            const std::int64_t m = waits_to_close(open, length - done, count, s, thin);
            open = widened(open, std::min(m, length - done), count, s);
            open.thin = thin;
            if (m > length - done)
                return;
            done += m;
            close(k + done - 1);
            // The bins alike that fill the rest of the stretch, held as one.
            const std::int64_t each = waits_to_close(open, length - done, count, s, thin);
            const std::int64_t alike = each <= length - done ? (length - done) / each : 0;
            if (alike > 1) {
                open = widened(open, alike * each, count, s);
                open.thin = thin;
                open.bin.runs = alike;
                done += alike * each;
                close(k + done - 1);
            }
        }
    }

    void won_at(std::int64_t k, std::int64_t count, const trial_sums &s, std::int64_t won)
    {
        bool thin = false;
        const std::int64_t m = waits_to_close(open, 1, count, s, thin);
        open = widened(open, 1, count, s);
        open.bin.wins += won;
        open.thin = thin;
        if (m == 1)
            close(k);
    }

    // What is left joins the last bin, or is the only one.
    void finish(std::int64_t end)
    {
        if (open.bin.trials == 0)
            return;
        open.bin.wait_to = end - 1;
        if (!bins.empty() && bins.back().bin.runs > 1) {
            sum_bin &run = bins.back();
            const double n = static_cast<double>(run.bin.runs);
            const std::int64_t each = run.bin.trials / run.bin.runs,
                               width = (run.bin.wait_to - run.bin.wait_from + 1) / run.bin.runs;
            sum_bin last = run;
            last.bin = wait_bin{run.bin.wait_to - width + 1, run.bin.wait_to, each, 0, 1, {}};
            add_to(last.bin.sums, run.bin.sums, 1 / n);
            add_to(run.bin.sums, run.bin.sums, -1 / n);
            run.bin.runs--;
            run.bin.trials -= each;
            run.bin.wait_to -= width;
            bins.push_back(last);
        }
        if (bins.empty()) {
            bins.push_back(open);
            return;
        }
        sum_bin &b = bins.back();
        b.bin.wait_to = open.bin.wait_to;
        b.bin.trials += open.bin.trials;
        b.bin.wins += open.bin.wins;
        add_to(b.bin.sums, open.bin.sums, 1);
        b.thin = b.thin || open.thin;
    }
};

// The bins of a changing pool's trials: the steps of trials, the wins at
// the lengths of the complete waits.
std::vector<sum_bin> fill_sum_bins(const client_waits &w, const std::vector<held_step> &steps)
{
    const wait_list complete = w.complete.pairs();
    sum_filler filler;
    filler.open.bin = wait_bin{0, 0, 0, 0, 1, {}};
    std::int64_t k = 0;
    std::size_t c = 0;
    for (const held_step &s : steps) {
        if (s.count <= 0)
            break;
        while (k <= s.to) {
            const std::int64_t next = c < complete.size() ? complete[c].first : INT64_MAX;
            const std::int64_t stop = std::min(s.to, next - 1);
            if (stop >= k) {
                filler.stretch(k, stop - k + 1, s.count, s.sums);
                k = stop + 1;
            }
            if (k == next && k <= s.to) {
                filler.won_at(k, s.count, s.sums, complete[c++].second);
                k++;
            }
        }
    }
    filler.finish(k);
    return std::move(filler.bins);
}

// The Pearson type III p-value of thin_p_value, the cumulants of each
// bin's term from its trials' sums: var 2 + k4 / s^4, third cumulant
// 8 + 12 k4 / s^4 + 10 k3^2 / s^6 + k6 / s^6, s^2 = sum pq.
double changing_thin_p_value(const std::vector<wait_bin> &bins, double chi, double &log10_p)
{
    double mean = 0, variance = 0, third = 0;
    for (const wait_bin &b : bins) {
        const double n = static_cast<double>(b.runs), s2 = b.sums.pq / n;
        if (!(s2 > 0))
            continue;
        const double a = b.sums.fourth / n / (s2 * s2), skew = (b.sums.third / n) * (b.sums.third / n) / (s2 * s2 * s2);
        const double c = b.sums.sixth / n / (s2 * s2 * s2);
        mean += n;
        variance += n * (2 + a);
        third += n * (8 + 12 * a + 10 * skew + c);
    }
    return pearson_three_upper(chi, mean, variance, third, log10_p);
}

// The trials of each share among the runs, the shares in lowest terms.
std::vector<share_trials> shares_of(const std::vector<held_run> &runs)
{
    std::map<std::pair<std::int64_t, std::int64_t>, std::int64_t> trials;
    for (const held_run &r : runs) {
        const std::int64_t g = std::gcd(r.tickets, r.total);
        trials[{r.tickets / g, r.total / g}] += r.count * (r.end + 1);
    }
    std::vector<share_trials> out;
    for (const auto &[share, n] : trials)
        if (n > 0)
            out.push_back({n, share.first, share.second});
    return out;
}

}  // namespace

namespace {

std::vector<double> sum_law(const std::vector<share_trials> &laws, std::int64_t &low);

// The exact law's p-value of a changing pool's statistic (the tails of
// squared_deviation_tails for terms of any law): each bin's wins follow
// the sum of a binomial law for each share among its trials, the trials
// of a share in a bin those of its runs that reach the bin's waits.  A run
// of bins alike is as many copies of one bin's law.  0 below the law's
// floor.
double changing_exact_p_value(const std::vector<wait_bin> &bins, const std::vector<held_run> &runs)
{
    std::map<std::pair<std::int64_t, std::int64_t>, std::map<std::int64_t, std::int64_t>> by_share;  // -> end -> count
    for (const held_run &r : runs) {
        const std::int64_t g = std::gcd(r.tickets, r.total);
        by_share[{r.tickets / g, r.total / g}][r.end] += r.count;
    }
    std::vector<term_law> terms;
    for (const wait_bin &b : bins) {
        std::vector<share_trials> shares;
        for (const auto &[share, ends] : by_share) {
            std::int64_t n = 0;
            for (auto at = ends.lower_bound(b.wait_from); at != ends.end(); ++at)
                n += at->second * (std::min(at->first, b.wait_to) - b.wait_from + 1);
            if (n > 0)
                shares.push_back({n / b.runs, share.first, share.second});
        }
        term_law &t = terms.emplace_back();
        t.copies = b.runs;
        t.chances = sum_law(shares, t.low);
        const double n = static_cast<double>(b.runs);
        t.mean = b.sums.p / n;
        t.variance = b.sums.pq / n;
        t.observed.emplace_back(b.runs > 1 ? 0 : b.wins, b.runs);
    }
    return squared_deviation_tails(terms).above;
}

}  // namespace

memory_test test_changing_memory(const client_waits &w, const std::vector<held_run> &runs)
{
    memory_test t;
    const std::vector<sum_bin> filled = fill_sum_bins(w, steps_of(runs));
    if (filled.empty())
        return t;
    bool thin = false;
    long double chi = 0;
    std::int64_t dof = 0;
    for (const sum_bin &b : filled) {
        t.bins.push_back(b.bin);
        thin = thin || b.thin;
        dof += b.bin.runs;
        const long double d = static_cast<long double>(b.bin.wins) - b.bin.sums.p;
        if (b.bin.sums.pq > 0)
            chi += d * d / b.bin.sums.pq;
    }
    const wait_bin &only = t.bins[0];
    if (!(only.sums.pq > 0) && t.bins.size() == 1)
        return t;  // every trial certain: a share of 1 throughout
    t.chi_square = static_cast<double>(chi);
    t.dof = static_cast<int>(std::min<std::int64_t>(dof, INT32_MAX));
    if (t.bins.size() == 1 && only.runs == 1 && !enough(only.trials, only.sums)) {
        t.p_value = sum_two_sided(only.wins, shares_of(runs));
        t.exact = true;
        t.log10_p_value = t.p_value > 0 ? std::log10(t.p_value) : log10_chi_square_p_value(t.chi_square, 1);
    } else if (thin) {
        t.p_value = changing_thin_p_value(t.bins, t.chi_square, t.log10_p_value);
        if (t.p_value < memory_exact_below) {
            // Below the exact law's floor, the moments' law, no larger.
            const double exact = changing_exact_p_value(t.bins, runs);
            t.p_value = exact > 0 ? exact : std::min(tail_floor, t.p_value);
            t.log10_p_value = exact > 0 ? std::log10(exact) : std::min(std::log10(tail_floor), t.log10_p_value);
        }
    } else {
        t.p_value = chi_square_p_value(t.chi_square, t.dof);
        t.log10_p_value = log10_chi_square_p_value(t.chi_square, t.dof);
    }
    return t;
}

namespace {

// The law of the sum of binomial laws, each kept where its chance is
// within 1e-300 of its mode's, convolved in turn: chances[x] that of
// low + x wins.
std::vector<double> sum_law(const std::vector<share_trials> &laws, std::int64_t &low)
{
    std::vector<double> f{1.0};
    low = 0;
    for (const share_trials &s : laws) {
        if (s.trials <= 0 || s.tickets <= 0)
            continue;
        if (s.tickets >= s.total) {
            low += s.trials;
            continue;
        }
        const double p = static_cast<double>(s.tickets) / static_cast<double>(s.total);
        const boost::math::binomial_distribution<double> law(static_cast<double>(s.trials), p);
        auto pdf = [&](std::int64_t x) { return boost::math::pdf(law, static_cast<double>(x)); };
        const std::int64_t mode =
            std::clamp(static_cast<std::int64_t>(std::floor((static_cast<double>(s.trials) + 1) * p)), std::int64_t{0},
                       s.trials);
        const double floor = pdf(mode) * 1e-300;
        std::int64_t a = mode, z = mode;
        while (a > 0 && pdf(a - 1) > floor)
            a--;
        while (z < s.trials && pdf(z + 1) > floor)
            z++;
        std::vector<double> g(f.size() + static_cast<std::size_t>(z - a), 0.0);
        for (std::int64_t y = a; y <= z; y++) {
            const double h = pdf(y);
            for (std::size_t x = 0; x < f.size(); x++)
                g[x + static_cast<std::size_t>(y - a)] += f[x] * h;
        }
        f = std::move(g);
        low += a;
    }
    return f;
}

}  // namespace

double sum_two_sided(std::int64_t wins, const std::vector<share_trials> &laws)
{
    std::int64_t low = 0;
    const std::vector<double> f = sum_law(laws, low);
    if (wins < low || wins - low >= static_cast<std::int64_t>(f.size()))
        return 0;
    const double d = f[static_cast<std::size_t>(wins - low)] * (1 + 1e-7);
    double out = 0, all = 0;
    for (double x : f) {
        all += x;
        if (x <= d)
            out += x;
    }
    return std::min(1.0, out / all);
}

}  // namespace lottery
