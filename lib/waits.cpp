#include "waits.h"

#include "analysis.h"
#include "tail_law.h"

#include <boost/math/distributions/binomial.hpp>

#include <algorithm>
#include <cstdint>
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
    // The waits held apart below the new size move in.
    for (auto at = long_.begin(); at != long_.end() && static_cast<std::uint64_t>(at->first) < size;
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
    for (std::size_t k = 0; k < counts_.size(); k++)
        if (counts_[k] != 0)
            out.emplace_back(static_cast<std::int64_t>(k), counts_[k]);
    for (const auto &[wait, count] : long_)
        if (count != 0)
            out.emplace_back(wait, count);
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
    const double scale = third / (2 * variance), shape = 4 * variance * variance * variance / (third * third);
    const double shift = mean - shape * scale;
    log10_p = 0;
    if (chi <= shift)
        return 1;
    log10_p = log10_gamma_upper(shape, (chi - shift) / scale);
    return gamma_upper(shape, (chi - shift) / scale);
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
