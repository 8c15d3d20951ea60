/*
 * Turns the summary of a study into one HTML page. write_html builds the sections from the same
 * summary, joins to them the line about the run and the verdicts, and hands the lot to
 * html::write_page. The results themselves are needed just where charts are drawn, and the fan may
 * be null, in which case the shares stand without their chart. Two marks in the summary steer the
 * wording throughout: pool_changes above 0 swaps the binomial law for the Poisson-binomial one,
 * and max_lag is 0 where there is no scan of lags to report and negative where the seeds disagree
 * about it.
 */
#include "page.h"

#include "format.h"
#include "html.h"
#include "lag_chart.h"
#include "lag_report.h"
#include "wait_chart.h"

#include <cmath>
#include <string>

namespace study {

namespace {

namespace html = lottery::html;
using lottery::cell;

// The largest of the clients' shares of seeds whose drought's chance is
// below 0.05.
double droughts_below(const summary &s)
{
    // NAN means that no client had a figure, and it is returned as such when every client's is
    // NAN; verdicts turns that into its "not computed" words. Figures of NAN, 0.02 and 0.07 give
    // 0.07.
    double most = NAN;
    // The first figure found replaces NAN outright, because std::max with NAN as its first
    // argument returns NAN and the maximum would never get started.
    for (const client_summary &c : s.clients)
        if (!std::isnan(c.drought_chance_below_0_05))
            most = std::isnan(most) ? c.drought_chance_below_0_05 : std::max(most, c.drought_chance_below_0_05);
    return most;
}

// Takes a share as a fraction, not a percentage: 0.0512 comes out as "5.1%".
std::string percent(double share)
{
    return cell("%.1f%%", 100 * share);
}

// Returns plain text, not HTML. It serves as the text of the Lags verdict and, once escaped, opens
// the explanation of the lags section. Both callers are reached with a max_lag other than 0, so
// that value has no words of its own here.
std::string lags_words(const summary &s)
{
    // This test comes first because the sentences below print max_lag as the end of a range, which
    // a negative mark cannot be.
    if (s.max_lag < 0)
        return "not known: some seeds were scanned and some were not";
    // NAN here means that there is no share to give, which differs from a share of 0: that one
    // goes on to the sentence below as "0.0%".
    if (std::isnan(s.lags_p_below_0_05))
        return "no seed's trace was long enough for a test of lags up to " + std::to_string(s.max_lag);
    std::string words = "in " + percent(s.lags_p_below_0_05) + " of the seeds the scan of lags 1 to " +
                        std::to_string(s.max_lag) + " found a dependence at the 0.05 level, adjusted for its tests "
                        "(a fair lottery: at most 5%)";
    // A lags_a of 0 means that no test is named as the strongest, and the clause is left out. The
    // second count, lags_significant, is the number of seeds the first is taken out of.
    if (s.lags_a > 0)
        words += "; the strongest most often: " + lottery::lags_named(s.lags_a, s.lags_b) + ", in " +
                 lottery::with_commas(s.lags_seeds) + " of those " + lottery::with_commas(s.lags_significant);
    return words;
}

// The law a fair lottery's figures follow: the binomial law, or under a
// changing pool the Poisson-binomial law of each lottery's own pool, which
// the columns call "law".
const char *law_name(const summary &s)
{
    return s.pool_changes > 0 ? "Poisson-binomial law" : "binomial law";
}

// The order of the push_backs is the order of the verdicts handed to the page. A verdict rests
// either on a p-value with its logarithm, or on words alone: Droughts and Lags set both numbers to
// NAN and carry their finding in the missing field.
std::vector<html::verdict> verdicts(const summary &s)
{
    std::vector<html::verdict> v;
    v.push_back({.name = "Shares",
                 .p = s.pooled_p_value,
                 .log10_p = s.pooled_log10_p_value,
                 .found = "the wins pooled over the seeds differ from the tickets' shares",
                 .doubt = "the wins pooled over the seeds differ from the tickets' shares",
                 .missing = "not computed: it needs two clients holding tickets"});
    // Evenness is added just where below_level accepts it, so it needs no words for the other
    // outcomes. Its p-value is still shown in the pooled table of the shares section, whichever
    // way this goes.
    if (html::below_level(s.pooled_p_value_even, s.pooled_log10_p_value_even))
        v.push_back({.name = "Evenness",
                     .p = s.pooled_p_value_even,
                     .log10_p = s.pooled_log10_p_value_even,
                     .found = "the pooled wins are closer to the tickets than chance allows"});
    const double droughts = droughts_below(s);
    // The missing field does double duty: it says why there is no figure, or gives the figure in
    // words. There is no p-value in either case, since the share of seeds is not itself a test.
    v.push_back({.name = "Droughts",
                 .p = NAN,
                 .log10_p = NAN,
                 .missing = std::isnan(droughts)
                                ? std::string("not computed: no client holds a share between 0 and 1")
                                : "for the client most often, " + percent(droughts) + " of the seeds had a drought "
                                  "whose chance is below 0.05 (a fair lottery gives at most 5%; no p-value is taken "
                                  "over the seeds)"});
    v.push_back({.name = "Memory",
                 .p = s.memory_p_any,
                 .log10_p = s.memory_log10_p_any,
                 .adjusted = true,
                 .found = "a client's chance to win depends on how long it has waited, in the waits pooled over "
                          "the seeds",
                 .doubt = "a client's chance to win depends on how long it has waited, in the waits pooled over "
                          "the seeds",
                 .missing = "not computed: no client has waits to test"});
    // With max_lag at 0 the verdict is left out altogether, as the lags section is in write_html;
    // a negative max_lag keeps both, with words saying that the result is not known.
    if (s.max_lag != 0)
        v.push_back({.name = "Lags", .p = NAN, .log10_p = NAN, .missing = lags_words(s)});
    // The pooled scan is judged apart from the seeds' own scans and has its own condition, since
    // the seeds may have been scanned without their summed tables being known.
    if (s.max_lag != 0 && s.lags_pooled_known) {
        html::verdict pooled = html::lags_verdict(s.lags_pooled);
        // The verdict is renamed because it stands right after the one called "Lags", which speaks
        // of the seeds one by one.
        pooled.name = "Lags, pooled over the seeds";
        v.push_back(pooled);
    }
    const std::string spread =
        std::string("a client's share spreads over the seeds wider or narrower than the ") + law_name(s) + " allows";
    v.push_back({.name = "Dispersion",
                 .p = s.dispersion_p_any,
                 .log10_p = s.dispersion_log10_p_any,
                 .adjusted = true,
                 .found = spread,
                 .doubt = spread,
                 .missing = "not computed: no client's dispersion has a p-value"});
    return v;
}

// The parameter fan hides the class of the same name inside this function. It may be null; then
// the chart is left out and the explanation says why. The results r are used for drawing the fan
// and for nothing else here, as the tables come from the summary.
html::section shares_section(const results &r, const summary &s, const fan *fan)
{
    // This changes the headings and the prose but not the fields read: the binomial_ members fill
    // the law's columns in both cases, so a heading must follow the pool and not the member's
    // name.
    const bool changing = s.pool_changes > 0;
    const std::string law = law_name(s);
    html::table spread{.caption = "Share of wins over the seeds",
                       .headers = {"client", "tickets", "entitled", "mean", "sd", changing ? "law sd" : "binomial sd"}};
    html::table quantiles{.caption = "Quantiles of the share over the seeds, and the " + law + "'s",
                          .headers = {"client", "5%", "50%", "95%", changing ? "law 5%" : "binomial 5%",
                                      changing ? "law 95%" : "binomial 95%", "outside"}};
    // Clients are numbered from 1 on the page and from 0 in the vector. Both tables get one row
    // per client in the same order, and each row must have as many cells as its table has headers,
    // six in the first and seven in the second.
    for (std::size_t i = 0; i < s.clients.size(); i++) {
        const client_summary &c = s.clients[i];
        spread.rows.push_back({std::to_string(i + 1), lottery::with_commas(c.tickets), cell("%.6f", c.expected_share),
                               cell("%.6f", c.share_mean), cell("%.6f", c.share_sd), cell("%.6f", c.binomial_sd)});
        quantiles.rows.push_back({std::to_string(i + 1), cell("%.6f", c.share_q05), cell("%.6f", c.share_q50),
                                  cell("%.6f", c.share_q95), cell("%.6f", c.binomial_q05), cell("%.6f", c.binomial_q95),
                                  cell("%.4f", c.outside_band)});
    }
    html::table pooled{.caption = "The seeds' tests of the shares, and the pooled test", .headers = {"figure", "value"}};
    pooled.rows = {{"seeds whose chi-square p-value is below 0.05", cell("%.4f", s.p_below_0_05)},
                   {"pooled chi-square", cell("%.4f", s.pooled_chi_square)},
                   {"degrees of freedom", std::to_string(s.pooled_dof)},
                   {"p-value", lottery::p_value_cell("%.4g", s.pooled_p_value, s.pooled_log10_p_value)},
                   {std::string("p-value, more even than chance") + (s.pooled_even_exact ? " (exact)" : ""),
                    lottery::p_value_cell("%.4g", s.pooled_p_value_even, s.pooled_log10_p_value_even)}};
    html::section sec{.id = "shares", .heading = "Shares of the wins over the seeds",
                      .tables = {spread, quantiles, pooled}, .defined_in = "lottery-study(1), THE SUMMARY"};
    // The fan takes r as well because its last point uses the summary's quantiles, which keeps the
    // end of the chart in step with the tables above.
    if (fan != nullptr)
        sec.charts.push_back(html::inline_svg([&](FILE *f) { fan->write_svg(f, r); }));
    // This text is HTML already, with its apostrophes as entities and its own emphasis tags, so it
    // must not be escaped again. The name of the law can be joined in as it is, being one of two
    // plain phrases.
    sec.explanation =
        "Each seed is one trace. Over the seeds, a client&#39;s share of the wins should spread as the " +
        (changing ? law + " of each lottery&#39;s own pool" : law) +
        " says: its standard deviation and its 5% and 95% quantiles stand beside the law&#39;s, and "
        "<em>outside</em> is the share of seeds whose wins lie outside the law&#39;s 5%-95% range, about 10% in a "
        "fair lottery. The pooled chi-square tests the wins summed over all the seeds against the tickets, which "
        "finds a bias too small for any one seed to show.";
    if (fan != nullptr)
        sec.explanation += " The chart shows where the seeds&#39; running shares lie (their 5%, 50% and 95% "
                           "quantiles) against the " + std::string(changing ? "law&#39;s" : "binomial") +
                           " band, and below it how far the wins stray from the entitlement beside the " + law +
                           "&#39;s mean error and stride scheduling&#39;s.";
    else
        sec.explanation += " The chart of running shares needs the runs: per-seed files read back do not hold it.";
    return sec;
}

// One table holds two separate matters, each client's dispersion with its p-value and each
// client's droughts, because both are figures per client; the explanation tells them apart.
html::section spread_section(const summary &s)
{
    html::table t{.caption = std::string("Spread against the ") + law_name(s) + ", and the longest droughts",
                  .headers = {"client", "dispersion", "p-value", "mean drought", "seeds with chance < 0.05"}};
    for (std::size_t i = 0; i < s.clients.size(); i++) {
        const client_summary &c = s.clients[i];
        // The star is appended after the p-value has been formatted, and the explanation below
        // says what it means; the two have to change together.
        t.rows.push_back({std::to_string(i + 1), cell("%.4f", c.dispersion),
                          lottery::p_value_cell("%.4g", c.dispersion_p_value, c.dispersion_log10_p_value) +
                              (c.dispersion_p_simulated ? "*" : ""),
                          cell("%.2f", c.drought_mean), cell("%.4f", c.drought_chance_below_0_05)});
    }
    // The closing row has a p-value and nothing else, since the other figures belong to single
    // clients. The empty strings keep it at five cells, one for each header.
    t.rows.push_back({"any client", "", lottery::p_value_cell("%.4g", s.dispersion_p_any, s.dispersion_log10_p_any),
                      "", ""});
    const std::string law = law_name(s);
    return {.id = "dispersion",
            .heading = "Dispersion and droughts",
            .tables = {t},
            .explanation =
                "The dispersion is the mean over the seeds of each seed&#39;s squared deviation from the entitled "
                "wins in " + std::string(s.pool_changes > 0 ? "the law&#39;s" : "binomial") +
                " variances: about 1 when the seeds spread as the " + law + " says, above 1 when "
                "they spread wider, below when narrower. Its p-value is two-sided; a p-value marked * is by "
                "simulation, where the expected wins or losses are too few for the gamma law. The droughts are "
                "those of lottery-report, each seed&#39;s longest run without a win, and the share of seeds whose "
                "drought had a chance below 0.05.",
            .defined_in = "lottery-study(1), THE SUMMARY"};
}

// The waits are laid out once by waits_of, and the table and the chart both draw on that one set
// of tests, so they cannot disagree.
html::section waits_section(const results &r, const summary &s)
{
    const waits_columns w = waits_of(s);
    html::section sec{.id = "waits", .heading = "Waits between wins, pooled over the seeds",
                      .tables = {html::waits_table(w.figures, w.tests, &w.below)},
                      .defined_in = "lottery-study(1), THE SUMMARY"};
    // The lambda refers to w, a local of this function, so it must have run before the function
    // returns. Its last argument is the note for a chart without data, empty where the waits are
    // known.
    sec.charts.push_back(html::inline_svg([&](FILE *f) {
        lottery::write_wait_svg(f, seeds_text(s), r.tickets, w.tests,
                                r.waits_known ? "" : "no waits to show: the per-seed files were written without them");
    }));
    sec.explanation =
        "The waits of every seed pooled: a wait is the number of lotteries a client loses before it wins, against "
        "the geometric law of a fair lottery. The memory test asks whether the chance to win depends on how long "
        "the client has waited; the last column is the share of seeds whose own memory test is below 0.05. The "
        "chart shows the share of trials won at each wait against the entitled share and its band of two "
        "standard errors.";
    return sec;
}

// Sets the seeds' mean error beside two yardsticks, the mean that chance alone gives and that of
// stride scheduling. As in the shares section, binomial_abs_error fills the law's column whatever
// the pool did.
html::section error_section(const summary &s)
{
    html::table t{.caption = "Absolute error after " + lottery::lotteries_text(s.lotteries) +
                             ": |wins - entitled wins|",
                  .headers = {"client", "lottery mean", s.pool_changes > 0 ? "law mean" : "binomial law", "stride",
                              "stride max"}};
    for (std::size_t i = 0; i < s.clients.size(); i++) {
        const client_summary &c = s.clients[i];
        // A plus sign marks a largest error that is just a lower bound: 0.7500 with
        // stride_max_exact false is shown as "0.7500+".
        t.rows.push_back({std::to_string(i + 1), cell("%.4f", c.mean_abs_error), cell("%.4f", c.binomial_abs_error),
                          cell("%.4f", c.stride_abs_error),
                          cell("%.4f", c.stride_max_abs_error) + (c.stride_max_exact ? "" : "+")});
    }
    return {.id = "error",
            .heading = "Absolute error",
            .tables = {t},
            .explanation = "How far each client&#39;s wins end from its entitled wins: the mean over the seeds, the "
                           "mean a fair lottery gives by the " + std::string(law_name(s)) + ", and stride scheduling&#39;s on the same "
                           "tickets, which serves each client in its turn without chance, with its largest error "
                           "over all the lotteries (+: at least that, where the schedule is too long to follow).",
            .defined_in = "lottery-study(1), THE SUMMARY"};
}

// Each seed's own scan in words, and where the seeds' tables were summed,
// the pooled scan: its strongest tests and its chart.
html::section lags_section(const summary &s)
{
    // The words from lags_words are plain text and can hold an apostrophe, so they are escaped
    // here, while the literal that follows is HTML and is not.
    html::section sec{.id = "lags",
                      .heading = "Dependence on earlier lotteries",
                      .explanation = html::escape(lags_words(s)) +
                                     ". Each seed&#39;s trace is scanned as lottery-report --lags scans one; a fair "
                                     "lottery finds a dependence in at most 5% of them.",
                      .defined_in = "lottery-study(1), THE SUMMARY"};
    // Without summed tables the section ends with the words on the seeds' own scans, and has
    // neither table nor chart. Nothing below may read lags_pooled before this test.
    if (!s.lags_pooled_known)
        return sec;
    const lottery::lag_scan &scan = s.lags_pooled;
    sec.tables.push_back(html::strongest_lags_table(scan));
    // The addition is made to the copy inside the section, so it must follow the push_back
    // directly: back() has to be the table of strongest lags.
    sec.tables.back().caption += ", pooled over the seeds";
    sec.charts.push_back(html::inline_svg([&](FILE *f) {
        lottery::write_lag_svg(f, lottery::lotteries_text(s.lotteries) + " of " + lottery::with_commas(s.seeds) +
                                      " seeds, pooled",
                               scan);
    }));
    sec.explanation += " The pooled scan adds the seeds&#39; tables of each test up, count by count, and scans the "
                       "sum as one trace of all their trials: a dependence too weak for one seed&#39;s trace shows "
                       "in the trials of many. It is exact under a fair lottery only where the seeds are "
                       "independent of each other.";
    // A changing pool alters what the rows are compared with, so the reader is told; the sentence
    // is left out for a fixed pool, where it would mean nothing.
    if (scan.changing)
        sec.explanation += " The pool changed: each row is held against its own trials&#39; pools, and the "
                           "categories are the start-up pool&#39;s.";
    return sec;
}

}  // namespace

// Used by waits_section above its definition and by write_html below. It stands outside the
// unnamed namespace, so it can be called from other sources too. A count of exactly 1 takes the
// singular, and 0 takes the plural.
std::string seeds_text(const summary &s)
{
    return lottery::with_commas(s.seeds) + (s.seeds == 1 ? " seed of " : " seeds of ") +
           lottery::lotteries_text(s.lotteries);
}

// An empty command means that the results were read back from per-seed files and not run now. The
// fan is passed on as it comes, null included.
void write_html(FILE *f, const results &r, const summary &s, const std::vector<std::string> &command, const fan *fan)
{
    std::vector<html::section> sections{shares_section(r, s, fan), spread_section(s), waits_section(r, s),
                                        error_section(s)};
    // The lags come last and are added just where there was a scan or a disagreement about one,
    // matching the condition in verdicts.
    if (s.max_lag != 0)
        sections.push_back(lags_section(s));
    std::string about = seeds_text(s) + " each, seeds " + std::to_string(s.first_seed) + " to " +
                        std::to_string(s.last_seed);
    about += command.empty() ? ", read back from per-seed files" : ", command: " + lottery::shell_words(command);
    html::write_page(f, "Lottery study", about, verdicts(s), sections);
}

}  // namespace study
