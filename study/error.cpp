#include "error.h"

#include <boost/math/distributions/binomial.hpp>

#include <algorithm>
#include <bit>
#include <cstddef>
#include <numeric>

namespace study {

namespace {

__extension__ typedef __int128 signed_wide;

std::int64_t total_of(const std::vector<std::int64_t> &tickets)
{
    std::int64_t total = 0;
    for (std::int64_t t : tickets)
        total += t;
    return total;
}

// The clients waiting for their next turn, the one with the smallest
// pass on top.  A client's pass after w wins is (w + 1) / t: passes are
// compared by cross-multiplying, and on a tie the first in list order
// comes first.
class queue {
public:
    queue(const std::vector<std::int64_t> &tickets, std::vector<std::int64_t> &wins) : tickets_(tickets), wins_(wins)
    {
        for (std::size_t i = 0; i < tickets.size(); i++)
            if (tickets[i] > 0)
                heap_.push_back(i);
        std::make_heap(heap_.begin(), heap_.end(), runs_after{this});
    }

    bool empty() const { return heap_.empty(); }
    // The client the next decision goes to.
    std::size_t top() const { return heap_.front(); }

    // Gives the next decision to the client on top and returns it.
    std::size_t decide()
    {
        const std::size_t i = heap_.front();
        wins_[i]++;
        sift_down();
        return i;
    }

private:
    // Whether client a runs after client b: the heap's order.
    struct runs_after {
        const queue *q;
        bool operator()(std::size_t a, std::size_t b) const { return q->before(b, a); }
    };

    bool before(std::size_t a, std::size_t b) const
    {
        const wide pa = static_cast<wide>(wins_[a] + 1) * static_cast<wide>(tickets_[b]);
        const wide pb = static_cast<wide>(wins_[b] + 1) * static_cast<wide>(tickets_[a]);
        return pa < pb || (pa == pb && a < b);
    }

    // The top's pass has grown: move it down to its place.
    void sift_down()
    {
        const std::size_t n = heap_.size(), top = heap_.front();
        std::size_t at = 0;
        for (;;) {
            std::size_t child = 2 * at + 1;
            if (child >= n)
                break;
            if (child + 1 < n && before(heap_[child + 1], heap_[child]))
                child++;
            if (!before(heap_[child], top))
                break;
            heap_[at] = heap_[child];
            at = child;
        }
        heap_[at] = top;
    }

    const std::vector<std::int64_t> &tickets_;
    std::vector<std::int64_t> &wins_;
    std::vector<std::size_t> heap_;
};

}  // namespace

wide abs_deviation(std::int64_t wins, std::int64_t n, std::int64_t tickets, std::int64_t total)
{
    const wide a = static_cast<wide>(wins) * static_cast<wide>(total);
    const wide b = static_cast<wide>(n) * static_cast<wide>(tickets);
    return a > b ? a - b : b - a;
}

double abs_error(std::int64_t wins, std::int64_t n, std::int64_t tickets, std::int64_t total)
{
    return static_cast<double>(abs_deviation(wins, n, tickets, total)) / static_cast<double>(total);
}

double mean_abs_error(wide deviations, std::int64_t total, std::int64_t count)
{
    return static_cast<double>(deviations) / static_cast<double>(total) / static_cast<double>(count);
}

double binomial_abs_error(std::int64_t n, std::int64_t tickets, std::int64_t total)
{
    if (n <= 0 || tickets <= 0 || tickets >= total)
        return 0;
    // |X - n p| is |(n - X) - n q|: the smaller share keeps its digits.
    if (tickets > total - tickets)
        tickets = total - tickets;
    const double p = static_cast<double>(tickets) / static_cast<double>(total), q = 1 - p;
    const std::int64_t below = static_cast<std::int64_t>(static_cast<wide>(n) * static_cast<wide>(tickets) /
                                                         static_cast<wide>(total));
    const boost::math::binomial_distribution<double> law(static_cast<double>(n - 1), p);
    return 2 * static_cast<double>(n) * p * q * boost::math::pdf(law, static_cast<double>(below));
}

// The client's first floor(n t / T) turns all come at or before time n / T
// (a client's w-th turn comes at time w / t), every other turn after it;
// the fewer than `clients` decisions left go to the earliest turns after
// it, in the scheduler's own order.
std::vector<std::int64_t> stride_wins(const std::vector<std::int64_t> &tickets, std::int64_t n)
{
    const std::int64_t total = total_of(tickets);
    std::vector<std::int64_t> wins(tickets.size(), 0);
    if (total <= 0)
        return wins;
    std::int64_t left = n;
    for (std::size_t i = 0; i < tickets.size(); i++) {
        wins[i] = static_cast<std::int64_t>(static_cast<wide>(n) * static_cast<wide>(tickets[i]) /
                                            static_cast<wide>(total));
        left -= wins[i];
    }
    queue next(tickets, wins);
    for (; left > 0; left--)
        next.decide();
    return wins;
}

namespace {

// The residues' sums over `turns` turns: the highest, and the lowest less
// `drop`, in a type Sum wide enough for them.
template <typename Sum, typename Signed>
void sweep(const std::vector<std::uint64_t> &step, std::vector<std::uint64_t> &residue, std::uint64_t t,
           std::uint64_t base, std::int64_t turns, signed_wide drop, signed_wide &high, signed_wide &low)
{
    Signed hi = 0, lo = 0;
    const Signed d = static_cast<Signed>(drop);
    for (std::int64_t w = 1; w <= turns; w++) {
        Sum sum = base;
        for (std::size_t j = 0; j < step.size(); j++) {
            std::uint64_t r = residue[j] + step[j];
            r -= r >= t ? t : 0;
            residue[j] = r;
            sum += r;
        }
        const Signed e = static_cast<Signed>(sum);
        hi = std::max(hi, e);
        lo = std::min(lo, e - d);
    }
    high = hi;
    low = lo;
}

std::int64_t period_of(const std::vector<std::int64_t> &tickets, std::int64_t total)
{
    std::int64_t divisor = 0;
    for (std::int64_t t : tickets)
        divisor = std::gcd(divisor, t);
    return total / divisor;
}

// The points as far as they matter: past a period every error has taken
// every value it takes.
std::vector<std::int64_t> capped(const std::vector<std::int64_t> &points, std::int64_t period)
{
    std::vector<std::int64_t> out;
    for (std::int64_t n : points)
        out.push_back(std::clamp<std::int64_t>(n, 0, period));
    return out;
}

// Where point j's figures go: their own row, or the one row kept of a
// figure asked at the last point alone, which each point overwrites.
std::size_t row(const stride_maxima &out, std::size_t j)
{
    return out.error.size() == 1 ? 0 : j;
}

signed_wide magnitude(std::int64_t wins, std::int64_t n, std::int64_t tickets, std::int64_t total)
{
    const signed_wide e = static_cast<signed_wide>(wins) * total - static_cast<signed_wide>(n) * tickets;
    return e < 0 ? -e : e;
}

// Client i's w-th turn is decision n = w + the turns of the others before
// it: floor(w t_j / t_i) of each client j before it in the list, which
// wins a tie, and ceil(w t_j / t_i) - 1 of each after it.  So just after
// that turn its error times the total, w T - n t_i, is the sum over the
// others of (w t_j) mod t_i, or ((w t_j - 1) mod t_i) + 1 for those after
// it: residues that each grow by t_j mod t_i a turn, with no division.
// The error falls while the client waits and rises when it wins, so its
// extremes come just after a turn, just before one (T - t_i lower) and at
// the point itself.  Each client's turns are swept once, up to the last
// point: (clients - 1) additions a decision.  A client that never runs
// before the last point is not set up at all, so the set-up costs no more
// than the sweep.
void residue_maxima(const std::vector<std::int64_t> &tickets, const std::vector<std::int64_t> &points,
                    std::int64_t total, stride_maxima &out)
{
    const std::size_t k = tickets.size();
    // The wins at each point of the clients that run by the last, at most
    // as many as its decisions; one that does not has only waited, its
    // error at each point its largest so far.
    const std::vector<std::int64_t> last = stride_wins(tickets, points.back());
    std::vector<std::size_t> runs;
    for (std::size_t i = 0; i < k; i++) {
        if (last[i] > 0)
            runs.push_back(i);
        else
            for (std::size_t j = 0; j < points.size(); j++)
                out.error[row(out, j)][i] = static_cast<double>(magnitude(0, points[j], tickets[i], total)) /
                                            static_cast<double>(total);
    }
    std::vector<std::vector<std::int64_t>> wins_at;  // [point][client that runs]
    for (std::int64_t n : points) {
        const std::vector<std::int64_t> wins = stride_wins(tickets, n);
        wins_at.emplace_back();
        for (std::size_t i : runs)
            wins_at.back().push_back(wins[i]);
    }
    std::vector<std::uint64_t> step, residue;
    for (std::size_t r = 0; r < runs.size(); r++) {
        const std::size_t i = runs[r];
        const std::int64_t t = tickets[i];
        const std::uint64_t ti = static_cast<std::uint64_t>(t);
        step.clear();
        residue.clear();
        std::uint64_t after_base = 0;  // the +1 of each client after i
        for (std::size_t j = 0; j < k; j++) {
            if (j == i || tickets[j] == 0)
                continue;
            step.push_back(static_cast<std::uint64_t>(tickets[j]) % ti);
            residue.push_back(j < i ? 0 : ti - 1);
            after_base += j < i ? 0 : 1;
        }
        // In 64 bits where every sum fits, as it does unless the pool
        // holds some 2^62 tickets.
        const bool narrow = static_cast<wide>(ti) * (step.size() + 1) + static_cast<wide>(total) < (wide{1} << 62);
        const signed_wide drop = static_cast<signed_wide>(total) - t;
        signed_wide high = 0, low = 0;
        std::int64_t turns = 0;
        for (std::size_t j = 0; j < points.size(); j++) {
            const std::int64_t w = wins_at[j][r];
            signed_wide h = 0, l = 0;
            if (narrow)
                sweep<std::uint64_t, std::int64_t>(step, residue, ti, after_base, w - turns, drop, h, l);
            else
                sweep<wide, signed_wide>(step, residue, ti, after_base, w - turns, drop, h, l);
            turns = w;
            high = std::max(high, h);
            low = std::min(low, l);
            const signed_wide worst = std::max({high, -low, magnitude(w, points[j], t, total)});
            out.error[row(out, j)][i] = static_cast<double>(worst) / static_cast<double>(total);
        }
    }
}

// The schedule followed decision by decision, every client at once, for
// `swept` decisions: a client's error falls while it waits and rises at
// its turn, so its extremes come just before a turn, just after one and
// at the point itself.  A point past the decisions followed (and short of
// the period) gets the largest error over them and the errors at the
// points up to it: a lower bound.
void heap_maxima(const std::vector<std::int64_t> &tickets, const std::vector<std::int64_t> &points,
                 std::int64_t total, std::int64_t period, std::int64_t swept, stride_maxima &out)
{
    const std::size_t k = tickets.size();
    std::vector<std::int64_t> wins(k, 0);
    std::vector<signed_wide> worst(k, 0), at_points(k, 0);
    queue next(tickets, wins);
    std::int64_t m = 0;  // the decisions made
    for (std::size_t j = 0; j < points.size(); j++) {
        const std::int64_t n = points[j];
        for (const std::int64_t until = std::min(n, swept); m < until; m++) {
            const std::size_t i = next.top();
            worst[i] = std::max(worst[i], magnitude(wins[i], m, tickets[i], total));
            next.decide();
            worst[i] = std::max(worst[i], magnitude(wins[i], m + 1, tickets[i], total));
        }
        for (std::size_t i = 0; i < k; i++)
            worst[i] = std::max(worst[i], magnitude(wins[i], m, tickets[i], total));
        const bool exact = n <= swept || swept == period;
        if (!exact) {
            const std::vector<std::int64_t> there = stride_wins(tickets, n);
            for (std::size_t i = 0; i < k; i++)
                at_points[i] = std::max(at_points[i], magnitude(there[i], n, tickets[i], total));
        }
        for (std::size_t i = 0; i < k; i++)
            out.error[row(out, j)][i] =
                static_cast<double>(std::max(worst[i], at_points[i])) / static_cast<double>(total);
        out.exact[row(out, j)] = exact;
    }
}

stride_maxima stride_maxima_at(const std::vector<std::int64_t> &tickets, const std::vector<std::int64_t> &points,
                               const stride_budget &budget, std::size_t rows);

}  // namespace

std::vector<double> stride_max_abs_error(const std::vector<std::int64_t> &tickets, std::int64_t decisions)
{
    return stride_running_max(tickets, {decisions}).error.back();
}

stride_maxima stride_running_max(const std::vector<std::int64_t> &tickets, const std::vector<std::int64_t> &points,
                                 const stride_budget &budget)
{
    return stride_maxima_at(tickets, points, budget, points.size());
}

stride_maxima stride_max_at_last(const std::vector<std::int64_t> &tickets, const std::vector<std::int64_t> &points)
{
    return stride_maxima_at(tickets, points, {}, points.empty() ? 0 : 1);
}

namespace {

stride_maxima stride_maxima_at(const std::vector<std::int64_t> &tickets, const std::vector<std::int64_t> &points,
                               const stride_budget &budget, std::size_t rows)
{
    const std::int64_t total = total_of(tickets);
    const std::size_t k = tickets.size();
    stride_maxima out;
    out.error.assign(rows, std::vector<double>(k, 0));
    out.exact.assign(rows, true);
    if (total <= 0 || points.empty())
        return out;
    const std::int64_t period = period_of(tickets, total);
    const std::vector<std::int64_t> at = capped(points, period);
    const wide reach = static_cast<wide>(at.back());
    std::int64_t holders = 0;
    for (std::int64_t t : tickets)
        holders += t > 0 ? 1 : 0;
    if (static_cast<wide>(std::max<std::int64_t>(holders - 1, 1)) * reach <= static_cast<wide>(budget.additions)) {
        residue_maxima(tickets, at, total, out);
        return out;
    }
    const std::int64_t levels = static_cast<std::int64_t>(std::bit_width(static_cast<std::uint64_t>(holders)));
    const std::int64_t swept = std::min(at.back(), budget.levels / levels);
    heap_maxima(tickets, at, total, period, swept, out);
    return out;
}

}  // namespace

}  // namespace study
