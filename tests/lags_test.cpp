// Tests of the scan of lags, white-box on lib/lags: the categories of
// pools worked out by hand; every test's counts against a plain recount,
// trial by trial, over random and periodic traces around the block and
// word boundaries; a trace small enough to count by hand; p-values against
// SciPy's; the scan's false alarms on fair draws, and what it finds in a
// lagged-Fibonacci generator and in a scheduler that favours the last
// winner.

#include "analysis.h"
#include "lags.h"
#include "splitmix.h"

#include <gtest/gtest.h>

#include <boost/math/distributions/chi_squared.hpp>
#include <boost/math/distributions/hypergeometric.hpp>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <limits>
#include <numeric>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using lottery::lag_categories;
using lottery::lag_counter;
using lottery::splitmix64;
using lottery::lag_row;
using lottery::lag_scan;
using lottery::lag_test;
using pool = std::vector<std::int64_t>;

// A row as the tests compare and print it.
struct row {
    int earlier_a, earlier_b;
    std::int64_t trials;
    std::vector<std::int64_t> wins;
    bool operator==(const row &) const = default;
};

void PrintTo(const row &r, std::ostream *os)
{
    *os << "{" << r.earlier_a << ", " << r.earlier_b << ", " << r.trials << ", {";
    for (std::size_t c = 0; c < r.wins.size(); c++)
        *os << (c ? ", " : "") << r.wins[c];
    *os << "}}";
}

std::vector<row> rows_of(const std::vector<lag_row> &rows)
{
    std::vector<row> out;
    for (const lag_row &r : rows)
        out.push_back({r.earlier_a, r.earlier_b, r.trials, r.wins});
    return out;
}

// --- Draws -------------------------------------------------------------------

// xoshiro256**, seeded by splitmix64.
struct xoshiro {
    std::uint64_t s[4];

    explicit xoshiro(std::uint64_t seed)
    {
        for (std::uint64_t &x : s)
            x = splitmix64(seed);
    }

    std::uint64_t next()
    {
        const std::uint64_t result = std::rotl(s[1] * 5, 7) * 9, t = s[1] << 17;
        s[2] ^= s[0];
        s[3] ^= s[1];
        s[1] ^= s[2];
        s[0] ^= s[3];
        s[2] ^= t;
        s[3] = std::rotl(s[3], 45);
        return result;
    }

    // Uniform below n, by rejection of the values past the last whole
    // multiple of n.
    std::uint64_t below(std::uint64_t n)
    {
        const std::uint64_t limit = std::numeric_limits<std::uint64_t>::max() / n * n;
        for (;;)
            if (std::uint64_t x = next(); x < limit)
                return x % n;
    }
};

// The client whose ticket range holds the draw.
std::size_t holder(const pool &tickets, std::uint64_t draw)
{
    std::uint64_t below = 0;
    for (std::size_t i = 0; i < tickets.size(); i++) {
        below += static_cast<std::uint64_t>(tickets[i]);
        if (draw < below)
            return i;
    }
    return tickets.size() - 1;
}

std::uint64_t total_of(const pool &tickets)
{
    return static_cast<std::uint64_t>(std::accumulate(tickets.begin(), tickets.end(), std::int64_t{0}));
}

// n fair lotteries.
std::vector<std::size_t> fair(const pool &tickets, std::size_t n, std::uint64_t seed)
{
    xoshiro g(seed);
    std::vector<std::size_t> winners(n);
    for (std::size_t &w : winners)
        w = holder(tickets, g.below(total_of(tickets)));
    return winners;
}

lag_scan scan_of(int lags, const pool &tickets, const std::vector<std::size_t> &winners, int threads)
{
    lag_counter counter(lags, tickets, threads);
    for (std::size_t w : winners)
        counter.add(w);
    return counter.finish();
}

// --- Categories ----------------------------------------------------------------

struct grouping_case {
    const char *name;
    pool tickets;
    std::vector<std::vector<std::size_t>> clients;
    std::vector<double> shares;
};

TEST(LagCategories, OfPoolsWorkedOutByHand)
{
    const grouping_case cases[] = {
        {"three clients, one each", {25, 100, 50}, {{0}, {1}, {2}}, {25 / 175.0, 100 / 175.0, 50 / 175.0}},
        // Total 231; a category closes once 4 x its tickets >= 231, at 58.
        // Running sums 1 3 6 11 19 32 53 87: the first closes at the 34,
        // holding 87; then 55 (under 58) and 89: 144.  Two categories.
        {"Fibonacci", {1, 2, 3, 5, 8, 13, 21, 34, 55, 89},
         {{0, 1, 2, 3, 4, 5, 6, 7}, {8, 9}}, {87 / 231.0, 144 / 231.0}},
        // Total 5050, closing at 1263: 1..50 hold 1275 (1..49 only 1225);
        // 51..71 hold 2556 - 1275 = 1281 (51..70: 1210); 72..87 hold
        // 3828 - 2556 = 1272 (72..86: 1185); the last 88..100, 1222.
        {"1 to 100", {}, {}, {1275 / 5050.0, 1281 / 5050.0, 1272 / 5050.0, 1222 / 5050.0}},
        // The first holds more than three quarters; the rest never reach a
        // quarter and the second category takes them all.
        {"one holds most", {80, 5, 5, 5, 5}, {{0}, {1, 2, 3, 4}}, {0.8, 0.2}},
        // Closing at 5: 0 0 10, then 0 10, then the rest with no tickets.
        {"clients without tickets", {0, 0, 10, 0, 10, 0, 0}, {{0, 1, 2}, {3, 4}, {5, 6}}, {0.5, 0.5, 0.0}},
        {"few clients, some without tickets", {0, 3, 0, 1}, {{0}, {1}, {2}, {3}}, {0.0, 0.75, 0.0, 0.25}},
        // Total 11, closing at 3: 1 1 1, then 1 7.
        {"concentrated at the end", {1, 1, 1, 1, 7}, {{0, 1, 2}, {3, 4}}, {3 / 11.0, 8 / 11.0}},
        // The fourth holds a quarter at its first client and, the last,
        // takes the clients after it all the same.
        {"four quarters and clients without tickets", {1, 1, 1, 1, 0, 0}, {{0}, {1}, {2}, {3, 4, 5}},
         {0.25, 0.25, 0.25, 0.25}},
        {"one client", {7}, {{0}}, {1.0}},
        {"no tickets at all", {0, 0}, {{0}, {1}}, {0.0, 0.0}},
    };
    for (const grouping_case &given : cases) {
        grouping_case c = given;
        if (c.tickets.empty()) {
            for (std::int64_t t = 1; t <= 100; t++)
                c.tickets.push_back(t);
            const std::size_t ends[] = {50, 71, 87, 100};
            std::size_t from = 0;
            for (std::size_t end : ends) {
                c.clients.emplace_back();
                for (; from < end; from++)
                    c.clients.back().push_back(from);
            }
        }
        SCOPED_TRACE(c.name);
        const lag_categories g = lottery::group_for_lags(c.tickets);
        EXPECT_EQ(g.clients, c.clients);
        ASSERT_EQ(g.shares.size(), c.shares.size());
        for (std::size_t k = 0; k < c.shares.size(); k++)
            EXPECT_DOUBLE_EQ(g.shares[k], c.shares[k]) << "category " << k;
        ASSERT_EQ(g.of_client.size(), c.tickets.size());
        for (std::size_t k = 0; k < c.clients.size(); k++)
            for (std::size_t i : c.clients[k])
                EXPECT_EQ(g.of_client[i], static_cast<int>(k)) << "client " << i;
    }
}

// --- The plain recount ----------------------------------------------------------

// A test counted the plain way: each trial's row found from the winners
// before it, its winner counted in the row.
struct plain_test {
    int a = 0, b = 0;
    double chi_square = 0;
    int dof = 0;
    double p_value = 1, log10_p_value = 0;
    std::int64_t dropped = 0;
    bool exact = false;
    std::vector<lag_row> kept;
};

// log10 of the chi-square law's upper tail: Boost's value while it holds
// digits, and past that the asymptotic series of the upper incomplete
// gamma function, Q(a, x) ~ x^(a-1) e^-x / Gamma(a) (1 + (a-1)/x +
// (a-1)(a-2)/x^2 + ...), summed while its terms fall (x far above a).
double log10_chi2_sf(double chi, int dof)
{
    const double p = boost::math::cdf(
        boost::math::complement(boost::math::chi_squared_distribution<double>(dof), chi));
    if (p > 1e-280)
        return std::log10(p);
    const double a = dof / 2.0, x = chi / 2.0;
    double term = 1, sum = 1;
    for (int n = 1; n < 100; n++) {
        const double next = term * (a - n) / x;
        if (std::abs(next) >= std::abs(term) || next == 0)
            break;
        term = next;
        sum += term;
    }
    return ((a - 1) * std::log(x) - x - std::lgamma(a) + std::log(sum)) / std::log(10.0);
}

double chi2_sf(double chi, int dof)
{
    return boost::math::cdf(boost::math::complement(boost::math::chi_squared_distribution<double>(dof), chi));
}

// Fisher's exact test of the 2 x 2 table {{x, row - x}, {column - x, ...}}
// of n trials: the chance of every table of these margins no likelier
// than this one.
double fisher(std::int64_t n, std::int64_t row, std::int64_t column, std::int64_t x)
{
    const boost::math::hypergeometric_distribution<double> law(static_cast<unsigned>(column),
                                                                static_cast<unsigned>(row), static_cast<unsigned>(n));
    const double seen = boost::math::pdf(law, static_cast<unsigned>(x)) * (1 + 1e-7);
    double p = 0;
    for (std::int64_t y = std::max<std::int64_t>(0, row + column - n); y <= std::min(row, column); y++)
        if (const double q = boost::math::pdf(law, static_cast<unsigned>(y)); q <= seen)
            p += q;
    return std::min(1.0, p);
}

// The columns are the categories that won a trial, `won` their wins over
// all of them.  The rows (k x k of them for a pair, k for a single lag, in
// order, the empty ones left out) whose trials R fall short of R x (the
// fewest wins of a column) >= 5 x (all the trials) merged, the merged one
// kept if it reaches 5; if not, compared with the one kept row by
// Fisher's test on the rarest column where a single row is kept, else
// dropped.  Then Pearson's chi-square of independence over the rows kept.
bool plain_judge(const std::vector<std::int64_t> &counts, std::size_t rows, bool pair,
                 const std::vector<std::int64_t> &won, plain_test &test)
{
    const std::size_t k = won.size();
    std::int64_t least = std::numeric_limits<std::int64_t>::max(), total = 0;
    std::size_t rarest = 0;
    for (std::size_t c = 0; c < k; c++) {
        total += won[c];
        if (won[c] > 0 && won[c] < least) {
            least = won[c];
            rarest = c;
        }
    }
    lag_row merged{-1, -1, 0, std::vector<std::int64_t>(k), {}};
    bool any_small = false;
    for (std::size_t r = 0; r < rows; r++) {
        lag_row row{static_cast<int>(pair ? r / k : r), pair ? static_cast<int>(r % k) : -1, 0,
                    std::vector<std::int64_t>(counts.begin() + static_cast<std::ptrdiff_t>(r * k),
                                              counts.begin() + static_cast<std::ptrdiff_t>((r + 1) * k)),
                    {}};
        for (std::int64_t n : row.wins)
            row.trials += n;
        if (row.trials == 0)
            continue;
        if (row.trials * least < 5 * total) {
            any_small = true;
            merged.trials += row.trials;
            for (std::size_t c = 0; c < k; c++)
                merged.wins[c] += row.wins[c];
        } else {
            test.kept.push_back(row);
        }
    }
    if (any_small && merged.trials * least >= 5 * total) {
        test.kept.push_back(merged);
    } else if (any_small && test.kept.size() == 1) {
        const lag_row &one = test.kept.front();
        test.exact = true;
        test.dof = 1;
        test.p_value = fisher(total, merged.trials, won[rarest], merged.wins[rarest]);
        test.log10_p_value = std::log10(test.p_value);
        const double x = static_cast<double>(merged.wins[rarest]), y = static_cast<double>(merged.trials) - x;
        const double z = static_cast<double>(one.wins[rarest]), w = static_cast<double>(one.trials) - z;
        test.chi_square = static_cast<double>(total) * (x * w - y * z) * (x * w - y * z) / ((x + y) * (z + w) * (x + z) * (y + w));
        test.kept.push_back(merged);
        return true;
    } else {
        test.dropped = merged.trials;
    }
    if (test.kept.size() < 2)
        return false;
    std::vector<double> column(k);
    double all = 0;
    for (const lag_row &row : test.kept) {
        all += static_cast<double>(row.trials);
        for (std::size_t c = 0; c < k; c++)
            column[c] += static_cast<double>(row.wins[c]);
    }
    int used = 0;
    for (std::size_t c = 0; c < k; c++)
        if (column[c] > 0) {
            used++;
            for (const lag_row &row : test.kept) {
                const double e = static_cast<double>(row.trials) * column[c] / all;
                test.chi_square += (static_cast<double>(row.wins[c]) - e) * (static_cast<double>(row.wins[c]) - e) / e;
            }
        }
    test.dof = (static_cast<int>(test.kept.size()) - 1) * (used - 1);
    if (test.dof == 0)
        return false;
    test.p_value = chi2_sf(test.chi_square, test.dof);
    test.log10_p_value = log10_chi2_sf(test.chi_square, test.dof);
    return true;
}

std::vector<plain_test> plain_scan(int lags, const pool &tickets, const std::vector<std::size_t> &winners)
{
    const lag_categories g = lottery::group_for_lags(tickets);
    const std::size_t k = g.shares.size(), n = winners.size(), first = static_cast<std::size_t>(lags);
    std::vector<std::size_t> cat;
    for (std::size_t w : winners)
        cat.push_back(static_cast<std::size_t>(g.of_client[w]));
    std::vector<plain_test> tests;
    if (n <= first)
        return tests;
    std::vector<std::int64_t> won(k);
    for (std::size_t t = first; t < n; t++)
        won[cat[t]]++;
    if (std::count_if(won.begin(), won.end(), [](std::int64_t w) { return w > 0; }) < 2)
        return tests;
    for (int a = 1; a <= lags; a++) {
        std::vector<std::int64_t> counts(k * k);
        for (std::size_t t = first; t < n; t++)
            counts[cat[t - static_cast<std::size_t>(a)] * k + cat[t]]++;
        plain_test test;
        test.a = a;
        if (plain_judge(counts, k, false, won, test))
            tests.push_back(test);
    }
    for (int a = 1; a <= lags; a++)
        for (int b = a + 1; b <= lags; b++) {
            std::vector<std::int64_t> counts(k * k * k);
            for (std::size_t t = first; t < n; t++) {
                const std::size_t ca = cat[t - static_cast<std::size_t>(a)], cb = cat[t - static_cast<std::size_t>(b)];
                counts[(ca * k + cb) * k + cat[t]]++;
            }
            plain_test test;
            test.a = a;
            test.b = b;
            if (plain_judge(counts, k * k, true, won, test))
                tests.push_back(test);
        }
    return tests;
}

void expect_near(double x, double y, const char *what)
{
    EXPECT_LE(std::abs(x - y), 1e-9 * std::max(std::abs(x), std::abs(y))) << what << ": " << x << " against " << y;
}

// The scan against the plain recount: the same tests in the same order,
// the same figures, the same strongest and the same rows of the first.
void expect_as_counted(const lag_scan &scan, const std::vector<plain_test> &plain, int lags, std::size_t lotteries)
{
    EXPECT_EQ(scan.max_lag, lags);
    EXPECT_EQ(scan.trials, std::max<std::int64_t>(static_cast<std::int64_t>(lotteries) - lags, 0));
    ASSERT_EQ(scan.tests.size(), plain.size());
    const double m = static_cast<double>(plain.size());
    for (std::size_t i = 0; i < plain.size(); i++) {
        const lag_test &t = scan.tests[i];
        const plain_test &p = plain[i];
        SCOPED_TRACE("test " + std::to_string(p.a) + "," + std::to_string(p.b));
        ASSERT_EQ(t.a, p.a);
        ASSERT_EQ(t.b, p.b);
        EXPECT_EQ(t.dof, p.dof);
        EXPECT_EQ(t.dropped, p.dropped);
        EXPECT_EQ(t.exact, p.exact);
        expect_near(t.chi_square, p.chi_square, "chi-square");
        expect_near(t.p_value, p.p_value, "p-value");
        expect_near(t.adjusted_p_value, std::min(1.0, p.p_value * m), "adjusted p-value");
        EXPECT_NEAR(t.log10_p_value, p.log10_p_value, 1e-9 * std::max(1.0, std::abs(p.log10_p_value)));
        EXPECT_NEAR(t.adjusted_log10_p_value, std::min(0.0, p.log10_p_value + std::log10(m)),
                    1e-9 * std::max(1.0, std::abs(p.log10_p_value)));
    }
    std::vector<std::size_t> order(plain.size());
    std::iota(order.begin(), order.end(), std::size_t{0});
    std::sort(order.begin(), order.end(), [&](std::size_t x, std::size_t y) {
        if (plain[x].log10_p_value != plain[y].log10_p_value)
            return plain[x].log10_p_value < plain[y].log10_p_value;
        if (plain[x].chi_square != plain[y].chi_square)
            return plain[x].chi_square > plain[y].chi_square;
        return x < y;
    });
    // The same strongest, but where two p-values are equal but for their
    // rounding (Fisher's p-values of two tables can be equal), in either
    // order.
    ASSERT_EQ(scan.strongest.size(), std::min<std::size_t>(5, plain.size()));
    auto plain_of = [&](const lag_test &t) -> const plain_test & {
        for (const plain_test &p : plain)
            if (p.a == t.a && p.b == t.b)
                return p;
        ADD_FAILURE() << "no plain test " << t.a << "," << t.b;
        return plain.front();
    };
    for (std::size_t i = 0; i < scan.strongest.size(); i++) {
        const plain_test &named = plain_of(scan.strongest[i]), &expected = plain[order[i]];
        if (named.a != expected.a || named.b != expected.b) {
            EXPECT_NEAR(named.log10_p_value, expected.log10_p_value, 1e-9 * std::max(1.0, std::abs(expected.log10_p_value)))
                << "strongest " << i << ": " << named.a << "," << named.b << " where " << expected.a << ","
                << expected.b;
        }
    }
    if (plain.empty())
        EXPECT_TRUE(scan.strongest_rows.empty());
    else
        EXPECT_EQ(rows_of(scan.strongest_rows), rows_of(plain_of(scan.strongest.front()).kept));
}

struct count_case {
    std::vector<int> lags;
    pool tickets;
    std::vector<std::size_t> extra;  // lotteries past the largest lag
    bool periodic = false;           // winners 0 1 ... k-1 0 1 ..., but for one in ten drawn
};

// Each case's traces scanned with 1 and 4 threads against one plain
// recount.
void expect_cases_as_counted(const std::vector<count_case> &cases)
{
    for (const count_case &given : cases) {
        pool tickets = given.tickets;
        if (tickets.empty())
            for (std::int64_t t = 1; t <= 100; t++)
                tickets.push_back(t);
        const std::size_t k = lottery::group_for_lags(tickets).shares.size();
        for (int lags : given.lags)
            for (std::size_t extra : given.extra) {
                const std::size_t n = static_cast<std::size_t>(lags) + extra;
                std::vector<std::size_t> winners = fair(tickets, n, n * 131 + tickets.size());
                std::uint64_t noise = 99;
                if (given.periodic)
                    for (std::size_t i = 0; i < n; i++)
                        if (splitmix64(noise) % 10 != 0)
                            winners[i] = i % k;
                const std::vector<plain_test> plain = plain_scan(lags, tickets, winners);
                for (int threads : {1, 4}) {
                    SCOPED_TRACE(std::to_string(k) + " categories, largest lag " + std::to_string(lags) + ", " +
                                 std::to_string(n) + " lotteries, " + std::to_string(threads) + " threads");
                    expect_as_counted(scan_of(lags, tickets, winners, threads), plain, lags, n);
                }
            }
    }
}

// Traces of the largest lag and a few more lotteries, and around the ends
// of the first words of trials.
TEST(LagCounts, AroundTheFirstWords)
{
    const std::vector<std::size_t> around = {0, 1, 2, 63, 64, 65, 200};
    expect_cases_as_counted({
        {{1, 2, 63, 64, 65, 128}, {1, 3}, around},
        {{1, 2, 63, 64, 65, 128}, {1, 2, 5}, around},
        {{1, 2, 63, 64, 65, 128}, {1, 2, 3, 6}, around},
    });
}

// Alone, a block is 4,096 lotteries; shared between threads, 65,536.
TEST(LagCounts, AcrossBlocks)
{
    const std::size_t blocks = 3 * 4096 + 17, shared = 65536 + 100;
    expect_cases_as_counted({
        {{1, 64, 128}, {1, 2, 3, 6}, {blocks}},
        {{2, 65}, {1, 3}, {blocks}},
        {{2, 65}, {1, 2, 5}, {blocks}},
        {{2, 65}, {1, 2, 3, 6}, {shared}},
    });
}

TEST(LagCounts, OfPoolsInCategories)
{
    expect_cases_as_counted({
        // 1..100 in four categories, Fibonacci in two.
        {{5, 64}, {}, {1000}},
        {{3, 40}, {1, 2, 3, 5, 8, 13, 21, 34, 55, 89}, {1000}},
        // A category without tickets (the last): it never wins.
        {{7}, {0, 0, 10, 0, 10, 0, 0}, {500}},
    });
}

// Nearly periodic winners: p-values of 0, told apart by their chi-squares.
TEST(LagCounts, OfNearlyPeriodicWinners)
{
    expect_cases_as_counted({
        {{8, 65}, {1, 1, 1, 1}, {2000}, true},
        {{3}, {1, 1}, {1000}, true},
    });
}

// A trace that no fair draw gives: winners without tickets.  The test of
// independence asks only who wins in each row, so every category that
// wins is a column, whatever its tickets.
TEST(LagCounts, EveryCategoryThatWinsIsAColumn)
{
    const pool tickets{0, 1, 2};
    std::vector<std::size_t> winners;
    xoshiro g(7);
    for (int i = 0; i < 3000; i++)
        winners.push_back(static_cast<std::size_t>(g.below(3)));
    for (int lags : {1, 6})
        for (int threads : {1, 3}) {
            SCOPED_TRACE("largest lag " + std::to_string(lags) + ", " + std::to_string(threads) + " threads");
            const lag_scan scan = scan_of(lags, tickets, winners, threads);
            expect_as_counted(scan, plain_scan(lags, tickets, winners), lags, winners.size());
            ASSERT_FALSE(scan.tests.empty());
            // Three rows of three columns: (3 - 1)(3 - 1) degrees of freedom.
            EXPECT_EQ(scan.tests.front().dof, 4);
        }
}

// --- Kernels -------------------------------------------------------------------------

// LOTTERY_LAGS_KERNEL set to `name` for the counters made in its scope.
class kernel_named {
public:
    explicit kernel_named(const char *name)
    {
        if (const char *now = std::getenv("LOTTERY_LAGS_KERNEL"); now != nullptr)
            before_ = now;
        setenv("LOTTERY_LAGS_KERNEL", name, 1);
    }
    ~kernel_named()
    {
        if (before_)
            setenv("LOTTERY_LAGS_KERNEL", before_->c_str(), 1);
        else
            unsetenv("LOTTERY_LAGS_KERNEL");
    }
    kernel_named(const kernel_named &) = delete;
    kernel_named &operator=(const kernel_named &) = delete;

private:
    std::optional<std::string> before_;
};

lag_scan scan_with(const char *kernel, int lags, const pool &tickets, const std::vector<std::size_t> &winners,
                   int threads)
{
    const kernel_named named(kernel);
    EXPECT_STREQ(lottery::lag_kernel(), kernel);
    return scan_of(lags, tickets, winners, threads);
}

// The AVX-512 kernel's tables against the scalar kernel's, on fair traces
// of an odd length, so that the last vector of trials is part empty, alone
// (blocks of 4,096 lotteries) and shared (one of 65,536).
TEST(LagKernels, AVX512CountsAsTheScalarKernelDoes)
{
    {
        const kernel_named named("avx512");
        if (std::string(lottery::lag_kernel()) != "avx512")
            GTEST_SKIP() << "no AVX-512 kernel: the processor lacks vpopcntq, or the build leaves it out";
    }
    for (const pool &tickets : {pool{1, 1}, pool{1, 2, 3}, pool{1, 1, 1, 1}})
        for (int lags : {1, 2, 63, 65, 128})
            for (int threads : {1, 4}) {
                const std::size_t n = 3 * 4096 + 2 * static_cast<std::size_t>(lags) + 1;
                SCOPED_TRACE(std::to_string(tickets.size()) + " categories, largest lag " + std::to_string(lags) +
                             ", " + std::to_string(threads) + " threads");
                const std::vector<std::size_t> winners = fair(tickets, n, n * 7 + tickets.size());
                const lag_scan scalar = scan_with("scalar", lags, tickets, winners, threads);
                const lag_scan wide = scan_with("avx512", lags, tickets, winners, threads);
                ASSERT_EQ(scalar.tables.trials, static_cast<std::int64_t>(n) - lags);
                EXPECT_EQ(wide.tables.trials, scalar.tables.trials);
                EXPECT_EQ(wide.tables.counts, scalar.tables.counts);
            }
}

// --- Counted by hand --------------------------------------------------------------

// Pool 1 1, largest lag 2, 50 lotteries:
//     01000001101010100011001001010001010100011010000100
// 48 trials (lotteries 2 to 49), 31 won by client 1 and 17 by client 2:
// a row is small below 15 trials (R x 17 < 5 x 48).
// Lag 1: after a 1, 30 trials (16, 14); after a 2, 18 (15, 3).
// Lag 2: 30 (20, 10) and 18 (11, 7).
// Pair (1, 2), rows (1 before, 2 before): (1, 1) 15 (8, 7); (1, 2) 15
//   (8, 7); (2, 1) 15 (12, 3); (2, 2) 3 (3, 0), small, alone, dropped.
// Each test: Pearson's chi-square of independence of its table.  Three
// tests: the adjusted p-values are 3 p.
TEST(LagHand, ATraceCountedByHand)
{
    const std::string text = "01000001101010100011001001010001010100011010000100";
    std::vector<std::size_t> winners;
    for (char c : text)
        winners.push_back(static_cast<std::size_t>(c - '0'));
    struct expected {
        int a, b;
        // SciPy 1.10: chi2_contingency(table, correction=False), and
        // chi2.logsf(chi, dof) / log(10).
        double chi_square;
        int dof;
        double p_value, log10_p_value;
        std::int64_t dropped;
    };
    const expected tests[] = {
        // [[16, 14], [15, 3]]
        {1, 0, 4.426565464895636, 1, 0.03538364093125688, -1.4511974807819357, 0},
        // [[20, 10], [11, 7]]
        {2, 0, 0.15180265654648956, 1, 0.69681859325127, -0.15688026954072887, 0},
        // [[8, 7], [8, 7], [12, 3]]
        {1, 2, 3.0252100840336134, 2, 0.22033524710889105, -0.6569160230469356, 3},
    };
    for (int threads : {1, 2}) {
        const lag_scan scan = scan_of(2, {1, 1}, winners, threads);
        EXPECT_EQ(scan.trials, 48);
        ASSERT_EQ(scan.tests.size(), 3u);
        for (std::size_t i = 0; i < 3; i++) {
            const lag_test &t = scan.tests[i];
            SCOPED_TRACE(i);
            EXPECT_EQ(t.a, tests[i].a);
            EXPECT_EQ(t.b, tests[i].b);
            EXPECT_NEAR(t.chi_square, tests[i].chi_square, 1e-12);
            EXPECT_EQ(t.dof, tests[i].dof);
            EXPECT_NEAR(t.p_value, tests[i].p_value, 1e-14);
            EXPECT_NEAR(t.log10_p_value, tests[i].log10_p_value, 1e-12);
            EXPECT_NEAR(t.adjusted_p_value, std::min(1.0, 3 * tests[i].p_value), 1e-14);
            EXPECT_EQ(t.dropped, tests[i].dropped);
            EXPECT_FALSE(t.exact);
        }
        EXPECT_EQ(scan.tests_dropping, 1);
        EXPECT_EQ(scan.most_dropped, 3);
        const int strongest[][2] = {{1, 0}, {1, 2}, {2, 0}};
        for (std::size_t i = 0; i < 3; i++) {
            EXPECT_EQ(scan.strongest[i].a, strongest[i][0]);
            EXPECT_EQ(scan.strongest[i].b, strongest[i][1]);
        }
        EXPECT_EQ(rows_of(scan.strongest_rows), (std::vector<row>{{0, -1, 30, {16, 14}}, {1, -1, 18, {15, 3}}}));
    }
    // The plain recount that the other tests trust, against the same
    // count by hand, down to the pair's rows.
    const std::vector<plain_test> plain = plain_scan(2, {1, 1}, winners);
    ASSERT_EQ(plain.size(), 3u);
    EXPECT_EQ(rows_of(plain[2].kept), (std::vector<row>{{0, 0, 15, {8, 7}}, {0, 1, 15, {8, 7}}, {1, 0, 15, {12, 3}}}));
}

// Bias alone is not dependence.  Pool 1 1, largest lag 4, 4,004
// lotteries drawn independently, client 1 winning 3 in 4: every row
// alike.  Counted against the shares, as the scan once did, the rows of
// lag 1 give a chi-square of about 1,000 (4,000 trials, each category
// 1/4 off its share of 1/2: 4,000 x 2 x (1/4)^2 / (1/2)); against each
// other they give no test below 0.05 once adjusted.
TEST(LagHand, BiasAloneIsNotDependence)
{
    xoshiro g(11);
    std::vector<std::size_t> winners;
    for (int i = 0; i < 4004; i++)
        winners.push_back(g.below(4) < 3 ? 0 : 1);
    const lag_scan scan = scan_of(4, {1, 1}, winners, 1);
    ASSERT_EQ(scan.tests.size(), 10u);
    EXPECT_EQ(rows_of(scan.strongest_rows).size(), scan.strongest.front().b == 0 ? 2u : 4u);
    double against_shares = 0;
    for (const lag_row &r : scan.strongest_rows)
        for (std::int64_t n : r.wins) {
            const double e = static_cast<double>(r.trials) / 2;
            against_shares += (static_cast<double>(n) - e) * (static_cast<double>(n) - e) / e;
        }
    EXPECT_GT(against_shares, 800);
    for (const lag_test &t : scan.tests) {
        EXPECT_LT(t.chi_square, 20) << t.a << "," << t.b;
        EXPECT_GT(t.adjusted_p_value, 0.05) << t.a << "," << t.b;
    }
}

// Pool 1 1, largest lag 1, 501 lotteries, client 2 winning but every
// tenth; 500 trials.  With client 1 at 0, 10, ..., 500: 50 wins in the
// trials and 50 trials after it, 50 x 50 = 5 x 500, a row kept on the
// boundary: [[0, 50], [50, 400]].  With the first lottery client 2's:
// the row after client 1 holds 49 trials, small; a single row is kept
// and the small one is compared with it by Fisher's test,
// [[0, 49], [50, 401]].
TEST(LagHand, ARowOnTheBoundaryIsKeptAndOneBelowComparedExactly)
{
    struct expected {
        bool first_is_client_1;
        bool exact;
        // SciPy 1.10: chi2_contingency(table, correction=False) and
        // fisher_exact(table)
        double chi_square, p_value;
        std::vector<row> rows;
    };
    const expected cases[] = {
        {true, false, 6.172839506172839, 0.012972622999043611, {{0, -1, 50, {0, 50}}, {1, -1, 450, {50, 400}}}},
        {false, true, 6.035969450603597, 0.009506723068878032, {{1, -1, 451, {50, 401}}, {-1, -1, 49, {0, 49}}}},
    };
    for (const expected &e : cases) {
        SCOPED_TRACE(e.exact ? "exact" : "kept");
        std::vector<std::size_t> winners(501, 1);
        for (std::size_t i = 0; i <= 500; i += 10)
            winners[i] = 0;
        if (!e.first_is_client_1)
            winners[0] = 1;
        const lag_scan scan = scan_of(1, {1, 1}, winners, 1);
        ASSERT_EQ(scan.tests.size(), 1u);
        const lag_test &t = scan.tests.front();
        EXPECT_EQ(t.exact, e.exact);
        EXPECT_EQ(t.dof, 1);
        EXPECT_EQ(t.dropped, 0);
        EXPECT_NEAR(t.chi_square, e.chi_square, 1e-12);
        EXPECT_NEAR(t.p_value / e.p_value, 1, 1e-10);
        EXPECT_NEAR(t.log10_p_value, std::log10(e.p_value), 1e-10);
        EXPECT_EQ(rows_of(scan.strongest_rows), e.rows);
    }
}

// --- p-values -----------------------------------------------------------------------

TEST(LagPValues, AgreeWithSciPy)
{
    struct point {
        double chi_square;
        int dof;
        double p_value;  // SciPy 1.10's chi2.sf(chi_square, dof)
    };
    const point points[] = {
        {3, 1, 0.08326451666355042},     {0.5, 2, 0.7788007830714049},  {40, 30, 0.10486428110798468},
        {12.5, 12, 0.4064040340360133},  {1000, 900, 0.010994608942135844}, {0.001, 1, 0.9747728793699604},
        {250, 18, 8.155005661066445e-43}, {700, 9, 6.916357838795454e-145},
    };
    for (const point &p : points)
        EXPECT_NEAR(lottery::chi_square_p_value(p.chi_square, p.dof) / p.p_value, 1, 1e-12)
            << p.chi_square << " on " << p.dof;
}

// --- Ranking --------------------------------------------------------------------------

// A generator that repeats every 128 lotteries, over four categories:
// the winner 128 before decides the winner, in lag 128 alone (9 degrees
// of freedom) as in every pair with it (45), with the same chi-square,
// 3 x the trials.  The p-values all underflow to 0; their logarithms
// name the single lag.
TEST(LagRanking, APeriodOf128IsNamedByLag128Alone)
{
    const pool tickets{1, 1, 1, 1};
    const std::vector<std::size_t> period = fair(tickets, 128, 5);
    std::vector<std::size_t> winners;
    for (std::size_t i = 0; i < 128 * 40; i++)
        winners.push_back(period[i % 128]);
    const lag_scan scan = scan_of(128, tickets, winners, 4);
    ASSERT_FALSE(scan.strongest.empty());
    const lag_test &top = scan.strongest.front();
    EXPECT_EQ(top.a, 128);
    EXPECT_EQ(top.b, 0);
    EXPECT_EQ(top.dof, 9);
    EXPECT_EQ(top.p_value, 0);
    // 3 x 4,992 trials on 9 degrees: R's pchisq(14976, 9, lower.tail =
    // FALSE, log.p = TRUE) / log(10).
    EXPECT_NEAR(top.log10_p_value, -3239.5022413, 1e-6);
    EXPECT_LT(top.adjusted_log10_p_value, -3000);
    for (std::size_t i = 1; i < scan.strongest.size(); i++)
        EXPECT_EQ(scan.strongest[i].b, 128) << i;
}

// --- Edges -------------------------------------------------------------------------------

TEST(LagEdges, TracesOfTheLargestLagAndOneMore)
{
    struct edge {
        int lags;
        pool tickets;
        std::size_t lotteries;
        std::int64_t trials;
    };
    const edge edges[] = {
        {3, {1, 1}, 0, 0},   {3, {1, 1}, 2, 0},   {3, {1, 1}, 3, 0}, {3, {1, 1}, 4, 1},
        {128, {1, 2, 3, 4}, 128, 0}, {128, {1, 2, 3, 4}, 129, 1},
        {1, {5}, 1000, 999},  // one client: one category, no degree of freedom
        {4, {0, 0, 9}, 100, 96},  // one category with tickets
    };
    for (const edge &e : edges)
        for (int threads : {1, 4}) {
            SCOPED_TRACE(std::to_string(e.lotteries) + " lotteries, largest lag " + std::to_string(e.lags) + ", " +
                         std::to_string(e.tickets.size()) + " clients");
            const lag_scan scan = scan_of(e.lags, e.tickets, fair(e.tickets, e.lotteries, 3), threads);
            EXPECT_EQ(scan.max_lag, e.lags);
            EXPECT_EQ(scan.trials, e.trials);
            EXPECT_EQ(scan.categories.clients, lottery::group_for_lags(e.tickets).clients);
            // A single trial is a row far too small to keep.
            EXPECT_TRUE(scan.tests.empty());
            EXPECT_TRUE(scan.strongest.empty());
            EXPECT_TRUE(scan.strongest_rows.empty());
        }
}

TEST(LagEdges, LargestLagOutsideTheRangeIsRefused)
{
    for (int lags : {0, -1, lottery::max_lag + 1})
        EXPECT_THROW(lag_counter(lags, {1, 1}, 1), std::invalid_argument) << lags;
    EXPECT_THROW(lottery::group_for_lags({1, -1}), std::invalid_argument);
}

// --- False alarms and power ----------------------------------------------------------

// Runs f(0) .. f(n - 1) on every processor.
void for_each_index(std::size_t n, const std::function<void(std::size_t)> &f)
{
    std::atomic<std::size_t> next{0};
    std::vector<std::thread> threads;
    for (unsigned i = 0; i < std::max(1u, std::thread::hardware_concurrency()); i++)
        threads.emplace_back([&] {
            for (std::size_t j; (j = next++) < n;)
                f(j);
        });
    for (std::thread &t : threads)
        t.join();
}

double smallest_adjusted(const lag_scan &scan)
{
    return scan.strongest.empty() ? 1.0 : scan.strongest.front().adjusted_p_value;
}

// Fair lotteries: the scan's smallest adjusted p-value falls below 0.05 in
// at most 6 % of the traces (Bonferroni's bound is 5 %, less where the
// tests are correlated) and in at least 0.5 % (the scan is alive).
TEST(LagCalibration, FairDrawsRaiseFewAlarms)
{
    struct setting {
        std::size_t traces, lotteries;
    };
    const setting settings[] = {{1000, 1000}, {300, 10000}};
    const pool pools[] = {{25, 100, 50}, {1, 3}, {1, 2, 3, 5, 8, 13, 21, 34, 55, 89}};
    for (const pool &tickets : pools)
        for (const setting &s : settings) {
            std::vector<double> smallest(s.traces);
            for_each_index(s.traces, [&](std::size_t i) {
                const std::vector<std::size_t> winners = fair(tickets, s.lotteries, 1000003 * i + s.lotteries);
                smallest[i] = smallest_adjusted(scan_of(40, tickets, winners, 1));
            });
            const auto alarms = std::count_if(smallest.begin(), smallest.end(), [](double p) { return p < 0.05; });
            const double rate = static_cast<double>(alarms) / static_cast<double>(s.traces);
            SCOPED_TRACE(std::to_string(tickets.size()) + " clients, " + std::to_string(s.traces) + " traces of " +
                         std::to_string(s.lotteries));
            EXPECT_LE(rate, 0.06);
            EXPECT_GE(rate, 0.005);
            std::printf("[ lags     ] %zu clients, %zu traces of %zu: %.1f %% below 0.05\n", tickets.size(), s.traces,
                        s.lotteries, 100 * rate);
        }
}

// A lagged-Fibonacci generator, x[n] = x[n - 5] + x[n - 17] mod 2^32, its
// high 31 bits taken modulo the ticket total: the winner follows from the
// draws 5 and 17 before, and the earlier winners' categories carry some
// of them.
std::vector<std::size_t> lagged_fibonacci(const pool &tickets, std::size_t n, std::uint64_t seed)
{
    std::vector<std::uint32_t> x(17);
    for (std::uint32_t &v : x)
        v = static_cast<std::uint32_t>(splitmix64(seed) >> 32);
    std::vector<std::size_t> winners;
    for (std::size_t i = 0; i < n; i++) {
        const std::uint32_t v = x[x.size() - 5] + x[x.size() - 17];
        x.push_back(v);
        winners.push_back(holder(tickets, (v >> 1) % total_of(tickets)));
    }
    return winners;
}

TEST(LagPower, FindsTheTapsOfALaggedFibonacciGenerator)
{
    const pool pools[] = {{25, 100, 50}, {1, 3}};
    for (const pool &tickets : pools)
        for (std::uint64_t seed = 1; seed <= 5; seed++) {
            SCOPED_TRACE(std::to_string(tickets.size()) + " clients, seed " + std::to_string(seed));
            const lag_scan scan = scan_of(40, tickets, lagged_fibonacci(tickets, 1000, seed), 1);
            ASSERT_FALSE(scan.strongest.empty());
            EXPECT_EQ(scan.strongest.front().a, 5);
            EXPECT_EQ(scan.strongest.front().b, 17);
            EXPECT_LT(scan.strongest.front().adjusted_p_value, 0.05);
        }
}

// The last winner wins again with its share and 0.02 more; otherwise the
// others draw by their shares among themselves.
std::vector<std::size_t> favouring_the_last(const pool &tickets, std::size_t n, std::uint64_t seed)
{
    xoshiro g(seed);
    const double total = static_cast<double>(total_of(tickets));
    std::vector<std::size_t> winners{holder(tickets, g.below(total_of(tickets)))};
    while (winners.size() < n) {
        const std::size_t last = winners.back();
        const double stay = static_cast<double>(tickets[last]) / total + 0.02;
        if (static_cast<double>(g.next() >> 11) * 0x1p-53 < stay) {
            winners.push_back(last);
            continue;
        }
        pool others = tickets;
        others[last] = 0;
        winners.push_back(holder(others, g.below(total_of(others))));
    }
    return winners;
}

TEST(LagPower, FindsASchedulerThatFavoursTheLastWinner)
{
    const pool tickets{25, 100, 50};
    for (std::uint64_t seed = 1; seed <= 3; seed++) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        const lag_scan scan = scan_of(40, tickets, favouring_the_last(tickets, 100000, seed), 4);
        ASSERT_GE(scan.tests.size(), 40u);
        auto stronger = [](const lag_test &x, const lag_test &y) { return x.p_value < y.p_value; };
        const auto single = std::min_element(scan.tests.begin(), scan.tests.begin() + 40, stronger);
        ASSERT_EQ(single->b, 0);
        EXPECT_EQ(single->a, 1);
        EXPECT_LT(smallest_adjusted(scan), 0.05);
    }
}

}  // namespace
