// Tests of what the charts show at a glance, read from the SVG text: the
// running shares' axis ending at the trace's length, a colour for each of
// twelve clients and a dash pattern past them, "1 ticket", the words for
// a p-value that underflows, the wait chart's points and bands inside
// their frame, and stride scheduling's error drawn as its running
// maximum.  lottery-report and lottery-study are run on traces of the
// tests' own; the wait chart is also drawn straight from bins made by
// hand.

#include "analysis.h"
#include "kit.h"
#include "report_support.h"
#include "scratch.h"
#include "stand_in.h"
#include "run.h"
#include "svg.h"
#include "wait_chart.h"
#include "waits.h"

#include <gtest/gtest.h>

#include <boost/property_tree/ptree.hpp>
#include <boost/property_tree/xml_parser.hpp>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <ostream>
#include <set>
#include <sstream>
#include <string>
#include <unistd.h>
#include <utility>
#include <vector>

namespace {

namespace pt = boost::property_tree;
using json = nlohmann::json;

const std::string study_program = STUDY_PROGRAM;

// --- Reading a chart -----------------------------------------------------------------

// An element of a chart, with the class and client of the group it is in.
struct element {
    std::string tag, text, group, client;
    std::map<std::string, std::string> attributes;

    std::string operator[](const std::string &name) const
    {
        const auto at = attributes.find(name);
        return at == attributes.end() ? "" : at->second;
    }
    double real(const std::string &name) const { return std::strtod((*this)[name].c_str(), nullptr); }
};

void walk(const pt::ptree &node, const std::string &group, const std::string &client, std::vector<element> &out)
{
    for (const auto &[tag, child] : node) {
        if (tag == "<xmlattr>")
            continue;
        element e{tag, child.data(), group, client, {}};
        if (const auto attributes = child.get_child_optional("<xmlattr>"))
            for (const auto &[name, value] : *attributes)
                e.attributes[name] = value.data();
        out.push_back(e);
        if (tag == "g")
            walk(child, e["class"].empty() ? group : e["class"], e["data-client"].empty() ? client : e["data-client"],
                 out);
    }
}

// Every element of the chart, in the order written.
std::vector<element> read_chart(const std::string &svg)
{
    pt::ptree tree;
    std::istringstream in(svg);
    try {
        pt::read_xml(in, tree);
    } catch (const pt::xml_parser_error &e) {
        ADD_FAILURE() << "not XML: " << e.what();
        return {};
    }
    std::vector<element> out;
    walk(tree.get_child("svg"), "", "", out);
    return out;
}

std::vector<std::pair<double, double>> points_of(const element &e)
{
    std::vector<std::pair<double, double>> out;
    std::istringstream in(e["points"]);
    std::string pair;
    while (in >> pair) {
        const std::size_t comma = pair.find(',');
        out.emplace_back(std::strtod(pair.substr(0, comma).c_str(), nullptr),
                         std::strtod(pair.substr(comma + 1).c_str(), nullptr));
    }
    return out;
}

const element *first(const std::vector<element> &chart, const std::string &tag, const std::string &cls,
                     const std::string &client)
{
    for (const element &e : chart)
        if (e.tag == tag && e["class"] == cls && e.client == client)
            return &e;
    return nullptr;
}

std::vector<std::string> texts(const std::vector<element> &chart)
{
    std::vector<std::string> out;
    for (const element &e : chart)
        if (e.tag == "text")
            out.push_back(e.text);
    return out;
}

// Whether `text` holds the number `n` as a whole word, between `before`
// and `after`: "1 tickets" in "client 1: 1 tickets" but not in "11 tickets",
// "p-value 0" at the end but not in "p-value 0.5".
bool says_number(const std::string &text, const std::string &before, int n, const std::string &after)
{
    const std::string word = before + std::to_string(n) + after;
    auto digit = [](char c) { return c >= '0' && c <= '9'; };
    for (std::size_t at = text.find(word); at != std::string::npos; at = text.find(word, at + 1)) {
        const std::size_t end = at + word.size();
        const bool open = before.empty() ? at == 0 || !digit(text[at - 1]) : true;
        const bool closed = !after.empty() || end == text.size() || (!digit(text[end]) && text[end] != '.');
        if (open && closed)
            return true;
    }
    return false;
}

// A plot's frame: the unfilled rectangle with a black edge.
struct box {
    double x0 = NAN, y0 = NAN, x1 = NAN, y1 = NAN;
};

box frame_of(const element &rect)
{
    return {rect.real("x"), rect.real("y"), rect.real("x") + rect.real("width"), rect.real("y") + rect.real("height")};
}

std::vector<box> frames(const std::vector<element> &chart)
{
    std::vector<box> out;
    for (const element &e : chart)
        if (e.tag == "rect" && e["fill"] == "none" && e["stroke"] == "black")
            out.push_back(frame_of(e));
    return out;
}


// lottery-report's chart of a fair trace from lottery-fair.
std::string report_chart(const std::string &option, const std::vector<long long> &pool, long long lotteries,
                         const std::string &path)
{
    const run_result trace = trace_run("fair", 7, lotteries, pool);
    EXPECT_EQ(trace.status, 0) << trace.err;
    const run_result r = report_on(trace.out, {option, path});
    EXPECT_EQ(r.status, 0) << r.err;
    return slurp(path);
}

// lottery-study over seeds 1 to `seeds` of lottery-fair, with the options
// given.
run_result study(const std::vector<long long> &pool, long long seeds, long long lotteries,
                 const std::vector<std::string> &options)
{
    std::vector<std::string> args = {
        "--seeds", "1-" + std::to_string(seeds), "--lotteries", std::to_string(lotteries), "--no-progress", "--jobs",
        "4"};
    args.insert(args.end(), options.begin(), options.end());
    args.push_back("--");
    for (const std::string &w : trace_command("fair", "{seed}", "{lotteries}", pool))
        args.push_back(w);
    const run_result r = run(study_program, args);
    EXPECT_EQ(r.status, 0) << r.err;
    return r;
}

std::string study_chart(const std::string &option, const std::vector<long long> &pool, long long seeds,
                        long long lotteries, const std::string &path)
{
    study(pool, seeds, lotteries, {option, path});
    return slurp(path);
}

std::vector<long long> one_to(long long k)
{
    std::vector<long long> pool;
    for (long long t = 1; t <= k; t++)
        pool.push_back(t);
    return pool;
}

// --- The axis of lotteries -----------------------------------------------------------

struct axis_case {
    const char *name;
    bool study;  // lottery-study's fan, else lottery-report's running shares
    long long lotteries;
    std::set<std::string> labels;  // the axis's numbers
};

KIT_PRINTS_NAME(axis_case);

class Axis : public Scratch, public testing::WithParamInterface<axis_case> {};

// The last lottery sits at the frame's right edge, and no grid line or
// number lies beyond it: a trace of 200,000 lotteries gets no axis to 1M.
TEST_P(Axis, EndsAtTheTracesLength)
{
    const axis_case &c = GetParam();
    const std::vector<long long> pool = {25, 100, 50};
    const std::vector<element> chart = read_chart(c.study ? study_chart("--svg", pool, 3, c.lotteries, in("c.svg"))
                                                          : report_chart("--svg", pool, c.lotteries, in("c.svg")));
    const std::vector<box> boxes = frames(chart);
    ASSERT_EQ(boxes.size(), c.study ? 2u : 1u) << "the frames";
    const box fr = boxes.front();

    // Each client's line starts at the left edge and ends at the right.
    const char *series = c.study ? "median" : "series";
    for (std::size_t i = 1; i <= pool.size(); i++) {
        SCOPED_TRACE("client " + std::to_string(i));
        const element *line = first(chart, "polyline", series, std::to_string(i));
        ASSERT_NE(line, nullptr);
        const auto pts = points_of(*line);
        ASSERT_GE(pts.size(), 2u);
        EXPECT_NEAR(pts.front().first, fr.x0, 0.051);
        EXPECT_NEAR(pts.back().first, fr.x1, 0.051);
        if (c.study) {
            const element *mean = first(chart, "polyline", "lottery-mean", std::to_string(i));
            ASSERT_NE(mean, nullptr);
            EXPECT_NEAR(points_of(*mean).back().first, fr.x1, 0.051) << "the error panel's";
        }
        if (!c.study) {
            const element *band = first(chart, "polygon", "band", std::to_string(i));
            ASSERT_NE(band, nullptr);
            for (const auto &[x, y] : points_of(*band))
                EXPECT_TRUE(x >= fr.x0 - 0.051 && x <= fr.x1 + 0.051) << x;
        }
    }

    // The vertical grid lines and the numbers under the frame (and under
    // the error panel) keep within it.
    std::set<std::string> labels;
    for (const box &b : boxes)
        for (const element &e : chart) {
            if (e.tag == "line" && e.real("x1") == e.real("x2") && e.real("y1") == b.y0 && e.real("y2") == b.y1) {
                EXPECT_GE(e.real("x1"), b.x0 - 0.051);
                EXPECT_LE(e.real("x1"), b.x1 + 0.051);
            }
            if (e.tag == "text" && e["text-anchor"] == "middle" && e.real("y") > b.y1 && e.real("y") < b.y1 + 25) {
                EXPECT_LE(e.real("x"), b.x1 + 0.051) << e.text;
                labels.insert(e.text);
            }
        }
    EXPECT_EQ(labels, c.labels);
}

INSTANTIATE_TEST_SUITE_P(
    Lengths, Axis,
    testing::Values(axis_case{"report_200000", false, 200000, {"1", "10", "100", "1k", "10k", "100k"}},
                    axis_case{"report_1000000", false, 1000000, {"1", "10", "100", "1k", "10k", "100k", "1M"}},
                    axis_case{"report_37", false, 37, {"1", "10", "37"}},
                    axis_case{"report_3000", false, 3000, {"1", "10", "100", "1k", "3k"}},
                    axis_case{"study_200000", true, 200000, {"1", "10", "100", "1k", "10k", "100k"}},
                    axis_case{"study_37", true, 37, {"1", "10", "37"}}),
    kit::case_name());

// --- Colours, dashes and tickets -----------------------------------------------------

// Where a chart draws its clients: the element of each client's group
// whose stroke (or fill) is the client's colour.
struct colour_case {
    const char *name;
    const char *option;
    bool study;
    const char *tag, *cls;
    const char *paint;  // "stroke" or "fill"
    bool dashes;        // whether clients past twelve are dashed
};

KIT_PRINTS_NAME(colour_case);

class Colours : public Scratch, public testing::WithParamInterface<colour_case> {};

// Twelve clients, twelve colours; the thirteenth has the first's colour
// with a dash pattern, in the plot and beside its legend's words.
TEST_P(Colours, TwelveDifferAndTheThirteenthIsDashed)
{
    const colour_case &c = GetParam();
    const std::vector<long long> pool = one_to(13);
    const std::vector<element> chart = read_chart(c.study ? study_chart(c.option, pool, 3, 3000, in("c.svg"))
                                                          : report_chart(c.option, pool, 30000, in("c.svg")));
    std::vector<std::string> colour, dash;
    for (std::size_t i = 1; i <= pool.size(); i++) {
        const element *e = first(chart, c.tag, c.cls, std::to_string(i));
        ASSERT_NE(e, nullptr) << "client " << i;
        colour.push_back((*e)[c.paint]);
        dash.push_back((*e)["stroke-dasharray"]);
    }
    EXPECT_EQ(std::set<std::string>(colour.begin(), colour.begin() + 12).size(), 12u) << testing::PrintToString(colour);
    for (std::size_t i = 0; i < 12; i++)
        EXPECT_EQ(dash[i], "") << "client " << i + 1;
    EXPECT_EQ(colour[12], colour[0]);
    if (c.dashes) {
        EXPECT_NE(dash[12], "") << "client 13";
        // The legend: the swatch just before each client's words.
        for (std::size_t j = 1; j < chart.size(); j++)
            for (std::size_t i : {std::size_t{0}, std::size_t{12}})
                if (chart[j].tag == "text" && chart[j].text.rfind("client " + std::to_string(i + 1) + ": ", 0) == 0) {
                    EXPECT_EQ(chart[j - 1]["stroke-dasharray"], dash[i]) << chart[j].text;
                    EXPECT_EQ(chart[j - 1][chart[j - 1].tag == "line" ? "stroke" : "fill"], colour[i]) << chart[j].text;
                }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Charts, Colours,
    testing::Values(colour_case{"report_shares", "--svg", false, "polyline", "series", "stroke", true},
                    colour_case{"study_fan", "--svg", true, "polyline", "median", "stroke", true},
                    colour_case{"study_error_panel", "--svg", true, "polyline", "lottery-mean", "stroke", true},
                    colour_case{"report_waits", "--wait-svg", false, "circle", "bin", "fill", false},
                    colour_case{"study_waits", "--wait-svg", true, "circle", "bin", "fill", false}),
    kit::case_name());

// The error panel's legend names the clients' colours: after its title,
// a swatch of each client's colour beside the client's number.
using ErrorLegend = Scratch;

TEST_F(ErrorLegend, ShowsEachClientsColour)
{
    const std::vector<long long> pool = one_to(13);
    const std::vector<element> chart = read_chart(study_chart("--svg", pool, 3, 3000, in("c.svg")));
    std::size_t from = 0;
    while (from < chart.size() && chart[from].text.rfind("Absolute error", 0) != 0)
        from++;
    ASSERT_LT(from, chart.size()) << "no error panel";
    for (std::size_t i = 1; i <= pool.size(); i++) {
        SCOPED_TRACE("client " + std::to_string(i));
        const element *mean = first(chart, "polyline", "lottery-mean", std::to_string(i));
        ASSERT_NE(mean, nullptr);
        bool found = false;
        for (std::size_t j = from; j + 1 < chart.size(); j++)
            found = found ||
                    (chart[j].tag == "line" && chart[j].client.empty() && chart[j]["stroke"] == (*mean)["stroke"] &&
                     chart[j]["stroke-dasharray"] == (*mean)["stroke-dasharray"] && chart[j + 1].tag == "text" &&
                     chart[j + 1].text == std::to_string(i));
        EXPECT_TRUE(found);
    }
}

struct ticket_case {
    const char *name;
    const char *option;
    bool study;
    std::vector<std::string> says;
};

KIT_PRINTS_NAME(ticket_case);

class Tickets : public Scratch, public testing::WithParamInterface<ticket_case> {};

TEST_P(Tickets, OneTicketIsSingular)
{
    const ticket_case &c = GetParam();
    const std::vector<long long> pool = {1, 2, 1, 11};
    const std::vector<element> chart = read_chart(c.study ? study_chart(c.option, pool, 3, 3000, in("c.svg"))
                                                          : report_chart(c.option, pool, 3000, in("c.svg")));
    const std::vector<std::string> words = texts(chart);
    for (const std::string &said : c.says)
        EXPECT_TRUE(std::any_of(words.begin(), words.end(), [&](const std::string &t) {
            return t.rfind(said, 0) == 0;
        })) << said;
    for (const std::string &t : words)
        EXPECT_FALSE(says_number(t, "", 1, " tickets")) << t;
}

INSTANTIATE_TEST_SUITE_P(
    Charts, Tickets,
    testing::Values(
        ticket_case{"report_shares",
                    "--svg",
                    false,
                    {"client 1: 1 ticket (6.7%)", "client 2: 2 tickets (13.3%)", "client 4: 11 tickets (73.3%)"}},
        ticket_case{"study_fan",
                    "--svg",
                    true,
                    {"client 1: 1 ticket (6.7%)", "client 2: 2 tickets (13.3%)", "client 4: 11 tickets (73.3%)"}},
        ticket_case{"report_waits",
                    "--wait-svg",
                    false,
                    {"client 1: 1 ticket, entitled share 0.0667", "client 2: 2 tickets, entitled share 0.1333",
                     "client 4: 11 tickets, entitled share 0.7333"}},
        ticket_case{"study_waits",
                    "--wait-svg",
                    true,
                    {"client 1: 1 ticket, entitled share 0.0667", "client 3: 1 ticket, entitled share 0.0667"}}),
    kit::case_name());

// --- The wait chart, from bins made by hand ------------------------------------------

std::string wait_chart(const std::vector<std::int64_t> &tickets, const std::vector<lottery::memory_test> &tests)
{
    char *text = nullptr;
    std::size_t size = 0;
    FILE *f = open_memstream(&text, &size);
    lottery::write_wait_svg(f, "a test's bins", tickets, tests);
    std::fclose(f);
    std::string out(text, size);
    std::free(text);
    return out;
}

// A client that won every one of a million lotteries at wait 0 with a
// share of 1/2: chi-square 10^6 on one bin, whose p-value is 0 as a double.
// A p-value below the smallest double is shown from its logarithm:
// R's pchisq(1e6, 1, lower.tail = FALSE, log.p = TRUE) / log(10) is
// -217150.339012.
TEST(WaitWords, PValueThatUnderflowsIsShownFromItsLogarithm)
{
    lottery::client_waits w;
    w.complete.add(0, 1000000);
    const lottery::memory_test t = lottery::test_memory(w, 1, 2);
    ASSERT_EQ(t.p_value, 0.0) << "the fixture must underflow";
    lottery::memory_test fair;
    fair.bins = {{0, 0, 400, 190}};
    fair.chi_square = 1;
    fair.dof = 1;
    fair.p_value = 0.3173;
    const std::vector<std::string> words = texts(read_chart(wait_chart({1, 1}, {t, fair})));
    auto said = [&](const std::string &what) {
        return std::any_of(words.begin(), words.end(),
                           [&](const std::string &s) { return s.find(what) != std::string::npos; });
    };
    EXPECT_TRUE(
        said("client 1: 1 ticket, entitled share 0.5000; memory test: chi-square 1000000.00, 1 bin, p-value "
             "4.6e-217151"));
    EXPECT_TRUE(said("client 2: 1 ticket, entitled share 0.5000; memory test: chi-square 1.00, 1 bin, p-value 0.3173"));
    for (const std::string &text : words)
        EXPECT_FALSE(says_number(text, "p-value ", 0, "")) << text;
}

// A memory test of two bins, the second over the waits 1 to 9.
lottery::memory_test two_bins()
{
    lottery::memory_test t;
    t.bins = {{0, 0, 400, 190}, {1, 9, 400, 205}};
    t.chi_square = 1;
    t.dof = 2;
    t.p_value = 0.6;
    return t;
}

// Every line of the legend and its note fits in the chart's 960 pixels,
// taking a character of sans-serif as half the font's size wide, as its
// lower-case text is on average (the legend has few capitals).
TEST(WaitWords, LegendLiesInsideTheChart)
{
    const lottery::memory_test t = two_bins();
    std::size_t checked = 0;
    for (const element &e : read_chart(wait_chart({1, 1}, {t, t}))) {
        if (e.tag != "text" || !e["text-anchor"].empty() || std::stod(e["x"]) < 680)
            continue;
        const double size = e["font-size"].empty() ? 13 : std::stod(e["font-size"]);
        EXPECT_LE(std::stod(e["x"]) + 0.5 * size * static_cast<double>(e.text.size()), 960) << e.text;
        checked++;
    }
    EXPECT_GE(checked, 8u);
}

TEST(WaitWords, LegendNamesABinOverSeveralWaits)
{
    const lottery::memory_test t = two_bins();
    const std::vector<element> chart = read_chart(wait_chart({1, 1}, {t, t}));
    // A swatch of a line and a point, then the words.
    bool found = false;
    for (std::size_t j = 2; j < chart.size(); j++)
        found = found || (chart[j].tag == "text" && chart[j].text == "a bin over several waits" &&
                          chart[j - 1].tag == "circle" && chart[j - 2].tag == "line" && chart[j - 1].client.empty());
    EXPECT_TRUE(found);
    // And the panel draws the bin of waits 1 to 9 as a line across them.
    const element *point = nullptr;
    for (const element &e : chart)
        if (e.tag == "circle" && e["data-from"] == "1" && e.client == "1")
            point = &e;
    ASSERT_NE(point, nullptr);
    bool across = false;
    for (const element &e : chart)
        across = across || (e.tag == "line" && e.client == "1" && e.real("y1") == point->real("cy") &&
                            e.real("y2") == point->real("cy") && e.real("x1") < point->real("cx") - 10 &&
                            e.real("x2") > point->real("cx") + 10);
    EXPECT_TRUE(across);
}

// A bin of one wait k has its point at k on the axis of waits, which runs
// from 0 at the frame's left edge to one past the last wait at its right;
// a bin of several waits has its point at their middle and a line from
// its first wait to its last.  Waits 0 and 1 to 9 of 10 here, 60 pixels
// a wait.
TEST(WaitPoints, SitAtTheirWaits)
{
    const lottery::memory_test t = two_bins();
    const std::vector<element> chart = read_chart(wait_chart({1, 1}, {t, t}));
    const element *rect = nullptr;
    std::vector<const element *> points, lines;
    for (const element &e : chart) {
        if (e.client != "1")
            continue;
        if (e.tag == "rect" && e["fill"] == "none" && rect == nullptr)
            rect = &e;
        if (e.tag == "circle" && e["class"] == "bin")
            points.push_back(&e);
        if (e.tag == "line" && e["stroke-width"] == "1.2")
            lines.push_back(&e);
    }
    ASSERT_TRUE(rect != nullptr);
    ASSERT_EQ(points.size(), 2u);
    const box fr = frame_of(*rect);
    const double wait = (fr.x1 - fr.x0) / 10;
    EXPECT_NEAR(points[0]->real("cx"), fr.x0, 0.051);
    EXPECT_NEAR(points[1]->real("cx"), fr.x0 + 5 * wait, 0.051);
    ASSERT_EQ(lines.size(), 1u) << "a line for the bin of several waits only";
    EXPECT_NEAR(lines[0]->real("x1"), fr.x0 + wait, 0.051);
    EXPECT_NEAR(lines[0]->real("x2"), fr.x0 + 9 * wait, 0.051);
}

struct frame_case {
    const char *name;
    std::vector<std::int64_t> tickets;  // the first client's bins are drawn
    std::vector<lottery::wait_bin> bins;
};

KIT_PRINTS_NAME(frame_case);

class WaitFrame : public testing::TestWithParam<frame_case> {};

// Every point, with its radius, and every corner of the band lie inside
// the plot's frame, 2 pixels or more from its edges; and the band is
// drawn at its own height, two standard errors sqrt(pq/R) of each bin
// (no further than a chance of 0 or 1), not cut at the frame: the heights
// are checked against the scale that the entitled line and a point set.
TEST_P(WaitFrame, PointsAndBandLieInsideTheFrame)
{
    const frame_case &c = GetParam();
    lottery::memory_test t;
    t.bins = c.bins;
    t.chi_square = 3;
    t.dof = static_cast<int>(c.bins.size());
    t.p_value = 0.5;
    const std::vector<element> chart = read_chart(wait_chart(c.tickets, {t, t}));
    const element *rect = nullptr, *band = first(chart, "polygon", "band", "1"),
                  *entitled = first(chart, "line", "entitled", "1");
    for (const element &e : chart)
        if (e.client == "1" && e.tag == "rect" && e["fill"] == "none" && rect == nullptr)
            rect = &e;
    ASSERT_TRUE(rect != nullptr && band != nullptr && entitled != nullptr);
    const box fr = frame_of(*rect);
    const double room = 2;

    std::vector<const element *> points;
    for (const element &e : chart)
        if (e.tag == "circle" && e["class"] == "bin" && e.client == "1")
            points.push_back(&e);
    ASSERT_EQ(points.size(), c.bins.size());
    for (const element *e : points) {
        const double x = e->real("cx"), y = e->real("cy"), r = e->real("r");
        EXPECT_TRUE(x >= fr.x0 && x <= fr.x1) << "point at x " << x;
        EXPECT_GE(y - r, fr.y0 + room) << "point at wait " << (*e)["data-from"];
        EXPECT_LE(y + r, fr.y1 - room) << "point at wait " << (*e)["data-from"];
    }
    const auto corners = points_of(*band);
    ASSERT_EQ(corners.size(), 4 * c.bins.size());
    for (const auto &[x, y] : corners) {
        EXPECT_TRUE(x >= fr.x0 - 0.051 && x <= fr.x1 + 0.051) << "band at x " << x;
        EXPECT_GE(y, fr.y0 + room) << "band at x " << x;
        EXPECT_LE(y, fr.y1 - room) << "band at x " << x;
    }

    // The scale: chance p at the entitled line, and the point farthest from it.
    double total = 0;
    for (std::int64_t v : c.tickets)
        total += static_cast<double>(v);
    const double p = static_cast<double>(c.tickets[0]) / total, y_p = entitled->real("y1");
    std::size_t far = 0;
    for (std::size_t j = 0; j < c.bins.size(); j++)
        if (std::fabs(points[j]->real("cy") - y_p) > std::fabs(points[far]->real("cy") - y_p))
            far = j;
    const double chance = static_cast<double>(c.bins[far].wins) / static_cast<double>(c.bins[far].trials);
    ASSERT_GT(std::fabs(chance - p), 0.01) << "the fixture needs a point away from the entitled share";
    const double per_chance = (points[far]->real("cy") - y_p) / (chance - p);
    // Coordinates come to a tenth of a pixel: the slack grows with the
    // scale's lever.
    auto slack = [&](double level) { return 0.15 + 0.1 * std::fabs(level - p) / std::fabs(chance - p); };
    for (std::size_t j = 0; j < c.bins.size(); j++) {
        const double e = 2 * std::sqrt(p * (1 - p) / static_cast<double>(c.bins[j].trials));
        const double high = std::min(1.0, p + e), low = std::max(0.0, p - e);
        // The upper edge's corners come first, two a bin, in order; the
        // lower edge's after them, backwards.
        EXPECT_NEAR(corners[2 * j].second, y_p + per_chance * (high - p), slack(high)) << "bin " << j;
        EXPECT_NEAR(corners[4 * c.bins.size() - 1 - 2 * j].second, y_p + per_chance * (low - p), slack(low))
            << "bin " << j;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Bins, WaitFrame,
    testing::Values(
        // Three trials a bin at a share of 1/2: the band reaches past both
        // 0 and 1 and is cut there, the points well inside it.
        frame_case{"band_beyond_0_and_1", {1, 1}, {{0, 0, 3, 2}, {1, 1, 3, 1}, {2, 5, 3, 2}}},
        // A band far wider than the points, which sit near the share.
        frame_case{"band_wider_than_the_points", {1, 9}, {{0, 4, 400, 44}, {5, 9, 100, 9}, {10, 30, 40, 5}}},
        // A point far above its band.
        frame_case{"point_above_the_band", {1, 9}, {{0, 0, 10000, 1000}, {1, 1, 10000, 3000}}},
        // Points at chances 1 and 0.
        frame_case{"points_at_0_and_1", {1, 1}, {{0, 0, 20, 20}, {1, 3, 20, 0}, {4, 9, 40, 20}}}),
    kit::case_name());

// --- Stride scheduling's error -------------------------------------------------------

struct stride_case {
    const char *name;
    std::vector<long long> pool;
};

KIT_PRINTS_NAME(stride_case);

class Stride : public Scratch, public testing::WithParamInterface<stride_case> {};

// Stride scheduling's error swings with the period of its schedule; the
// panel draws its running maximum, which never falls (the panel's y grows
// downwards) and ends at the summary's "stride max", read back through
// the panel's numbered powers of ten.
TEST_P(Stride, ErrorIsDrawnAsItsRunningMaximum)
{
    const std::vector<long long> &pool = GetParam().pool;
    const run_result r = study(pool, 3, 20000, {"--json", "--svg", in("c.svg")});
    ASSERT_EQ(r.status, 0);
    const json summary = json::parse(r.out);
    const std::vector<element> chart = read_chart(slurp(in("c.svg")));
    const std::vector<box> boxes = frames(chart);
    ASSERT_EQ(boxes.size(), 2u);
    const box panel = boxes[1];
    // The error axis: each power of ten's number sits 4 pixels under its height.
    std::vector<std::pair<double, double>> powers;  // (log10 of the value, y)
    for (const element &e : chart)
        if (e.tag == "text" && e["text-anchor"] == "end" && e.real("x") < panel.x0 && e.real("y") > panel.y0 &&
            e.real("y") < panel.y1 + 10)
            powers.emplace_back(std::log10(std::strtod(e.text.c_str(), nullptr)), e.real("y") - 4);
    ASSERT_GE(powers.size(), 2u);
    const double per_decade =
        (powers.front().second - powers.back().second) / (powers.back().first - powers.front().first);
    auto y_of = [&](double v) { return powers.front().second - per_decade * (std::log10(v) - powers.front().first); };

    for (std::size_t i = 1; i <= pool.size(); i++) {
        SCOPED_TRACE("client " + std::to_string(i));
        const element *line = first(chart, "polyline", "stride", std::to_string(i));
        ASSERT_NE(line, nullptr);
        const auto pts = points_of(*line);
        ASSERT_GT(pts.size(), 100u);
        for (std::size_t j = 1; j < pts.size(); j++) {
            EXPECT_GE(pts[j].first, pts[j - 1].first) << "point " << j;
            if (pts[j].second > pts[j - 1].second) {
                ADD_FAILURE() << "the error falls at point " << j << ": y " << pts[j - 1].second << " to "
                              << pts[j].second;
                break;
            }
        }
        const double largest = summary.at("clients")[i - 1].at("stride_max_abs_error").get<double>();
        EXPECT_NEAR(pts.back().second, y_of(largest), 0.2) << largest;
    }
}

INSTANTIATE_TEST_SUITE_P(Pools, Stride,
                         testing::Values(stride_case{"pool_25_100_50", {25, 100, 50}},
                                         stride_case{"pool_7_11_13", {7, 11, 13}},
                                         stride_case{"one_to_12", one_to(12)}),
                         kit::case_name());

// --- The running shares of a pool that changes ------------------------------------

// Eight lotteries of three clients: the start-up listing [1, 1, 0], then
// [1, 1, 2] for lotteries 1 to 3 and [0, 3, 1] for 4 to 8.  By hand, with
// p = (1/4, 1/4, 1/2) then (0, 3/4, 1/4): after 3 lotteries sum p =
// (3/4, 3/4, 3/2) and sum pq = (9/16, 9/16, 3/4); after 8, sum p =
// (3/4, 9/2, 11/4) and sum pq = (9/16, 3/2, 27/16).
const std::vector<std::vector<long long>> eight_pools = {{1, 1, 2}, {1, 1, 2}, {1, 1, 2}, {0, 3, 1},
                                                         {0, 3, 1}, {0, 3, 1}, {0, 3, 1}, {0, 3, 1}};
const std::string eight_trace = changing_trace({1, 1, 0}, eight_pools, {0, 3, 1, 0, 3, 2, 1, 3});

// The sums at whole numbers of lotteries, and between them in a straight
// line: 3.5 lotteries add half of lottery 4's terms to lottery 3's sums.
TEST(ChangingEntitlement, SumsFollowTheStretches)
{
    const std::vector<trace::stretch> pools = {{0, 4, {1, 1, 2}}, {3, 4, {0, 3, 1}}};
    const lottery::running_entitlement e = lottery::entitled_at(pools, {1, 3, 3.5, 8});
    const std::vector<double> expected = {0.25, 0.25, 0.5, 0.75, 0.75, 1.5, 0.75, 1.125, 1.625, 0.75, 4.5, 2.75};
    const std::vector<double> variance = {3.0 / 16, 3.0 / 16, 0.25, 9.0 / 16, 9.0 / 16, 0.75,
                                          9.0 / 16, 21.0 / 32, 27.0 / 32, 9.0 / 16, 1.5, 27.0 / 16};
    ASSERT_EQ(e.expected.size(), expected.size());
    for (std::size_t j = 0; j < expected.size(); j++) {
        EXPECT_NEAR(e.expected[j], expected[j], 1e-15) << j;
        EXPECT_NEAR(e.variance[j], variance[j], 1e-15) << j;
    }
    EXPECT_EQ(e.stretch, (std::vector<std::size_t>{0, 0, 1, 1}));
}

// The entitled line and the band of each client at lotteries 1, 3 (where
// the line bends) and 8, against the sums by hand: the share sum p / n and
// two standard errors 2 sqrt(sum pq) / n, on the chart's own scales.
TEST(ChangingChart, EntitledLineAndBandMoveWithTheTickets)
{
    const scratch_folder dir;
    const run_result r = report_on(eight_trace, {"--changing-pool", "--svg", dir.in("c.svg")});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::vector<element> chart = read_chart(slurp(dir.in("c.svg")));
    const lottery::svg::frame fr(8, 6);
    struct at_n {
        double n;
        std::vector<double> share, error;
    };
    const std::vector<at_n> points = {
        {1, {0.25, 0.25, 0.5}, {2 * std::sqrt(3.0 / 16), 2 * std::sqrt(3.0 / 16), 1}},
        {3, {0.25, 0.25, 0.5}, {0.5, 0.5, 2 * std::sqrt(0.75) / 3}},
        {8, {0.09375, 0.5625, 0.34375}, {0.1875, 2 * std::sqrt(1.5) / 8, 2 * std::sqrt(27.0 / 16) / 8}}};
    for (std::size_t i = 0; i < 3; i++) {
        SCOPED_TRACE("client " + std::to_string(i + 1));
        const element *line = first(chart, "polyline", "entitled", std::to_string(i + 1));
        const element *band = first(chart, "polygon", "band", std::to_string(i + 1));
        ASSERT_TRUE(line != nullptr && band != nullptr);
        EXPECT_EQ((*line)["stroke-dasharray"], "7 5");
        const auto entitled = points_of(*line), edges = points_of(*band);
        for (const at_n &p : points) {
            SCOPED_TRACE("lottery " + std::to_string(p.n));
            const double x = fr.x(p.n);
            auto at_x = [&](auto from, auto to) {
                const auto it = std::find_if(from, to, [&](const auto &xy) { return std::abs(xy.first - x) < 0.051; });
                return it == to ? NAN : it->second;
            };
            EXPECT_NEAR(at_x(entitled.begin(), entitled.end()), fr.y(p.share[i]), 0.051);
            EXPECT_NEAR(at_x(edges.begin(), edges.end()), fr.y(p.share[i] + p.error[i]), 0.051) << "upper edge";
            EXPECT_NEAR(at_x(edges.rbegin(), edges.rend()), fr.y(p.share[i] - p.error[i]), 0.051) << "lower edge";
        }
    }
}

// A tick on the axis at each lottery whose pool changed, the first
// lottery's from the start-up listing's; the legend names the ticks and
// each client's first and last tickets.
TEST(ChangingChart, ChangesAreMarkedOnTheAxis)
{
    const scratch_folder dir;
    const run_result r = report_on(eight_trace, {"--changing-pool", "--svg", dir.in("c.svg")});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::vector<element> chart = read_chart(slurp(dir.in("c.svg")));
    const lottery::svg::frame fr(8, 6);
    const element *marks = first(chart, "path", "changes", "");
    ASSERT_NE(marks, nullptr);
    char expected[128];
    std::snprintf(expected, sizeof expected, "M%.1f %.1fv-8M%.1f %.1fv-8", fr.x(1), fr.y(0), fr.x(4), fr.y(0));
    EXPECT_EQ((*marks)["d"], expected);
    const std::vector<std::string> words = texts(chart);
    for (const char *text : {"client 1: 1 \u2192 0 tickets", "client 2: 1 \u2192 3 tickets", "client 3: 0 \u2192 1 ticket",
                             "pool changes"})
        EXPECT_NE(std::find(words.begin(), words.end(), text), words.end()) << text;
}

// A change at every lottery of 3000 gives at most one tick a pixel
// column, from lottery 2's to the axis's end.
TEST(ChangingChart, ManyChangesKeepOneMarkAColumn)
{
    std::vector<std::vector<long long>> pools;
    for (int t = 0; t < 3000; t++)
        pools.push_back(t % 2 == 0 ? std::vector<long long>{1, 1} : std::vector<long long>{1, 3});
    const scratch_folder dir;
    const run_result r =
        report_on(changing_trace({1, 1}, pools, std::vector<long long>(3000, 0)), {"--changing-pool", "--svg", dir.in("c.svg")});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::vector<element> chart = read_chart(slurp(dir.in("c.svg")));
    const element *marks = first(chart, "path", "changes", "");
    ASSERT_NE(marks, nullptr);
    std::vector<double> xs;
    std::istringstream d((*marks)["d"]);
    for (char c; d >> c;)
        if (c == 'M') {
            double x, y;
            d >> x >> y;
            xs.push_back(x);
        }
    const lottery::svg::frame fr(3000, 5);
    ASSERT_GE(xs.size(), 2u);
    EXPECT_LE(xs.size(), 621u);
    EXPECT_NEAR(xs.front(), fr.x(2), 0.051);
    EXPECT_NEAR(xs.back(), fr.right(), 0.6);
    for (std::size_t j = 1; j < xs.size(); j++)
        EXPECT_NE(std::lround(xs[j]), std::lround(xs[j - 1])) << j;
}

}  // namespace
