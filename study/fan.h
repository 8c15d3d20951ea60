// The fan of running shares over seeds: at each sample point of the
// traces (every lottery up to 100, about 47 a decade after, and the last),
// where the seeds' shares lie (their 5 %, 50 % and 95 % quantiles) against
// the binomial law's 5 %-95 % band, and how far the wins stray from the
// entitlement (the seeds' mean and 5 %-95 % of that error) beside the
// binomial law's mean error and stride scheduling's, with the largest of
// stride scheduling's errors so far.  Written as CSV and drawn as a chart
// of two panels.
#pragma once

#include "analysis.h"
#include "error.h"
#include "results.h"
#include "trace.h"
#include "svg.h"

#include <cstdint>
#include <cstdio>
#include <vector>

namespace study {

// The fan's sample points for traces of that many lotteries: every
// lottery up to 100, each point 1.05 times the one before after that, and
// the last lottery.
std::vector<std::int64_t> sample_points(std::int64_t lotteries);

// The distribution of one client's wins at one point, in a bounded
// histogram.  Its bins start one twentieth of a binomial standard
// deviation wide (one win where that is less), so that a quantile read
// from it is within that of the exact one; a value outside its range
// doubles the bins' width, which only a spread far wider than the
// binomial law's ever needs.
class sketch {
public:
    sketch(std::int64_t centre, double sd);
    void add(std::int64_t wins);
    // The q-quantile, interpolated between order statistics as numpy does.
    double quantile(double q) const;
    // The q-quantile of the errors |wins - n tickets / total|: exact where
    // the bins are one win wide, else with each bin's wins spread evenly.
    double error_quantile(double q, std::int64_t n, std::int64_t tickets, std::int64_t total) const;
    // The same of the errors |wins - centre|, for any centre.
    double error_quantile(double q, double centre) const;

private:
    double order_statistic(std::uint64_t rank) const;
    double error_order_statistic(std::uint64_t rank, double centre) const;
    // Where the bins are one win wide: the q-quantile of error_of(wins), exactly.
    template <typename Error>
    double exact_error_quantile(double q, Error error_of) const;

    static constexpr std::size_t bins = 256;
    std::int64_t low_, width_;
    std::uint64_t count_ = 0;
    std::vector<std::uint32_t> bins_;
};

class fan {
public:
    explicit fan(std::int64_t lotteries) : lotteries_(lotteries) {}

    // Adds one seed's running wins, sampled at this fan's points; the
    // first seed's pool sets the fan's, and its history where the pool
    // changed (then the law is the Poisson-binomial one of each lottery's
    // own pool up to each point, and stride scheduling is not run).
    void add(const lottery::samples &s, const std::vector<std::int64_t> &tickets,
             const std::vector<trace::stretch> *history = nullptr);

    // At the last point the quantiles are the summary's own, from r.
    void write_csv(FILE *f, const results &r) const;
    void write_svg(FILE *f, const results &r) const;

private:
    struct point {
        std::int64_t lotteries;
        std::vector<sketch> wins;  // one per client
        std::vector<wide> deviation;  // the sum over seeds of |wins total - n tickets|
        std::vector<double> expected, off;  // in a changing pool: sum p, and the sum over seeds of |wins - sum p|
    };
    struct row {
        double q05, q50, q95, binomial_q05, binomial_q95, mean_abs_error;
        double error_q05, error_q95, binomial_abs_error, stride_abs_error, stride_max_abs_error;
        bool stride_max_exact;
        double entitled;  // in a changing pool, sum p / n
    };
    // Every client's row at every point, [point][client].
    std::vector<std::vector<row>> table(const results &r) const;
    std::vector<row> at(std::size_t j, const results &r) const;
    std::vector<row> changing_at(std::size_t j, const results &r) const;
    void write_error_panel(FILE *f, lottery::svg::frame &fr, const std::vector<std::vector<row>> &rows) const;
    void start(const std::vector<std::int64_t> &tickets);
    static std::size_t first_inexact(const std::vector<std::vector<row>> &rows);

    std::vector<std::int64_t> tickets_;
    std::vector<trace::stretch> history_;  // empty for a pool that never changed
    std::int64_t lotteries_, total_ = 0, seeds_ = 0;
    std::vector<point> points_;
};

}  // namespace study
