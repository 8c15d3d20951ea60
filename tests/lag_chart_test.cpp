// Tests of the chart of the scan of lags, on scans made here by hand: the
// chart's cells, ticks, colours and words read back from the SVG as text.

#include "lag_chart.h"

#include <gtest/gtest.h>

#include <boost/property_tree/ptree.hpp>
#include <boost/property_tree/xml_parser.hpp>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace {

namespace pt = boost::property_tree;
using lottery::lag_scan;
using lottery::lag_test;

// --- Scans made by hand -------------------------------------------------------

// The adjusted p-values and the strongest, from the tests' p-values and
// their logarithms, as the scan defines them.
void settle(lag_scan &s)
{
    // The factor is the count of tests kept, so dropping tests lowers it: 15 tests turn a p-value
    // of 0.004 into 0.06.
    const double m = static_cast<double>(s.tests.size());
    for (lag_test &t : s.tests) {
        t.adjusted_p_value = std::min(1.0, t.p_value * m);
        // Multiplying by m becomes adding log10(m), and the cap of 1 becomes a cap of 0. This
        // stays exact enough where p itself has underflowed to 0 and the product above is 0 as
        // well.
        t.adjusted_log10_p_value = std::min(0.0, t.log10_p_value + std::log10(m));
    }
    // A copy, not references: a test changed after this point keeps its old figures in strongest
    // until settle runs again or both are edited.
    s.strongest = s.tests;
    // Ordering by the logarithm keeps underflowed p-values apart, which would all tie at 0. Equal
    // logarithms go to the larger chi-square, and a full tie keeps the order of the tests because
    // the sort is stable.
    std::stable_sort(s.strongest.begin(), s.strongest.end(), [](const lag_test &x, const lag_test &y) {
        return x.log10_p_value != y.log10_p_value ? x.log10_p_value < y.log10_p_value : x.chi_square > y.chi_square;
    });
    // At most five are kept, and fewer where the scan has fewer: with a largest lag of 1 there is
    // just one test.
    s.strongest.resize(std::min<std::size_t>(5, s.strongest.size()));
}

// Every test for lags up to L in the header's order, but those `dropped`,
// with the p-value `p(a, b)`, settled.
lag_scan scan_of(int L, const std::function<double(int, int)> &p, const std::set<std::pair<int, int>> &dropped = {})
{
    lag_scan s;
    s.max_lag = L;
    s.trials = 100000;
    // The two tables must agree: clients 0 and 1 share category 0, client 2 is category 1 and
    // client 3 category 2, which of_client states the other way round. The shares, one for each
    // category, add up to 1.
    s.categories.clients = {{0, 1}, {2}, {3}};
    s.categories.of_client = {0, 0, 1, 2};
    s.categories.shares = {0.5, 0.25, 0.25};
    auto add = [&](int a, int b) {
        // A dropped test is left out of the list altogether, not marked, so the chart has to find
        // the gap from the lags that are missing.
        if (dropped.count({a, b}) != 0)
            return;
        lag_test t;
        t.a = a;
        t.b = b;
        t.dof = b == 0 ? 6 : 18;
        t.p_value = p(a, b);
        // A p-value of 0 would give minus infinity here. A test that needs an underflowed p-value
        // therefore sets both fields by hand afterwards and calls settle again.
        t.log10_p_value = std::log10(t.p_value);
        // A made-up figure that differs between lags, so that the chart's words can be checked
        // against it: lag 4 alone gives 12.00, and lags 2 and 5 give 10 + 1 + 1.25 = 12.25.
        t.chi_square = 10 + 0.5 * a + 0.25 * b;
        s.tests.push_back(t);
    };
    // Single lags come first, then the pairs by a and then b. For L = 3 that is 1, 2, 3, then
    // (1,2), (1,3), (2,3).
    for (int a = 1; a <= L; a++)
        add(a, 0);
    for (int a = 1; a <= L; a++)
        for (int b = a + 1; b <= L; b++)
            add(a, b);
    settle(s);
    return s;
}

// p-values spread over (0.01, 1) without a pattern: no dependence.
double noise(int a, int b)
{
    // The fractional part of a multiple of the golden ratio's fraction, scaled to lie from 0.01 to
    // below 0.99. It is the same on each run, and with 15 tests the smallest adjusted value is at
    // least 0.15, well above the 0.05 level.
    return 0.01 + 0.98 * std::fmod(0.6180339887 * (a * 131 + b * 17 + 7), 1.0);
}

std::string chart(const lag_scan &scan, const std::string &what = "1,000 lotteries")
{
    char *text = nullptr;
    std::size_t size = 0;
    // The stream sets text and size when it is flushed or closed, so they are read after fclose
    // and not before. The buffer then belongs to the caller, who frees it once it is copied.
    FILE *f = open_memstream(&text, &size);
    lottery::write_lag_svg(f, what, scan);
    std::fclose(f);
    std::string out(text, size);
    std::free(text);
    return out;
}

// --- Well-formed XML ------------------------------------------------------------

// Whether `doc` is well-formed XML of the kinds the charts write: a
// declaration, then one element holding elements, text and character or
// entity references, every tag closed by its own name and every attribute
// quoted.  Anything else (comments, CDATA, a doctype) is refused: the charts
// write none.  Says why where it is not.
bool well_formed(const std::string &doc, std::string &why)
{
    // The cast matters: passing a negative char, as a byte past ASCII can be, to isalnum is
    // undefined.
    auto is_name = [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' || c == ':' || c == '.';
    };
    // Moves i past the ';' even when the body turns out bad, which is why the callers' messages
    // say "before" a position. With no ';' left, i stays where it was.
    auto reference = [&](std::size_t &i) {  // at '&'
        const std::size_t end = doc.find(';', i);
        if (end == std::string::npos)
            return false;
        const std::string body = doc.substr(i + 1, end - i - 1);
        i = end + 1;
        if (body == "amp" || body == "lt" || body == "gt" || body == "quot" || body == "apos")
            return true;
        // A hexadecimal reference needs at least one digit after "#x": "&#x;" has a body of length
        // 2 and is refused.
        if (body.size() >= 2 && body[0] == '#' && body[1] == 'x')
            return body.size() > 2 && body.find_first_not_of("0123456789abcdefABCDEF", 2) == std::string::npos;
        return body.size() > 1 && body[0] == '#' && body.find_first_not_of("0123456789", 1) == std::string::npos;
    };
    std::size_t i = 0;
    const std::string declaration = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>";
    // The comma expression sets why and then yields false, so each refusal is a single statement;
    // the same form is used throughout.
    if (doc.compare(0, declaration.size(), declaration) != 0)
        return why = "no declaration", false;
    i = declaration.size();
    // The names of the elements still open, innermost last. A closing tag must match the last one,
    // and the list must be empty at the end.
    std::vector<std::string> open;
    bool root_seen = false;
    while (i < doc.size()) {
        const char c = doc[i];
        if (c != '<') {
            // Outside the root just white space may stand. This comes before the check of
            // references, so an '&' out there is refused as text.
            if (open.empty() && !std::isspace(static_cast<unsigned char>(c)))
                return why = "text outside the root at " + std::to_string(i), false;
            if (c == '&' && !reference(i))
                return why = "a bad reference before " + std::to_string(i), false;
            // A reference has already moved i past its ';'. Testing the copy c, and not doc[i],
            // keeps the character after it from being skipped unread.
            if (c != '&')
                i++;
            continue;
        }
        const bool closing = i + 1 < doc.size() && doc[i + 1] == '/';
        std::size_t j = i + (closing ? 2 : 1);
        const std::size_t name_start = j;
        while (j < doc.size() && is_name(doc[j]))
            j++;
        const std::string name = doc.substr(name_start, j - name_start);
        // This one check also refuses comments, CDATA, a doctype and a second declaration: after
        // '<' they have '!' or '?', which is no name character, so the name is empty.
        if (name.empty() || !std::isalpha(static_cast<unsigned char>(name[0])))
            return why = "a bad tag at " + std::to_string(i), false;
        if (closing) {
            // For "<svg><g></svg>" the last open name is g when svg is closed, so the message
            // reads "</svg> closes <g>".
            if (open.empty() || open.back() != name)
                return why = "</" + name + "> closes " + (open.empty() ? "nothing" : "<" + open.back() + ">"), false;
            if (j >= doc.size() || doc[j] != '>')
                return why = "a bad closing tag at " + std::to_string(i), false;
            open.pop_back();
            i = j + 1;
            continue;
        }
        // An empty list of open elements is normal before the root and after it; root_seen tells
        // the two apart, so "<svg/><svg/>" fails at its second tag.
        if (open.empty() && root_seen)
            return why = "a second root at " + std::to_string(i), false;
        root_seen = true;
        std::set<std::string> attributes;
        for (;;) {
            // Remembers where the last attribute, or the tag's name, ended. If no space was passed
            // since, two attributes touch, as in a="1"b="2". The end of the tag is tested first,
            // since it needs no space before it.
            const std::size_t before = j;
            while (j < doc.size() && std::isspace(static_cast<unsigned char>(doc[j])))
                j++;
            if (j >= doc.size())
                return why = "a tag left open", false;
            if (doc[j] == '>' || doc.compare(j, 2, "/>") == 0)
                break;
            if (j == before)
                return why = "no space before an attribute at " + std::to_string(j), false;
            const std::size_t attribute_start = j;
            while (j < doc.size() && is_name(doc[j]))
                j++;
            const std::string attribute = doc.substr(attribute_start, j - attribute_start);
            // The length is tested before doc[j + 1] is read. An unquoted value, as in a=1, fails
            // here because the character after '=' is no quote.
            if (attribute.empty() || j + 1 >= doc.size() || doc[j] != '=' || (doc[j + 1] != '"' && doc[j + 1] != '\''))
                return why = "a bad attribute at " + std::to_string(attribute_start), false;
            if (!attributes.insert(attribute).second)
                return why = "attribute " + attribute + " twice", false;
            // Either quote may open a value and the same one must close it; the other may stand
            // inside.
            const char quote = doc[j + 1];
            j += 2;
            while (j < doc.size() && doc[j] != quote) {
                if (doc[j] == '<')
                    return why = "'<' in an attribute at " + std::to_string(j), false;
                // If the next ';' lies beyond the closing quote, the body takes in that quote and
                // is refused, so a reference cannot carry j out of its value unnoticed.
                if (doc[j] == '&') {
                    if (!reference(j))
                        return why = "a bad reference in an attribute before " + std::to_string(j), false;
                } else {
                    j++;
                }
            }
            if (j >= doc.size())
                return why = "an attribute left open", false;
            j++;
        }
        // Just a tag ending in '>' waits for a closing tag; one ending in "/>" is complete, and
        // its two characters are stepped over.
        if (doc[j] == '>') {
            open.push_back(name);
            i = j + 1;
        } else {
            i = j + 2;
        }
    }
    if (!open.empty())
        return why = "<" + open.back() + "> never closed", false;
    if (!root_seen)
        return why = "no root", false;
    return true;
}

TEST(LagChartXml, CheckRefusesWhatAParserWould)
{
    // The declaration that the good document and all but the last bad one begin with.
    const std::string d = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
    std::string why;
    EXPECT_TRUE(well_formed(d + "<svg a=\"1\"><g><text>x &amp; &#8722;</text></g><rect/></svg>\n", why)) << why;
    // Each document breaks one rule: crossed tags, a tag left open, a bare '&', a missing quote, a
    // repeated attribute, a second root, '<' in a value, a reference without digits, and a missing
    // declaration.
    for (const std::string &bad : {d + "<svg><g></svg></g>", d + "<svg><g></svg>", d + "<svg>a & b</svg>",
                                   d + "<svg a=1/>", d + "<svg a=\"1\" a=\"2\"/>", d + "<svg/><svg/>",
                                   d + "<svg a=\"<\"/>", d + "<svg>&#x;</svg>", std::string("<svg/>")})
        EXPECT_FALSE(well_formed(bad, why)) << bad;
}

// --- Reading the chart back -------------------------------------------------------

double number(const std::string &text)
{
    char *end = nullptr;
    // strtod stops at the first character it cannot use, so requiring the end of the string
    // refuses "12px". It does accept "inf" and "nan", hence isfinite, and an empty string would
    // pass the end test, hence the test for that. A failure is recorded but the test goes on.
    const double x = std::strtod(text.c_str(), &end);
    EXPECT_TRUE(!text.empty() && *end == '\0' && std::isfinite(x)) << "not a number: '" << text << "'";
    return x;
}

// An element of the chart, with the class of the group it is in.
struct element {
    std::string tag, group, text;
    std::map<std::string, std::string> attributes;
    // Gives an empty string for an attribute that is absent, and unlike the map's own operator
    // adds nothing. Tests use this to see whether an element was found at all.
    std::string operator[](const std::string &name) const
    {
        auto it = attributes.find(name);
        return it == attributes.end() ? "" : it->second;
    }
    // An absent attribute reads as an empty string, which number records as a failure.
    double real(const std::string &name) const { return number((*this)[name]); }
};

// A cell: the lags it stands for, read from its place in its row.
struct cell {
    // b is 0 for a cell of the strip, which stands for lag a alone; otherwise a < b.
    int a = 0, b = 0;
    bool blank = false;
    double x = 0, y = 0, w = 0, h = 0;
    std::string fill;
};

struct read_chart {
    element root;
    std::vector<element> elements;  // in the order of the file, groups' contents after them
    std::vector<cell> cells;
    std::vector<std::string> texts;
    // The same cells by their lags (a, b). Looking up lags that were not drawn with at() throws,
    // which fails the test.
    std::map<std::pair<int, int>, cell> at;

    // The elements of one tag, and of one group's class where given.
    std::vector<element> all(const std::string &tag, const std::string &group = "*") const
    {
        std::vector<element> out;
        for (const element &e : elements)
            if (e.tag == tag && (group == "*" || e.group == group))
                out.push_back(e);
        return out;
    }
    bool has_text(const std::string &t) const { return std::find(texts.begin(), texts.end(), t) != texts.end(); }
    // The first text that begins with lead, or an empty string, so comparing with "" asks whether
    // there is one.
    std::string text_starting(const std::string &lead) const
    {
        for (const std::string &t : texts)
            if (t.rfind(lead, 0) == 0)
                return t;
        return "";
    }
};

element element_of(const std::string &tag, const pt::ptree &node, const std::string &group)
{
    element e;
    e.tag = tag;
    e.group = group;
    e.text = node.data();
    // The property tree keeps an element's attributes in a child named "<xmlattr>", which is
    // absent where the element has none.
    if (auto attributes = node.get_child_optional("<xmlattr>"))
        for (const auto &[name, value] : *attributes)
            e.attributes[name] = value.data();
    return e;
}

void walk(const pt::ptree &node, const std::string &group, read_chart &r)
{
    for (const auto &[tag, child] : node) {
        // The attributes appear among the children as well and are no element of the chart.
        if (tag == "<xmlattr>")
            continue;
        const element e = element_of(tag, child, group);
        r.elements.push_back(e);
        if (tag == "text")
            r.texts.push_back(e.text);
        // Each group of class cells is one row: data-b gives its b, and a is the rect's place in
        // the row, counted from 1. A test not counted must therefore still be drawn as a blank
        // rect, or the cells after it would be read as the wrong lags.
        if (tag == "g" && e["class"] == "cells") {
            const int b = static_cast<int>(number(e["data-b"]));
            int a = 0;
            for (const auto &[inner, item] : child) {
                if (inner != "rect")
                    continue;
                const element rect = element_of(inner, item, "cells");
                cell c{++a, b, rect["class"] == "blank", rect.real("x"), rect.real("y"), rect.real("width"),
                       rect.real("height"), rect["fill"]};
                r.cells.push_back(c);
                // The insertion fails when two rows carry the same data-b, so a repeated row shows
                // up here instead of replacing the first.
                EXPECT_TRUE(r.at.emplace(std::make_pair(c.a, c.b), c).second) << "cell " << c.a << " " << c.b;
            }
        }
        // Descends into groups and, for the stops of the colour scale, into the gradient's
        // definition. Just a g changes the group's name; the rects of a row are reached again here
        // and so also stand in elements.
        if (tag == "g" || tag == "defs" || tag == "linearGradient")
            walk(child, tag == "g" ? e["class"] : group, r);
    }
}

read_chart read(const std::string &svg)
{
    read_chart r;
    std::string why;
    // Checked before the parser runs, so that a malformed chart is reported with a reason;
    // read_xml would then throw and end the test.
    EXPECT_TRUE(well_formed(svg, why)) << why;
    pt::ptree tree;
    std::istringstream in(svg);
    pt::read_xml(in, tree);
    const pt::ptree &root = tree.get_child("svg");
    EXPECT_EQ(root.get<std::string>("<xmlattr>.xmlns"), "http://www.w3.org/2000/svg");
    // The root is kept apart and is not among the elements, which begin with its children.
    r.root = element_of("svg", root, "");
    walk(root, "", r);
    return r;
}

struct rgb {
    double r, g, b;
};

rgb colour(const std::string &hex)
{
    // Just the form #rrggbb is taken. Black is returned after the failure so that the caller can
    // go on.
    if (hex.size() != 7 || hex[0] != '#') {
        ADD_FAILURE() << "not a colour: '" << hex << "'";
        return {0, 0, 0};
    }
    // The shifts bind before the '&': #ff8000 gives 255, 128 and 0.
    const unsigned long v = std::strtoul(hex.c_str() + 1, nullptr, 16);
    return {static_cast<double>(v >> 16 & 0xff), static_cast<double>(v >> 8 & 0xff), static_cast<double>(v & 0xff)};
}

double lightness(const std::string &hex)
{
    const rgb c = colour(hex);
    // A weighted sum of the channels whose weights add up to 1, so it runs from 0 for black to 255
    // for white, and darker means smaller.
    return 0.2126 * c.r + 0.7152 * c.g + 0.0722 * c.b;
}

double score(double p)
{
    // The value the colour scale is marked in: a p-value of 0.001 stands at 3.
    return -std::log10(p);
}

// --- The tests ----------------------------------------------------------------------

class LagChartCells : public testing::TestWithParam<int> {};

// Every single lag a cell in the strip, every pair one in the triangle,
// counted or blank, side by side at one size, inside the chart and left of
// the legend; the axes' ticks at the middles of their columns and rows.
TEST_P(LagChartCells, ACellForEveryTestCountedOrNot)
{
    const int L = GetParam();
    std::set<std::pair<int, int>> dropped;
    // Blanks at telling places: the end of the strip, and the pair (1, 2), which is the whole
    // first row of the triangle.
    if (L >= 2)
        dropped = {{L, 0}, {1, 2}};
    // One more blank in every third row: (2,4), (3,7), (5,10) and so on. For L = 5 three cells are
    // blank in all, and 12 of the 15 tests remain.
    for (int b = 4; b <= L; b += 3)
        dropped.insert({b / 2, b});
    const lag_scan scan = scan_of(L, noise, dropped);
    const std::string svg = chart(scan);
    const read_chart r = read(svg);

    // L single lags and L(L - 1)/2 pairs: 15 for L = 5, 8,256 for L = 128.
    const std::size_t all = static_cast<std::size_t>(L + L * (L - 1) / 2);
    ASSERT_EQ(r.cells.size(), all);
    EXPECT_EQ(scan.tests.size() + dropped.size(), all);
    std::set<std::pair<int, int>> blank;
    for (const cell &c : r.cells) {
        EXPECT_TRUE(c.b == 0 ? c.a <= L : c.a < c.b && c.b <= L) << c.a << " " << c.b;
        if (c.blank)
            blank.insert({c.a, c.b});
    }
    EXPECT_EQ(blank, dropped);

    const double width = r.root.real("width"), height = r.root.real("height");
    // Starts at the chart's full width, so a scale that is not found fails the assertion below
    // rather than passing as a legend at the edge.
    double legend = width;
    for (const element &e : r.all("rect"))
        if (e["class"] == "scale")
            legend = e.real("x");
    ASSERT_LT(legend, width) << "no colour scale";
    const cell first = r.at.at({1, 0});
    for (const cell &c : r.cells) {
        EXPECT_GT(c.w, 0);
        EXPECT_EQ(c.w, first.w);
        // Compared without a tolerance: a column that is rounded on its own, instead of standing a
        // whole number of widths from the first, fails here.
        EXPECT_EQ(c.x, first.x + (c.a - 1) * c.w) << "column " << c.a;
        EXPECT_LE(c.x + c.w, legend);
        EXPECT_LE(c.y + c.h, height);
        // Rows of the triangle start at b = 2 and are square; the strip may have a height of its
        // own. For L = 1 there are none, so the lookup of (1, 2) is never reached.
        if (c.b >= 2) {
            EXPECT_EQ(c.h, c.w);
            EXPECT_EQ(c.y, r.at.at({1, 2}).y + (c.b - 2) * c.h) << "row " << c.b;
            EXPECT_GE(c.y, first.y + first.h) << "a row inside the strip";
        } else {
            EXPECT_EQ(c.y, first.y);
        }
    }

    // Ticks: the first lag, then at most 13 more, each in the middle of its
    // column (a, below) or row (b, at the left).
    std::vector<int> ticks_a, ticks_b;
    for (const element &e : r.all("text", "ticks-a")) {
        ticks_a.push_back(static_cast<int>(number(e.text)));
        const cell &c = r.at.at({ticks_a.back(), 0});
        EXPECT_NEAR(e.real("x"), c.x + c.w / 2, 0.06) << "tick " << e.text;
    }
    for (const element &e : r.all("text", "ticks-b")) {
        ticks_b.push_back(static_cast<int>(number(e.text)));
        const cell &c = r.at.at({1, ticks_b.back()});
        // A label's y is its baseline, 4 units below the middle of its row, so 4 is taken off. The
        // tolerance of 0.06 just covers a coordinate rounded to one decimal.
        EXPECT_NEAR(e.real("y") - 4, c.y + c.h / 2, 0.06) << "tick " << e.text;
    }
    ASSERT_FALSE(ticks_a.empty());
    EXPECT_EQ(ticks_a.front(), 1);
    EXPECT_LE(ticks_a.size(), 14u);
    EXPECT_TRUE(std::is_sorted(ticks_a.begin(), ticks_a.end()));
    // The last tick lies near the end of the axis: for L = 128 at lag 128 - 12 - 1 = 115 or later.
    EXPECT_GE(ticks_a.back(), L - L / 10 - 1);
    if (L >= 2) {
        ASSERT_FALSE(ticks_b.empty());
        // Lag 1 is never the later lag of a pair, so this axis begins at 2.
        EXPECT_EQ(ticks_b.front(), 2);
        EXPECT_LE(ticks_b.size(), 14u);
        EXPECT_GE(ticks_b.back(), L - L / 10 - 1);
    } else {
        EXPECT_TRUE(ticks_b.empty());
    }
    if (L <= 5) {
        EXPECT_EQ(ticks_a.size(), static_cast<std::size_t>(L)) << "every lag named";
    }

    // One rect a cell and little else: the file grows with the cells only.
    EXPECT_LT(svg.size(), 20000 + 70 * all);
    EXPECT_NE(r.text_starting("Does the winner depend on earlier winners? 1,000 lotteries, lags up to " +
                              std::to_string(L)),
              "");
}

INSTANTIATE_TEST_SUITE_P(MaxLags, LagChartCells, testing::Values(1, 2, 5, 128));

// The one strong pair among noise: outlined alone, the darkest cell, and
// named in the subtitle and under the chart.
TEST(LagChart, NamesAndOutlinesTheStrongest)
{
    const double strong = 1e-42;
    lag_scan scan = scan_of(40, [&](int a, int b) { return a == 3 && b == 31 ? strong : noise(a, b); });
    // scan_of has already copied the tests into strongest, so the new chi-square is written to
    // both; otherwise the two would disagree about the same pair.
    for (lag_test &t : scan.tests)
        if (t.a == 3 && t.b == 31) {
            t.chi_square = 250.1;
            t.dof = 18;
        }
    scan.strongest.front().chi_square = 250.1;
    ASSERT_EQ(scan.strongest.front().b, 31);
    const read_chart r = read(chart(scan, "seed 7 of 1,000 lotteries"));

    char adjusted[64];
    // Lags up to 40 make 40 + 780 = 820 tests, so 1e-42 becomes 8.2e-40.
    std::snprintf(adjusted, sizeof adjusted, "%.4g", strong * static_cast<double>(scan.tests.size()));
    EXPECT_TRUE(r.has_text(std::string("strongest: lags 3 and 31, chi-square 250.10 on 18 dof, adjusted p ") +
                           adjusted))
        << r.text_starting("strongest");
    EXPECT_TRUE(r.has_text(std::string("the winner depends on the winners 3 and 31 lotteries before (adjusted p ") +
                           adjusted + ")"))
        << r.texts[1];
    EXPECT_TRUE(r.has_text("Does the winner depend on earlier winners? seed 7 of 1,000 lotteries, lags up to 40"));

    const std::vector<element> outline = r.all("rect", "strongest");
    ASSERT_FALSE(outline.empty());
    const double x0 = outline.front().real("x"), y0 = outline.front().real("y");
    const double x1 = x0 + outline.front().real("width"), y1 = y0 + outline.front().real("height");
    std::vector<std::pair<int, int>> inside;
    // A cell counts as outlined when its middle lies strictly inside, so a frame that overlaps the
    // edges of its neighbours does not take them in.
    for (const cell &c : r.cells) {
        const double cx = c.x + c.w / 2, cy = c.y + c.h / 2;
        if (cx > x0 && cx < x1 && cy > y0 && cy < y1)
            inside.push_back({c.a, c.b});
        if (c.a != 3 || c.b != 31) {
            EXPECT_GT(lightness(c.fill), lightness(r.at.at({3, 31}).fill)) << c.a << " " << c.b;
        }
    }
    EXPECT_EQ(inside, (std::vector<std::pair<int, int>>{{3, 31}}));
}

// Noise alone, or a strongest single lag not strong enough: no dependence,
// with the smallest adjusted p-value.
TEST(LagChart, SaysWhereNoDependenceIsFound)
{
    // Chosen to fall between the two levels: 0.004 is below 0.05 by itself, but times 15 tests it
    // is 0.06. It is also below the 0.01 that noise starts from, so lag 4 is the strongest.
    lag_scan scan = scan_of(5, [](int a, int b) { return a == 4 && b == 0 ? 0.004 : noise(a, b); });
    ASSERT_EQ(scan.strongest.front().a, 4);
    ASSERT_EQ(scan.strongest.front().b, 0);
    char adjusted[64];
    std::snprintf(adjusted, sizeof adjusted, "%.4g", 0.004 * static_cast<double>(scan.tests.size()));
    read_chart r = read(chart(scan));
    EXPECT_TRUE(r.has_text(std::string("no dependence found at the 0.05 level (smallest adjusted p ") + adjusted + ")"))
        << r.texts[1];
    EXPECT_EQ(r.text_starting("strongest: "),
              std::string("strongest: lag 4 alone, chi-square 12.00 on 6 dof, adjusted p ") + adjusted);
    const std::vector<element> outline = r.all("rect", "strongest");
    ASSERT_FALSE(outline.empty());
    const cell c = r.at.at({4, 0});
    // The frame has to reach past the cell on both sides and not cover its own edge.
    EXPECT_LT(outline.front().real("x"), c.x);
    EXPECT_GT(outline.front().real("x") + outline.front().real("width"), c.x + c.w);

    // 1e-9 times 15 is still far below 0.05, and a lag of 1 checks the singular "1 lottery
    // before".
    scan = scan_of(5, [](int a, int b) { return a == 1 && b == 0 ? 1e-9 : noise(a, b); });
    r = read(chart(scan));
    EXPECT_NE(r.text_starting("the winner depends on the winner 1 lottery before (adjusted p "), "") << r.texts[1];
}

// Darker for a smaller p-value, cell by cell, and each cell's colour the
// scale's at its -log10 p, read from the scale's ticks and stops; the
// mark where p times the tests counted is 0.05.
TEST(LagChart, ColourFollowsMinusLogP)
{
    const int L = 12;
    // The residues of 7a modulo 13 visit 1 to 12 once each, so the p-values do not simply follow
    // a. The scores run from 0.37 at lag 2 alone to 0.37 * 24 = 8.88 at lags 11 and 12.
    const lag_scan scan = scan_of(L, [](int a, int b) { return std::pow(10.0, -0.37 * (a * 7 % 13 + b)); });
    const read_chart r = read(chart(scan));
    std::map<std::pair<int, int>, double> p;
    for (const lag_test &t : scan.tests)
        p[{t.a, t.b}] = t.p_value;

    double smallest = 1, largest = 0;
    std::pair<int, int> darkest, palest;
    for (const auto &[lags, pa] : p) {
        if (pa < smallest)
            smallest = pa, darkest = lags;
        if (pa > largest)
            largest = pa, palest = lags;
        for (const auto &[other, pb] : p)
            if (pa < pb) {
                // Equality is allowed because two close p-values can round to the same colour; the
                // check after the loops asks for a real span between the extremes.
                EXPECT_LE(lightness(r.at.at(lags).fill), lightness(r.at.at(other).fill))
                    << lags.first << "," << lags.second << " against " << other.first << "," << other.second;
            }
    }
    EXPECT_LT(lightness(r.at.at(darkest).fill) + 100, lightness(r.at.at(palest).fill));

    // The scale: its ticks give -log10 p against height, its stops the
    // colour against height.
    element bar;
    for (const element &e : r.all("rect"))
        if (e["class"] == "scale")
            bar = e;
    ASSERT_FALSE(bar["y"].empty());
    const std::vector<element> ticks = r.all("text");
    std::vector<std::pair<double, double>> at;  // (value, y)
    for (const element &e : ticks)
        if (e["class"] == "tick")
            at.push_back({number(e.text), e.real("y") - 4});
    ASSERT_GE(at.size(), 3u);
    // Units of height for each unit of the score, taken from the first and last ticks. It is
    // negative, since y grows downwards. The ticks between them then test that the scale is
    // linear, which is why at least three are required.
    const double per = (at.back().second - at.front().second) / (at.back().first - at.front().first);
    auto y_of = [&](double v) { return at.front().second + (v - at.front().first) * per; };
    for (const auto &[v, y] : at)
        EXPECT_NEAR(y, y_of(v), 0.06) << "tick " << v;
    EXPECT_NEAR(y_of(0), bar.real("y") + bar.real("height"), 0.06) << "0 at the foot of the scale";

    std::vector<std::pair<double, rgb>> stops;
    for (const element &e : r.all("stop"))
        stops.push_back({number(e["offset"]), colour(e["stop-color"])});
    ASSERT_GE(stops.size(), 2u);
    auto scale_colour = [&](double v) {
        // Offsets are measured from the foot of the bar, where the score is 0, up to 1 at its top;
        // a score beyond the ends takes the end's colour.
        const double offset = std::clamp((bar.real("y") + bar.real("height") - y_of(v)) / bar.real("height"), 0.0, 1.0);
        std::size_t i = 1;
        // Finds the pair of stops around the offset. i stops at the last stop, so an offset of 1
        // uses the final pair.
        while (i + 1 < stops.size() && stops[i].first < offset)
            i++;
        const double w = (offset - stops[i - 1].first) / (stops[i].first - stops[i - 1].first);
        const rgb &lo = stops[i - 1].second, &hi = stops[i].second;
        return rgb{lo.r + (hi.r - lo.r) * w, lo.g + (hi.g - lo.g) * w, lo.b + (hi.b - lo.b) * w};
    };
    for (const auto &[lags, pa] : p) {
        const rgb want = scale_colour(score(pa)), got = colour(r.at.at(lags).fill);
        // The room of 1.5 in each channel is for colours written as whole numbers from 0 to 255,
        // in the cell and in the stops.
        EXPECT_NEAR(got.r, want.r, 1.5) << lags.first << "," << lags.second;
        EXPECT_NEAR(got.g, want.g, 1.5) << lags.first << "," << lags.second;
        EXPECT_NEAR(got.b, want.b, 1.5) << lags.first << "," << lags.second;
    }

    element mark;
    for (const element &e : r.all("line"))
        if (e["class"] == "mark")
            mark = e;
    ASSERT_FALSE(mark["y1"].empty());
    // With 78 tests the level is 0.05 / 78 = 0.000641, so the mark stands at a score of about
    // 3.19.
    EXPECT_NEAR(mark.real("y1"), y_of(score(0.05 / static_cast<double>(scan.tests.size()))), 0.06);
    char level[64];
    std::snprintf(level, sizeof level, "%.4g", 0.05 / static_cast<double>(scan.tests.size()));
    bool named = false;
    for (const element &e : ticks)
        named |= e["class"] == "mark" && e.text.find(std::string("(p ") + level + ")") != std::string::npos;
    EXPECT_TRUE(named) << level;
}

// p-values that underflow: each cell coloured by its logarithm, the
// smallest the darkest, a scale with finite ends that reaches it, and
// the p-values in words from their logarithms.
TEST(LagChart, PValuesThatUnderflowAreShownFromTheirLogarithms)
{
    lag_scan scan = scan_of(5, noise);
    for (lag_test &t : scan.tests) {
        // Both fields are set together, as a real underflow leaves them: 0 beside a finite
        // logarithm. The other test's 1e-320 is still above 0 but below the normal range of a
        // double.
        if (t.a == 2 && t.b == 5)
            t.p_value = 0, t.log10_p_value = -4523.2;
        if (t.a == 1 && t.b == 0)
            t.p_value = 1e-320, t.log10_p_value = -320;
    }
    // scan_of settled the scan with the old p-values, so the adjusted values and the strongest are
    // worked out anew.
    settle(scan);
    const std::string svg = chart(scan);
    // Lower case first, so that spellings such as "INF" and "NaN" are found wherever they stand,
    // in a coordinate or in the words.
    std::string lower = svg;
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    EXPECT_EQ(lower.find("inf"), std::string::npos);
    EXPECT_EQ(lower.find("nan"), std::string::npos);
    const read_chart r = read(svg);
    // -4523.2 + log10(15 tests) = -4522.024: 10^0.976 = 9.46 times 10^-4523.
    EXPECT_EQ(r.text_starting("strongest: "), "strongest: lags 2 and 5, chi-square 12.25 on 18 dof, adjusted p 9.5e-4523");
    EXPECT_TRUE(r.has_text("the winner depends on the winners 2 and 5 lotteries before (adjusted p 9.5e-4523)"));
    // Both p-values are practically 0, so a colour taken from p and not from its logarithm would
    // hardly tell these two cells apart.
    EXPECT_LT(lightness(r.at.at({2, 5}).fill), lightness(r.at.at({1, 0}).fill));
    for (const cell &c : r.cells)
        EXPECT_GE(lightness(c.fill), lightness(r.at.at({2, 5}).fill));
    double top = 0;
    for (const element &e : r.all("text"))
        if (e["class"] == "tick")
            top = std::max(top, number(e.text));
    // The last tick must reach the smallest p-value's score, yet not go so far past it that the
    // cells use just a part of the scale.
    EXPECT_GE(top, 4523.2);
    EXPECT_LE(top, 6000);
}

// No test counted: the chart says so in words, and draws no cells.
TEST(LagChart, SaysATraceIsTooShort)
{
    // A scan with no trials, no tests and so no strongest one: the chart must not reach for the
    // first of an empty list.
    lag_scan scan;
    scan.max_lag = 40;
    read_chart r = read(chart(scan));
    EXPECT_TRUE(r.cells.empty());
    EXPECT_NE(r.text_starting("Does the winner depend on earlier winners? 1,000 lotteries, lags up to 40"), "");
    EXPECT_TRUE(r.has_text("too short for lags up to 40: 0 trials")) << r.texts.back();

    // Trials, but no test keeps a row.
    scan.trials = 12345;
    scan.categories.shares = {0.5, 0.5};
    r = read(chart(scan));
    EXPECT_TRUE(r.cells.empty());
    EXPECT_TRUE(r.has_text("too short for lags up to 40: 12,345 trials")) << r.texts.back();
}

}  // namespace
