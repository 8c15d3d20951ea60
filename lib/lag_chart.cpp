#include "lag_chart.h"

#include "format.h"
#include "svg.h"

#include <algorithm>
#include <cmath>
#include <functional>
#include <vector>

namespace lottery {

namespace {

const double width = 960, left = 80, top = 90, legend_x = 700;
// The cells fill at most this much across; each is a whole number of
// pixels, so that neighbours meet without seams, and at most 40 wide.
const int grid = 560, widest_cell = 40;
const double bar_h = 240, bar_w = 18;
// The colour scale's bar, and the legend under it.
const double bar_y = top + 24, notes_y = bar_y + bar_h + 36;

// YlOrRd: pale where the p-value is large, dark red where it is tiny; its
// lightness falls at every step, so darker always means smaller.
const unsigned char palette[][3] = {{0xff, 0xff, 0xcc}, {0xff, 0xed, 0xa0}, {0xfe, 0xd9, 0x76},
                                    {0xfe, 0xb2, 0x4c}, {0xfd, 0x8d, 0x3c}, {0xfc, 0x4e, 0x2a},
                                    {0xe3, 0x1a, 0x1c}, {0xbd, 0x00, 0x26}, {0x80, 0x00, 0x26}};
const int palette_steps = 8;
const char untested[] = "#d9d9d9";

// The colour is -log10 of the p-value, taken from its logarithm, which
// holds where the p-value itself underflows to 0.
double score(const lag_test &t)
{
    return std::isnan(t.log10_p_value) ? 0 : std::max(0.0, -t.log10_p_value);  // a NaN says nothing
}

std::string p_text(double p, double log10_p)
{
    return p_value_cell("%.4g", p, log10_p);
}

// The lags an axis names: the first, and each multiple of a step that
// keeps them at most 13.
std::vector<int> lag_ticks(int first, int last)
{
    int step = 1;
    for (int s : {1, 2, 5, 10, 20, 50, 100})
        if (last / s <= 13) {
            step = s;
            break;
        }
    std::vector<int> ticks{first};
    for (int v = step; v <= last; v += step)
        if (v > first)
            ticks.push_back(v);
    return ticks;
}

// The colour scale: score 0 at its foot, `top` at its head, a tick every
// `step`, and the mark where the adjusted p-value is 0.05, at p `mark_p`.
struct scale {
    double top = 1, step = 1, mark = 0, mark_p = 1;
    std::string colour(double s) const
    {
        const double at = std::clamp(s / top, 0.0, 1.0) * palette_steps;
        const int i = std::min(static_cast<int>(at), palette_steps - 1);
        const double w = at - i;
        char text[16];
        std::snprintf(text, sizeof text, "#%02x%02x%02x", channel(i, w, 0), channel(i, w, 1), channel(i, w, 2));
        return text;
    }
    static int channel(int i, double w, int c)
    {
        return static_cast<int>(std::lround(palette[i][c] * (1 - w) + palette[i + 1][c] * w));
    }
};

// The scale reaches the strongest test, or past the mark where the
// adjusted p-value is 0.05, so that the mark is on it, and stops at a
// round step.
scale scale_for(double highest, std::size_t tests)
{
    scale sc;
    sc.mark_p = 0.05 / static_cast<double>(tests);
    sc.mark = -std::log10(sc.mark_p);
    sc.top = std::max(highest, 1.25 * sc.mark);
    sc.step = svg::tick_step(0, sc.top);
    sc.top = std::ceil(sc.top / sc.step - 1e-9) * sc.step;
    return sc;
}

// Whether a test has a cell: its lags within the scan's.
bool on_chart(const lag_test &t, int max)
{
    return t.a >= 1 && t.a <= max && (t.b == 0 || (t.b > t.a && t.b <= max));
}

std::string lag_words(const lag_test &t)
{
    return t.b == 0 ? "lag " + std::to_string(t.a) + " alone"
                    : "lags " + std::to_string(t.a) + " and " + std::to_string(t.b);
}

std::string verdict(const lag_test &t)
{
    if (!(t.adjusted_p_value < 0.05))
        return "no dependence found at the 0.05 level (smallest adjusted p " +
               p_text(t.adjusted_p_value, t.adjusted_log10_p_value) + ")";
    const std::string before = t.b == 0 ? (t.a == 1 ? "the winner 1 lottery before"
                                                    : "the winner " + std::to_string(t.a) + " lotteries before")
                                        : "the winners " + std::to_string(t.a) + " and " + std::to_string(t.b) +
                                              " lotteries before";
    return "the winner depends on " + before + " (adjusted p " +
           p_text(t.adjusted_p_value, t.adjusted_log10_p_value) + ")";
}

// "client 3", "clients 1-4": a category's clients are consecutive.
std::string clients_text(const std::vector<std::size_t> &clients)
{
    if (clients.empty())
        return "no clients";
    if (clients.size() == 1)
        return "client " + std::to_string(clients.front() + 1);
    return "clients " + std::to_string(clients.front() + 1) + "&#8211;" + std::to_string(clients.back() + 1);
}

void header(FILE *f, double height, const std::string &title, const std::string &subtitle)
{
    std::fprintf(f, "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n");
    std::fprintf(f, "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"%.0f\" height=\"%.0f\" viewBox=\"0 0 %.0f %.0f\" "
                    "font-family=\"sans-serif\" font-size=\"13\">\n",
                 width, height, width, height);
    std::fprintf(f, "<rect width=\"100%%\" height=\"100%%\" fill=\"white\"/>\n");
    std::fprintf(f, "<text x=\"%.0f\" y=\"28\" font-size=\"17\" text-anchor=\"middle\">%s</text>\n", width / 2,
                 title.c_str());
    std::fprintf(f, "<text class=\"verdict\" x=\"%.0f\" y=\"52\" font-size=\"14\" text-anchor=\"middle\">%s</text>\n",
                 width / 2, subtitle.c_str());
}

// A trace with no test counted: the chart says why, in words.
void write_too_short(FILE *f, const std::string &title, const lag_scan &scan)
{
    const std::string lags = std::to_string(scan.max_lag);
    header(f, 160, title,
           "too short for lags up to " + lags + ": " + with_commas(scan.trials) +
               (scan.trials == 1 ? " trial" : " trials"));
    const std::string why = scan.trials == 0 ? "the trace has " + lags + " lotteries or fewer"
                                             : "too few for any test to keep a row";
    std::fprintf(f, "<text x=\"%.0f\" y=\"%.0f\" text-anchor=\"middle\">(a trial is a lottery after the first %s: "
                    "%s)</text>\n",
                 width / 2, 100.0, lags.c_str(), why.c_str());
    std::fprintf(f, "</svg>\n");
}

// Each lag's test and each pair's, where counted, by cell: (a, 0) for a
// alone, (a, b) for the pair.
struct cell_tests {
    int lags;
    std::vector<const lag_test *> tests;
    double highest = 0;  // the highest score among them

    explicit cell_tests(const lag_scan &scan)
        : lags(scan.max_lag), tests((static_cast<std::size_t>(lags) + 1) * (static_cast<std::size_t>(lags) + 1))
    {
        for (const lag_test &t : scan.tests) {
            if (!on_chart(t, lags))
                continue;
            tests[index(t.a, t.b)] = &t;
            highest = std::max(highest, score(t));
        }
    }
    const lag_test *at(int a, int b) const { return tests[index(a, b)]; }
    std::size_t index(int a, int b) const
    {
        return static_cast<std::size_t>(a) * (static_cast<std::size_t>(lags) + 1) + static_cast<std::size_t>(b);
    }
};

// The grid: the strip of single lags at the top, the triangle below, each
// cell c across.
struct grid_layout {
    int lags, c, strip_h;
    double rows_y, grid_w, bottom;

    explicit grid_layout(int L) : lags(L), c(std::clamp(grid / L, 1, widest_cell))
    {
        // The strip's cells are at least 12 high, to be seen at a glance.
        strip_h = std::max(c, 12);
        const double gap = std::max(14, c / 2);
        rows_y = top + strip_h + gap;
        grid_w = static_cast<double>(L) * c;
        bottom = L >= 2 ? rows_y + static_cast<double>(L - 1) * c : top + strip_h;
    }
    double x_of(int a) const { return left + static_cast<double>(a - 1) * c; }
    // b 0 is the strip.
    double y_of(int b) const { return b == 0 ? top : rows_y + static_cast<double>(b - 2) * c; }
    int height_of(int b) const { return b == 0 ? strip_h : c; }
};

// The swatches and words under the colour scale, as rows drawn about a
// line each and taking `height` below it: the chart's height is measured
// from the rows that are drawn.
class legend {
public:
    explicit legend(const lag_scan &scan);
    double height() const
    {
        double h = 0;
        for (const row &r : rows_)
            h += r.height;
        return h;
    }
    void draw(FILE *f, double y) const
    {
        for (const row &r : rows_) {
            if (r.draw)
                r.draw(f, y);
            y += r.height;
        }
    }

private:
    struct row {
        double height;
        std::function<void(FILE *, double)> draw;  // none for a gap
    };
    void words(const std::string &text)
    {
        rows_.push_back({17, [text](FILE *f, double y) {
                             std::fprintf(f, "<text x=\"%.0f\" y=\"%.0f\" font-size=\"12\">%s</text>\n", legend_x,
                                          y + 4, text.c_str());
                         }});
    }
    std::vector<row> rows_;
};

legend::legend(const lag_scan &scan)
{
    rows_.push_back({22, [](FILE *f, double y) {
                         std::fprintf(f, "<rect x=\"%.0f\" y=\"%.0f\" width=\"24\" height=\"12\" fill=\"%s\"/>\n",
                                      legend_x, y - 6, untested);
                         std::fprintf(f, "<text x=\"%.0f\" y=\"%.0f\">not counted: too few trials</text>\n",
                                      legend_x + 32, y + 4);
                     }});
    rows_.push_back({22, [](FILE *f, double y) {
                         std::fprintf(f, "<rect x=\"%.0f\" y=\"%.0f\" width=\"24\" height=\"12\" fill=\"none\" "
                                         "stroke=\"black\" stroke-width=\"2\"/>\n",
                                      legend_x, y - 6);
                         std::fprintf(f, "<text x=\"%.0f\" y=\"%.0f\">the strongest test</text>\n", legend_x + 32,
                                      y + 4);
                     }});
    for (const char *line : {"A cell: whether the trials, sorted by", "the categories of the winners a and b",
                             "lotteries before (the strip: a alone),", "differ in who wins: a chi-square of",
                             "independence. The mark: where the", "p-value times the number of tests",
                             "reaches 0.05."})
        words(line);
    rows_.push_back({12, {}});
    words(with_commas(scan.trials) + " trials, " + with_commas(static_cast<std::int64_t>(scan.tests.size())) +
          " tests counted");
    words("the categories of clients, by share:");
    for (std::size_t i = 0; i < scan.categories.shares.size(); i++) {
        const std::string clients =
            i < scan.categories.clients.size() ? clients_text(scan.categories.clients[i]) : "";
        const double share = scan.categories.shares[i];
        rows_.push_back({17, [i, clients, share](FILE *f, double y) {
                             std::fprintf(f, "<text x=\"%.0f\" y=\"%.0f\" font-size=\"12\">%zu: %s, %.4f</text>\n",
                                          legend_x + 8, y + 4, i + 1, clients.c_str(), share);
                         }});
    }
}

void write_gradient(FILE *f)
{
    std::fprintf(f, "<defs><linearGradient id=\"lag-scale\" x1=\"0\" y1=\"1\" x2=\"0\" y2=\"0\">");
    for (int i = 0; i <= palette_steps; i++)
        std::fprintf(f, "<stop offset=\"%g\" stop-color=\"#%02x%02x%02x\"/>", static_cast<double>(i) / palette_steps,
                     palette[i][0], palette[i][1], palette[i][2]);
    std::fprintf(f, "</linearGradient></defs>\n");
}

// One group a row, b its lag (0 for the strip), its cells in order of a
// from 1; a cell not counted is grey.  Wide cells keep a hairline between
// them.
void write_cells(FILE *f, const grid_layout &g, const cell_tests &tests, const scale &sc)
{
    const char *edge = g.c >= 8 ? " stroke=\"white\" stroke-width=\"0.5\"" : "";
    auto row = [&](int b, int cells) {
        std::fprintf(f, "<g class=\"cells\" data-b=\"%d\"%s>\n", b, edge);
        for (int a = 1; a <= cells; a++) {
            const lag_test *t = tests.at(a, b);
            const int h = g.height_of(b);
            if (t != nullptr)
                std::fprintf(f, "<rect x=\"%.0f\" y=\"%.0f\" width=\"%d\" height=\"%d\" fill=\"%s\"/>\n", g.x_of(a),
                             g.y_of(b), g.c, h, sc.colour(score(*t)).c_str());
            else
                std::fprintf(f, "<rect class=\"blank\" x=\"%.0f\" y=\"%.0f\" width=\"%d\" height=\"%d\" fill=\"%s\"/>\n",
                             g.x_of(a), g.y_of(b), g.c, h, untested);
        }
        std::fprintf(f, "</g>\n");
    };
    row(0, g.lags);
    for (int b = 2; b <= g.lags; b++)
        row(b, b - 1);
}

// Frames: a box round the strip, a staircase round the triangle.
void write_frames(FILE *f, const grid_layout &g)
{
    std::fprintf(f, "<rect x=\"%.0f\" y=\"%.0f\" width=\"%.0f\" height=\"%d\" fill=\"none\" stroke=\"black\"/>\n", left,
                 top, g.grid_w, g.strip_h);
    if (g.lags < 2)
        return;
    std::string stairs = svg::point(left, g.rows_y);
    for (int b = 2; b <= g.lags; b++)
        stairs += svg::point(g.x_of(b), g.y_of(b)) + svg::point(g.x_of(b), g.y_of(b) + g.c);
    stairs += svg::point(left, g.bottom);
    std::fprintf(f, "<polygon points=\"%s\" fill=\"none\" stroke=\"black\" stroke-width=\"%s\"/>\n", stairs.c_str(),
                 g.c >= 8 ? "1" : "0.6");
}

// Ticks at the middles of columns and rows, their lags and the axes' names.
void write_axes(FILE *f, const grid_layout &g)
{
    const int L = g.lags;
    const double half = g.c / 2.0;
    std::fprintf(f, "<g stroke=\"black\" stroke-width=\"1\">\n");
    for (int a : lag_ticks(1, L))
        std::fprintf(f, "<line x1=\"%.1f\" y1=\"%.0f\" x2=\"%.1f\" y2=\"%.0f\"/>\n", g.x_of(a) + half, g.bottom,
                     g.x_of(a) + half, g.bottom + 4);
    if (L >= 2)
        for (int b : lag_ticks(2, L))
            std::fprintf(f, "<line x1=\"%.0f\" y1=\"%.1f\" x2=\"%.0f\" y2=\"%.1f\"/>\n", left - 4, g.y_of(b) + half,
                         left, g.y_of(b) + half);
    std::fprintf(f, "</g>\n<g class=\"ticks-a\" font-size=\"12\" text-anchor=\"middle\">\n");
    for (int a : lag_ticks(1, L))
        std::fprintf(f, "<text x=\"%.1f\" y=\"%.0f\">%d</text>\n", g.x_of(a) + half, g.bottom + 17, a);
    std::fprintf(f, "</g>\n<g class=\"ticks-b\" font-size=\"12\" text-anchor=\"end\">\n");
    if (L >= 2)
        for (int b : lag_ticks(2, L))
            std::fprintf(f, "<text x=\"%.0f\" y=\"%.1f\">%d</text>\n", left - 7, g.y_of(b) + half + 4, b);
    std::fprintf(f, "</g>\n");
    std::fprintf(f, "<text x=\"%.0f\" y=\"%.1f\" font-size=\"12\" text-anchor=\"end\">a alone</text>\n", left - 7,
                 top + g.strip_h / 2.0 + 4);
    const double middle = left + std::max(g.grid_w, 160.0) / 2;
    std::fprintf(f, "<text x=\"%.1f\" y=\"%.0f\" text-anchor=\"middle\">lag a (lotteries before)</text>\n", middle,
                 g.bottom + 38);
    if (L >= 2)
        std::fprintf(f, "<text transform=\"translate(24 %.1f) rotate(-90)\" text-anchor=\"middle\">lag b (lotteries "
                        "before), b &gt; a</text>\n",
                     (g.rows_y + g.bottom) / 2);
}

// The strongest test: outlined, white under black to show on any colour,
// a little wider than its cell, and named under the chart.
void write_strongest(FILE *f, const grid_layout &g, const lag_test &s)
{
    const double pad = 3;
    const double sx = g.x_of(s.a) - pad, sy = g.y_of(s.b) - pad, sw = g.c + 2 * pad, sh = g.height_of(s.b) + 2 * pad;
    std::fprintf(f, "<g class=\"strongest\" fill=\"none\">\n");
    for (const char *stroke : {"stroke=\"white\" stroke-width=\"4\"", "stroke=\"black\" stroke-width=\"2\""})
        std::fprintf(f, "<rect x=\"%.1f\" y=\"%.1f\" width=\"%.1f\" height=\"%.1f\" %s/>\n", sx, sy, sw, sh, stroke);
    std::fprintf(f, "</g>\n");
    const std::string test = s.exact ? std::string("Fisher's exact test")
                                     : "chi-square " + cell("%.2f", s.chi_square) + " on " + std::to_string(s.dof) +
                                           " dof";
    std::fprintf(f, "<text class=\"strongest\" x=\"%.0f\" y=\"%.0f\">strongest: %s, %s, adjusted p %s</text>\n",
                 left, g.bottom + 64, lag_words(s).c_str(), test.c_str(),
                 p_text(s.adjusted_p_value, s.adjusted_log10_p_value).c_str());
}

// The colour scale, its ticks, and the mark of the adjusted 0.05.
void write_scale(FILE *f, const scale &sc)
{
    auto bar = [&](double s) { return bar_y + bar_h * (1 - std::clamp(s / sc.top, 0.0, 1.0)); };
    std::fprintf(f, "<text x=\"%.0f\" y=\"%.0f\">colour: &#8722;log&#8321;&#8320; of the p-value</text>\n", legend_x,
                 top + 4);
    std::fprintf(f, "<rect class=\"scale\" x=\"%.0f\" y=\"%.0f\" width=\"%.0f\" height=\"%.0f\" fill=\"url(#lag-scale)\" "
                    "stroke=\"black\"/>\n",
                 legend_x, bar_y, bar_w, bar_h);
    std::fprintf(f, "<g font-size=\"11\">\n");
    for (double v = 0; v <= sc.top + 1e-9; v += sc.step)
        std::fprintf(f, "<line x1=\"%.0f\" y1=\"%.1f\" x2=\"%.0f\" y2=\"%.1f\" stroke=\"black\"/>\n"
                        "<text class=\"tick\" x=\"%.0f\" y=\"%.1f\">%s</text>\n",
                     legend_x + bar_w, bar(v), legend_x + bar_w + 4, bar(v), legend_x + bar_w + 7, bar(v) + 4,
                     svg::tick_text(v, sc.step).c_str());
    std::fprintf(f, "</g>\n");
    std::fprintf(f, "<line class=\"mark\" x1=\"%.0f\" y1=\"%.1f\" x2=\"%.0f\" y2=\"%.1f\" stroke=\"black\" "
                    "stroke-width=\"2\"/>\n",
                 legend_x - 5, bar(sc.mark), legend_x + bar_w + 5, bar(sc.mark));
    std::fprintf(f, "<text class=\"mark\" x=\"%.0f\" y=\"%.1f\" font-size=\"12\">&#8592; adjusted p 0.05 "
                    "(p %s)</text>\n",
                 legend_x + bar_w + 44, bar(sc.mark) + 4, cell("%.4g", sc.mark_p).c_str());
}

}  // namespace

void write_lag_svg(FILE *f, const std::string &what, const lag_scan &scan)
{
    const int L = scan.max_lag;
    const std::string title =
        "Does the winner depend on earlier winners? " + what + ", lags up to " + std::to_string(L);
    if (scan.tests.empty() || L < 1) {
        write_too_short(f, title, scan);
        return;
    }
    const cell_tests tests(scan);
    const scale sc = scale_for(tests.highest, scan.tests.size());
    const grid_layout g(L);
    const legend notes(scan);
    const double height = std::max(g.bottom + 90, notes_y + notes.height() + 10);
    const lag_test *strongest = scan.strongest.empty() ? nullptr : &scan.strongest.front();

    header(f, height, title, strongest != nullptr ? verdict(*strongest) : "");
    write_gradient(f);
    write_cells(f, g, tests, sc);
    write_frames(f, g);
    write_axes(f, g);
    if (strongest != nullptr && on_chart(*strongest, L))
        write_strongest(f, g, *strongest);
    write_scale(f, sc);
    notes.draw(f, notes_y);
    std::fprintf(f, "</svg>\n");
}

}  // namespace lottery
