/*
 * Lays out a chart and writes it as SVG text straight to a C stream. The frame's constructor fixes
 * the geometry, x() and y() turn data into page coordinates, and begin() draws the background with
 * them, so a caller's own shapes line up if placed through the same two functions. A chart calls
 * begin() first and end() last; later elements paint over earlier ones. The legend methods share
 * one cursor, legend_y_, so the order of their calls is the order of the rows.
 */
#include "svg.h"

#include "format.h"

#include <algorithm>
#include <cmath>

namespace lottery::svg {

namespace {

// Twelve of Kelly's colours of maximum contrast, those that a thin line
// on white shows, in an order whose first few differ most: blue, red,
// green, orange, purple, yellow.
const char *palette[] = {"#0067a5", "#be0032", "#008856", "#f38400", "#875692", "#f3c300",
                         "#a1caf1", "#e68fac", "#848482", "#882d17", "#8db600", "#c2b280"};
const std::size_t palette_size = sizeof palette / sizeof palette[0];

}  // namespace

const char *colour(std::size_t i)
{
    return palette[i % palette_size];
}

const char *dash(std::size_t i)
{
    static const char *patterns[] = {nullptr, "9 3", "9 3 2 3", "2 2"};
    // Moves to the next pattern as colour() starts over, so colour and dash together tell 48
    // clients apart: i = 12 has colour 0 with "9 3", while i = 48 looks like i = 0 again.
    return patterns[i / palette_size % 4];
}

std::string dash_attribute(std::size_t i)
{
    const char *pattern = dash(i);
    return pattern != nullptr ? std::string(" stroke-dasharray=\"") + pattern + "\"" : std::string();
}

std::string tickets_text(std::int64_t tickets)
{
    return std::to_string(tickets) + (tickets == 1 ? " ticket" : " tickets");
}

std::string p_value_text(double p)
{
    return p == 0 ? "p &lt; 1e-300" : "p-value " + cell("%.4g", p);
}

std::string p_value_text(double p, double log10_p)
{
    // A p that underflowed to 0 still has a value to show if its logarithm is finite; the bound is
    // left for when neither helps.
    if (p == 0 && !std::isfinite(log10_p))
        return p_value_text(p);
    return "p-value " + p_value_cell("%.4g", p, log10_p);
}

frame::frame(std::int64_t lotteries, std::size_t legend_rows, double below)
{
    // The legend decides the height from 21 rows on: 50 + 40 + 22 * 21 = 552, over the 540 that
    // the plot and its axis text take.
    bottom_ = std::max(top_ + plot_h_ + 70, top_ + 40 + 22.0 * static_cast<double>(legend_rows));
    height_ = bottom_ + below;
    // At least 2, since x() divides by the logarithm of this, which is 0 at 1.
    end_ = std::max(static_cast<double>(lotteries), 2.0);
    legend_y_ = top_ + 10;
}

double frame::x(double lotteries) const
{
    // One lottery falls on the left edge and end_ on the right: with an end of 10000, 100 lands at
    // 70 + 620 * 2 / 4 = 380. The argument must be above 0 for a finite result.
    return left_ + plot_w_ * std::log10(lotteries) / std::log10(end_);
}

double frame::y(double share) const
{
    // SVG's y grows downwards, so share 1 is at 50 and share 0 at 470; shares outside the range
    // are drawn on the nearer edge.
    return top_ + plot_h_ * (1 - std::clamp(share, 0.0, 1.0));
}

// The title is written as it stands, so it must already be escaped as SVG text.
void frame::begin(FILE *f, const std::string &title) const
{
    std::fprintf(f, "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n");
    std::fprintf(f, "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"%.0f\" height=\"%.0f\" viewBox=\"0 0 %.0f %.0f\" "
                    "font-family=\"sans-serif\" font-size=\"13\">\n",
                 width_, height_, width_, height_);
    std::fprintf(f, "<rect width=\"100%%\" height=\"100%%\" fill=\"white\"/>\n");
    std::fprintf(f, "<text x=\"%.0f\" y=\"28\" font-size=\"17\" text-anchor=\"middle\">%s</text>\n",
                 left_ + plot_w_ / 2, title.c_str());

    // Grid and axes.
    std::fprintf(f, "<g stroke=\"#dddddd\" stroke-width=\"1\">\n");
    for (int t = 0; t <= 10; t++)
        std::fprintf(f, "<line x1=\"%.1f\" y1=\"%.1f\" x2=\"%.1f\" y2=\"%.1f\"/>\n", left_, y(t / 10.0),
                     left_ + plot_w_, y(t / 10.0));
    // x_grid() sets no stroke of its own; its lines take it from the group open around them, as a
    // panel's must too.
    x_grid(f, top_, top_ + plot_h_);
    std::fprintf(f, "</g>\n");
    std::fprintf(f, "<g font-size=\"12\">\n");
    for (int t = 0; t <= 10; t++)
        std::fprintf(f, "<text x=\"%.1f\" y=\"%.1f\" text-anchor=\"end\">%.1f</text>\n", left_ - 8, y(t / 10.0) + 4,
                     t / 10.0);
    x_labels(f, top_ + plot_h_ + 18);
    std::fprintf(f, "</g>\n");
    // Drawn after the grid to cover its outermost lines, and unfilled to leave the rest visible.
    std::fprintf(f, "<rect x=\"%.1f\" y=\"%.1f\" width=\"%.1f\" height=\"%.1f\" fill=\"none\" stroke=\"black\"/>\n",
                 left_, top_, plot_w_, plot_h_);
    std::fprintf(f, "<text x=\"%.1f\" y=\"%.1f\" text-anchor=\"middle\">lotteries (log scale)</text>\n",
                 left_ + plot_w_ / 2, top_ + plot_h_ + 42);
    std::fprintf(f, "<text transform=\"translate(20 %.1f) rotate(-90)\" text-anchor=\"middle\">share of wins</text>\n",
                 top_ + plot_h_ / 2);
}

void frame::end(FILE *f) const
{
    std::fprintf(f, "</svg>\n");
}

void frame::x_grid(FILE *f, double y0, double y1) const
{
    for (double n = 1; n <= end_; n *= 10)
        std::fprintf(f, "<line x1=\"%.1f\" y1=\"%.1f\" x2=\"%.1f\" y2=\"%.1f\"/>\n", x(n), y0, x(n), y1);
}

void frame::x_labels(FILE *f, double y) const
{
    double last = 1;
    for (double n = 1; n <= end_; n *= 10) {
        std::fprintf(f, "<text x=\"%.1f\" y=\"%.1f\" text-anchor=\"middle\">%s</text>\n", x(n), y,
                     short_count(n).c_str());
        last = n;
    }
    // The end's number where it clears the last power's.
    if (x(end_) - x(last) >= 50)
        std::fprintf(f, "<text x=\"%.1f\" y=\"%.1f\" text-anchor=\"middle\">%s</text>\n", x(end_), y,
                     short_count(end_).c_str());
}

namespace {

std::string stroke(double width, const char *dash)
{
    std::string s;
    char text[64];
    if (width > 0) {
        std::snprintf(text, sizeof text, " stroke-width=\"%g\"", width);
        s += text;
    }
    // Null and "" both give a solid line here; legend_box() tells them apart before it calls.
    if (dash != nullptr && *dash != '\0')
        s = s + " stroke-dasharray=\"" + dash + "\"";
    return s;
}

}  // namespace

void frame::legend_line(FILE *f, const char *colour, double width, const char *dash, const std::string &text)
{
    const double lx = right() + 30, ly = legend_y_;
    std::fprintf(f, "<line x1=\"%.1f\" y1=\"%.1f\" x2=\"%.1f\" y2=\"%.1f\" stroke=\"%s\"%s/>\n", lx, ly, lx + 24, ly,
                 colour, stroke(width, dash).c_str());
    std::fprintf(f, "<text x=\"%.1f\" y=\"%.1f\">%s</text>\n", lx + 32, ly + 4, text.c_str());
    // The same 22 a row that the constructor reserves; the two must change together.
    legend_y_ += 22;
}

void frame::legend_box(FILE *f, const char *colour, double opacity, const char *dash, const std::string &text)
{
    const double lx = right() + 30, ly = legend_y_;
    std::string edge = dash != nullptr ? " stroke=\"" + std::string(colour) + "\"" + stroke(1, dash) : "";
    std::fprintf(f, "<rect x=\"%.1f\" y=\"%.1f\" width=\"24\" height=\"12\" fill=\"%s\" fill-opacity=\"%g\"%s/>\n", lx,
                 ly - 6, colour, opacity, edge.c_str());
    std::fprintf(f, "<text x=\"%.1f\" y=\"%.1f\">%s</text>\n", lx + 32, ly + 4, text.c_str());
    legend_y_ += 22;
}

void frame::legend_note(FILE *f, const std::string &text)
{
    std::fprintf(f, "<text x=\"%.1f\" y=\"%.1f\">%s</text>\n", right() + 30, legend_y_ + 4, text.c_str());
    legend_y_ += 22;
}

void frame::legend_clients(FILE *f, std::size_t clients)
{
    legend_note(f, "clients");
    for (std::size_t i = 0; i < clients; i++) {
        const double lx = right() + 30 + 60 * static_cast<double>(i % 4), ly = legend_y_;
        std::fprintf(f, "<line x1=\"%.1f\" y1=\"%.1f\" x2=\"%.1f\" y2=\"%.1f\" stroke=\"%s\" stroke-width=\"3\"%s/>\n",
                     lx, ly, lx + 22, ly, colour(i), dash_attribute(i).c_str());
        std::fprintf(f, "<text x=\"%.1f\" y=\"%.1f\">%zu</text>\n", lx + 27, ly + 4, i + 1);
        // Steps down after a full row or the last client, once where both hold, so the rows used
        // match client_rows(): 5 clients take the heading and two rows.
        if (i % 4 == 3 || i + 1 == clients)
            legend_y_ += 22;
    }
}

std::string point(double x, double y)
{
    char text[64];
    // The trailing space lets points be appended one after another.
    std::snprintf(text, sizeof text, "%.1f,%.1f ", x, y);
    return text;
}

double tick_step(double lo, double hi)
{
    const double range = hi - lo;
    // Written as a negation so that a NaN range is caught as well as an empty or reversed one.
    if (!(range > 0))
        return 1;
    // The power of ten at or below a fifth of the range. For a range of 30 it is 1; multipliers 1
    // and 2 would give 30 and 15 steps, and 5 gives 6, which is accepted.
    const double base = std::pow(10, std::floor(std::log10(range / 5)));
    for (double m : {1.0, 2.0, 5.0, 10.0})
        if (range / (m * base) <= 6)
            return m * base;
    return 10 * base;
}

std::string tick_text(double x, double step)
{
    // A step of 0.05 has -log10 of about 1.3, hence 2 decimals. The 1e-9 keeps a rounding error
    // just above a whole number, as a step such as 0.001 may give, from adding a decimal.
    const int decimals = step >= 1 ? 0 : static_cast<int>(std::ceil(-std::log10(step) - 1e-9));
    char text[64];
    std::snprintf(text, sizeof text, "%.*f", decimals, x);
    return text;
}

}  // namespace lottery::svg
