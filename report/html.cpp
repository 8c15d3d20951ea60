/*
 * Builds the report as one HTML page from figures that are already computed: the reader's counts,
 * the samples for the running shares, the statistics and, when there is one, the scan of lags.
 * Small builders turn these into tables and verdicts, section builders join the tables with a
 * chart and an explanation, and write_html puts the sections in order and hands them to the page
 * writer. Nothing here reads the trace or runs a scan, so the reader must be finished and the
 * statistics computed first. A null scan leaves out both the verdict and the section on lags.
 */
#include "page.h"

#include "format.h"
#include "html.h"
#include "lag_chart.h"
#include "lag_report.h"
#include "output.h"

#include <cmath>
#include <vector>

namespace report {

namespace {

namespace html = lottery::html;

// Copies out each client's memory test, keeping the clients' order. The verdict on memory combines
// these tests into one figure, while the waits section shows them beside wait figures gathered in
// the same order, so a client skipped here would shift the later ones against their waits.
std::vector<lottery::memory_test> tests_of(const lottery::stats &s)
{
    std::vector<lottery::memory_test> tests;
    for (const lottery::client_stats &cs : s.clients)
        tests.push_back(cs.memory);
    return tests;
}

// Collects one verdict per question, in the order they are handed to the page. Each p-value
// travels with its log10, which still tells tiny values apart where the p-value itself would
// underflow to 0.
std::vector<html::verdict> verdicts(const lottery::stats &s, const lottery::lag_scan *lags)
{
    std::vector<html::verdict> v;
    v.push_back({.name = "Shares",
                 .p = s.p_value,
                 .log10_p = s.log10_p_value,
                 .found = "the clients' shares of the wins differ from their shares of the tickets",
                 .doubt = "the clients' shares of the wins differ from their shares of the tickets",
                 .missing = "not computed: it needs lotteries and two clients holding tickets"});
    // Evenness is added only when its p-value is below the level, so this entry needs no wording
    // for a doubtful or a missing result, unlike its neighbours.
    if (html::below_level(s.p_value_even, s.log10_p_value_even))
        v.push_back({.name = "Evenness",
                     .p = s.p_value_even,
                     .log10_p = s.log10_p_value_even,
                     .found = "the shares are closer to the tickets than chance allows, as a scheduler without "
                              "chance gives them"});
    // The adjusted flag is set here and for Memory, where one p-value answers for any of the
    // clients, and left unset for the two verdicts on the shares.
    v.push_back({.name = "Droughts",
                 .p = s.drought_p_any,
                 .log10_p = s.drought_log10_p_any,
                 .adjusted = true,
                 .found = "a client went longer without a win than a fair lottery allows",
                 .doubt = "any client went longer without a win than a fair lottery allows",
                 .missing = "not computed: no client holds a share between 0 and 1"});
    // The p-value comes ready in the statistics, but its log10 is worked out here from the
    // clients' separate tests.
    v.push_back({.name = "Memory",
                 .p = s.memory_p_any,
                 .log10_p = lottery::any_memory_log10_p_value(tests_of(s)),
                 .adjusted = true,
                 .found = "a client's chance to win depends on how long it has waited",
                 .doubt = "a client's chance to win depends on how long it has waited",
                 .missing = "not computed: no client has waits to test"});
    if (lags != nullptr)
        v.push_back(html::lags_verdict(*lags));
    return v;
}

// One row per client. The reader's clients, its first tickets and the statistics' clients are read
// with the same index, so all three must list the clients in the same order.
html::table clients_table(const trace::reader &r, const lottery::stats &s)
{
    // This flag decides both the extra header and the extra cell below. The two must stay in step,
    // or the later cells of each row would stand under the wrong headers.
    const bool changed = r.pool_changes() > 0;
    html::table t{.caption = "Each client's wins against its tickets", .headers = {"client", "tickets"}};
    if (changed)
        t.headers.push_back("last tickets");
    // These six headers match, in order, the six cells inserted into each row below: nine columns
    // in all for a pool that changed, otherwise eight.
    t.headers.insert(t.headers.end(), {"entitled", "wins", "observed", "z", "longest drought", "its chance"});
    for (std::size_t i = 0; i < s.clients.size(); i++) {
        const trace::client &c = r.clients()[i];
        const lottery::client_stats &cs = s.clients[i];
        // The tickets column holds what the client started with; where the pool changed, the next
        // cell adds what it held last. Clients are numbered from 1, so index 0 is shown as client
        // 1.
        std::vector<std::string> row{std::to_string(i + 1), lottery::with_commas(r.first_tickets()[i])};
        if (changed)
            row.push_back(lottery::with_commas(c.tickets));
        // A negative longest drought means there is no figure, and is shown as a dash rather than
        // as a number.
        row.insert(row.end(), {lottery::cell("%.6f", cs.expected), lottery::with_commas(c.wins),
                               lottery::cell("%.6f", cs.observed), lottery::cell("%+.3f", cs.z),
                               cs.longest_drought < 0 ? "-" : lottery::with_commas(cs.longest_drought),
                               lottery::p_value_cell("%.4f", cs.drought_p_value, cs.drought_log10_p_value)});
        t.rows.push_back(row);
    }
    return t;
}

html::table shares_test_table(const trace::reader &r, const lottery::stats &s)
{
    // Exact wins over simulated when both are set, and no mark is added when neither is. The two
    // p-values have their own exact flags but share the simulated one, so one can read "(exact)"
    // and the other "(by simulation)".
    const char *mark = s.exact ? " (exact)" : s.simulated ? " (by simulation)" : "";
    const char *even_mark = s.exact_even ? " (exact)" : s.simulated ? " (by simulation)" : "";
    html::table t{.caption = "The test of the shares", .headers = {"figure", "value"}};
    t.rows = {{"lotteries", lottery::with_commas(r.lotteries())},
              {"chi-square", lottery::cell("%.4f", s.chi_square)},
              {"degrees of freedom", std::to_string(s.dof)},
              {std::string("p-value") + mark, lottery::p_value_cell("%.4g", s.p_value, s.log10_p_value)},
              {std::string("p-value, more even than chance") + even_mark,
               lottery::p_value_cell("%.4g", s.p_value_even, s.log10_p_value_even)},
              {"drought, any client: adjusted p-value",
               lottery::p_value_cell("%.4g", s.drought_p_any, s.drought_log10_p_any)}};
    // Position 1 puts the row straight after the lotteries, so the count of changes stands next to
    // the count it belongs to. This relies on the lotteries being the first row above.
    if (r.pool_changes() > 0)
        t.rows.insert(t.rows.begin() + 1, {"pool changes", lottery::with_commas(r.pool_changes())});
    return t;
}

html::section shares_section(const trace::reader &r, const lottery::samples &sm, const lottery::stats &s)
{
    html::section sec{.id = "shares", .heading = "Shares of the wins and droughts",
                      .tables = {clients_table(r, s), shares_test_table(r, s)},
                      .defined_in = "lottery-report(1), OUTPUT"};
    // The chart comes from the same function that writes the separate SVG file, here given a
    // stream by inline_svg, so the page and the file can't drift apart. That function picks the
    // drawing for a fixed or a changing pool by itself.
    sec.charts.push_back(html::inline_svg([&](FILE *f) { write_svg(f, r, sm); }));
    sec.explanation =
        "Each client is entitled to its share of the tickets (for a pool that changes, the mean over the lotteries "
        "of its share of each). <em>observed</em> is its share of the wins, and <em>z</em> how far that lies from "
        "the entitled share in binomial standard errors: within &plusmn;2 about 19 times in 20 in a fair lottery. "
        "Pearson&#39;s chi-square tests all clients at once; a small p-value says the wins do not follow the "
        "tickets. The longest drought is the most lotteries in a row the client did not win, and its chance that "
        "of one at least as long in a fair lottery. The chart shows each client&#39;s running share against the "
        "number of lotteries, its entitled share dashed and the band of two standard errors around it; each "
        "client&#39;s line has its own dash as well as its own colour.";
    return sec;
}

html::section waits_section(const trace::reader &r, const lottery::stats &s)
{
    std::vector<lottery::wait_figures> figures;
    // Gathered in the clients' order, as tests_of does, so that entry i of both lists given to the
    // table is the same client.
    for (const lottery::client_stats &cs : s.clients)
        figures.push_back(cs.wait);
    html::section sec{.id = "waits", .heading = "Waits between wins and the memory test",
                      .tables = {html::waits_table(figures, tests_of(s))},
                      .defined_in = "lottery-report(1), Waits between wins"};
    sec.charts.push_back(html::inline_svg([&](FILE *f) { write_wait_svg(f, r, s); }));
    sec.explanation =
        "A wait is the number of lotteries a client loses before it wins. In a fair lottery the waits follow the "
        "geometric law, whose mean and 99th percentile stand beside the trace&#39;s; a dash marks a figure not "
        "computed. The memory test asks whether the chance to win depends on how long the client has waited: a "
        "chi-square over bins of waits, each bin&#39;s wins against its trials. The chart shows, for each client, "
        "the share of trials won at each wait against the entitled share and its band of two standard errors; "
        "in a fair lottery about 19 points in 20 lie inside the band.";
    return sec;
}

// A category of the scan: its client's number, or where categories group
// clients a letter and the clients it holds.
std::string category_name(const lottery::lag_categories &c, int k, bool with_clients = false)
{
    // k must be a valid category index. A negative one, which the scan's rows use for "none",
    // would become a huge index in the cast, so callers test for it first.
    const std::vector<std::size_t> &clients = c.clients[static_cast<std::size_t>(k)];
    // As many categories as clients means that each client has its own, so the number alone names
    // it: a category holding index 4 is called "5".
    if (c.clients.size() == c.of_client.size())
        return std::to_string(clients.front() + 1);
    // Groups are lettered from A, so k = 2 gives "C". Only the first and last client are named: a
    // group of indices 4 to 9 reads "C (clients 5-10)", which describes it fully only if its
    // clients are consecutive and in order.
    std::string name(1, static_cast<char>('A' + k));
    if (with_clients)
        name += clients.size() == 1 ? " (client " + std::to_string(clients.front() + 1) + ")"
                                    : " (clients " + std::to_string(clients.front() + 1) + "-" +
                                          std::to_string(clients.back() + 1) + ")";
    return name;
}

// The rows of the strongest test: the share each category won after the
// earlier winners of each row, against its share of all the trials.
html::table rows_table(const lottery::lag_scan &scan)
{
    const lottery::lag_categories &c = scan.categories;
    // The scan must have at least one strongest test, since front() on an empty vector is
    // undefined; lags_section checks this before it calls.
    const lottery::lag_test &t = scan.strongest.front();
    html::table rows{.caption = "Who wins after the earlier winners of " + lottery::lags_named(t.a, t.b),
                     .headers = {"earlier winners", "trials"}};
    // The columns follow the category index, the same order in which the wins of each row are
    // listed below. The longer names with client numbers appear only here, and the rows use the
    // short ones.
    for (std::size_t k = 0; k < c.shares.size(); k++)
        rows.headers.push_back("share won by " + category_name(c, static_cast<int>(k), true));
    // Turns counts of wins into shares of the row's own trials: 30 wins in 120 trials give 0.2500.
    // Dividing by the row's trials, not the scan's, is what makes rows of different sizes
    // comparable.
    auto shares = [](std::int64_t trials, const std::vector<std::int64_t> &wins) {
        std::vector<std::string> cells;
        for (std::int64_t n : wins)
            cells.push_back(lottery::cell("%.4f", static_cast<double>(n) / static_cast<double>(trials)));
        return cells;
    };
    // The row over all trials comes first, as the baseline against which the rows below are read.
    std::vector<std::string> all{"all trials", lottery::with_commas(scan.trials)};
    for (const std::string &share : shares(scan.trials, scan.won))
        all.push_back(share);
    rows.rows.push_back(all);
    // A negative earlier_a marks the row that gathers the remaining trials. A negative earlier_b
    // means the row has one earlier winner only, so categories 0 and 2 of a grouped scan read "A,
    // C", but 0 alone reads "A".
    for (const lottery::lag_row &r : scan.strongest_rows) {
        std::string named = "the rest";
        if (r.earlier_a >= 0)
            named = category_name(c, r.earlier_a) + (r.earlier_b >= 0 ? ", " + category_name(c, r.earlier_b) : "");
        std::vector<std::string> row{named, lottery::with_commas(r.trials)};
        for (const std::string &share : shares(r.trials, r.wins))
            row.push_back(share);
        rows.rows.push_back(row);
    }
    return rows;
}

html::section lags_section(const trace::reader &r, const lottery::lag_scan &scan)
{
    html::section sec{.id = "lags", .heading = "Dependence on earlier lotteries",
                      .defined_in = "lottery-report(1), Dependence on earlier lotteries"};
    sec.tables.push_back(html::strongest_lags_table(scan));
    // The test for an empty list must come first: it guards front() in this condition and again
    // inside rows_table. The rows are shown only when the strongest test's adjusted p-value is
    // below the level.
    if (!scan.strongest.empty() && html::below_level(scan.strongest.front().adjusted_p_value,
                                                     scan.strongest.front().adjusted_log10_p_value))
        sec.tables.push_back(rows_table(scan));
    sec.charts.push_back(html::inline_svg(
        [&](FILE *f) { lottery::write_lag_svg(f, lottery::lotteries_text(r.lotteries()), scan); }));
    sec.explanation =
        "Each test sorts the lotteries by the winners some lotteries before (a single lag, or a pair of lags) and "
        "asks whether those rows differ in who wins next, by Pearson&#39;s chi-square test of independence. The "
        "adjusted p-value is the p-value times the number of tests, at most 1: the chance that the strongest of "
        "so many tests is as strong in a fair lottery. In the chart each cell is a pair of lags, its shade the "
        "strength of its test (its p-value in powers of ten); the single lags are the strip above, and the "
        "strongest test is outlined and named. Where the strongest test finds a dependence, its rows follow: "
        "the trials sorted by their earlier winners, and the share each client (or group of clients) won of "
        "them, against its share of all the trials.";
    return sec;
}

}  // namespace

// Writes the whole page to the stream, which stays open for the caller. The scan may be null when
// none was asked for; the other arguments must describe the same finished trace.
void write_html(FILE *f, const std::string &source, const trace::reader &r, const lottery::samples &sm,
                const lottery::stats &s, const lottery::lag_scan *lags)
{
    // The sections keep this order on the page's list: shares, waits, then the lags if they were
    // scanned.
    std::vector<html::section> sections{shares_section(r, sm, s), waits_section(r, s)};
    if (lags != nullptr)
        sections.push_back(lags_section(r, *lags));
    // The line that says what was read: the source, the lotteries and the clients, with the
    // singular for exactly one client. The changes of the pool are added only if there were some.
    std::string about = source + ": " + lottery::lotteries_text(r.lotteries()) + ", " +
                        std::to_string(r.clients().size()) + (r.clients().size() == 1 ? " client" : " clients");
    if (r.pool_changes() > 0)
        about += ", a pool that changed in " + lottery::lotteries_text(r.pool_changes());
    html::write_page(f, "Lottery report", about, verdicts(s, lags), sections);
}

}  // namespace report
