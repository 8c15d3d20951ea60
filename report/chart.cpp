#include "output.h"

#include "format.h"
#include "svg.h"

#include <cmath>
#include <string>

namespace report {

// Writes the convergence chart: each client's running share of wins against
// the number of lotteries on a log axis, its entitled share dashed, and the
// band of two standard errors around that share.
void write_svg(FILE *f, const trace::reader &r, const lottery::samples &sm)
{
    const std::size_t k = r.clients().size();
    lottery::svg::frame fr(r.lotteries(), k + 2);
    fr.begin(f, "Running share of wins over " + lottery::lotteries_text(r.lotteries()));

    // Bands, entitled shares and running shares, one group per client.
    const double total = static_cast<double>(r.total());
    const std::size_t count = sm.lotteries.size();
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
        std::string line;
        for (std::size_t j = 0; j < count; j++) {
            double lotteries = static_cast<double>(sm.lotteries[j]);
            line += lottery::svg::point(fr.x(lotteries), fr.y(static_cast<double>(sm.wins[j * k + i]) / lotteries));
        }
        std::fprintf(f, "<polyline class=\"series\" points=\"%s\" fill=\"none\" stroke=\"%s\" "
                        "stroke-width=\"1.8\"%s/>\n",
                     line.c_str(), colour, lottery::svg::dash_attribute(i).c_str());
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
