// The report as one HTML page, as both programs write it: a page that
// needs nothing beside it (its style inline, its charts inline SVG, no
// script), the verdicts in words at its top, then a section for each
// block of the table, with its table, its charts and a few sentences on
// what they say.  It reads on a laptop and on a phone, prints on A4, and
// tells the clients' lines apart by dash as well as by colour.
#pragma once

#include "lags.h"
#include "waits.h"

#include <cstdio>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace lottery::html {

// Text as HTML takes it: & < > " and ' as references.
std::string escape(std::string_view text);

// A chart that `draw` writes as SVG, as markup to put inside the page: the
// XML declaration and the namespace left out, which HTML's parser supplies.
std::string inline_svg(const std::function<void(FILE *)> &draw);

// A p-value as the verdicts show it, to two significant digits, from its
// logarithm where it underflows: "0.29", "4.1e-38", "3.2e-4523"; "-"
// where neither is defined.
std::string p_text(double p, double log10_p);

// A verdict: the p-value of a test (adjusted for how many were taken
// where `adjusted`), what it means when below 0.05 (`found`) and what is
// doubted otherwise, after "no evidence that" (`doubt`); `missing` where
// the p-value is not defined, why.
struct verdict {
    std::string name{};  // "Shares"
    double p = 0, log10_p = 0;
    bool adjusted = false;
    std::string found{}, doubt{}, missing{};
};

// The level below which a verdict finds what it looks for.
constexpr double level = 0.05;

// Whether the p-value, or its logarithm where it underflows, is below 0.05.
bool below_level(double p, double log10_p);

// "no evidence that DOUBT (p = 0.64)", "FOUND (adjusted p = 4.1e-38)", or
// "MISSING" where the p-value is not defined.
std::string verdict_text(const verdict &v);

// The scan's verdict: its strongest test's adjusted p-value, "the winner
// depends on the winners 3 and 31 lotteries before"; where no test was
// counted, why.
verdict lags_verdict(const lag_scan &s);

// A table: its caption, its column headers, and its rows of text, each
// cell escaped as it is written; a cell that reads as a number is
// aligned right.
struct table {
    std::string caption{};
    std::vector<std::string> headers{};
    std::vector<std::vector<std::string>> rows{};
};
std::string table_markup(const table &t);

// The scan's strongest tests, a row each, as both programs show them.
table strongest_lags_table(const lag_scan &scan);

// The waits' table of both programs: a row per client, its waits beside
// the geometric law's and its memory test, an exact p-value marked "*";
// with `below`, the share of seeds whose own test is below 0.05.
table waits_table(const std::vector<wait_figures> &figures, const std::vector<memory_test> &tests,
                  const std::vector<double> *below = nullptr);

// A block of the page: its heading, its tables, its charts (each inline
// SVG markup, drawn already) and its explanation, as markup, with the man
// page's section that defines it all named last.
struct section {
    std::string id{}, heading{};
    std::vector<table> tables{};
    std::vector<std::string> charts{};
    std::string explanation{};
    std::string defined_in{};  // "lottery-report(1), OUTPUT"
};

// The page: its title, a line under it (what was read), the verdicts a
// line each, then the sections.
void write_page(FILE *f, const std::string &title, const std::string &about, const std::vector<verdict> &verdicts,
                const std::vector<section> &sections);

}  // namespace lottery::html
