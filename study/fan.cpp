/*
 * Summarises many seeds of a lottery as running shares and errors at sample points, then writes
 * them as CSV or SVG. The first fan::add fixes the tickets, the points and whether the pool
 * changes, and builds one sketch per point and client; later seeds only add counts and error sums.
 * A sketch is a histogram of fixed size, so memory does not grow with the seeds. Both writers go
 * through table, which joins the seeds' quantiles with the theoretical law and stride scheduling.
 * Whether history_ is empty picks the branch throughout. The last point is read from the results,
 * so these must hold the seeds that were added.
 */
#include "fan.h"

#include "changing.h"
#include "format.h"
#include "summary.h"
#include "svg.h"

#include <algorithm>
#include <cmath>
#include <string>

namespace study {

// Bins are a twentieth of the standard deviation wide, rounded down, and never under one win, so a
// small or zero sd gives exact counts. With centre 1000 and sd 100 the width is 5.
sketch::sketch(std::int64_t centre, double sd)
    : width_(std::max<std::int64_t>(1, static_cast<std::int64_t>(std::floor(sd / 20)))), bins_(bins)
{
    // Rounding the centre to a whole bin makes low_ a multiple of the width and puts the centre in
    // bin bins / 2, leaving equal room on both sides. For centre 1000 and width 5, c is 200 and
    // the middle bin starts at 1000.
    const std::int64_t c = centre / width_;
    low_ = (c - static_cast<std::int64_t>(bins / 2)) * width_;
}

// Counts one seed's wins, first widening the bins as often as needed for the value to fit. Counts
// are merged and never dropped, so count_ stays the sum of the bins, but resolution lost by
// widening does not come back.
void sketch::add(std::int64_t wins)
{
    const std::int64_t half = static_cast<std::int64_t>(bins / 2);
    // Widen until the range holds the value: downwards the range doubles
    // below its start, upwards above its end, pairs of bins becoming one.
    while (wins < low_) {
        std::vector<std::uint32_t> wider(bins);
        // The new range starts a full old range lower with bins twice as wide, so old bin j lands
        // at (bins + j) / 2: the old contents fill the upper half. This needs an even number of
        // bins.
        for (std::size_t j = 0; j < bins; j++)
            wider[bins / 2 + j / 2] += bins_[j];
        // The start moves by the old range, bins times the old width, so this has to come before
        // the width doubles.
        low_ -= half * 2 * width_;
        width_ *= 2;
        bins_.swap(wider);
    }
    while (wins >= low_ + static_cast<std::int64_t>(bins) * width_) {
        std::vector<std::uint32_t> wider(bins);
        // The start stays put here and bin j goes to j / 2, leaving the upper half empty for
        // larger values.
        for (std::size_t j = 0; j < bins; j++)
            wider[j / 2] += bins_[j];
        width_ *= 2;
        bins_.swap(wider);
    }
    // Both loops have ended, so wins lies in the range and the index is between 0 and bins - 1;
    // the difference is not negative, so the division rounds down as it should.
    bins_[static_cast<std::size_t>((wins - low_) / width_)]++;
    count_++;
}

// The value of the given rank (from 0): exact where a bin is one win
// wide, else spread evenly over the bin's wins.
double sketch::order_statistic(std::uint64_t rank) const
{
    std::uint64_t below = 0;
    for (std::size_t j = 0; j < bins; j++) {
        // `below` counts the values in earlier bins, so rank - below is the position inside this
        // one. Empty bins can never satisfy the test, which also keeps the division by bins_[j]
        // from meeting zero.
        if (rank < below + bins_[j]) {
            const double start = static_cast<double>(low_ + static_cast<std::int64_t>(j) * width_);
            // Four values in a bin of width 5 starting at 100 are placed at 100.5, 101.5, 102.5
            // and 103.5: the last win of the bin is start + 4, hence width - 1. With width 1 that
            // factor is zero and the start itself comes back.
            const double within = (static_cast<double>(rank - below) + 0.5) / bins_[j];
            return start + static_cast<double>(width_ - 1) * within;
        }
        below += bins_[j];
    }
    // Reached only when the rank is not below the number of values counted, as in an empty sketch.
    return NAN;
}

double sketch::quantile(double q) const
{
    return quantile_of(count_, q, [this](std::uint64_t rank) { return order_statistic(rank); });
}

// Holds only while width_ is 1, since bin j is then read as exactly low_ + j wins; the callers
// check this first.
template <typename Error>
double sketch::exact_error_quantile(double q, Error error_of) const
{
    // Each bin is one number of wins: its error, exactly, in order.
    std::vector<std::pair<double, std::uint32_t>> errors;
    for (std::size_t j = 0; j < bins; j++)
        if (bins_[j] > 0)
            errors.emplace_back(error_of(low_ + static_cast<std::int64_t>(j)), bins_[j]);
    // Errors fold the wins around the entitlement, so bin order is not error order. Around 10.3,
    // the wins 9, 10 and 11 have errors 1.3, 0.3 and 0.7, and the ranks must run 10, 11, 9.
    std::sort(errors.begin(), errors.end());
    return quantile_of(count_, q, [&](std::uint64_t rank) {
        for (const auto &[error, count] : errors) {
            if (rank < count)
                return error;
            // rank is the lambda's own copy, so counting it down does not disturb the next call.
            rank -= count;
        }
        return double(NAN);
    });
}

// For a constant pool. With bins one win wide the error comes from the integers through abs_error;
// with wider bins the wins are only known approximately, and a centre in floating point is good
// enough. The factors are converted before they are multiplied, so n times tickets cannot overflow
// an integer.
double sketch::error_quantile(double q, std::int64_t n, std::int64_t tickets, std::int64_t total) const
{
    if (width_ == 1)
        return exact_error_quantile(q, [&](std::int64_t wins) { return abs_error(wins, n, tickets, total); });
    const double centre = static_cast<double>(n) * static_cast<double>(tickets) / static_cast<double>(total);
    return quantile_of(count_, q, [&](std::uint64_t rank) { return error_order_statistic(rank, centre); });
}

// For a changing pool, whose entitlement is a sum of differing chances and so arrives as a number
// rather than as tickets over a total.
double sketch::error_quantile(double q, double centre) const
{
    if (width_ == 1)
        return exact_error_quantile(q, [&](std::int64_t wins) { return std::fabs(static_cast<double>(wins) - centre); });
    return quantile_of(count_, q, [&](std::uint64_t rank) { return error_order_statistic(rank, centre); });
}

// With the wins of each bin spread as order_statistic spreads them, the
// smallest x with more than `rank` of them within x of the centre, to a
// billionth of the range.
double sketch::error_order_statistic(std::uint64_t rank, double centre) const
{
    // Counts the spread values in [centre - x, centre + x] without visiting each: in every bin it
    // solves for the first and last position inside the interval. The count never falls as x
    // grows, which the bisection below depends on.
    auto within = [&](double x) {
        std::uint64_t count = 0;
        for (std::size_t j = 0; j < bins; j++) {
            if (bins_[j] == 0)
                continue;
            // The r-th of m at start + (width - 1) (r + 0.5) / m.
            const double m = bins_[j], start = static_cast<double>(low_ + static_cast<std::int64_t>(j) * width_);
            // Divides by width_ - 1, so the width must be at least 2; both error_quantile
            // overloads send width 1 to the exact path.
            const double scale = m / static_cast<double>(width_ - 1);
            // The formula for the r-th value turned round, clamped to the bin's positions. For
            // start 100, width 5 and m = 4 the scale is 1; with centre 102 and x = 1, from is
            // ceil(0.5) = 1 and to is floor(2.5) = 2, which are the values 101.5 and 102.5.
            const double from = std::max(0.0, std::ceil((centre - x - start) * scale - 0.5));
            const double to = std::min(m - 1, std::floor((centre + x - start) * scale - 0.5));
            if (to >= from)
                count += static_cast<std::uint64_t>(to - from) + 1;
        }
        return count;
    };
    const double end = static_cast<double>(low_ + static_cast<std::int64_t>(bins) * width_);
    // The upper bound is the distance to the farther end of the range, so it takes in every
    // counted value.
    double lo = 0, hi = std::max(std::fabs(centre - static_cast<double>(low_)), std::fabs(end - centre));
    // Enough values sit exactly on the centre. Without this exit lo would stay 0 and the relative
    // tolerance below could not be met until hi underflowed to zero.
    if (within(lo) > rank)
        return 0;
    // Keeps within(lo) <= rank < within(hi), so hi is the side to return. The tolerance shrinks
    // along with hi, so small errors keep the same relative precision as large ones.
    while (hi - lo > 1e-9 * hi) {
        const double mid = (lo + hi) / 2;
        (within(mid) > rank ? hi : lo) = mid;
    }
    return hi;
}

std::vector<std::int64_t> sample_points(std::int64_t lotteries)
{
    std::vector<std::int64_t> points;
    for (std::int64_t n = 1; n <= lotteries; n = lottery::next_sample(n))
        points.push_back(n);
    // Adds the final count when the series steps over it, so the last point is the full run, which
    // every_seed relies on. The empty test guards back() and makes a run of 0 lotteries give the
    // single point 0.
    if (points.empty() || points.back() != lotteries)
        points.push_back(lotteries);
    return points;
}

namespace {

// At the last point, where every seed's wins are known: the quantiles of
// client i's shares over the seeds and of their errors, error_of(wins).
template <typename Error, typename Row>
void every_seed(const results &r, std::size_t i, double n, Error error_of, Row &out)
{
    // Here the wins are laid out seed by seed, k clients to a row, unlike the samples in fan::add,
    // which go point by point.
    const std::size_t k = r.clients();
    std::vector<double> shares, errors;
    for (std::size_t s = 0; s < r.seeds.size(); s++) {
        shares.push_back(static_cast<double>(r.wins[s * k + i]) / n);
        errors.push_back(error_of(r.wins[s * k + i]));
    }
    // Shares and errors are sorted separately because their orders differ: the seeds with the
    // lowest and the highest share may both have large errors.
    std::sort(shares.begin(), shares.end());
    std::sort(errors.begin(), errors.end());
    out.q05 = quantile(shares, 0.05);
    out.q50 = quantile(shares, 0.50);
    out.q95 = quantile(shares, 0.95);
    out.error_q05 = quantile(errors, 0.05);
    out.error_q95 = quantile(errors, 0.95);
}

}  // namespace

// The first point whose stride figure is a lower bound, or the number of
// points where none is.
std::size_t fan::first_inexact(const std::vector<std::vector<row>> &rows)
{
    // The first client's row speaks for the whole point, since table copies one flag per point to
    // all clients. Rows from a changing pool are marked exact, so there the result is the number
    // of points.
    for (std::size_t j = 0; j < rows.size(); j++)
        if (!rows[j].empty() && !rows[j].front().stride_max_exact)
            return j;
    return rows.size();
}

// Runs once, from the first add, after history_ is set, because history_ decides which law sizes
// the sketches and which error sum each point keeps. total_ is added to, not reset, so a second
// call would double it.
void fan::start(const std::vector<std::int64_t> &tickets)
{
    tickets_ = tickets;
    for (std::int64_t t : tickets)
        total_ += t;
    for (std::int64_t n : sample_points(lotteries_))
        points_.push_back({n, {}, {}, {}, {}});
    if (!history_.empty()) {
        // Each point's sketch centred on the law's mean and as wide as its sd.
        for (point &pt : points_)
            for (std::size_t i = 0; i < tickets.size(); i++) {
                const lottery::law_cumulants c = lottery::cumulants_of(groups_of(history_, pt.lotteries, i));
                pt.wins.emplace_back(static_cast<std::int64_t>(std::llround(c.mean)), std::sqrt(c.variance));
                pt.expected.push_back(c.mean);
                pt.off.push_back(0);
            }
        return;
    }
    for (point &pt : points_)
        for (std::int64_t t : tickets) {
            // The sketch is sized from the binomial law before any seed is seen. For n = 10000 and
            // p = 0.25 the centre is 2500 and the sd about 43.3, so bins start 2 wins wide.
            const double p = static_cast<double>(t) / static_cast<double>(total_);
            const double sd = std::sqrt(static_cast<double>(pt.lotteries) * p * (1 - p));
            pt.wins.emplace_back(static_cast<std::int64_t>(std::llround(static_cast<double>(pt.lotteries) * p)), sd);
            pt.deviation.push_back(0);
        }
}

void fan::add(const lottery::samples &s, const std::vector<std::int64_t> &tickets,
              const std::vector<trace::stretch> *history)
{
    // Only the first seed's tickets and history are used; later calls must describe the same pool,
    // as their arguments are not looked at. A history of a single stretch is a constant pool and
    // is left out, which keeps the exact integer path.
    if (seeds_ == 0) {
        if (history != nullptr && history->size() > 1)
            history_ = *history;
        start(tickets);
    }
    const std::size_t k = tickets_.size();
    // Points and samples are paired by index alone, so the samples must have been taken at the
    // counts sample_points gives.
    for (std::size_t j = 0; j < points_.size() && j < s.lotteries.size(); j++) {
        point &pt = points_[j];
        for (std::size_t i = 0; i < k; i++) {
            const std::int64_t wins = s.wins[j * k + i];
            pt.wins[i].add(wins);
            if (!history_.empty())
                pt.off[i] += std::fabs(static_cast<double>(wins) - pt.expected[i]);
            else
                pt.deviation[i] += abs_deviation(wins, pt.lotteries, tickets_[i], total_);
        }
    }
    seeds_++;
}

// A point's rows in a changing pool: against the Poisson-binomial law of
// the lotteries up to it, each client's error from its sum p; no stride.
std::vector<fan::row> fan::changing_at(std::size_t j, const results &r) const
{
    const point &pt = points_[j];
    const std::size_t k = tickets_.size();
    const std::int64_t m = pt.lotteries;
    const double n = static_cast<double>(m);
    std::vector<row> rows;
    for (std::size_t i = 0; i < k; i++) {
        const std::vector<lottery::trial_group> groups = groups_of(history_, m, i);
        const lottery::law_cumulants law = lottery::cumulants_of(groups);
        // The centre is the law's mean that start stored, the same figure the errors in `off` were
        // measured from, so quantiles and mean error agree on the entitlement.
        const double centre = pt.expected[i];
        row out{};
        // The last point has every seed's wins in the results, so its quantiles are taken from
        // them directly instead of from the sketch.
        if (j + 1 == points_.size()) {
            every_seed(r, i, n, [&](std::int64_t wins) { return std::fabs(static_cast<double>(wins) - centre); }, out);
        } else {
            out.q05 = pt.wins[i].quantile(0.05) / n;
            out.q50 = pt.wins[i].quantile(0.50) / n;
            out.q95 = pt.wins[i].quantile(0.95) / n;
            out.error_q05 = pt.wins[i].error_quantile(0.05, centre);
            out.error_q95 = pt.wins[i].error_quantile(0.95, centre);
        }
        out.binomial_q05 = static_cast<double>(lottery::poisson_binomial_quantile(groups, 0.05)) / n;
        out.binomial_q95 = static_cast<double>(lottery::poisson_binomial_quantile(groups, 0.95)) / n;
        out.mean_abs_error = pt.off[i] / static_cast<double>(seeds_);
        out.binomial_abs_error = law_abs_error(groups, law, m);
        // Placeholders that table overwrites for the points stride_under covers; any others stay
        // NAN.
        out.stride_abs_error = out.stride_max_abs_error = NAN;
        out.stride_max_exact = true;
        out.entitled = centre / n;
        rows.push_back(out);
    }
    return rows;
}

std::vector<fan::row> fan::at(std::size_t j, const results &r) const
{
    const point &pt = points_[j];
    const std::size_t k = tickets_.size();
    const std::int64_t m = pt.lotteries;
    const double n = static_cast<double>(m);
    // One call gives the stride wins of all clients at this point, so it stays outside the client
    // loop.
    const std::vector<std::int64_t> stride = stride_wins(tickets_, m);
    std::vector<row> rows;
    for (std::size_t i = 0; i < k; i++) {
        const std::int64_t t = tickets_[i];
        const double p = static_cast<double>(t) / static_cast<double>(total_);
        // stride_max_abs_error and stride_max_exact are filled in by table, since a running
        // maximum spans points. `entitled` stays 0 here: the writers use tickets over total for a
        // constant pool.
        row out{};
        if (j + 1 == points_.size()) {
            every_seed(r, i, n, [&](std::int64_t wins) { return abs_error(wins, m, t, total_); }, out);
        } else {
            out.q05 = pt.wins[i].quantile(0.05) / n;
            out.q50 = pt.wins[i].quantile(0.50) / n;
            out.q95 = pt.wins[i].quantile(0.95) / n;
            out.error_q05 = pt.wins[i].error_quantile(0.05, m, t, total_);
            out.error_q95 = pt.wins[i].error_quantile(0.95, m, t, total_);
        }
        out.binomial_q05 = static_cast<double>(binomial_quantile(m, p, 0.05)) / n;
        out.binomial_q95 = static_cast<double>(binomial_quantile(m, p, 0.95)) / n;
        out.mean_abs_error = mean_abs_error(pt.deviation[i], total_, seeds_);
        out.binomial_abs_error = binomial_abs_error(m, t, total_);
        out.stride_abs_error = abs_error(stride[i], m, t, total_);
        rows.push_back(out);
    }
    return rows;
}

std::vector<std::vector<fan::row>> fan::table(const results &r) const
{
    std::vector<std::int64_t> at_points;
    for (const point &pt : points_)
        at_points.push_back(pt.lotteries);
    if (!history_.empty()) {
        // Computed once for all points, not per point, because the largest error so far carries
        // over from one point to the next.
        const changing_stride stride = stride_under(history_, at_points);
        std::vector<std::vector<row>> out;
        for (std::size_t j = 0; j < points_.size(); j++) {
            out.push_back(changing_at(j, r));
            for (std::size_t i = 0; i < tickets_.size() && j < stride.error.size(); i++) {
                out.back()[i].stride_abs_error = stride.error[j][i];
                out.back()[i].stride_max_abs_error = stride.max_error[j][i];
            }
        }
        return out;
    }
    const stride_maxima stride_max = stride_running_max(tickets_, at_points);
    std::vector<std::vector<row>> out;
    for (std::size_t j = 0; j < points_.size(); j++) {
        out.push_back(at(j, r));
        for (std::size_t i = 0; i < tickets_.size(); i++) {
            out.back()[i].stride_max_abs_error = stride_max.error[j][i];
            out.back()[i].stride_max_exact = stride_max.exact[j];
        }
    }
    return out;
}

void fan::write_csv(FILE *f, const results &r) const
{
    auto number = [](double x) { return lottery::shortest(x, ""); };
    std::fprintf(f, "lotteries,client,tickets,expected_share,share_q05,share_q50,share_q95,binomial_q05,binomial_q95,"
                    "mean_abs_error,abs_error_q05,abs_error_q95,binomial_abs_error,stride_abs_error,"
                    "stride_max_abs_error,stride_max_exact\n");
    const std::vector<std::vector<row>> all = table(r);
    for (std::size_t j = 0; j < points_.size(); j++) {
        for (std::size_t i = 0; i < tickets_.size(); i++) {
            const row &w = all[j][i];
            // One line per point and client, clients numbered from 1. The strings made by number
            // last until the call ends, so passing their c_str() is valid.
            std::fprintf(f, "%lld,%zu,%lld,%s,%s,%s,%s,%s,%s,%s,%s,%s,%s,%s,%s,%s\n",
                         static_cast<long long>(points_[j].lotteries), i + 1, static_cast<long long>(tickets_[i]),
                         number(history_.empty() ? static_cast<double>(tickets_[i]) / static_cast<double>(total_)
                                                 : w.entitled)
                             .c_str(),
                         number(w.q05).c_str(), number(w.q50).c_str(), number(w.q95).c_str(),
                         number(w.binomial_q05).c_str(), number(w.binomial_q95).c_str(),
                         number(w.mean_abs_error).c_str(), number(w.error_q05).c_str(), number(w.error_q95).c_str(),
                         number(w.binomial_abs_error).c_str(), number(w.stride_abs_error).c_str(),
                         number(w.stride_max_abs_error).c_str(), w.stride_max_exact ? "true" : "false");
        }
    }
}

namespace {

// The error panel under the fan: its height, and the room above it for
// its title and below it for the axis's labels.
const double panel_h = 300, panel_gap = 60, panel_foot = 60;

// The powers of ten from 10^low to 10^high, on a log axis of that height.
struct log_axis {
    int low, high;
    double top;
    // Values at or below the floor, zero among them, sit on it.
    double y(double v) const
    {
        // The test v > 0 also fails for NAN, so a missing figure is drawn on the floor instead of
        // putting nan into the coordinates.
        const double d = v > 0 ? std::clamp(std::log10(v), static_cast<double>(low), static_cast<double>(high)) : low;
        // The largest power is at the top. With low -1 and high 2 a decade takes 100 units: 10
        // lies 100 below the top and 0.1 at 300, the floor. high must exceed low.
        return top + panel_h * (high - d) / (high - low);
    }
};

std::string power_text(int e)
{
    char text[32];
    // Prints as many decimals as the power needs: -2 gives 0.01, 3 gives 1000.
    if (e >= 0)
        std::snprintf(text, sizeof text, "%.0f", std::pow(10, e));
    else
        std::snprintf(text, sizeof text, "%.*f", -e, std::pow(10, e));
    return text;
}

}  // namespace

// Each client's fan: the band between the seeds' 5 % and 95 % running
// shares, their median, the binomial law's band dashed (in a changing
// pool the Poisson-binomial law's) and the entitled share dotted; under
// it, the error panel.
void fan::write_svg(FILE *f, const results &r) const
{
    const std::size_t k = tickets_.size();
    // Needs at least one add before it, since points_ is empty until then; the title likewise
    // needs at least one seed in the results.
    const std::int64_t lotteries = points_.back().lotteries;
    const std::vector<std::vector<row>> rows = table(r);
    // The error panel's legend: seven rows, one more where stride
    // scheduling's figure is a lower bound, and the clients' colours.
    const std::size_t notes = 7 + (first_inexact(rows) < rows.size() ? 1 : 0);
    // A legend row takes 22 units, after a start of 10. The space below the fan is the larger of
    // chart and legend: 15 rows need 340 and fit beside the chart's 360, 16 need 362 and set the
    // height.
    const double error_legend = 10 + 22.0 * static_cast<double>(notes + lottery::svg::frame::client_rows(k));
    // k + 4 is the number of entries in the fan's own legend: one box per client and the four
    // shared entries written after them. Adding an entry there means raising it here.
    lottery::svg::frame fr(lotteries, k + 4, panel_gap + std::max(panel_h + panel_foot, error_legend));
    const std::string seeds = r.seeds.size() == 1 ? "seed " + std::to_string(r.seeds.front().seed)
                                                   : "seeds " + std::to_string(r.seeds.front().seed) + " to " +
                                                         std::to_string(r.seeds.back().seed);
    fr.begin(f, "Running shares over " + seeds + ", " + lottery::lotteries_text(lotteries) + " each");

    auto x = [&](std::size_t j) { return fr.x(static_cast<double>(points_[j].lotteries)); };
    for (std::size_t i = 0; i < k; i++) {
        const char *colour = lottery::svg::colour(i);
        const double p = static_cast<double>(tickets_[i]) / static_cast<double>(total_);
        std::string band, median, low, high;
        for (std::size_t j = 0; j < rows.size(); j++) {
            band += lottery::svg::point(x(j), fr.y(rows[j][i].q95));
            median += lottery::svg::point(x(j), fr.y(rows[j][i].q50));
            low += lottery::svg::point(x(j), fr.y(rows[j][i].binomial_q05));
            high += lottery::svg::point(x(j), fr.y(rows[j][i].binomial_q95));
        }
        // The band is a closed polygon: the 95 % edge was added from left to right, so the 5 %
        // edge has to follow from right to left or the outline would cross itself.
        for (std::size_t j = rows.size(); j-- > 0;)
            band += lottery::svg::point(x(j), fr.y(rows[j][i].q05));
        std::fprintf(f, "<g class=\"client\" data-client=\"%zu\">\n", i + 1);
        std::fprintf(f, "<polygon class=\"seeds\" points=\"%s\" fill=\"%s\" fill-opacity=\"0.25\" stroke=\"none\"/>\n",
                     band.c_str(), colour);
        for (const std::string *edge : {&low, &high})
            std::fprintf(f, "<polyline class=\"binomial\" points=\"%s\" fill=\"none\" stroke=\"%s\" stroke-width=\"1\" "
                            "stroke-dasharray=\"6 4\"/>\n",
                         edge->c_str(), colour);
        if (history_.empty()) {
            std::fprintf(f, "<line class=\"entitled\" x1=\"%.1f\" y1=\"%.1f\" x2=\"%.1f\" y2=\"%.1f\" stroke=\"%s\" "
                            "stroke-width=\"1\" stroke-dasharray=\"2 3\"/>\n",
                         fr.left(), fr.y(p), fr.right(), fr.y(p), colour);
        } else {
            // The entitled share moves with the pool: sum p / n at each point.
            std::string entitled;
            for (std::size_t j = 0; j < rows.size(); j++)
                entitled += lottery::svg::point(x(j), fr.y(rows[j][i].entitled));
            std::fprintf(f, "<polyline class=\"entitled\" points=\"%s\" fill=\"none\" stroke=\"%s\" "
                            "stroke-width=\"1\" stroke-dasharray=\"2 3\"/>\n",
                         entitled.c_str(), colour);
        }
        std::fprintf(f, "<polyline class=\"median\" points=\"%s\" fill=\"none\" stroke=\"%s\" "
                        "stroke-width=\"1.8\"%s/>\n",
                     median.c_str(), colour, lottery::svg::dash_attribute(i).c_str());
        std::fprintf(f, "</g>\n");
    }

    for (std::size_t i = 0; i < k; i++) {
        char share[32];
        std::snprintf(share, sizeof share, " (%.1f%%)",
                      100 * static_cast<double>(tickets_[i]) / static_cast<double>(total_));
        fr.legend_box(f, lottery::svg::colour(i), 0.6, lottery::svg::dash(i),
                      "client " + std::to_string(i + 1) + ": " + lottery::svg::tickets_text(tickets_[i]) + share);
    }
    fr.legend_box(f, "black", 0.25, nullptr, "5%-95% of the seeds");
    fr.legend_line(f, "black", 1.8, nullptr, "median of the seeds");
    fr.legend_line(f, "black", 1, "6 4", history_.empty() ? "binomial 5%-95%" : "Poisson-binomial 5%-95%");
    fr.legend_line(f, "black", 1, "2 3", "entitled share");

    // Comes after the fan's legend, because the panel moves the legend position down to its own
    // top, and before the frame is closed.
    write_error_panel(f, fr, rows);
    fr.end(f);
}

// How far each client's wins stray from its entitlement n p, against the
// lotteries, both axes logarithmic: the lottery's mean error over the
// seeds and their 5 %-95 % band, edged in the client's colour, the
// binomial law's mean error dashed and stride scheduling's largest error
// so far.  Stride scheduling's error itself swings between 0 and its top
// with the period of its schedule, which on a log axis reads as noise; its
// running maximum rises to that top and stays there.
void fan::write_error_panel(FILE *f, lottery::svg::frame &fr, const std::vector<std::vector<row>> &rows) const
{
    const std::size_t k = tickets_.size();
    // The axis reaches the decade above the largest error; its floor, at
    // most six decades lower, the decade below the smallest one not zero.
    double largest = 0, smallest = INFINITY;
    for (const std::vector<row> &at : rows)
        for (const row &w : at)
            for (double v : {w.mean_abs_error, w.error_q05, w.error_q95, w.binomial_abs_error, w.stride_max_abs_error})
                if (v > 0) {
                    // Zero and NAN both fail the test above, so neither can drag the axis down or
                    // spoil its logarithms.
                    largest = std::max(largest, v);
                    smallest = std::min(smallest, v);
                }
    // The 1e-9 keeps rounding in log10 from adding an empty decade when the largest error is
    // itself a power of ten: 100 gives 2, 250 gives 3.
    const int high = largest > 0 ? static_cast<int>(std::ceil(std::log10(largest) - 1e-9)) : 0;
    // The upper clamp keeps low below high, which log_axis divides by: if every error were 100,
    // both would be 2 and low becomes 1. The lower clamp holds the axis to six decades, and
    // anything smaller sits on the floor. With no positive error the axis runs from -1 to 0.
    const int low = smallest < INFINITY ? std::clamp(static_cast<int>(std::floor(std::log10(smallest) + 1e-9)),
                                                     high - 6, high - 1)
                                        : high - 1;
    const log_axis ax{low, high, fr.bottom() + panel_gap};
    const double bottom = ax.top + panel_h;

    std::fprintf(f, "<text x=\"%.1f\" y=\"%.1f\" font-size=\"15\" text-anchor=\"middle\">"
                    "Absolute error: how far the wins stray from the entitled n &#215; share</text>\n",
                 (fr.left() + fr.right()) / 2, ax.top - 14);
    std::fprintf(f, "<g class=\"error-axes\" stroke=\"#dddddd\" stroke-width=\"1\">\n");
    for (int e = low; e <= high; e++)
        std::fprintf(f, "<line x1=\"%.1f\" y1=\"%.1f\" x2=\"%.1f\" y2=\"%.1f\"/>\n", fr.left(), ax.y(std::pow(10, e)),
                     fr.right(), ax.y(std::pow(10, e)));
    fr.x_grid(f, ax.top, bottom);
    std::fprintf(f, "</g>\n<g font-size=\"12\">\n");
    for (int e = low; e <= high; e++)
        std::fprintf(f, "<text x=\"%.1f\" y=\"%.1f\" text-anchor=\"end\">%s</text>\n", fr.left() - 8,
                     ax.y(std::pow(10, e)) + 4, power_text(e).c_str());
    fr.x_labels(f, bottom + 18);
    std::fprintf(f, "</g>\n");
    std::fprintf(f, "<rect x=\"%.1f\" y=\"%.1f\" width=\"%.1f\" height=\"%.1f\" fill=\"none\" stroke=\"black\"/>\n",
                 fr.left(), ax.top, fr.right() - fr.left(), panel_h);
    std::fprintf(f, "<text x=\"%.1f\" y=\"%.1f\" text-anchor=\"middle\">lotteries n (log scale)</text>\n",
                 (fr.left() + fr.right()) / 2, bottom + 42);
    std::fprintf(f, "<text transform=\"translate(20 %.1f) rotate(-90)\" text-anchor=\"middle\">"
                    "|wins - n &#215; share| (log scale)</text>\n",
                 ax.top + panel_h / 2);

    auto x = [&](std::size_t j) { return fr.x(static_cast<double>(points_[j].lotteries)); };
    for (std::size_t i = 0; i < k; i++) {
        const char *colour = lottery::svg::colour(i);
        std::string upper, lower, mean, binomial, stride;
        for (std::size_t j = 0; j < rows.size(); j++) {
            const row &w = rows[j][i];
            upper += lottery::svg::point(x(j), ax.y(w.error_q95));
            mean += lottery::svg::point(x(j), ax.y(w.mean_abs_error));
            binomial += lottery::svg::point(x(j), ax.y(w.binomial_abs_error));
            stride += lottery::svg::point(x(j), ax.y(w.stride_max_abs_error));
        }
        // Collected from right to left so that upper followed by lower closes the band's polygon;
        // drawn alone as an edge, the direction makes no difference.
        for (std::size_t j = rows.size(); j-- > 0;)
            lower += lottery::svg::point(x(j), ax.y(rows[j][i].error_q05));
        // The bands overlap: a light fill each, told apart by their edges in
        // the client's colour.  The lower edge is fainter: at a few hundred
        // lotteries and fewer it falls to 0 and back with the fraction of
        // n p, as often as the points come.
        std::fprintf(f, "<g class=\"error\" data-client=\"%zu\">\n", i + 1);
        std::fprintf(f, "<polygon class=\"lottery-band\" points=\"%s%s\" fill=\"%s\" fill-opacity=\"0.05\" "
                        "stroke=\"none\"/>\n",
                     upper.c_str(), lower.c_str(), colour);
        std::fprintf(f, "<polyline class=\"lottery-band-edge\" points=\"%s\" fill=\"none\" stroke=\"%s\" "
                        "stroke-width=\"1.1\" stroke-opacity=\"0.9\"/>\n",
                     upper.c_str(), colour);
        std::fprintf(f, "<polyline class=\"lottery-band-edge\" points=\"%s\" fill=\"none\" stroke=\"%s\" "
                        "stroke-width=\"0.7\" stroke-opacity=\"0.45\"/>\n",
                     lower.c_str(), colour);
        std::fprintf(f, "<polyline class=\"binomial-mean\" points=\"%s\" fill=\"none\" stroke=\"%s\" "
                        "stroke-width=\"1.2\" stroke-dasharray=\"6 4\"/>\n",
                     binomial.c_str(), colour);
        std::fprintf(f, "<polyline class=\"lottery-mean\" points=\"%s\" fill=\"none\" stroke=\"%s\" "
                        "stroke-width=\"1.8\"%s/>\n",
                     mean.c_str(), colour, lottery::svg::dash_attribute(i).c_str());
        std::fprintf(f, "<polyline class=\"stride\" points=\"%s\" fill=\"none\" stroke=\"%s\" stroke-width=\"2.5\" "
                        "stroke-opacity=\"0.6\"%s/>\n",
                     stride.c_str(), colour, lottery::svg::dash_attribute(i).c_str());
        std::fprintf(f, "</g>\n");
    }

    // The rows from here on must match `notes` in write_svg, seven and the optional lower-bound
    // note, and the offset of 10 matches the one there; otherwise the frame's height no longer
    // fits the legend.
    fr.legend_at(ax.top + 10);
    fr.legend_line(f, "black", 1.8, nullptr, "lottery: mean error of the seeds");
    fr.legend_box(f, "black", 0.05, "", "lottery: 5%-95% of the seeds");
    fr.legend_line(f, "black", 1.2, "6 4",
                   history_.empty() ? "fair lottery in theory (binomial)" : "fair lottery, Poisson-binomial");
    fr.legend_line(f, "black", 2.5, nullptr, "stride scheduling: its largest");
    fr.legend_note(f, "error so far (no chance: each");
    fr.legend_note(f, "client served in its turn)");
    if (const std::size_t j = first_inexact(rows); j < rows.size())
        fr.legend_note(f, "(from " + lottery::with_commas(points_[j].lotteries) + " lotteries on: at least this)");
    fr.legend_note(f, "(an error of 0 lies on the floor)");
    fr.legend_clients(f, k);
}

}  // namespace study
