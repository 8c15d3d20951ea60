// The HTML page's pieces: escaping, the verdicts' words, the scan of
// lags' verdict, a chart taken inline and a table's cells.

#include "html.h"
#include "kit.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

namespace {

namespace html = lottery::html;

TEST(Escape, EveryCharacterHtmlGivesMeaningIsAReference)
{
    // All five special characters stand in one string, and the ampersands of the references
    // themselves are not escaped again: '<' must come out as &lt; and not &amp;lt;, which is what
    // replacing '&' after '<' would give.
    EXPECT_EQ(html::escape("<a href='x'>&\"</a>"), "&lt;a href=&#39;x&#39;&gt;&amp;&quot;&lt;/a&gt;");
    EXPECT_EQ(html::escape("plain text, 1 < 2"), "plain text, 1 &lt; 2");
    EXPECT_EQ(html::escape(""), "");
    // A byte past ASCII goes through as it is: the page is UTF-8.
    EXPECT_EQ(html::escape("\xc2\xb1"), "\xc2\xb1");
}

// One row of the table. The expected words also fix the level as strict: p = 0.05 exactly still
// reads "no evidence", while 0.0123 is a finding.
struct verdict_case {
    const char *name;
    // The logarithm travels beside p because p can underflow: the case with p = 0 is still printed
    // as 3.2e-4523, which can come from log10_p alone.
    double p, log10_p;
    bool adjusted;
    // The whole sentence to print when p is NaN; left empty, the verdict falls back to a bare "not
    // computed".
    const char *missing;
    const char *words;
};
KIT_PRINTS_NAME(verdict_case)

class Verdict : public testing::TestWithParam<verdict_case> {};

TEST_P(Verdict, SaysWhatThePValueMeans)
{
    const verdict_case &c = GetParam();
    // found and doubt hold the same words here, so the two outcomes differ just by the lead "no
    // evidence that " and a swapped pair of fields would not show up in this test.
    const html::verdict v{.name = "Shares",
                          .p = c.p,
                          .log10_p = c.log10_p,
                          .adjusted = c.adjusted,
                          .found = "the shares differ from the tickets",
                          .doubt = "the shares differ from the tickets",
                          .missing = c.missing};
    EXPECT_EQ(html::verdict_text(v), c.words);
}

// log10(0.64) = -0.19382; 10^-4522.5 = 3.162... x 10^-4523.
INSTANTIATE_TEST_SUITE_P(
    Cases, Verdict,
    testing::Values(
        verdict_case{"nothing_found", 0.64, -0.19382, false, "", "no evidence that the shares differ from the tickets (p = 0.64)"},
        verdict_case{"adjusted_nothing", 1, 0, true, "", "no evidence that the shares differ from the tickets (adjusted p = 1)"},
        verdict_case{"at_the_level", 0.05, std::log10(0.05), false, "",
                     "no evidence that the shares differ from the tickets (p = 0.05)"},
        verdict_case{"found", 0.0123, std::log10(0.0123), false, "", "the shares differ from the tickets (p = 0.012)"},
        verdict_case{"found_adjusted", 4e-38, std::log10(4e-38), true, "",
                     "the shares differ from the tickets (adjusted p = 4e-38)"},
        verdict_case{"underflowed", 0, -4522.5, true, "", "the shares differ from the tickets (adjusted p = 3.2e-4523)"},
        verdict_case{"not_defined", NAN, NAN, false, "not computed: no client has waits to test",
                     "not computed: no client has waits to test"},
        verdict_case{"not_defined_without_a_reason", NAN, NAN, false, "", "not computed"}),
    kit::case_name());

// A scan whose strongest test is given: the rest of the scan is not read.
lottery::lag_scan scan_with(int a, int b, double adjusted, double adjusted_log10, int max_lag = 8)
{
    lottery::lag_scan s;
    s.max_lag = max_lag;
    s.trials = 1000;
    lottery::lag_test t;
    t.a = a;
    t.b = b;
    t.adjusted_p_value = adjusted;
    t.adjusted_log10_p_value = adjusted_log10;
    // 36 is the count of tests for lags up to 8: 8 single lags and 8 * 7 / 2 = 28 pairs. It stays
    // 36 when a caller passes another max_lag.
    s.tests.assign(36, t);
    s.strongest = {t};
    return s;
}

TEST(LagsVerdict, NamesTheEarlierWinnersTheWinnerDependsOn)
{
    // The largest lag is raised to 40 here so that lag 31 lies within the scan.
    EXPECT_EQ(html::verdict_text(html::lags_verdict(scan_with(3, 31, 4e-38, std::log10(4e-38), 40))),
              "the winner depends on the winners 3 and 31 lotteries before (adjusted p = 4e-38)");
    // b = 0 marks a test of one lag alone, so the sentence names a single winner.
    EXPECT_EQ(html::verdict_text(html::lags_verdict(scan_with(7, 0, 0.001, -3))),
              "the winner depends on the winner 7 lotteries before (adjusted p = 0.001)");
    // Lag 1 has wording of its own, without a number. With p = 0 the figure comes from the
    // logarithm: 10^-512.3 is 10^0.7 = 5.0 times 10^-513.
    EXPECT_EQ(html::verdict_text(html::lags_verdict(scan_with(1, 0, 0, -512.3))),
              "the winner depends on the winner of the lottery before (adjusted p = 5.0e-513)");
}

TEST(LagsVerdict, WithoutADependenceNamesTheLagsScanned)
{
    // An adjusted p-value of 1 has the logarithm 0. The sentence names the range scanned, 8
    // lotteries, and not lags 3 and 6 of the strongest test.
    EXPECT_EQ(html::verdict_text(html::lags_verdict(scan_with(3, 6, 1, 0))),
              "no evidence that the winner depends on the winners of the 8 lotteries before it (adjusted p = 1)");
    // With a largest lag of 1 the range is a single lottery, so the sentence turns singular.
    EXPECT_EQ(html::verdict_text(html::lags_verdict(scan_with(1, 0, 0.5, std::log10(0.5), 1))),
              "no evidence that the winner depends on the winner of the lottery before it (adjusted p = 0.5)");
}

TEST(LagsVerdict, WithoutATestSaysWhy)
{
    // No tests and no strongest one: the verdict has to be chosen from trials and max_lag, without
    // reading a first element that is not there.
    lottery::lag_scan s;
    s.max_lag = 8;
    EXPECT_EQ(html::verdict_text(html::lags_verdict(s)), "not computed: the trace is too short for lags up to 8");
    // Trials without a single test are a different reason from no trials at all, and get their own
    // sentence.
    s.trials = 20;
    EXPECT_EQ(html::verdict_text(html::lags_verdict(s)), "no test: the trials leave no two rows to compare");
}

TEST(InlineSvg, LeavesOutTheDeclarationAndTheNamespaceAndKeepsTheFontAsStyle)
{
    // The root's font attributes become a style attribute, which outranks a page's ordinary style
    // rules where a presentation attribute yields to them. The bare 13 gains a px, which CSS needs
    // for a length; the inner text element keeps its own font-size attribute.
    const std::string markup = html::inline_svg([](FILE *f) {
        std::fputs("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                   "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"960\" font-family=\"sans-serif\" "
                   "font-size=\"13\">\n<text font-size=\"17\">a</text>\n</svg>\n",
                   f);
    });
    EXPECT_EQ(markup, "<svg width=\"960\" style=\"font-family: sans-serif; font-size: 13px;\">\n"
                      "<text font-size=\"17\">a</text>\n</svg>\n");
    // Markup with no declaration, namespace or font comes back unchanged: no empty style attribute
    // is added.
    EXPECT_EQ(html::inline_svg([](FILE *f) { std::fputs("<svg width=\"1\"></svg>", f); }), "<svg width=\"1\"></svg>");
}

TEST(Table, EscapesItsCellsAndAlignsNumbersRight)
{
    // Alignment is decided cell by cell and not by column: the first column holds both "1", a
    // number, and "lags 3 and 6", which is not. A lone "-" and a figure with a trailing star count
    // as numbers too.
    const html::table t{.caption = "waits & wins", .headers = {"client", "p < 0.05"},
                        .rows = {{"1", "0.7597"}, {"lags 3 and 6", "-"}, {"<b>", "3.2e-4523*"}}};
    EXPECT_EQ(html::table_markup(t),
              "<div class=\"wide\"><table>\n<caption>waits &amp; wins</caption>\n"
              "<thead><tr><th scope=\"col\">client</th><th scope=\"col\">p &lt; 0.05</th></tr></thead>\n<tbody>\n"
              "<tr><td class=\"number\">1</td><td class=\"number\">0.7597</td></tr>\n"
              "<tr><td>lags 3 and 6</td><td class=\"number\">-</td></tr>\n"
              "<tr><td>&lt;b&gt;</td><td class=\"number\">3.2e-4523*</td></tr>\n"
              "</tbody>\n</table></div>\n");
}

}  // namespace
