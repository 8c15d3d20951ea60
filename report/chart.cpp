#include "output.h"

#include <algorithm>
#include <cmath>
#include <string>

namespace report {

namespace {

std::string short_count(double n)
{
    static const char *suffix[] = {"", "k", "M", "G", "T", "P", "E"};
    int k = 0;
    while (n >= 1000 && k < 6) {
        n /= 1000;
        k++;
    }
    char text[32];
    std::snprintf(text, sizeof text, "%g%s", n, suffix[k]);
    return text;
}

}  // namespace

// Writes the convergence chart: each client's running share of wins against
// the number of lotteries on a log axis, its entitled share dashed, and the
// band of two standard errors around that share.
void write_svg(FILE *f, const trace::reader &r, const samples &sm)
{
    static const char *palette[] = {"#1f77b4", "#d62728", "#2ca02c", "#ff7f0e", "#9467bd",
                                    "#8c564b", "#e377c2", "#7f7f7f", "#bcbd22", "#17becf"};
    const std::size_t k = r.clients().size();
    const double width = 960, left = 70, plot_w = 620, top = 50, plot_h = 420;
    const double legend_x = left + plot_w + 30;
    const double height = std::max(top + plot_h + 70, top + 40 + 22.0 * static_cast<double>(k + 2));
    const double n = static_cast<double>(r.lotteries());
    const double decades = std::max(1.0, std::ceil(std::log10(std::max(n, 1.0))));
    auto x = [&](double lotteries) { return left + plot_w * std::log10(lotteries) / decades; };
    auto y = [&](double share) { return top + plot_h * (1 - std::clamp(share, 0.0, 1.0)); };

    std::fprintf(f, "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n");
    std::fprintf(f, "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"%.0f\" height=\"%.0f\" viewBox=\"0 0 %.0f %.0f\" "
                    "font-family=\"sans-serif\" font-size=\"13\">\n",
                 width, height, width, height);
    std::fprintf(f, "<rect width=\"100%%\" height=\"100%%\" fill=\"white\"/>\n");
    std::fprintf(f, "<text x=\"%.0f\" y=\"28\" font-size=\"17\" text-anchor=\"middle\">Running share of wins over %s "
                    "lotteries</text>\n",
                 left + plot_w / 2, with_commas(r.lotteries()).c_str());

    // Grid and axes.
    std::fprintf(f, "<g stroke=\"#dddddd\" stroke-width=\"1\">\n");
    for (int t = 0; t <= 10; t++)
        std::fprintf(f, "<line x1=\"%.1f\" y1=\"%.1f\" x2=\"%.1f\" y2=\"%.1f\"/>\n", left, y(t / 10.0), left + plot_w,
                     y(t / 10.0));
    for (int d = 0; d <= decades; d++)
        std::fprintf(f, "<line x1=\"%.1f\" y1=\"%.1f\" x2=\"%.1f\" y2=\"%.1f\"/>\n", x(std::pow(10, d)), top,
                     x(std::pow(10, d)), top + plot_h);
    std::fprintf(f, "</g>\n");
    std::fprintf(f, "<g font-size=\"12\">\n");
    for (int t = 0; t <= 10; t++)
        std::fprintf(f, "<text x=\"%.1f\" y=\"%.1f\" text-anchor=\"end\">%.1f</text>\n", left - 8, y(t / 10.0) + 4,
                     t / 10.0);
    for (int d = 0; d <= decades; d++)
        std::fprintf(f, "<text x=\"%.1f\" y=\"%.1f\" text-anchor=\"middle\">%s</text>\n", x(std::pow(10, d)),
                     top + plot_h + 18, short_count(std::pow(10, d)).c_str());
    std::fprintf(f, "</g>\n");
    std::fprintf(f, "<rect x=\"%.1f\" y=\"%.1f\" width=\"%.1f\" height=\"%.1f\" fill=\"none\" stroke=\"black\"/>\n", left,
                 top, plot_w, plot_h);
    std::fprintf(f, "<text x=\"%.1f\" y=\"%.1f\" text-anchor=\"middle\">lotteries (log scale)</text>\n",
                 left + plot_w / 2, top + plot_h + 42);
    std::fprintf(f, "<text transform=\"translate(20 %.1f) rotate(-90)\" text-anchor=\"middle\">share of wins</text>\n",
                 top + plot_h / 2);

    // Bands, entitled shares and running shares, one group per client.
    const double total = static_cast<double>(r.total());
    const std::size_t count = sm.lotteries.size();
    for (std::size_t i = 0; i < k; i++) {
        const char *colour = palette[i % 10];
        double p = static_cast<double>(r.clients()[i].tickets) / total;
        std::fprintf(f, "<g class=\"client\" data-client=\"%zu\">\n", i + 1);
        // The band at many points along the axis, upper edge then lower.
        std::string band;
        const int steps = 200;
        for (int side = 0; side < 2; side++)
            for (int j = 0; j <= steps; j++) {
                int at = side == 0 ? j : steps - j;
                double lotteries = std::pow(10, decades * at / steps);
                double e = 2 * std::sqrt(p * (1 - p) / lotteries);
                char point[64];
                std::snprintf(point, sizeof point, "%.1f,%.1f ", x(lotteries), y(side == 0 ? p + e : p - e));
                band += point;
            }
        std::fprintf(f, "<polygon class=\"band\" points=\"%s\" fill=\"%s\" fill-opacity=\"0.12\" stroke=\"none\"/>\n",
                     band.c_str(), colour);
        std::fprintf(f, "<line class=\"entitled\" x1=\"%.1f\" y1=\"%.1f\" x2=\"%.1f\" y2=\"%.1f\" stroke=\"%s\" "
                        "stroke-width=\"1.5\" stroke-dasharray=\"7 5\"/>\n",
                     left, y(p), left + plot_w, y(p), colour);
        std::string line;
        for (std::size_t j = 0; j < count; j++) {
            double lotteries = static_cast<double>(sm.lotteries[j]);
            double share = static_cast<double>(sm.wins[j * k + i]) / lotteries;
            char point[64];
            std::snprintf(point, sizeof point, "%.1f,%.1f ", x(lotteries), y(share));
            line += point;
        }
        std::fprintf(f, "<polyline class=\"series\" points=\"%s\" fill=\"none\" stroke=\"%s\" stroke-width=\"1.8\"/>\n",
                     line.c_str(), colour);
        std::fprintf(f, "</g>\n");
    }

    // Legend.
    double ly = top + 10;
    for (std::size_t i = 0; i < k; i++, ly += 22) {
        double p = static_cast<double>(r.clients()[i].tickets) / total;
        std::fprintf(f, "<line x1=\"%.1f\" y1=\"%.1f\" x2=\"%.1f\" y2=\"%.1f\" stroke=\"%s\" stroke-width=\"3\"/>\n",
                     legend_x, ly, legend_x + 24, ly, palette[i % 10]);
        std::fprintf(f, "<text x=\"%.1f\" y=\"%.1f\">client %zu: %lld tickets (%.1f%%)</text>\n", legend_x + 32, ly + 4,
                     i + 1, static_cast<long long>(r.clients()[i].tickets), 100 * p);
    }
    std::fprintf(f, "<line x1=\"%.1f\" y1=\"%.1f\" x2=\"%.1f\" y2=\"%.1f\" stroke=\"black\" stroke-dasharray=\"7 5\"/>\n",
                 legend_x, ly, legend_x + 24, ly);
    std::fprintf(f, "<text x=\"%.1f\" y=\"%.1f\">entitled share</text>\n", legend_x + 32, ly + 4);
    ly += 22;
    std::fprintf(f, "<rect x=\"%.1f\" y=\"%.1f\" width=\"24\" height=\"12\" fill=\"black\" fill-opacity=\"0.12\"/>\n",
                 legend_x, ly - 6);
    std::fprintf(f, "<text x=\"%.1f\" y=\"%.1f\">two standard errors</text>\n", legend_x + 32, ly + 4);
    std::fprintf(f, "</svg>\n");
}

}  // namespace report
