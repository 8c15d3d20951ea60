/*
 * Ties a lag counter to a trace being read, and turns the finished scan into a text table, JSON or
 * CSV. scan_while_reading leaves a callback with the reader; once the pool is known,
 * start_counting builds the counter and points the reader at it, and end_scan, called after the
 * reading, takes the result. The output functions only read the scan. They check its tests for
 * emptiness first, because the strongest tests and their rows are filled only where some test was
 * kept.
 */
#include "lag_report.h"

#include "format.h"

namespace lottery {

namespace {

// Each client is a category of its own, or the categories group them.
bool grouped(const lag_categories &c)
{
    // group_for_lags gives up to four clients a category each, so the sizes agree; a thousand
    // clients share at most four categories, so they differ.
    return c.clients.size() != c.of_client.size();
}

// A category's name: its client's number, or a letter where they group
// clients.
std::string category_name(const lag_categories &c, int k)
{
    if (!grouped(c))
        return std::to_string(c.clients[static_cast<std::size_t>(k)].front() + 1);
    // There are at most four categories, so the letters stay within A to D.
    return std::string(1, static_cast<char>('A' + k));
}

// The first and last client are enough to name a category because group_for_lags fills each with
// consecutive clients. The list must not be empty. Indices count from 0 and are shown from 1, so 1
// to 39 reads "clients 2-40".
std::string clients_text(const std::vector<std::size_t> &clients)
{
    if (clients.size() == 1)
        return "client " + std::to_string(clients.front() + 1);
    return "clients " + std::to_string(clients.front() + 1) + "-" + std::to_string(clients.back() + 1);
}

std::string p_text(double p, double log10_p)
{
    return p_value_cell("%.3g", p, log10_p);
}

// Needs a scan with at least one test: it takes the front of strongest, whose table strongest_rows
// holds, and divides by the trials, which are above 0 wherever a test was kept.
void print_rows(FILE *f, const lag_scan &s)
{
    const lag_test &t = s.strongest.front();
    const lag_categories &c = s.categories;
    const std::string earlier = t.b == 0 ? std::to_string(t.a) + " before" :
                                           std::to_string(t.a) + ", " + std::to_string(t.b) + " before";
    const std::string before = t.b != 0 ? "the winners " + std::to_string(t.a) + " and " + std::to_string(t.b) +
                                              " lotteries before"
                               : t.a == 1 ? std::string("the winner 1 lottery before")
                                          : "the winner " + std::to_string(t.a) + " lotteries before";
    std::fprintf(f, "\nthe winner depends on %s:\n", before.c_str());
    std::fprintf(f, "%14s %10s", earlier.c_str(), "trials");
    for (std::size_t k = 0; k < c.shares.size(); k++)
        std::fprintf(f, " %9s", category_name(c, static_cast<int>(k)).c_str());
    std::fprintf(f, "\n%14s %10s", "share", "");
    for (double share : c.shares)
        std::fprintf(f, " %9s", cell("%.4f", share).c_str());
    std::fprintf(f, "\n%14s %10lld", "all trials", static_cast<long long>(s.trials));
    for (std::int64_t n : s.won)
        std::fprintf(f, " %9s", cell("%.4f", static_cast<double>(n) / static_cast<double>(s.trials)).c_str());
    std::fputc('\n', f);
    for (const lag_row &r : s.strongest_rows) {
        std::string named = "the rest";
        // rows_of numbers real categories from 0 and sets earlier_b to -1 for a single lag, so
        // with grouped clients 0 and 2 read "A, C". A negative earlier_a is no category, and the
        // row is named as the rest.
        if (r.earlier_a >= 0)
            named = category_name(c, r.earlier_a) + (r.earlier_b >= 0 ? ", " + category_name(c, r.earlier_b) : "");
        std::fprintf(f, "%14s %10lld", named.c_str(), static_cast<long long>(r.trials));
        for (std::int64_t n : r.wins)
            std::fprintf(f, " %9s",
                         cell("%.4f", static_cast<double>(n) / static_cast<double>(r.trials)).c_str());
        std::fputc('\n', f);
    }
    std::fprintf(f, "(each row: the trials whose earlier winners were of these categories, and\n"
                    " the share of them each category won, against its share of all the trials)\n");
}

// The reader calls this back with the lag_reading as its context. Tickets are gathered in the
// pool's order, since the counter identifies clients by position. The reader gets a bare pointer;
// the lag_reading keeps ownership.
void start_counting(void *context, trace::reader &r)
{
    lag_reading &l = *static_cast<lag_reading *>(context);
    std::vector<std::int64_t> tickets;
    for (const trace::client &c : r.clients())
        tickets.push_back(c.tickets);
    l.counter = std::make_unique<lag_counter>(l.max_lag, tickets, l.threads);
    r.lags = l.counter.get();
}

}  // namespace

// Nothing is counted yet: only the address of l is stored, so l must stay in place until the
// reading ends, and this must run before the reader reaches the pool.
void scan_while_reading(trace::reader &r, lag_reading &l)
{
    r.on_pool = start_counting;
    r.pool_context = &l;
}

lag_scan end_scan(lag_reading &l)
{
    if (l.counter == nullptr) {
        // Without a counter the scan has no tests; the largest lag is still set because print_lags
        // names it.
        lag_scan none;
        none.max_lag = l.max_lag;
        return none;
    }
    // finish also counts the partly filled block and settles the pairs' rows, so it belongs after
    // the last lottery.
    return l.counter->finish();
}

std::string lags_named(int a, int b)
{
    // In a pair b is greater than a, and a is at least 1, so 0 is free to mean a single lag.
    if (b == 0)
        return "lag " + std::to_string(a);
    return "lags " + std::to_string(a) + " and " + std::to_string(b);
}

std::string lags_list(int a, int b)
{
    // Two ints of at most 11 characters, four of punctuation and the final null make 27, so
    // nothing is cut.
    char text[32];
    if (b == 0)
        std::snprintf(text, sizeof text, "[%d]", a);
    else
        std::snprintf(text, sizeof text, "[%d, %d]", a, b);
    return text;
}

void print_lags(FILE *f, const lag_scan &s, const char *over)
{
    std::fprintf(f, "\ndependence on earlier lotteries, %s%slags 1 to %d\n", over == nullptr ? "" : over,
                 over == nullptr ? "" : ", ", s.max_lag);
    // With a largest lag of 31, 31 lotteries leave no trial and 32 leave one. Trials without a
    // test mean that no table had enough to compare.
    if (s.tests.empty()) {
        if (s.trials == 0)
            std::fprintf(f, "%s too short for lags up to %d: %s more than %d lotteries\n",
                         over == nullptr ? "the trace is" : "the traces are", s.max_lag,
                         over == nullptr ? "it needs" : "each needs", s.max_lag);
        else
            std::fprintf(f, "no test: %s trials leave no two rows to compare, of 5 expected wins or more\n",
                         with_commas(s.trials).c_str());
        return;
    }
    std::fprintf(f, "%s tests of %s trials (the lotteries after the first %d)\n",
                 with_commas(static_cast<std::int64_t>(s.tests.size())).c_str(), with_commas(s.trials).c_str(),
                 s.max_lag);
    if (grouped(s.categories)) {
        std::string line = "categories:";
        for (std::size_t k = 0; k < s.categories.clients.size(); k++)
            line += std::string(k == 0 ? " " : ", ") + category_name(s.categories, static_cast<int>(k)) + " " +
                    clients_text(s.categories.clients[k]);
        std::fprintf(f, "%s\n", line.c_str());
    }
    std::fprintf(f, "%-20s %12s %6s %12s %12s %9s\n", "strongest", "chi-square", "dof", "p-value", "adjusted p",
                 "dropped");
    bool exact = false;
    for (const lag_test &t : s.strongest) {
        // An exact test carries dof 1 and a chi-square that only shows its size; its p-value does
        // not come from them, so the word replaces the number.
        const std::string dof = t.exact ? "exact" : std::to_string(t.dof);
        exact = exact || t.exact;
        // The widths must match the heading's above; with the spaces they add up to 76 columns.
        std::fprintf(f, "%-20s %12s %6s %12s %12s %9s\n", lags_named(t.a, t.b).c_str(),
                     cell("%.2f", t.chi_square).c_str(), dof.c_str(), p_text(t.p_value, t.log10_p_value).c_str(),
                     p_text(t.adjusted_p_value, t.adjusted_log10_p_value).c_str(), with_commas(t.dropped).c_str());
    }
    std::fprintf(f, "(each test: whether the rows of trials, sorted by the categories of the\n"
                    " winners that many lotteries before, differ in who wins; adjusted p = p times\n"
                    " the tests, at most 1; dropped: the trials of rows too small to keep)\n");
    if (exact)
        std::fprintf(f, "(exact: a single row kept, and the small rows compared with it by Fisher's\n"
                        " test of how often the rarest category won)\n");
    if (s.tests_dropping > 0)
        std::fprintf(f, "%s of the %s tests dropped trials in small rows, up to %s in a test\n",
                     with_commas(s.tests_dropping).c_str(), with_commas(static_cast<std::int64_t>(s.tests.size())).c_str(),
                     with_commas(s.most_dropped).c_str());
    // The strongest test comes first and every p-value is multiplied by the same count, so if this
    // one fails, all do. With 496 tests, p = 0.0001 becomes 0.0496 and passes.
    if (s.strongest.front().adjusted_p_value < 0.05)
        print_rows(f, s);
    else
        std::fprintf(f, "no dependence found at the 0.05 level\n");
}

std::string lags_json(const lag_scan &s)
{
    if (s.tests.empty())
        return "null";
    std::string j = "{\"max_lag\": " + std::to_string(s.max_lag) + ", \"tests\": " + std::to_string(s.tests.size()) +
                    ", \"categories\": [";
    for (std::size_t k = 0; k < s.categories.clients.size(); k++) {
        j += k == 0 ? "[" : ", [";
        for (std::size_t i = 0; i < s.categories.clients[k].size(); i++)
            j += (i == 0 ? "" : ", ") + std::to_string(s.categories.clients[k][i] + 1);
        j += "]";
    }
    j += "], \"strongest\": [";
    for (std::size_t i = 0; i < s.strongest.size(); i++) {
        const lag_test &t = s.strongest[i];
        // Exact tests keep their numeric dof of 1 here, so a reader of the JSON must look at
        // "exact" to tell them apart.
        j += std::string(i == 0 ? "" : ", ") + "{\"lags\": " + lags_list(t.a, t.b) +
             ", \"chi_square\": " + json_number(t.chi_square) +
             ", \"dof\": " + std::to_string(t.dof) + ", \"p_value\": " + json_number(t.p_value) +
             ", \"adjusted_p_value\": " + json_number(t.adjusted_p_value) +
             ", \"log10_p_value\": " + json_number(t.log10_p_value) +
             ", \"adjusted_log10_p_value\": " + json_number(t.adjusted_log10_p_value) +
             ", \"dropped_trials\": " + std::to_string(t.dropped) + ", \"exact\": " + (t.exact ? "true" : "false") +
             "}";
    }
    return j + "], \"tests_dropping_trials\": " + std::to_string(s.tests_dropping) +
           ", \"most_dropped_trials\": " + std::to_string(s.most_dropped) + "}";
}

void write_lag_csv(FILE *f, const lag_scan &s)
{
    std::fputs("lag_a,lag_b,chi_square,dof,p_value,adjusted_p_value,log10_p_value,adjusted_log10_p_value,"
               "dropped_trials,exact\n",
               f);
    // Rows keep the order of judging, single lags first and then pairs, not the order of strength;
    // a scan without tests gives the header alone.
    for (const lag_test &t : s.tests) {
        const std::string b = t.b == 0 ? "" : std::to_string(t.b);
        std::fprintf(f, "%d,%s,%s,%d,%s,%s,%s,%s,%lld,%d\n", t.a, b.c_str(), shortest(t.chi_square, "").c_str(), t.dof,
                     shortest(t.p_value, "").c_str(), shortest(t.adjusted_p_value, "").c_str(),
                     shortest(t.log10_p_value, "").c_str(), shortest(t.adjusted_log10_p_value, "").c_str(),
                     static_cast<long long>(t.dropped), t.exact ? 1 : 0);
    }
}

}  // namespace lottery
