/*
 * Turns finished memory tests and wait figures into an SVG chart, a table, JSON keys and CSV rows,
 * all written straight to the caller's stream or returned as text. Nothing is tested again here:
 * the bins come from the tests, and clients are matched by their index across the vectors. For the
 * chart, each client's bins are merged to a bounded number, the range of chances is found from
 * them, and the panel is then drawn through one mapping from data to SVG units. The CSV takes the
 * same shares but the unmerged bins, so it can hold more rows than the chart has points.
 */
#include "wait_chart.h"

#include "format.h"
#include "svg.h"

#include <algorithm>
#include <cmath>

namespace lottery {

namespace {

// One panel takes plot_h + gap = 220 units of height. Of the gap's 70, the tick labels stand 14
// below the plot, the caption 32 and the next panel's title 62, so a smaller gap makes them
// collide.
const double width = 960, left = 80, plot_w = 600, top = 60, plot_h = 150, gap = 70;
// The room in a plot above its highest chance shown and below its lowest.
const double margin = 10;

// A bin's expected share of its trials won, and the standard error of the
// share: for a share p throughout, p and sqrt(pq/R); in a changing pool,
// from the sums over its trials, sum p / R and sqrt(sum pq) / R.
double expected_chance(const wait_bin &b, double p)
{
    // A NaN in sums.p marks a bin whose trials share the one chance p; bin_z() tells the two kinds
    // apart in the same way. Where the sums are set, p is ignored.
    return std::isnan(b.sums.p) ? p : b.sums.p / static_cast<double>(b.trials);
}

double chance_error(const wait_bin &b, double p)
{
    // For p = 0.1 and 100 trials the error is sqrt(0.09 / 100) = 0.03, so the band drawn reaches
    // from 0.04 to 0.16.
    const double r = static_cast<double>(b.trials);
    return std::isnan(b.sums.p) ? std::sqrt(p * (1 - p) / r) : std::sqrt(b.sums.pq) / r;
}

// The share of client i that the chart and the CSV give: the test's own
// where it has one, else tickets over the total.
double share_of(const memory_test &t, std::int64_t tickets, std::int64_t total)
{
    // The casts come before the division, which in integers would give 0 for a share below 1. The
    // chart and the CSV both go through here, so their expected chances agree.
    return !std::isnan(t.share) ? t.share : static_cast<double>(tickets) / static_cast<double>(total);
}

// Maps waits and chances to SVG units. SVG's y grows downwards, hence hi - chance: with lo = 0 and
// hi = 0.2, a chance of 0.05 lies 150 * 0.75 = 112.5 below y0.
struct panel {
    double y0;       // top of the plot
    double x_hi;     // the waits reach from 0 to x_hi
    double lo, hi;   // the chances shown
    double x(double wait) const { return left + plot_w * wait / x_hi; }
    double y(double chance) const { return y0 + plot_h * (hi - chance) / (hi - lo); }
};

// Draws one client's panel as a group of its own. SVG paints in document order, so the grid goes
// first, then the band, the expected line, the points and last the frame. `bins` are the merged
// ones and set the drawing, while the title's figures are those of `t`, computed over the unmerged
// bins.
void draw_panel(FILE *f, const panel &pn, std::size_t i, std::int64_t tickets, double p, const memory_test &t,
                const std::vector<wait_bin> &bins)
{
    const char *colour = svg::colour(i);
    std::fprintf(f, "<g class=\"client\" data-client=\"%zu\">\n", i + 1);
    // A share that changed has no one line: each bin's expected chance is
    // drawn instead, as steps.
    const bool changed = !bins.empty() && !std::isnan(bins[0].sums.p);
    // Where the share changed, the format has no conversion, and printf's rules let the surplus
    // argument p be ignored.
    char share[64];
    std::snprintf(share, sizeof share, changed ? "share changed" : "entitled share %.4f", p);
    char text[256];
    std::snprintf(text, sizeof text, "client %zu: %s, %s; memory test: chi-square %s, %d %s, %s", i + 1,
                  svg::tickets_text(tickets).c_str(), share, cell("%.2f", t.chi_square).c_str(), t.dof,
                  t.dof == 1 ? "bin" : "bins", svg::p_value_text(t.p_value, t.log10_p_value).c_str());
    std::fprintf(f, "<text x=\"%.1f\" y=\"%.1f\" font-size=\"13\">%s</text>\n", left, pn.y0 - 8, text);

    // Grid, ticks and frame; the chances numbered are those from 0 to 1.
    const double xs = svg::tick_step(0, pn.x_hi), ys = svg::tick_step(pn.lo, pn.hi);
    // The padding can take lo below 0 and hi above 1, where no chance lies, so the ticks are held
    // to 0 and 1. The first is the lowest multiple of ys in range: lo = 0.03 with steps of 0.05
    // starts at ceil(0.6) * 0.05 = 0.05. The 1e-12 keeps a last tick that rounding put just above
    // the end.
    const double y_from = std::ceil(std::max(pn.lo, 0.0) / ys) * ys, y_to = std::min(pn.hi, 1.0) + 1e-12;
    std::fprintf(f, "<g stroke=\"#dddddd\" stroke-width=\"1\">\n");
    // Adding xs again and again gathers rounding error; the 1e-9 still lets a tick at x_hi itself
    // be drawn.
    for (double v = 0; v <= pn.x_hi + 1e-9; v += xs)
        std::fprintf(f, "<line x1=\"%.1f\" y1=\"%.1f\" x2=\"%.1f\" y2=\"%.1f\"/>\n", pn.x(v), pn.y0, pn.x(v),
                     pn.y0 + plot_h);
    for (double v = y_from; v <= y_to; v += ys)
        std::fprintf(f, "<line x1=\"%.1f\" y1=\"%.1f\" x2=\"%.1f\" y2=\"%.1f\"/>\n", left, pn.y(v), left + plot_w,
                     pn.y(v));
    std::fprintf(f, "</g>\n<g font-size=\"11\">\n");
    // The label loops repeat the bounds and steps of the grid loops, so that each label has its
    // line; change them together.
    for (double v = 0; v <= pn.x_hi + 1e-9; v += xs)
        std::fprintf(f, "<text x=\"%.1f\" y=\"%.1f\" text-anchor=\"middle\">%s</text>\n", pn.x(v), pn.y0 + plot_h + 14,
                     svg::tick_text(v, xs).c_str());
    for (double v = y_from; v <= y_to; v += ys)
        std::fprintf(f, "<text x=\"%.1f\" y=\"%.1f\" text-anchor=\"end\">%s</text>\n", left - 6, pn.y(v) + 4,
                     svg::tick_text(v, ys).c_str());
    std::fprintf(f, "</g>\n");

    // The band: two standard errors of each bin around its expected
    // chance, as steps, no further than a chance can go.
    std::string upper, lower, expected;
    for (const wait_bin &b : bins) {
        // `e` is already two standard errors, as in the range found by write_wait_svg(); a wider
        // band here would run out of the plot.
        const double m = expected_chance(b, p), e = 2 * chance_error(b, p);
        // The band's step ends at wait_to + 1, where the next bin begins, so the steps join
        // without a gap: waits 3 to 5 span x from 3 to 6.
        const double a = pn.x(static_cast<double>(b.wait_from)), z = pn.x(static_cast<double>(b.wait_to + 1));
        // With p = 0.02 and 100 trials, two errors are 0.028 and the lower edge would be -0.008;
        // it is drawn at 0.
        const double high = pn.y(std::min(1.0, m + e)), low = pn.y(std::max(0.0, m - e));
        upper += svg::point(a, high) + svg::point(z, high);
        // The lower edge is built back to front, each bin put before the earlier ones. Upper edge
        // left to right and then lower edge right to left make one outline; appended in order, the
        // polygon would cross itself.
        lower = svg::point(z, low) + svg::point(a, low) + lower;
        expected += svg::point(a, pn.y(m)) + svg::point(z, pn.y(m));
    }
    std::fprintf(f, "<polygon class=\"band\" points=\"%s%s\" fill=\"%s\" fill-opacity=\"0.15\" stroke=\"none\"/>\n",
                 upper.c_str(), lower.c_str(), colour);
    if (changed)
        std::fprintf(f, "<polyline class=\"expected\" points=\"%s\" fill=\"none\" stroke=\"%s\" "
                        "stroke-width=\"1.5\" stroke-dasharray=\"7 5\"/>\n",
                     expected.c_str(), colour);
    else
        std::fprintf(f, "<line class=\"entitled\" x1=\"%.1f\" y1=\"%.1f\" x2=\"%.1f\" y2=\"%.1f\" stroke=\"%s\" "
                        "stroke-width=\"1.5\" stroke-dasharray=\"7 5\"/>\n",
                     left, pn.y(p), left + plot_w, pn.y(p), colour);
    // Each bin: a point at the share of its trials won, at the middle of
    // its waits (a bin of one wait k at k), and a line across them where
    // they are several.
    for (const wait_bin &b : bins) {
        // The divisor is not 0: the fillers behind the tests keep a bin only once it has trials.
        const double chance = static_cast<double>(b.wins) / static_cast<double>(b.trials);
        // Unlike the band, the point and its line end at wait_to: a bin of waits 4 to 7 has its
        // line from 4 to 7 and its point at 5.5, over a band from 4 to 8.
        const double a = pn.x(static_cast<double>(b.wait_from)), z = pn.x(static_cast<double>(b.wait_to));
        if (b.wait_to > b.wait_from)
            std::fprintf(f, "<line x1=\"%.1f\" y1=\"%.1f\" x2=\"%.1f\" y2=\"%.1f\" stroke=\"%s\" stroke-width=\"1.2\"/>\n",
                         a, pn.y(chance), z, pn.y(chance), colour);
        std::fprintf(f, "<circle class=\"bin\" data-from=\"%lld\" data-to=\"%lld\" cx=\"%.1f\" cy=\"%.1f\" r=\"3\" "
                        "fill=\"%s\"/>\n",
                     static_cast<long long>(b.wait_from), static_cast<long long>(b.wait_to), (a + z) / 2,
                     pn.y(chance), colour);
    }
    std::fprintf(f, "<rect x=\"%.1f\" y=\"%.1f\" width=\"%.1f\" height=\"%.1f\" fill=\"none\" stroke=\"black\"/>\n",
                 left, pn.y0, plot_w, plot_h);
    // The translation comes first and the rotation turns about that place, so the words read
    // upwards, centred on the plot's height.
    std::fprintf(f, "<text transform=\"translate(24 %.1f) rotate(-90)\" text-anchor=\"middle\" font-size=\"12\">"
                    "chance to win</text>\n",
                 pn.y0 + plot_h / 2);
    std::fprintf(f, "<text x=\"%.1f\" y=\"%.1f\" text-anchor=\"middle\" font-size=\"12\">wait: lotteries lost in a "
                    "row before the lottery</text>\n",
                 left + plot_w / 2, pn.y0 + plot_h + 32);
    std::fprintf(f, "</g>\n");
}

}  // namespace

// Chooses the clients to draw before writing anything, since the height in the opening tag depends
// on their number. `tests` needs an entry for each of `tickets`. `what` and `missing` are written
// as they are, so they must already be valid as XML text.
void write_wait_svg(FILE *f, const std::string &what, const std::vector<std::int64_t> &tickets,
                    const std::vector<memory_test> &tests, const std::string &missing)
{
    // The total runs over the clients left out too, as a share is of the whole pool.
    std::int64_t total = 0;
    for (std::int64_t t : tickets)
        total += t;
    // Clients with bins fill the panels in index order up to wait_chart_panels, and the rest are
    // counted for the legend: 23 such clients give 20 panels and 3 left out. A client without bins
    // goes in neither list.
    std::vector<std::size_t> shown, left_out;
    for (std::size_t i = 0; i < tickets.size(); i++)
        if (!tests[i].bins.empty())
            (shown.size() < wait_chart_panels ? shown : left_out).push_back(i);

    // Room for one panel is kept even with none to draw, for the message and the legend: 60 + 220
    // + 30 = 310, while the legend's last line stands at 274.
    const double panels = static_cast<double>(std::max<std::size_t>(shown.size(), 1));
    const double height = top + panels * (plot_h + gap) + 30;
    std::fprintf(f, "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n");
    std::fprintf(f, "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"%.0f\" height=\"%.0f\" viewBox=\"0 0 %.0f %.0f\" "
                    "font-family=\"sans-serif\" font-size=\"13\">\n",
                 width, height, width, height);
    std::fprintf(f, "<rect width=\"100%%\" height=\"100%%\" fill=\"white\"/>\n");
    std::fprintf(f, "<text x=\"%.0f\" y=\"26\" font-size=\"17\" text-anchor=\"middle\">Chance to win against the wait "
                    "since the last win, over %s</text>\n",
                 width / 2, what.c_str());

    if (shown.empty())
        std::fprintf(f, "<text x=\"%.0f\" y=\"%.0f\" text-anchor=\"middle\">%s</text>\n", width / 2, top + plot_h / 2,
                     !missing.empty() ? missing.c_str()
                                      : "no client has trials to show: none holds a share strictly between 0 and 1, "
                                        "or there are no lotteries");
    for (std::size_t n = 0; n < shown.size(); n++) {
        // `n` places the panel, `i` names the client: colour, number and figures go by `i`, so
        // they stay right where clients without bins are skipped.
        const std::size_t i = shown[n];
        const double p = share_of(tests[i], tickets[i], total);
        const std::vector<wait_bin> bins = chart_bins(tests[i].bins, wait_chart_points);
        panel pn{};
        pn.y0 = top + static_cast<double>(n) * (plot_h + gap) + 10;
        // The last bin's far edge, matching the wait_to + 1 to which the band is drawn. `bins` is
        // not empty, as a client is shown only if it has some.
        pn.x_hi = static_cast<double>(bins.back().wait_to + 1);
        // The chances shown hold every point and the whole band, with room
        // above and below so that neither meets the frame.
        pn.lo = pn.hi = expected_chance(bins[0], p);
        for (const wait_bin &b : bins) {
            const double chance = static_cast<double>(b.wins) / static_cast<double>(b.trials);
            const double m = expected_chance(b, p), e = 2 * chance_error(b, p);
            // The same clamped edges as in draw_panel(), so the range holds just what is drawn.
            pn.lo = std::min({pn.lo, chance, std::max(0.0, m - e)});
            pn.hi = std::max({pn.hi, chance, std::min(1.0, m + e)});
        }
        // The padded range must give the margin 10 of the plot's 150 units, so the data get 130:
        // chances from 0 to 0.13 have a pad of 0.01, and 0.01 of the new range 0.15 is 10 units.
        // It is computed before lo and hi move.
        const double pad = (pn.hi - pn.lo) * margin / (plot_h - 2 * margin);
        pn.lo -= pad;
        pn.hi += pad;
        draw_panel(f, pn, i, tickets[i], p, tests[i], bins);
    }

    // The legend, in the words of the chart.
    const double lx = left + plot_w + 30;
    // The height of the next legend entry. legend() moves it on by 22, so each swatch must be
    // formatted before its own call and after the one before.
    double ly = top + 20;
    auto legend = [&](const std::string &swatch, const std::string &words) {
        std::fprintf(f, "%s\n<text x=\"%.1f\" y=\"%.1f\">%s</text>\n", swatch.c_str(), lx + 32, ly + 4, words.c_str());
        ly += 22;
    };
    // One buffer serves every swatch: legend() writes it out before the next snprintf overwrites
    // it.
    char s[256];
    std::snprintf(s, sizeof s, "<circle cx=\"%.1f\" cy=\"%.1f\" r=\"3\" fill=\"black\"/>", lx + 12, ly);
    legend(s, "share of a bin's trials won");
    std::snprintf(s, sizeof s, "<line x1=\"%.1f\" y1=\"%.1f\" x2=\"%.1f\" y2=\"%.1f\" stroke=\"black\" "
                  "stroke-width=\"1.2\"/><circle cx=\"%.1f\" cy=\"%.1f\" r=\"3\" fill=\"black\"/>", lx, ly, lx + 24, ly,
                  lx + 12, ly);
    legend(s, "a bin over several waits");
    std::snprintf(s, sizeof s, "<line x1=\"%.1f\" y1=\"%.1f\" x2=\"%.1f\" y2=\"%.1f\" stroke=\"black\" "
                  "stroke-width=\"1.5\" stroke-dasharray=\"7 5\"/>", lx, ly, lx + 24, ly);
    legend(s, "entitled share: a fair lottery's");
    std::snprintf(s, sizeof s, "<rect x=\"%.1f\" y=\"%.1f\" width=\"24\" height=\"12\" fill=\"black\" "
                  "fill-opacity=\"0.15\"/>", lx, ly - 6);
    legend(s, "two standard errors");
    for (const char *line : {"A point is a bin of waits: the", "lotteries held after that many",
                             "losses in a row, and the share", "of them the client won; a line",
                             "spans a bin of several waits.", "Without memory, about 19 points",
                             "in 20 lie inside the band."}) {
        std::fprintf(f, "<text x=\"%.1f\" y=\"%.1f\" font-size=\"12\">%s</text>\n", lx, ly + 4, line);
        ly += 17;
    }
    // These two lines need a full set of panels to appear, so the chart is then tall enough for
    // them.
    if (!left_out.empty()) {
        std::fprintf(f, "<text x=\"%.1f\" y=\"%.1f\" font-size=\"12\">%zu more clients are not drawn;</text>\n", lx,
                     ly + 14, left_out.size());
        std::fprintf(f, "<text x=\"%.1f\" y=\"%.1f\" font-size=\"12\">their bins are in the CSV.</text>\n", lx, ly + 31);
    }
    std::fprintf(f, "</svg>\n");
}

namespace {

// A negative count stands for an undefined one.
std::string count_text(std::int64_t k, const char *undefined)
{
    return k < 0 ? undefined : std::to_string(k);
}

}  // namespace

// Prints a row per entry of `figures`; `tests`, and `below` where given, must be at least as long
// and in the same order. The columns and their spaces take 73 characters, and the optional last
// column's 7 make 80.
void print_waits(FILE *f, const std::vector<wait_figures> &figures, const std::vector<memory_test> &tests,
                 const std::vector<double> *below)
{
    std::fprintf(f, "%6s %9s %10s %6s %10s %11s %5s %9s%s\n", "client", "mean", "geometric", "99%", "geometric",
                 "memory chi2", "dof", "p-value", below != nullptr ? "  p<.05" : "");
    // Gathered over the rows, so that the note on the star is printed once, and only if a row
    // carries one.
    bool exact = false;
    for (std::size_t i = 0; i < figures.size(); i++) {
        const wait_figures &w = figures[i];
        const memory_test &t = tests[i];
        exact = exact || t.exact;
        // Each figure within its column, however large: a share of one
        // ticket in 10^9 waits 10^9 lotteries.
        auto counted = [](std::int64_t k, std::size_t columns) {
            // A double holds whole numbers exactly up to 2^53; a larger count may print rounded,
            // which the JSON's integers do not.
            return k < 0 ? std::string("-") : cell("%.0f", static_cast<double>(k), columns);
        };
        std::fprintf(f, "%6zu %9s %10s %6s %10s %11s %5s %9s", i + 1, cell("%.3f", w.mean, 9).c_str(),
                     cell("%.3f", w.geometric_mean, 10).c_str(), counted(w.q99, 6).c_str(),
                     counted(w.geometric_q99, 10).c_str(), cell("%.2f", t.chi_square, 11).c_str(),
                     counted(std::isnan(t.chi_square) ? -1 : t.dof, 5).c_str(),
                     (p_value_cell("%.4g", t.p_value, t.log10_p_value) + (t.exact ? "*" : "")).c_str());
        // The same condition adds this column's heading and its note; the three go together.
        if (below != nullptr)
            std::fprintf(f, " %6s", cell("%.4f", (*below)[i]).c_str());
        std::fputc('\n', f);
    }
    std::fprintf(f, "(wait = the lotteries lost before a win: mean and 99%% by the product-limit\n"
                    " estimate, which counts the wait unfinished at the end as lasting at least as\n"
                    " long (- where over 1%% of waits would outlast the longest seen), beside the\n"
                    " geometric law's; memory test: whether the chance to win depends on the wait,\n"
                    " a chi-square over bins of waits, one degree of freedom a bin%s)\n",
                 below != nullptr ? ";\n p<.05: the seeds whose own memory test's p-value is below 0.05" : "");
    if (exact)
        std::fprintf(f, "* exact binomial p-value: the trials fill no bin of 5 expected wins and losses\n");
}

// Joins the keys with commas between them but none at either end, for the caller to place. Counts
// bypass `number` and keep all their digits. The degrees of freedom are null wherever chi-square
// is NaN, since dof alone does not say that no test was made.
std::string waits_json(const wait_figures &w, const memory_test &t, std::string (*number)(double))
{
    return "\"wait_mean\": " + number(w.mean) + ", \"geometric_wait_mean\": " + number(w.geometric_mean) +
           ", \"wait_q99\": " + count_text(w.q99, "null") +
           ", \"geometric_wait_q99\": " + count_text(w.geometric_q99, "null") +
           ", \"memory_chi_square\": " + number(t.chi_square) +
           ", \"memory_dof\": " + count_text(std::isnan(t.chi_square) ? -1 : t.dof, "null") +
           ", \"memory_p_value\": " + number(t.p_value) + ", \"memory_log10_p_value\": " + number(t.log10_p_value) +
           ", \"memory_p_exact\": " + (t.exact ? "true" : "false");
}

// Writes the test's own bins, not chart_bins()'s merged ones. A client without bins gets no row,
// and a run of bins alike, held as one, gets one row.
void write_wait_csv(FILE *f, const std::vector<std::int64_t> &tickets, const std::vector<memory_test> &tests)
{
    std::int64_t total = 0;
    for (std::int64_t t : tickets)
        total += t;
    std::fprintf(f, "client,tickets,wait_from,wait_to,trials,wins,chance,expected,z\n");
    for (std::size_t i = 0; i < tickets.size(); i++) {
        const double p = share_of(tests[i], tickets[i], total);
        // z is the bin's distance from its expected wins in standard errors: 16 wins in 100 trials
        // at p = 0.1 give (16 - 10) / 3 = 2. Where defined, the squares of a client's z add up to
        // its chi-square, but for rounding.
        for (const wait_bin &b : tests[i].bins)
            std::fprintf(f, "%zu,%lld,%lld,%lld,%lld,%lld,%s,%s,%s\n", i + 1, static_cast<long long>(tickets[i]),
                         static_cast<long long>(b.wait_from), static_cast<long long>(b.wait_to),
                         static_cast<long long>(b.trials), static_cast<long long>(b.wins),
                         shortest(static_cast<double>(b.wins) / static_cast<double>(b.trials), "").c_str(),
                         shortest(expected_chance(b, p), "").c_str(), shortest(bin_z(b, p), "").c_str());
    }
}

}  // namespace lottery
