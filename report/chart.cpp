#include "output.h"

#include "format.h"
#include "svg.h"

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

namespace report {

namespace {

// The axis's points where the entitled share and its band are drawn: 200
// log-spaced ones and the last lottery of each pool before a change,
// where the entitled line bends, those at most one in half a pixel.
std::vector<double> entitled_points(const lottery::svg::frame &fr, const trace::reader &r)
{
    std::vector<double> at;
    const int steps = 200;
    for (int j = 0; j <= steps; j++)
        at.push_back(std::pow(fr.axis_end(), static_cast<double>(j) / steps));
    double bend = -HUGE_VAL;
    for (const trace::stretch &s : r.pools())
        if (s.from > 0 && fr.x(static_cast<double>(s.from)) - bend >= 0.5) {
            at.push_back(static_cast<double>(s.from));
            bend = fr.x(static_cast<double>(s.from));
        }
    std::sort(at.begin(), at.end());
    return at;
}

// The lotteries whose pool differs from the one before, the first
// lottery's from the start-up listing's.
std::vector<std::int64_t> changed_lotteries(const trace::reader &r)
{
    std::vector<std::int64_t> at;
    for (const trace::stretch &s : r.pools())
        if (s.from > 0 || (r.lotteries() > 0 && s.tickets != r.first_tickets()))
            at.push_back(s.from + 1);
    return at;
}

// A tick on the lottery axis at each change, one a pixel column at most,
// so that a trace of many changes keeps the chart small.
void write_changes(FILE *f, const lottery::svg::frame &fr, const trace::reader &r, double bottom)
{
    std::string ticks;
    long column = -1;
    for (const std::int64_t at : changed_lotteries(r)) {
        const double x = fr.x(static_cast<double>(at));
        if (std::lround(x) == column)
            continue;
        column = std::lround(x);
        char text[64];
        std::snprintf(text, sizeof text, "M%.1f %.1fv-8", x, bottom);
        ticks += text;
    }
    std::fprintf(f, "<path class=\"changes\" d=\"%s\" stroke=\"#444444\" stroke-width=\"1.5\" fill=\"none\"/>\n",
                 ticks.c_str());
}

void write_series(FILE *f, const lottery::svg::frame &fr, const lottery::samples &sm, std::size_t k, std::size_t i)
{
    std::string line;
    for (std::size_t j = 0; j < sm.lotteries.size(); j++) {
        double lotteries = static_cast<double>(sm.lotteries[j]);
        line += lottery::svg::point(fr.x(lotteries), fr.y(static_cast<double>(sm.wins[j * k + i]) / lotteries));
    }
    std::fprintf(f, "<polyline class=\"series\" points=\"%s\" fill=\"none\" stroke=\"%s\" "
                    "stroke-width=\"1.8\"%s/>\n",
                 line.c_str(), lottery::svg::colour(i), lottery::svg::dash_attribute(i).c_str());
}

// The chart of a pool that changed: each client's entitled share is its
// running one, sum p / n, and its band two standard errors of the running
// share, 2 sqrt(sum p q) / n, both drawn as they move with the tickets.
void write_changing_svg(FILE *f, const trace::reader &r, const lottery::samples &sm)
{
    const std::size_t k = r.clients().size();
    lottery::svg::frame fr(r.lotteries(), k + 3);
    fr.begin(f, "Running share of wins over " + lottery::lotteries_text(r.lotteries()));

    const std::vector<double> at = entitled_points(fr, r);
    const lottery::running_entitlement e = lottery::entitled_at(r.pools(), at);
    for (std::size_t i = 0; i < k; i++) {
        const char *colour = lottery::svg::colour(i);
        std::fprintf(f, "<g class=\"client\" data-client=\"%zu\">\n", i + 1);
        std::string band, entitled;
        for (std::size_t j = 0; j < at.size(); j++) {
            const double share = e.expected[j * k + i] / at[j], error = 2 * std::sqrt(e.variance[j * k + i]) / at[j];
            band += lottery::svg::point(fr.x(at[j]), fr.y(share + error));
            entitled += lottery::svg::point(fr.x(at[j]), fr.y(share));
        }
        for (std::size_t j = at.size(); j-- > 0;)
            band += lottery::svg::point(fr.x(at[j]),
                                        fr.y((e.expected[j * k + i] - 2 * std::sqrt(e.variance[j * k + i])) / at[j]));
        std::fprintf(f, "<polygon class=\"band\" points=\"%s\" fill=\"%s\" fill-opacity=\"0.12\" stroke=\"none\"/>\n",
                     band.c_str(), colour);
        std::fprintf(f, "<polyline class=\"entitled\" points=\"%s\" fill=\"none\" stroke=\"%s\" "
                        "stroke-width=\"1.5\" stroke-dasharray=\"7 5\"/>\n",
                     entitled.c_str(), colour);
        write_series(f, fr, sm, k, i);
        std::fprintf(f, "</g>\n");
    }
    write_changes(f, fr, r, fr.y(0));

    for (std::size_t i = 0; i < k; i++)
        fr.legend_line(f, lottery::svg::colour(i), 3, lottery::svg::dash(i),
                       "client " + std::to_string(i + 1) + ": " + std::to_string(r.first_tickets()[i]) + " \u2192 " +
                           lottery::svg::tickets_text(r.clients()[i].tickets));
    fr.legend_line(f, "black", 0, "7 5", "entitled share");
    fr.legend_box(f, "black", 0.12, nullptr, "two standard errors");
    fr.legend_line(f, "#444444", 8, "1.5 4", "pool changes");
    fr.end(f);
}

}  // namespace

// Writes the convergence chart: each client's running share of wins against
// the number of lotteries on a log axis, its entitled share dashed, and the
// band of two standard errors around that share.
void write_svg(FILE *f, const trace::reader &r, const lottery::samples &sm)
{
    if (r.pool_changes() > 0) {
        write_changing_svg(f, r, sm);
        return;
    }
    const std::size_t k = r.clients().size();
    lottery::svg::frame fr(r.lotteries(), k + 2);
    fr.begin(f, "Running share of wins over " + lottery::lotteries_text(r.lotteries()));

    // Bands, entitled shares and running shares, one group per client.
    const double total = static_cast<double>(r.total());
    for (std::size_t i = 0; i < k; i++) {
        const char *colour = lottery::svg::colour(i);
        double p = static_cast<double>(r.clients()[i].tickets) / total;
        std::fprintf(f, "<g class=\"client\" data-client=\"%zu\">\n", i + 1);
        // The band at many points along the axis, upper edge then lower.
        std::string band;
        const int steps = 200;
        for (int side = 0; side < 2; side++)
            for (int j = 0; j <= steps; j++) {
                int at = side == 0 ? j : steps - j;
                double lotteries = std::pow(fr.axis_end(), static_cast<double>(at) / steps);
                double e = 2 * std::sqrt(p * (1 - p) / lotteries);
                band += lottery::svg::point(fr.x(lotteries), fr.y(side == 0 ? p + e : p - e));
            }
        std::fprintf(f, "<polygon class=\"band\" points=\"%s\" fill=\"%s\" fill-opacity=\"0.12\" stroke=\"none\"/>\n",
                     band.c_str(), colour);
        std::fprintf(f, "<line class=\"entitled\" x1=\"%.1f\" y1=\"%.1f\" x2=\"%.1f\" y2=\"%.1f\" stroke=\"%s\" "
                        "stroke-width=\"1.5\" stroke-dasharray=\"7 5\"/>\n",
                     fr.left(), fr.y(p), fr.right(), fr.y(p), colour);
        write_series(f, fr, sm, k, i);
        std::fprintf(f, "</g>\n");
    }

    for (std::size_t i = 0; i < k; i++) {
        const std::int64_t tickets = r.clients()[i].tickets;
        char share[32];
        std::snprintf(share, sizeof share, " (%.1f%%)", 100 * static_cast<double>(tickets) / total);
        fr.legend_line(f, lottery::svg::colour(i), 3, lottery::svg::dash(i),
                       "client " + std::to_string(i + 1) + ": " + lottery::svg::tickets_text(tickets) + share);
    }
    fr.legend_line(f, "black", 0, "7 5", "entitled share");
    fr.legend_box(f, "black", 0.12, nullptr, "two standard errors");
    fr.end(f);
}

}  // namespace report
