/*
 * Writes a report as one HTML page, with its style in the head and its charts as SVG within the
 * body. Callers fill verdicts, tables and sections first, some with the builders here for waits
 * and lags, and write_page() then puts them out in order: head, verdicts, sections. Plain text
 * passes through escape() on its way out, while charts and explanations are already markup and go
 * in as they are. verdict_text() and the page's highlighting share below_level(), so that wording
 * and style agree.
 */
#include "html.h"

#include "format.h"
#include "lag_report.h"
#include "svg.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <new>

namespace lottery::html {

namespace {

// The page's style.  The text keeps a readable measure and wraps at any
// width; a table too wide for a phone scrolls within its own box, and a
// chart shrinks to the width there is.  On paper the page fills A4 and
// a chart or table is not split across two sheets.
const char *style = R"(
html { -webkit-text-size-adjust: 100%; text-size-adjust: 100%; }
body { font-family: system-ui, -apple-system, "Segoe UI", "DejaVu Sans", sans-serif; line-height: 1.45;
       color: #111; background: #fff; margin: 0 auto; padding: 1rem; max-width: 64rem; overflow-wrap: break-word; }
h1 { font-size: 1.5rem; margin: 0.5rem 0; }
h2 { font-size: 1.2rem; margin: 2rem 0 0.5rem; border-bottom: 1px solid #999; }
p.about { color: #333; margin-top: 0; }
ul.verdicts { list-style: none; padding: 0; }
ul.verdicts li { margin: 0.3rem 0; padding: 0.3rem 0.6rem; border-left: 4px solid #999; }
ul.verdicts li.found { border-left: 4px double #000; font-weight: bold; }
.wide { overflow-x: auto; max-width: 100%; }
table { border-collapse: collapse; margin: 0.6rem 0; font-size: 0.9rem; }
caption { text-align: left; font-weight: bold; padding: 0.2rem 0; }
th, td { padding: 0.15rem 0.5rem; border-bottom: 1px solid #ccc; text-align: left; }
th { border-bottom: 2px solid #666; }
td.number { text-align: right; font-variant-numeric: tabular-nums; white-space: nowrap; }
figure { margin: 0.8rem 0; }
figure svg { display: block; max-width: 100%; height: auto; }
p.defined { font-size: 0.9rem; color: #333; }
@media (max-width: 40rem) { body { padding: 0.5rem; } table { font-size: 0.8rem; } th, td { padding: 0.1rem 0.3rem; } }
@page { size: A4; margin: 15mm; }
@media print {
  body { max-width: none; padding: 0; font-size: 10pt; }
  h2 { break-after: avoid; }
  table, figure { break-inside: avoid; }
  .wide { overflow: visible; }
}
)";

// The dash of each client's line of running shares, and of its swatch in
// the legend, so that the lines differ without their colours: the charts
// draw the first twelve solid and apart by colour alone.
std::string client_dashes()
{
    // None of them the entitled share's even "7 5".
    static const char *patterns[] = {"none", "2 3", "10 3 2 3", "14 3", "10 3 2 3 2 3", "1 5",
                                     "14 3 4 3", "3 6", "10 2 2 2 2 2", "20 4", "5 2 1 2", "2 2 8 2"};
    std::string css;
    for (std::size_t i = 0; i < std::size(patterns); i++) {
        // Clients count from 1 in the markup but colours from 0.
        const std::string client = std::to_string(i + 1), colour = svg::colour(i);
        // The first selector finds the client's line in the chart by its number, the second its
        // swatch in the legend by colour and a stroke width of 3. The charts' markup must keep
        // these attributes for the dashes to apply. Both hold only within a section of class
        // dashed.
        css += "section.dashed g.client[data-client=\"" + client + "\"] polyline.series, section.dashed line[stroke=\"" +
               colour + "\"][stroke-width=\"3\"] { stroke-dasharray: " + patterns[i] + "; }\n";
    }
    return css;
}

// Whether a cell reads as a number (or "-", a number not defined), to be
// aligned right.
bool numeric(const std::string &cell)
{
    if (cell == "-")
        return true;
    // At least one digit is required, so that an empty cell or bare signs count as text.
    // "1.2e-05", "99%" and "0.03*" are numbers; "exact" is not, for its x.
    bool digits = false;
    for (char c : cell) {
        const bool digit = std::isdigit(static_cast<unsigned char>(c)) != 0;
        digits = digits || digit;
        if (!digit && std::string_view(".,-+e%*").find(c) == std::string_view::npos)
            return false;
    }
    return digits;
}

void write_section(FILE *f, const section &s)
{
    // The class that client_dashes() needs goes to the section whose id is "shares"; renaming that
    // id would make its lines solid again.
    std::fprintf(f, "<section id=\"%s\"%s>\n<h2>%s</h2>\n", escape(s.id).c_str(),
                 s.id == "shares" ? " class=\"dashed\"" : "", escape(s.heading).c_str());
    for (const table &t : s.tables)
        std::fputs(table_markup(t).c_str(), f);
    // Charts must already be markup fit for HTML, as inline_svg() returns it.
    for (const std::string &chart : s.charts)
        std::fprintf(f, "<figure>\n%s</figure>\n", chart.c_str());
    // The explanation is not escaped, so it may hold tags, and whoever writes it must escape any
    // plain text in it.
    std::fprintf(f, "<p>%s</p>\n", s.explanation.c_str());
    if (!s.defined_in.empty())
        std::fprintf(f, "<p class=\"defined\">Every column is defined in <cite>%s</cite>.</p>\n",
                     escape(s.defined_in).c_str());
    std::fputs("</section>\n", f);
}

}  // namespace

std::string escape(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    // Each character is looked at once, so the ampersands put in here are not escaped again. With
    // both quotes replaced, the result also fits inside an attribute's value.
    for (char c : text)
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        case '\'': out += "&#39;"; break;
        default: out += c;
        }
    return out;
}

std::string inline_svg(const std::function<void(FILE *)> &draw)
{
    char *buffer = nullptr;
    std::size_t size = 0;
    // Lets drawing code that writes to a FILE fill memory instead. The buffer and size are set for
    // certain only after the stream is flushed or closed, hence fclose() before they are read; the
    // buffer is then ours to free.
    FILE *f = open_memstream(&buffer, &size);
    if (f == nullptr)
        throw std::bad_alloc();
    draw(f);
    const bool failed = std::fclose(f) != 0;
    std::string text(buffer != nullptr ? buffer : "", size);
    std::free(buffer);
    // Thrown only after the buffer is freed, so that nothing leaks.
    if (failed)
        throw std::bad_alloc();
    // An XML declaration has no place inside an HTML body. It goes with the newlines after it; if
    // it has no end, or nothing follows it, the text becomes empty.
    if (text.starts_with("<?xml")) {
        const std::size_t end = text.find("?>");
        text.erase(0, end == std::string::npos ? text.size() : text.find_first_not_of("\n", end + 2));
    }
    // The root's namespace, which HTML supplies, goes; its font, which
    // HTML takes only as style, becomes style.
    const std::size_t root = text.find('>');
    // The root's opening tag without its ">", which the last line puts back with the rest. This
    // relies on the root being the first element and on no ">" within its attributes.
    std::string tag = text.substr(0, root), font;
    for (const char *attribute : {" xmlns=\"", " font-family=\"", " font-size=\""}) {
        // Searched anew for each attribute, since the erasing below moves what follows.
        const std::size_t at = tag.find(attribute);
        if (at == std::string::npos)
            continue;
        const std::size_t value = at + std::strlen(attribute), end = tag.find('"', value);
        // Drops the leading space and the closing =" from the pattern: 8 characters for xmlns,
        // less 3, leave its 5.
        const std::string name(attribute + 1, std::strlen(attribute) - 3);
        // A size without a unit is valid as an SVG attribute but not in CSS, so it gets px:
        // font-family="serif" and font-size="12" become style="font-family: serif; font-size:
        // 12px;".
        if (name != "xmlns")
            font += name + ": " + tag.substr(value, end - value) + (name == "font-size" ? "px; " : "; ");
        tag.erase(at, end + 1 - at);
    }
    if (!font.empty())
        tag += " style=\"" + font.substr(0, font.size() - 1) + "\"";
    // If no ">" was found, root is npos, and substr would throw without the min.
    return tag + text.substr(std::min(root, text.size()));
}

std::string p_text(double p, double log10_p)
{
    return p_value_cell("%.2g", p, log10_p);
}

bool below_level(double p, double log10_p)
{
    // Where p is NaN the first test is false and the logarithm alone can decide. An infinite
    // logarithm is not used, and p has the say.
    return p < level || (std::isfinite(log10_p) && log10_p < std::log10(level));
}

std::string verdict_text(const verdict &v)
{
    // Only with neither p nor its logarithm is there nothing to report; a finite logarithm alone
    // still gives a verdict.
    if (std::isnan(v.p) && !std::isfinite(v.log10_p))
        return v.missing.empty() ? "not computed" : v.missing;
    const std::string p = std::string(v.adjusted ? "adjusted p" : "p") + " = " + p_text(v.p, v.log10_p);
    if (below_level(v.p, v.log10_p))
        return v.found + " (" + p + ")";
    return "no evidence that " + v.doubt + " (" + p + ")";
}

table waits_table(const std::vector<wait_figures> &figures, const std::vector<memory_test> &tests,
                  const std::vector<double> *below)
{
    table t{.caption = "Waits between wins and the memory test",
            .headers = {"client", "mean wait", "geometric mean", "99%", "geometric 99%", "memory chi-square", "dof",
                        "p-value"}};
    // This heading and the cell added at the end of each row depend on the same pointer, so
    // headings and cells stay equal in number.
    if (below != nullptr)
        t.headers.push_back("seeds with p < 0.05");
    // A negative count stands for one not defined.
    auto counted = [](std::int64_t k) { return k < 0 ? std::string("-") : with_commas(k); };
    for (std::size_t i = 0; i < figures.size(); i++) {
        // Entry i of figures, tests and, where given, below is the same client, so the latter two
        // must be at least as long as figures.
        const wait_figures &w = figures[i];
        const memory_test &m = tests[i];
        // Without a chi-square the degrees of freedom mean nothing, so -1 is passed to get a "-".
        // The star marks an exact p-value, and numeric() allows it, so the cell is still aligned
        // right.
        t.rows.push_back({std::to_string(i + 1), cell("%.3f", w.mean), cell("%.3f", w.geometric_mean), counted(w.q99),
                          counted(w.geometric_q99), cell("%.2f", m.chi_square),
                          counted(std::isnan(m.chi_square) ? -1 : m.dof),
                          p_value_cell("%.4g", m.p_value, m.log10_p_value) + (m.exact ? "*" : "")});
        if (below != nullptr)
            t.rows.back().push_back(cell("%.4f", (*below)[i]));
    }
    return t;
}

verdict lags_verdict(const lag_scan &s)
{
    // Both p-values start as NAN, so that an early return makes verdict_text() show the reason in
    // missing.
    verdict v{.name = "Lags", .p = NAN, .log10_p = NAN, .adjusted = true};
    const std::string lags = std::to_string(s.max_lag);
    if (s.tests.empty()) {
        v.missing = s.trials == 0 ? "not computed: the trace is too short for lags up to " + lags
                                  : "no test: the trials leave no two rows to compare";
        return v;
    }
    // The verdict rests on the first of the strongest tests, so that list must not be empty when
    // tests is not. The p-value is the adjusted one, as one test was picked out of many.
    const lag_test &t = s.strongest.front();
    v.p = t.adjusted_p_value;
    v.log10_p = t.adjusted_log10_p_value;
    // b is 0 for a test of a single lag. With a = 2 and b = 3 the text is "the winners 2 and 3
    // lotteries before"; a lag of 1 alone is put in words.
    const std::string before = t.b == 0   ? t.a == 1 ? std::string("the winner of the lottery before")
                                                         : "the winner " + std::to_string(t.a) + " lotteries before"
                               : "the winners " + std::to_string(t.a) + " and " + std::to_string(t.b) +
                                              " lotteries before";
    v.found = "the winner depends on " + before;
    // found names the lags of the one test, but doubt names the whole range scanned: when even the
    // strongest test shows nothing, that holds for all of them.
    v.doubt = s.max_lag == 1 ? std::string("the winner depends on the winner of the lottery before it")
                             : "the winner depends on the winners of the " + lags + " lotteries before it";
    return v;
}

table strongest_lags_table(const lag_scan &scan)
{
    // The caption counts all the tests, while the rows below are only the strongest, so that a
    // reader can tell how many the adjustment covers.
    table t{.caption = "The strongest tests of lags 1 to " + std::to_string(scan.max_lag) + ", of " +
                       with_commas(static_cast<std::int64_t>(scan.tests.size())) + " over " +
                       with_commas(scan.trials) + " trials",
            .headers = {"test", "chi-square", "dof", "p-value", "adjusted p", "dropped trials"}};
    for (const lag_test &test : scan.strongest)
        t.rows.push_back({lags_named(test.a, test.b), cell("%.2f", test.chi_square),
                          test.exact ? "exact" : std::to_string(test.dof), p_text(test.p_value, test.log10_p_value),
                          p_text(test.adjusted_p_value, test.adjusted_log10_p_value), with_commas(test.dropped)});
    return t;
}

std::string table_markup(const table &t)
{
    // The box around the table is what the style's .wide rule scrolls on a narrow screen.
    std::string out = "<div class=\"wide\"><table>\n";
    if (!t.caption.empty())
        out += "<caption>" + escape(t.caption) + "</caption>\n";
    out += "<thead><tr>";
    for (const std::string &h : t.headers)
        out += "<th scope=\"col\">" + escape(h) + "</th>";
    out += "</tr></thead>\n<tbody>\n";
    for (const std::vector<std::string> &row : t.rows) {
        out += "<tr>";
        for (const std::string &cell : row)
            out += (numeric(cell) ? "<td class=\"number\">" : "<td>") + escape(cell) + "</td>";
        out += "</tr>\n";
    }
    return out + "</tbody>\n</table></div>\n";
}

void write_page(FILE *f, const std::string &title, const std::string &about, const std::vector<verdict> &verdicts,
                const std::vector<section> &sections)
{
    // The style goes in as an argument and not as part of the format, since its percent signs
    // would be read as conversions.
    std::fprintf(f, "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
                    "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n"
                    "<title>%s</title>\n<style>%s%s</style>\n</head>\n<body>\n<h1>%s</h1>\n<p class=\"about\">%s</p>\n",
                 escape(title).c_str(), style, client_dashes().c_str(), escape(title).c_str(), escape(about).c_str());
    std::fputs("<section id=\"verdicts\">\n<h2>Verdicts</h2>\n<ul class=\"verdicts\">\n", f);
    for (const verdict &v : verdicts) {
        // The same test chooses the wording in verdict_text(), so a verdict in bold is also one
        // worded as found.
        const bool found = below_level(v.p, v.log10_p);
        std::fprintf(f, "<li%s><strong>%s:</strong> %s</li>\n", found ? " class=\"found\"" : "", escape(v.name).c_str(),
                     escape(verdict_text(v)).c_str());
    }
    std::fputs("</ul>\n</section>\n", f);
    for (const section &s : sections)
        write_section(f, s);
    std::fputs("</body>\n</html>\n", f);
}

}  // namespace lottery::html
