/*
 * Writes a finished analysis to a FILE as an aligned text table, one JSON object or CSV rows, and
 * hands the wait bins to the library's CSV and SVG writers. The reader supplies tickets, wins and
 * pools, the stats or samples the figures computed from them; both are indexed by client, so entry
 * i of one must describe the same client as entry i of the other. Where the reader counted pool
 * changes, the table and the running-share CSV take a second path, since a client then has no
 * single ticket count. No state is kept between calls.
 */
#include "output.h"

#include "format.h"
#include "lag_report.h"
#include "wait_chart.h"

namespace report {

namespace {

// For a pool that changed these are the last tickets, the same field the changing table prints
// under "last".
std::vector<std::int64_t> tickets_of(const trace::reader &r)
{
    std::vector<std::int64_t> tickets;
    for (const trace::client &c : r.clients())
        tickets.push_back(c.tickets);
    return tickets;
}

// Keeps client order, so that the tests line up index by index with tickets_of().
std::vector<lottery::memory_test> tests_of(const lottery::stats &s)
{
    std::vector<lottery::memory_test> tests;
    for (const lottery::client_stats &cs : s.clients)
        tests.push_back(cs.memory);
    return tests;
}

// The clients' rows of a pool that changed: the first and last tickets,
// and the figures against each lottery's own pool.
void print_changing_rows(FILE *f, const trace::reader &r, const lottery::stats &s)
{
    // The widths here and in the row format below must agree column by column. The drought goes
    // through as a string, not a number, so that a dash can stand in its place.
    std::fprintf(f, "%6s %10s %10s %9s %10s %9s %7s %10s %7s\n", "client", "tickets", "last", "entitled", "wins",
                 "observed", "z", "drought", "chance");
    for (std::size_t i = 0; i < s.clients.size(); i++) {
        const trace::client &c = r.clients()[i];
        const lottery::client_stats &cs = s.clients[i];
        // The strings behind the c_str() calls are temporaries that last until the end of this
        // full expression, which is after fprintf has read them. A negative longest drought means
        // there is none to show and prints as "-".
        std::fprintf(f, "%6zu %10lld %10lld %9s %10lld %9s %7s %10s %7s\n", i + 1,
                     static_cast<long long>(r.first_tickets()[i]), static_cast<long long>(c.tickets),
                     lottery::cell("%.6f", cs.expected).c_str(), static_cast<long long>(c.wins),
                     lottery::cell("%.6f", cs.observed).c_str(), lottery::cell("%+.3f", cs.z).c_str(),
                     cs.longest_drought < 0 ? "-" : std::to_string(cs.longest_drought).c_str(),
                     lottery::p_value_cell("%.4f", cs.drought_p_value, cs.drought_log10_p_value).c_str());
    }
}

}  // namespace

// Prints the rows, then the notes that explain them, then the waits and the memory line.
// pool_changes() picks the row layout while s.changed picks the notes, so the reader and the stats
// must come from the same run.
void print_table(FILE *f, const trace::reader &r, const lottery::stats &s, const lottery::lag_scan *lags)
{
    if (r.pool_changes() > 0) {
        print_changing_rows(f, r, s);
    } else {
        // With a fixed pool a client's tickets hold for the whole trace, so one tickets column is
        // enough.
        std::fprintf(f, "%6s %10s %9s %10s %9s %7s %10s %7s\n", "client", "tickets", "entitled", "wins", "observed",
                     "z", "drought", "chance");
        for (std::size_t i = 0; i < s.clients.size(); i++) {
            const trace::client &c = r.clients()[i];
            const lottery::client_stats &cs = s.clients[i];
            std::fprintf(f, "%6zu %10lld %9s %10lld %9s %7s %10lld %7s\n", i + 1, static_cast<long long>(c.tickets),
                         lottery::cell("%.6f", cs.expected).c_str(), static_cast<long long>(c.wins),
                         lottery::cell("%.6f", cs.observed).c_str(), lottery::cell("%+.3f", cs.z).c_str(),
                         static_cast<long long>(cs.longest_drought),
                         lottery::p_value_cell("%.4f", cs.drought_p_value, cs.drought_log10_p_value).c_str());
        }
    }
    std::fprintf(f, "\nlotteries: %lld\n", static_cast<long long>(r.lotteries()));
    if (r.pool_changes() > 0)
        std::fprintf(f, "pool changes: %lld lotteries whose tickets differ from the lottery's before\n",
                     static_cast<long long>(r.pool_changes()));
    // A p-value not the chi-square law's is marked, and said how it was
    // found: the upper and lower are both exact, both simulated, or the
    // upper the law's and the lower exact.
    const bool even = s.p_value_even < 0.05;
    // The asterisk is set if the p-value was summed exactly or simulated, and a note further down
    // explains it. The word loses its s at exactly 1: "1 degree", but "0 degrees" and "3 degrees".
    std::fprintf(f, "chi-square: %s with %d degree%s of freedom, p-value %s%s\n", lottery::cell("%.4f", s.chi_square).c_str(),
                 s.dof, s.dof == 1 ? "" : "s", lottery::p_value_cell("%.4g", s.p_value, s.log10_p_value).c_str(),
                 s.exact || s.simulated ? "*" : "");
    // The lower tail is shown just where it is below 0.05: 0.03 prints this line, 0.2 does not,
    // and a NaN compares false and prints nothing.
    if (even)
        std::fprintf(f, "the shares are more even than chance allows: p-value %s%s\n"
                        " (a fair lottery is rarely this even: the chance of a chi-square as small)\n",
                     lottery::p_value_cell("%.2g", s.p_value_even, s.log10_p_value_even).c_str(),
                     s.exact_even || s.simulated ? "*" : "");
    // exact_even does not bring the note by itself, because its asterisk sits on the line about
    // even shares; without that line the note would explain a mark that is not there.
    if (s.exact || (even && s.exact_even))
        std::fprintf(f, "(* exact: summed over every table of wins under the fair law, where the\n"
                        " chi-square law is far off)\n");
    // A changed pool has its own wording below, so the two simulation notes cannot both appear.
    if (s.simulated && !s.changed)
        std::fprintf(f, "(* by simulation: %s draws under the fair law, as some expected counts are below 5)\n",
                     lottery::with_commas(s.draws).c_str());
    if (s.changed) {
        if (s.simulated)
            std::fprintf(f, "(* by simulation: %s draws under the trace's own pools, where the chi-square law is far off)\n",
                         lottery::with_commas(s.draws).c_str());
        // No single tickets / total exists for a changed pool, so these notes define the shares
        // and z through sums over the lotteries.
        std::fprintf(f, "(entitled = expected wins / lotteries, each lottery's tickets over its total;\n"
                        " z = (wins - expected) / sqrt(sum p q); chi-square: the deviations' quadratic form\n"
                        " in the inverse of their covariance)\n");
        std::fprintf(f, "(drought = the most lotteries in a row it held tickets in and lost;\n"
                        " chance = that of one as long under the trace's own pools)\n");
        std::fprintf(f, "drought, any client: p-value %s (the smallest chance times the clients)\n",
                     lottery::p_value_cell("%.4g", s.drought_p_any, s.drought_log10_p_any).c_str());
    } else {
        std::fprintf(f, "(entitled = tickets / total; observed = wins / lotteries;\n"
                        " z = (observed - entitled) in binomial standard errors)\n");
        std::fprintf(f, "(drought = the most lotteries in a row not won;\n"
                        " chance = that of one as long in a fair lottery)\n");
        std::fprintf(f, "drought, any client: p-value %s (the smallest chance times the clients)\n",
                     lottery::p_value_cell("%.4g", s.drought_p_any, s.drought_log10_p_any).c_str());
    }

    std::fprintf(f, "\nwaits between wins\n");
    // print_waits() takes the figures and the tests as two vectors, both in client order.
    std::vector<lottery::wait_figures> figures;
    for (const lottery::client_stats &cs : s.clients)
        figures.push_back(cs.wait);
    lottery::print_waits(f, figures, tests_of(s));
    if (s.changed)
        std::fprintf(f, "(in a changing pool a wait counts the lotteries the client held tickets in;\n"
                        " geometric: - where its share changed; a bin's expected wins are the sum of\n"
                        " its trials' shares)\n");
    // The p-value is stored in the stats, but its log10 is worked out here from the clients'
    // tests. print_json() does the same, so both outputs show one figure.
    std::fprintf(f, "memory, any client: p-value %s (the smallest p-value times the clients)\n",
                 lottery::p_value_cell("%.4g", s.memory_p_any, lottery::any_memory_log10_p_value(tests_of(s))).c_str());
    if (lags != nullptr)
        lottery::print_lags(f, *lags);
}

// Builds the object piece by piece. The pieces after the clients' array bring their own leading
// comma and the closing brace comes last, so a new key must go in before it and start with ", ".
// Unlike the table, fixed and changed pools share one layout.
void print_json(FILE *f, const trace::reader &r, const lottery::stats &s, const lottery::lag_scan *lags)
{
    std::fprintf(f, "{\"lotteries\": %lld, \"pool_changes\": %lld, \"clients\": [", static_cast<long long>(r.lotteries()),
                 static_cast<long long>(r.pool_changes()));
    for (std::size_t i = 0; i < s.clients.size(); i++) {
        const trace::client &c = r.clients()[i];
        const lottery::client_stats &cs = s.clients[i];
        // "tickets" is the count in the first pool and "tickets_last" that in the last one. The
        // separator goes before each element but the first, so no comma trails. The text of
        // waits_json() lands inside this object, so it must be bare members without braces around
        // them.
        std::fprintf(f,
                     "%s{\"tickets\": %lld, \"tickets_last\": %lld, \"wins\": %lld, \"expected_wins\": %s, "
                     "\"expected_share\": %s, \"observed_share\": %s, "
                     "\"z\": %s, \"longest_drought\": %s, \"drought_p_value\": %s, \"drought_log10_p_value\": %s, %s}",
                     i == 0 ? "" : ", ", static_cast<long long>(r.first_tickets()[i]), static_cast<long long>(c.tickets),
                     static_cast<long long>(c.wins), lottery::json_number(cs.expected_wins).c_str(),
                     lottery::json_number(cs.expected).c_str(), lottery::json_number(cs.observed).c_str(), lottery::json_number(cs.z).c_str(),
                     cs.longest_drought < 0 ? "null" : std::to_string(cs.longest_drought).c_str(),
                     lottery::json_number(cs.drought_p_value).c_str(),
                     lottery::json_number(cs.drought_log10_p_value).c_str(),
                     lottery::waits_json(cs.wait, cs.memory, lottery::json_number).c_str());
    }
    // The flags that become asterisks in the table are written as booleans here, one for each way
    // a p-value was found.
    std::fprintf(f, "], \"chi_square\": %s, \"dof\": %d, \"p_value\": %s, \"log10_p_value\": %s, \"p_value_even\": %s, "
                    "\"log10_p_value_even\": %s, \"p_value_exact\": %s, \"p_value_even_exact\": %s, \"p_value_simulated\": %s",
                 lottery::json_number(s.chi_square).c_str(), s.dof, lottery::json_number(s.p_value).c_str(),
                 lottery::json_number(s.log10_p_value).c_str(), lottery::json_number(s.p_value_even).c_str(),
                 lottery::json_number(s.log10_p_value_even).c_str(), s.exact ? "true" : "false",
                 s.exact_even ? "true" : "false", s.simulated ? "true" : "false");
    std::fprintf(f, ", \"memory_p_value_any\": %s, \"memory_log10_p_value_any\": %s, \"drought_p_value_any\": %s",
                 lottery::json_number(s.memory_p_any).c_str(),
                 lottery::json_number(lottery::any_memory_log10_p_value(tests_of(s))).c_str(),
                 lottery::json_number(s.drought_p_any).c_str());
    std::fprintf(f, ", \"drought_log10_p_value_any\": %s", lottery::json_number(s.drought_log10_p_any).c_str());
    // Without a scan the key is left out, not written as null.
    if (lags != nullptr)
        std::fprintf(f, ", \"lags\": %s", lottery::lags_json(*lags).c_str());
    std::fputs("}\n", f);
}

namespace {

// For a pool that changed, a row's tickets are those at its lottery and
// its expected share the running one, the sum of p over its lotteries / n.
void write_changing_csv(FILE *f, const trace::reader &r, const lottery::samples &sm)
{
    const std::size_t k = r.clients().size();
    // The lottery numbers as doubles serve twice: as the points entitled_at() is asked for, and as
    // the divisors of both shares below.
    const std::vector<double> at(sm.lotteries.begin(), sm.lotteries.end());
    const lottery::running_entitlement e = lottery::entitled_at(r.pools(), at);
    for (std::size_t j = 0; j < sm.lotteries.size(); j++)
        for (std::size_t i = 0; i < k; i++) {
            // Wins and expected wins are flat arrays with a sample's clients side by side: with 3
            // clients, sample 2 of client 1, both counted from 0, is at 2 * 3 + 1 = 7. stretch[j]
            // is the index of the pool in force at sample j.
            const std::int64_t tickets = r.pools()[e.stretch[j]].tickets[i], wins = sm.wins[j * k + i];
            std::fprintf(f, "%lld,%zu,%lld,%lld,%.10g,%.10g\n", static_cast<long long>(sm.lotteries[j]), i + 1,
                         static_cast<long long>(tickets), static_cast<long long>(wins), static_cast<double>(wins) / at[j],
                         e.expected[j * k + i] / at[j]);
        }
}

}  // namespace

void write_csv(FILE *f, const trace::reader &r, const lottery::samples &sm)
{
    const std::size_t k = r.clients().size();
    const double total = static_cast<double>(r.total());
    // Written before the branch, so that fixed and changed pools give files with the same columns.
    std::fprintf(f, "lotteries,client,tickets,wins,observed_share,expected_share\n");
    if (r.pool_changes() > 0) {
        write_changing_csv(f, r, sm);
        return;
    }
    for (std::size_t j = 0; j < sm.lotteries.size(); j++)
        for (std::size_t i = 0; i < k; i++) {
            const std::int64_t tickets = r.clients()[i].tickets, wins = sm.wins[j * k + i];
            // The expected share repeats from sample to sample here: 50 of 175 tickets gives
            // 0.2857142857 in each of that client's rows.
            std::fprintf(f, "%lld,%zu,%lld,%lld,%.10g,%.10g\n", static_cast<long long>(sm.lotteries[j]), i + 1,
                         static_cast<long long>(tickets), static_cast<long long>(wins),
                         static_cast<double>(wins) / static_cast<double>(sm.lotteries[j]),
                         static_cast<double>(tickets) / total);
        }
}

// Where the pool changed, the tickets passed on are the last ones, as tickets_of() gives them.
void write_wait_csv(FILE *f, const trace::reader &r, const lottery::stats &s)
{
    lottery::write_wait_csv(f, tickets_of(r), tests_of(s));
}

// As write_wait_csv(), with the number of lotteries passed on as text.
void write_wait_svg(FILE *f, const trace::reader &r, const lottery::stats &s)
{
    lottery::write_wait_svg(f, lottery::lotteries_text(r.lotteries()), tickets_of(r), tests_of(s));
}

}  // namespace report
