// The frame the charts are drawn on: shares from 0 to 1 against a
// logarithmic axis of lotteries, a title above, and a legend at the right;
// and what every chart shows of a client: its colour, its tickets and the
// words for a p-value.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

namespace lottery::svg {

// The colour of client i (from 0): twelve that differ, then the same
// twelve again.
const char *colour(std::size_t i);
// The dash pattern of client i's lines, which tells it from the clients
// with its colour: null (solid) for the first twelve, then one pattern for
// each round of twelve more.
const char *dash(std::size_t i);
// That pattern as an SVG attribute, with its leading space; empty where solid.
std::string dash_attribute(std::size_t i);

// "1 ticket", "25 tickets".
std::string tickets_text(std::int64_t tickets);

// A p-value in a chart's words: "p-value 0.1393", or "p < 1e-300" where
// it is 0 as a double, its law's tail having underflowed; as SVG text,
// the "<" escaped.
std::string p_value_text(double p);
// The same with its base-10 logarithm, which gives the value where the
// p-value underflowed: "p-value 3.2e-4523".
std::string p_value_text(double p, double log10_p);

class frame {
public:
    // A frame whose axis ends at `lotteries` (at 2 for fewer) and whose
    // legend has room for `legend_rows` rows, with `below` more of height
    // under it for a panel of the chart's own.
    frame(std::int64_t lotteries, std::size_t legend_rows, double below = 0);

    // Writes the header, the title, the grid and the axes.
    void begin(FILE *f, const std::string &title) const;
    // Closes the chart.
    void end(FILE *f) const;

    double x(double lotteries) const;
    double y(double share) const;
    double left() const { return left_; }
    double right() const { return left_ + plot_w_; }
    // The lotteries at the axis's end.
    double axis_end() const { return end_; }
    // The axis's grid lines from y0 down to y1, at the powers of ten, and
    // their numbers at height y, the axis's end numbered too where there
    // is room.  The frame's own and a panel's below it.
    void x_grid(FILE *f, double y0, double y1) const;
    void x_labels(FILE *f, double y) const;
    // Where the room below the frame starts.
    double bottom() const { return bottom_; }

    // The legend, one row at a time from its top: a swatch and a text.
    // A line swatch takes a width (0 for the default) and a dash pattern
    // (null for solid); a box swatch is filled, and outlined where `dash`
    // is given ("" for a solid outline).
    void legend_line(FILE *f, const char *colour, double width, const char *dash, const std::string &text);
    void legend_box(FILE *f, const char *colour, double opacity, const char *dash, const std::string &text);
    // A row of text alone.
    void legend_note(FILE *f, const std::string &text);
    // The colours of clients 1 to `clients`, a line and the client's
    // number, under the word "clients", four to a row.
    void legend_clients(FILE *f, std::size_t clients);
    // The rows legend_clients takes.
    static std::size_t client_rows(std::size_t clients) { return 1 + (clients + 3) / 4; }
    // Moves the legend's next row to height y.
    void legend_at(double y) { legend_y_ = y; }

private:
    double width_ = 960, left_ = 70, plot_w_ = 620, top_ = 50, plot_h_ = 420;
    double height_, bottom_, end_, legend_y_;
};

// About five round steps over [lo, hi]: 1, 2 or 5 times a power of ten.
double tick_step(double lo, double hi);
// An axis's number with as many decimals as its step needs.
std::string tick_text(double x, double step);

// "x,y " for each point, as a polyline or polygon takes them.
std::string point(double x, double y);

}  // namespace lottery::svg
