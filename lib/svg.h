// The frame the charts are drawn on: shares from 0 to 1 against a
// logarithmic axis of lotteries, a title above, and a legend at the right.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

namespace lottery::svg {

// The colour of client i (from 0).
const char *colour(std::size_t i);

class frame {
public:
    // A frame whose axis reaches `lotteries` and whose legend has room for
    // `legend_rows` rows, with `below` more of height under it for a panel
    // of the chart's own.
    frame(std::int64_t lotteries, std::size_t legend_rows, double below = 0);

    // Writes the header, the title, the grid and the axes.
    void begin(FILE *f, const std::string &title) const;
    // Closes the chart.
    void end(FILE *f) const;

    double x(double lotteries) const;
    double y(double share) const;
    double left() const { return left_; }
    double right() const { return left_ + plot_w_; }
    // The axis's length in decades.
    double decades() const { return decades_; }
    // Where the room below the frame starts.
    double bottom() const { return bottom_; }

    // The legend, one row at a time from its top: a swatch and a text.
    // A line swatch takes a width (0 for the default) and a dash pattern
    // (null for solid); a box swatch is filled.
    void legend_line(FILE *f, const char *colour, double width, const char *dash, const std::string &text);
    void legend_box(FILE *f, const char *colour, double opacity, const char *dash, const std::string &text);
    // A row of text alone.
    void legend_note(FILE *f, const std::string &text);
    // Moves the legend's next row to height y.
    void legend_at(double y) { legend_y_ = y; }

private:
    double width_ = 960, left_ = 70, plot_w_ = 620, top_ = 50, plot_h_ = 420;
    double height_, bottom_, decades_, legend_y_;
};

// About five round steps over [lo, hi]: 1, 2 or 5 times a power of ten.
double tick_step(double lo, double hi);
// An axis's number with as many decimals as its step needs.
std::string tick_text(double x, double step);

// "x,y " for each point, as a polyline or polygon takes them.
std::string point(double x, double y);

}  // namespace lottery::svg
