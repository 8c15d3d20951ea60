#include "svg.h"

#include "format.h"

#include <algorithm>
#include <cmath>

namespace lottery::svg {

const char *colour(std::size_t i)
{
    static const char *palette[] = {"#1f77b4", "#d62728", "#2ca02c", "#ff7f0e", "#9467bd",
                                    "#8c564b", "#e377c2", "#7f7f7f", "#bcbd22", "#17becf"};
    return palette[i % 10];
}

frame::frame(std::int64_t lotteries, std::size_t legend_rows, double below)
{
    bottom_ = std::max(top_ + plot_h_ + 70, top_ + 40 + 22.0 * static_cast<double>(legend_rows));
    height_ = bottom_ + below;
    decades_ = std::max(1.0, std::ceil(std::log10(std::max(static_cast<double>(lotteries), 1.0))));
    legend_y_ = top_ + 10;
}

double frame::x(double lotteries) const
{
    return left_ + plot_w_ * std::log10(lotteries) / decades_;
}

double frame::y(double share) const
{
    return top_ + plot_h_ * (1 - std::clamp(share, 0.0, 1.0));
}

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
    for (int d = 0; d <= decades_; d++)
        std::fprintf(f, "<line x1=\"%.1f\" y1=\"%.1f\" x2=\"%.1f\" y2=\"%.1f\"/>\n", x(std::pow(10, d)), top_,
                     x(std::pow(10, d)), top_ + plot_h_);
    std::fprintf(f, "</g>\n");
    std::fprintf(f, "<g font-size=\"12\">\n");
    for (int t = 0; t <= 10; t++)
        std::fprintf(f, "<text x=\"%.1f\" y=\"%.1f\" text-anchor=\"end\">%.1f</text>\n", left_ - 8, y(t / 10.0) + 4,
                     t / 10.0);
    for (int d = 0; d <= decades_; d++)
        std::fprintf(f, "<text x=\"%.1f\" y=\"%.1f\" text-anchor=\"middle\">%s</text>\n", x(std::pow(10, d)),
                     top_ + plot_h_ + 18, short_count(std::pow(10, d)).c_str());
    std::fprintf(f, "</g>\n");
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

namespace {

std::string stroke(double width, const char *dash)
{
    std::string s;
    char text[64];
    if (width > 0) {
        std::snprintf(text, sizeof text, " stroke-width=\"%g\"", width);
        s += text;
    }
    if (dash != nullptr)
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

std::string point(double x, double y)
{
    char text[64];
    std::snprintf(text, sizeof text, "%.1f,%.1f ", x, y);
    return text;
}

double tick_step(double lo, double hi)
{
    const double range = hi - lo;
    if (!(range > 0))
        return 1;
    const double base = std::pow(10, std::floor(std::log10(range / 5)));
    for (double m : {1.0, 2.0, 5.0, 10.0})
        if (range / (m * base) <= 6)
            return m * base;
    return 10 * base;
}

std::string tick_text(double x, double step)
{
    const int decimals = step >= 1 ? 0 : static_cast<int>(std::ceil(-std::log10(step) - 1e-9));
    char text[64];
    std::snprintf(text, sizeof text, "%.*f", decimals, x);
    return text;
}

}  // namespace lottery::svg
