#include "fan.h"

#include "format.h"
#include "summary.h"
#include "svg.h"

#include <algorithm>
#include <cmath>
#include <string>

namespace study {

sketch::sketch(std::int64_t centre, double sd)
    : width_(std::max<std::int64_t>(1, static_cast<std::int64_t>(std::floor(sd / 20)))), bins_(bins)
{
    const std::int64_t c = centre / width_;
    low_ = (c - static_cast<std::int64_t>(bins / 2)) * width_;
}

void sketch::add(std::int64_t wins)
{
    const std::int64_t half = static_cast<std::int64_t>(bins / 2);
    // Widen until the range holds the value: downwards the range doubles
    // below its start, upwards above its end, pairs of bins becoming one.
    while (wins < low_) {
        std::vector<std::uint32_t> wider(bins);
        for (std::size_t j = 0; j < bins; j++)
            wider[bins / 2 + j / 2] += bins_[j];
        low_ -= half * 2 * width_;
        width_ *= 2;
        bins_.swap(wider);
    }
    while (wins >= low_ + static_cast<std::int64_t>(bins) * width_) {
        std::vector<std::uint32_t> wider(bins);
        for (std::size_t j = 0; j < bins; j++)
            wider[j / 2] += bins_[j];
        width_ *= 2;
        bins_.swap(wider);
    }
    bins_[static_cast<std::size_t>((wins - low_) / width_)]++;
    count_++;
}

// The value of the given rank (from 0): exact where a bin is one win
// wide, else spread evenly over the bin's wins.
double sketch::order_statistic(std::uint64_t rank) const
{
    std::uint64_t below = 0;
    for (std::size_t j = 0; j < bins; j++) {
        if (rank < below + bins_[j]) {
            const double start = static_cast<double>(low_ + static_cast<std::int64_t>(j) * width_);
            const double within = (static_cast<double>(rank - below) + 0.5) / bins_[j];
            return start + static_cast<double>(width_ - 1) * within;
        }
        below += bins_[j];
    }
    return NAN;
}

double sketch::quantile(double q) const
{
    return quantile_of(count_, q, [this](std::uint64_t rank) { return order_statistic(rank); });
}

void fan::start(const std::vector<std::int64_t> &tickets)
{
    tickets_ = tickets;
    for (std::int64_t t : tickets)
        total_ += t;
    for (std::int64_t n = 1; n <= lotteries_; n = lottery::next_sample(n))
        points_.push_back({n, {}, {}});
    if (points_.empty() || points_.back().lotteries != lotteries_)
        points_.push_back({lotteries_, {}, {}});
    for (point &pt : points_)
        for (std::int64_t t : tickets) {
            const double p = static_cast<double>(t) / static_cast<double>(total_);
            const double sd = std::sqrt(static_cast<double>(pt.lotteries) * p * (1 - p));
            pt.wins.emplace_back(static_cast<std::int64_t>(std::llround(static_cast<double>(pt.lotteries) * p)), sd);
            pt.deviation.push_back(0);
        }
}

void fan::add(const lottery::samples &s, const std::vector<std::int64_t> &tickets)
{
    if (seeds_ == 0)
        start(tickets);
    const std::size_t k = tickets_.size();
    for (std::size_t j = 0; j < points_.size() && j < s.lotteries.size(); j++) {
        point &pt = points_[j];
        for (std::size_t i = 0; i < k; i++) {
            const std::int64_t wins = s.wins[j * k + i];
            pt.wins[i].add(wins);
            // |wins - n p| times the ticket total, exactly.
            const wide a = static_cast<wide>(wins) * static_cast<wide>(total_);
            const wide b = static_cast<wide>(pt.lotteries) * static_cast<wide>(tickets_[i]);
            pt.deviation[i] += a > b ? a - b : b - a;
        }
    }
    seeds_++;
}

fan::row fan::at(std::size_t j, std::size_t i, const results &r) const
{
    const point &pt = points_[j];
    const double n = static_cast<double>(pt.lotteries), p = static_cast<double>(tickets_[i]) / static_cast<double>(total_);
    row out{};
    if (j + 1 == points_.size()) {
        const std::size_t k = tickets_.size();
        std::vector<double> shares;
        for (std::size_t s = 0; s < r.seeds.size(); s++)
            shares.push_back(static_cast<double>(r.wins[s * k + i]) / n);
        std::sort(shares.begin(), shares.end());
        out.q05 = quantile(shares, 0.05);
        out.q50 = quantile(shares, 0.50);
        out.q95 = quantile(shares, 0.95);
    } else {
        out.q05 = pt.wins[i].quantile(0.05) / n;
        out.q50 = pt.wins[i].quantile(0.50) / n;
        out.q95 = pt.wins[i].quantile(0.95) / n;
    }
    out.binomial_q05 = static_cast<double>(binomial_quantile(pt.lotteries, p, 0.05)) / n;
    out.binomial_q95 = static_cast<double>(binomial_quantile(pt.lotteries, p, 0.95)) / n;
    out.mean_abs_error = static_cast<double>(pt.deviation[i]) / static_cast<double>(total_) / static_cast<double>(seeds_);
    return out;
}

void fan::write_csv(FILE *f, const results &r) const
{
    auto number = [](double x) { return lottery::shortest(x, ""); };
    std::fprintf(f, "lotteries,client,tickets,expected_share,share_q05,share_q50,share_q95,binomial_q05,binomial_q95,"
                    "mean_abs_error\n");
    for (std::size_t j = 0; j < points_.size(); j++)
        for (std::size_t i = 0; i < tickets_.size(); i++) {
            const row w = at(j, i, r);
            std::fprintf(f, "%lld,%zu,%lld,%s,%s,%s,%s,%s,%s,%s\n", static_cast<long long>(points_[j].lotteries), i + 1,
                         static_cast<long long>(tickets_[i]),
                         number(static_cast<double>(tickets_[i]) / static_cast<double>(total_)).c_str(),
                         number(w.q05).c_str(), number(w.q50).c_str(), number(w.q95).c_str(),
                         number(w.binomial_q05).c_str(), number(w.binomial_q95).c_str(),
                         number(w.mean_abs_error).c_str());
        }
}

// Each client's fan: the band between the seeds' 5 % and 95 % running
// shares, their median, the binomial law's band dashed and the entitled
// share dotted.
void fan::write_svg(FILE *f, const results &r) const
{
    const std::size_t k = tickets_.size();
    const std::int64_t lotteries = points_.back().lotteries;
    lottery::svg::frame fr(lotteries, k + 4);
    const std::string seeds = r.seeds.size() == 1 ? "seed " + std::to_string(r.seeds.front().seed)
                                                   : "seeds " + std::to_string(r.seeds.front().seed) + " to " +
                                                         std::to_string(r.seeds.back().seed);
    fr.begin(f, "Running shares over " + seeds + ", " + lottery::with_commas(lotteries) + " lotteries each");

    for (std::size_t i = 0; i < k; i++) {
        const char *colour = lottery::svg::colour(i);
        const double p = static_cast<double>(tickets_[i]) / static_cast<double>(total_);
        std::vector<row> rows;
        for (std::size_t j = 0; j < points_.size(); j++)
            rows.push_back(at(j, i, r));
        auto x = [&](std::size_t j) { return fr.x(static_cast<double>(points_[j].lotteries)); };
        std::string band, median, low, high;
        for (std::size_t j = 0; j < rows.size(); j++) {
            band += lottery::svg::point(x(j), fr.y(rows[j].q95));
            median += lottery::svg::point(x(j), fr.y(rows[j].q50));
            low += lottery::svg::point(x(j), fr.y(rows[j].binomial_q05));
            high += lottery::svg::point(x(j), fr.y(rows[j].binomial_q95));
        }
        for (std::size_t j = rows.size(); j-- > 0;)
            band += lottery::svg::point(x(j), fr.y(rows[j].q05));
        std::fprintf(f, "<g class=\"client\" data-client=\"%zu\">\n", i + 1);
        std::fprintf(f, "<polygon class=\"seeds\" points=\"%s\" fill=\"%s\" fill-opacity=\"0.25\" stroke=\"none\"/>\n",
                     band.c_str(), colour);
        for (const std::string *edge : {&low, &high})
            std::fprintf(f, "<polyline class=\"binomial\" points=\"%s\" fill=\"none\" stroke=\"%s\" stroke-width=\"1\" "
                            "stroke-dasharray=\"6 4\"/>\n",
                         edge->c_str(), colour);
        std::fprintf(f, "<line class=\"entitled\" x1=\"%.1f\" y1=\"%.1f\" x2=\"%.1f\" y2=\"%.1f\" stroke=\"%s\" "
                        "stroke-width=\"1\" stroke-dasharray=\"2 3\"/>\n",
                     fr.left(), fr.y(p), fr.right(), fr.y(p), colour);
        std::fprintf(f, "<polyline class=\"median\" points=\"%s\" fill=\"none\" stroke=\"%s\" stroke-width=\"1.8\"/>\n",
                     median.c_str(), colour);
        std::fprintf(f, "</g>\n");
    }

    for (std::size_t i = 0; i < k; i++) {
        char text[128];
        std::snprintf(text, sizeof text, "client %zu: %lld tickets (%.1f%%)", i + 1,
                      static_cast<long long>(tickets_[i]),
                      100 * static_cast<double>(tickets_[i]) / static_cast<double>(total_));
        fr.legend_box(f, lottery::svg::colour(i), 0.6, nullptr, text);
    }
    fr.legend_box(f, "black", 0.25, nullptr, "5%-95% of the seeds");
    fr.legend_line(f, "black", 1.8, nullptr, "median of the seeds");
    fr.legend_line(f, "black", 1, "6 4", "binomial 5%-95%");
    fr.legend_line(f, "black", 1, "2 3", "entitled share");
    fr.end(f);
}

}  // namespace study
