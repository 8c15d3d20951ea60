// Tests of the absolute error's arithmetic, white-box on study_error:
// de Moivre's figure for the binomial law against a direct sum over the
// law and against values worked out to 50 digits; stride scheduling's
// wins and largest errors against a plain run of its rule, decision by
// decision; and the bound that rule keeps its error within.

#include "error.h"
#include "kit.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <numeric>
#include <ostream>
#include <random>
#include <string>
#include <vector>

namespace {

using pool = std::vector<std::int64_t>;

// Floor of n t / T, for n t past 64 bits.
std::int64_t floor_share(std::int64_t n, std::int64_t t, std::int64_t total)
{
    return static_cast<std::int64_t>(static_cast<study::wide>(n) * static_cast<study::wide>(t) /
                                     static_cast<study::wide>(total));
}

std::int64_t magnitude(std::int64_t x) { return x < 0 ? -x : x; }

// --- Whole errors --------------------------------------------------------

struct deviation_case {
    std::int64_t wins, n, tickets, total;
    study::wide deviation;
};

TEST(AbsDeviation, IsExactPastSixtyFourBits)
{
    const std::int64_t big = std::int64_t{1} << 62;
    const deviation_case cases[] = {
        {3, 10, 1, 3, 1},                              // 9 - 10
        {0, 5, 2, 7, 10},                              // nothing won of 10/7
        {4, 7, 4, 7, 0},                               // on its share exactly
        {big, big, 1, 3, study::wide{1} << 63},        // 3 * 2^62 - 2^62
        {big, std::int64_t{1} << 61, std::int64_t{1} << 41, std::int64_t{1} << 40, 0},  // 2^102 both
        {0, big, big, 1, study::wide{1} << 124},       // 2^124, far past 64 bits
    };
    for (const deviation_case &c : cases) {
        SCOPED_TRACE("wins " + std::to_string(c.wins) + " of " + std::to_string(c.n) + " at " +
                     std::to_string(c.tickets) + "/" + std::to_string(c.total));
        EXPECT_TRUE(study::abs_deviation(c.wins, c.n, c.tickets, c.total) == c.deviation);
        EXPECT_DOUBLE_EQ(study::abs_error(c.wins, c.n, c.tickets, c.total),
                         static_cast<double>(c.deviation) / static_cast<double>(c.total));
    }
    EXPECT_DOUBLE_EQ(study::abs_error(1, 3, 1, 2), 0.5);
    // Deviations 10 in all, in halves of a win, over 5 counts: 1 win.
    EXPECT_DOUBLE_EQ(study::mean_abs_error(10, 2, 5), 1.0);
    EXPECT_DOUBLE_EQ(study::mean_abs_error(study::wide{1} << 100, std::int64_t{1} << 40, std::int64_t{1} << 20),
                     std::ldexp(1.0, 40));
}

// --- De Moivre's figure --------------------------------------------------

// E|X - n p| by summing |k - n p| over the binomial law.  The chances are
// built outward from the mode by their ratio, P(k + 1) / P(k) =
// (n - k) p / ((k + 1) q), and scaled to sum to 1 at the end, so no
// factorial is ever formed; |k - n p| is |k T - n t| / T in whole numbers.
long double direct_abs_error(std::int64_t n, std::int64_t t, std::int64_t total)
{
    if (n <= 0 || t == 0 || t == total)
        return 0;
    const long double p = static_cast<long double>(t) / static_cast<long double>(total);
    const long double q = static_cast<long double>(total - t) / static_cast<long double>(total);
    const std::int64_t mode = floor_share(n + 1, t, total);
    std::vector<long double> chance(static_cast<std::size_t>(n) + 1, 0);
    chance[static_cast<std::size_t>(mode)] = 1;
    for (std::int64_t k = mode; k < n; k++)
        chance[static_cast<std::size_t>(k + 1)] = chance[static_cast<std::size_t>(k)] *
                                                  static_cast<long double>(n - k) * p /
                                                  (static_cast<long double>(k + 1) * q);
    for (std::int64_t k = mode; k > 0; k--)
        chance[static_cast<std::size_t>(k - 1)] = chance[static_cast<std::size_t>(k)] * static_cast<long double>(k) *
                                                  q / (static_cast<long double>(n - k + 1) * p);
    long double mass = 0, error = 0;
    for (std::int64_t k = 0; k <= n; k++) {
        const long double c = chance[static_cast<std::size_t>(k)];
        mass += c;
        error += c * static_cast<long double>(magnitude(k * total - n * t)) / static_cast<long double>(total);
    }
    return error / mass;
}

struct law {
    std::int64_t n, tickets, total;
};

std::string name_of(const law &l)
{
    return "n=" + std::to_string(l.n) + " p=" + std::to_string(l.tickets) + "/" + std::to_string(l.total);
}

void PrintTo(const law &l, std::ostream *os) { *os << name_of(l); }

class DeMoivre : public testing::TestWithParam<law> {};

TEST_P(DeMoivre, IsTheDirectSumOverTheLaw)
{
    const law l = GetParam();
    SCOPED_TRACE(name_of(l));
    const long double want = direct_abs_error(l.n, l.tickets, l.total);
    const double got = study::binomial_abs_error(l.n, l.tickets, l.total);
    EXPECT_NEAR(got, static_cast<double>(want), 1e-12 * static_cast<double>(want));
    if (l.n == 1) {
        // One trial: |X - p| is q with chance p and p with chance q.
        const double p = static_cast<double>(l.tickets) / static_cast<double>(l.total);
        EXPECT_NEAR(got, 2 * p * (1 - p), 1e-15);
    }
}

INSTANTIATE_TEST_SUITE_P(Laws, DeMoivre,
                         testing::Values(law{1, 1, 2}, law{1, 1, 3}, law{1, 2, 3}, law{1, 1, 1000000},
                                         law{2, 1, 2}, law{2, 1, 3}, law{2, 2, 3}, law{3, 1, 3}, law{7, 1, 7},
                                         law{10, 1, 2}, law{175, 25, 175}, law{176, 25, 175}, law{1000, 1, 1000000},
                                         law{1000, 999999, 1000000}, law{1000, 1, 7}, law{1001, 1, 2},
                                         law{2500, 999, 1000}, law{3000, 100, 175}, law{4096, 1, 3},
                                         law{5000, 1, 2}));

TEST(DeMoivreDegenerate, IsZeroWithoutTrialsOrWithoutChance)
{
    const law cases[] = {{100, 0, 5}, {100, 5, 5}, {1, 0, 1}, {1, 1, 1}, {0, 1, 3}, {0, 0, 3}};
    for (const law &l : cases) {
        SCOPED_TRACE(name_of(l));
        EXPECT_EQ(study::binomial_abs_error(l.n, l.tickets, l.total), 0.0);
    }
}

struct worked_law {
    law l;
    double value;
};

void PrintTo(const worked_law &w, std::ostream *os) { *os << name_of(w.l); }

class DeMoivreLarge : public testing::TestWithParam<worked_law> {};

TEST_P(DeMoivreLarge, IsTheFigureWorkedOutToFiftyDigits)
{
    const worked_law w = GetParam();
    SCOPED_TRACE(name_of(w.l));
    EXPECT_NEAR(study::binomial_abs_error(w.l.n, w.l.tickets, w.l.total), w.value, 1e-9 * w.value);
}

// Worked out with mpmath at mp.dps = 50 from the closed form
// E|X - n p| = 2 m C(n, m) p^m q^(n - m + 1), m = floor(n p) + 1, as
// exp(log(2 m) + loggamma(n + 1) - loggamma(m + 1) - loggamma(n - m + 1)
// + m log p + (n - m + 1) log q), and again at mp.dps = 80 with mpmath's
// binomial(n, m) and powers: the two agree to the 20 digits kept here.
// At n = 1000 the same form agreed with mpmath's direct sum over the law
// to 1e-47.  The last three are three of the others with p and q swapped,
// each worked out afresh: n - X is binomial with chance q, and
// |X - n p| = |(n - X) - n q|, so their figures are the same.
INSTANTIATE_TEST_SUITE_P(
    Laws, DeMoivreLarge,
    testing::Values(worked_law{{1000000, 25, 175}, 279.20140822841747818},
                    worked_law{{1000000, 1, 3}, 376.12646739149439678},
                    worked_law{{1000000, 1, 1000000}, 0.73575851446329018857},
                    worked_law{{1000000000, 25, 175}, 8829.124616814517581},
                    worked_law{{1000000000, 1, 3}, 11894.160776829757591},
                    worked_law{{1000000000, 1, 1000000}, 25.229210082828494958},
                    worked_law{{2147483647, 25, 175}, 12938.459756260881743},
                    worked_law{{2147483647, 1, 3}, 17430.054189891548391},
                    worked_law{{2147483647, 1, 1000000}, 36.975425156619483282},
                    worked_law{{1000000000, 2, 3}, 11894.160776829757591},
                    worked_law{{2147483647, 150, 175}, 12938.459756260881743},
                    worked_law{{2147483647, 999999, 1000000}, 36.975425156619483282}));

// --- Stride scheduling ---------------------------------------------------

// Stride scheduling run by its rule, one decision at a time: after w wins
// a client's pass is (w + 1) / t, and the decision goes to the smallest
// pass, the first in list order on a tie, passes compared by
// cross-multiplying.  Clients without tickets are never looked at.
class stride_run {
public:
    explicit stride_run(const pool &tickets) : tickets_(tickets), wins_(tickets.size(), 0) {}

    void decide()
    {
        std::size_t best = tickets_.size();
        for (std::size_t i = 0; i < tickets_.size(); i++) {
            if (tickets_[i] == 0)
                continue;
            if (best == tickets_.size() || (wins_[i] + 1) * tickets_[best] < (wins_[best] + 1) * tickets_[i])
                best = i;
        }
        wins_[best]++;
        decisions_++;
    }

    const pool &wins() const { return wins_; }
    std::int64_t decisions() const { return decisions_; }

    // Client i's error times the total: W T - n t.
    std::int64_t deviation(std::size_t i) const
    {
        return wins_[i] * total_of(tickets_) - decisions_ * tickets_[i];
    }

    static std::int64_t total_of(const pool &tickets)
    {
        return std::accumulate(tickets.begin(), tickets.end(), std::int64_t{0});
    }

private:
    pool tickets_, wins_;
    std::int64_t decisions_ = 0;
};

// Decisions after which the schedule starts over: the total over the
// tickets' greatest common divisor.
std::int64_t period_of(const pool &tickets)
{
    std::int64_t divisor = 0;
    for (std::int64_t t : tickets)
        divisor = std::gcd(divisor, t);
    return stride_run::total_of(tickets) / divisor;
}

std::size_t holders_of(const pool &tickets)
{
    const auto holds = [](std::int64_t t) { return t > 0; };
    return static_cast<std::size_t>(std::count_if(tickets.begin(), tickets.end(), holds));
}

// `count` clients of 1 to `most` tickets, the same for the same seed.
pool varied(std::size_t count, std::uint64_t seed, std::uint64_t most)
{
    std::mt19937_64 draw(seed);
    pool tickets(count);
    for (std::int64_t &t : tickets)
        t = static_cast<std::int64_t>(1 + draw() % most);
    return tickets;
}

pool without_tickets_at(pool tickets, const std::vector<std::size_t> &at)
{
    for (std::size_t i : at)
        tickets[i] = 0;
    return tickets;
}

struct stride_pool {
    std::string name;
    pool tickets;
};

void PrintTo(const stride_pool &p, std::ostream *os) { *os << testing::PrintToString(p.tickets); }

class StridePool : public testing::TestWithParam<stride_pool> {};

TEST_P(StridePool, WinsAreThoseOfThePlainRule)
{
    const pool &tickets = GetParam().tickets;
    stride_run run(tickets);
    const std::int64_t last = 3 * stride_run::total_of(tickets);
    for (std::int64_t n = 0; n <= last; n++) {
        if (n > 0)
            run.decide();
        const pool got = study::stride_wins(tickets, n);
        if (got != run.wins()) {
            ADD_FAILURE() << "after " << n << " decisions: got " << testing::PrintToString(got) << ", the rule gives "
                          << testing::PrintToString(run.wins());
            return;
        }
    }
}

TEST_P(StridePool, LargestErrorIsThatOfThePlainRule)
{
    const pool &tickets = GetParam().tickets;
    const std::int64_t total = stride_run::total_of(tickets), period = period_of(tickets);
    // Short of a period, one period, and past it by parts of one.
    std::vector<std::int64_t> ends = {1, 2, 3, period / 2, period - 1, period, period + 1, 2 * period + period / 2,
                                      3 * period};
    std::sort(ends.begin(), ends.end());
    ends.erase(std::unique(ends.begin(), ends.end()), ends.end());
    ends.erase(std::remove_if(ends.begin(), ends.end(), [](std::int64_t n) { return n < 1; }), ends.end());

    EXPECT_EQ(study::stride_max_abs_error(tickets, 0), std::vector<double>(tickets.size(), 0.0));
    stride_run run(tickets);
    std::vector<std::int64_t> largest(tickets.size(), 0);
    for (std::int64_t end : ends) {
        while (run.decisions() < end) {
            run.decide();
            for (std::size_t i = 0; i < tickets.size(); i++)
                largest[i] = std::max(largest[i], magnitude(run.deviation(i)));
        }
        const std::vector<double> got = study::stride_max_abs_error(tickets, end);
        ASSERT_EQ(got.size(), tickets.size());
        for (std::size_t i = 0; i < tickets.size(); i++) {
            SCOPED_TRACE("over " + std::to_string(end) + " decisions, client " + std::to_string(i + 1));
            EXPECT_DOUBLE_EQ(got[i], static_cast<double>(largest[i]) / static_cast<double>(total));
        }
    }
}

// The running maximum at points spaced as the fan's are, with every
// decision up to a point looked at: short of a period, across it and far
// past it.
TEST_P(StridePool, RunningMaximumIsThatOfThePlainRule)
{
    const pool &tickets = GetParam().tickets;
    const std::int64_t total = stride_run::total_of(tickets), period = period_of(tickets);
    std::vector<std::int64_t> points;
    for (std::int64_t n = 1; n <= 3 * period + 5; n = n < 10 ? n + 1 : n + n / 3)
        points.push_back(n);
    points.push_back(100 * period + 1);

    const std::vector<std::vector<double>> got = study::stride_running_max(tickets, points).error;
    ASSERT_EQ(got.size(), points.size());
    stride_run run(tickets);
    std::vector<std::int64_t> largest(tickets.size(), 0);
    for (std::size_t j = 0; j < points.size(); j++) {
        // Past three periods every error has long taken its largest value.
        while (run.decisions() < std::min(points[j], 3 * period)) {
            run.decide();
            for (std::size_t i = 0; i < tickets.size(); i++)
                largest[i] = std::max(largest[i], magnitude(run.deviation(i)));
        }
        ASSERT_EQ(got[j].size(), tickets.size());
        for (std::size_t i = 0; i < tickets.size(); i++) {
            SCOPED_TRACE("at " + std::to_string(points[j]) + " decisions, client " + std::to_string(i + 1));
            EXPECT_DOUBLE_EQ(got[j][i], static_cast<double>(largest[i]) / static_cast<double>(total));
            if (j > 0) {
                EXPECT_GE(got[j][i], got[j - 1][i]);
            }
        }
    }
    EXPECT_EQ(got.back(), study::stride_max_abs_error(tickets, points.back()));
}

// Client i's error W - n p stays above -1, as it always holds at least
// floor(n p) wins, and at most (k - 1) p, k the clients holding tickets:
// just as i takes its w-th turn every other client j has a pass
// (W_j + 1) / t_j no smaller than i's, w / t_i, so n >= w T / t_i - (k - 1).
// That pass is strictly larger for each j before i in the list, which
// would win the tie, so only the first client holding tickets can reach
// (k - 1) p; in whole numbers -T < W T - n t <= (k - 1) t.
TEST_P(StridePool, ErrorKeepsItsBound)
{
    const pool &tickets = GetParam().tickets;
    const std::int64_t total = stride_run::total_of(tickets);
    const std::int64_t k = static_cast<std::int64_t>(holders_of(tickets));
    const std::size_t first = static_cast<std::size_t>(
        std::find_if(tickets.begin(), tickets.end(), [](std::int64_t t) { return t > 0; }) - tickets.begin());
    stride_run run(tickets);
    const std::int64_t last = 2 * period_of(tickets) + k;
    for (std::int64_t n = 1; n <= last; n++) {
        run.decide();
        for (std::size_t i = 0; i < tickets.size(); i++) {
            const std::int64_t d = run.deviation(i), top = (k - 1) * tickets[i];
            const bool kept = tickets[i] == 0 ? d == 0 : d > -total && (i == first ? d <= top : d < top);
            if (!kept) {
                ADD_FAILURE() << "after " << n << " decisions client " << i + 1 << " of " << tickets[i]
                              << " tickets has W T - n t = " << d << ", outside (" << -total << ", " << top << "]";
                return;
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Pools, StridePool,
    testing::Values(stride_pool{"Even3", {1, 1, 1}}, stride_pool{"Ties224", {2, 2, 4}},
                    stride_pool{"ZeroBetween", {3, 0, 3}}, stride_pool{"ZeroFirst", {0, 5, 2}},
                    stride_pool{"OneClient", {7}}, stride_pool{"OneOfThreeHoldsTickets", {0, 4, 0}},
                    stride_pool{"Pool25_100_50", {25, 100, 50}}, stride_pool{"Coprime7_11_13", {7, 11, 13}},
                    stride_pool{"BigClient1000", {1000, 1, 1, 1}}, stride_pool{"BigLast", {1, 1, 1, 1000}},
                    stride_pool{"BigAmongOnes", {100, 1, 1, 1, 1, 1}},
                    stride_pool{"Varied40WithZeros", without_tickets_at(varied(40, 1, 60), {3, 17, 39})},
                    stride_pool{"Varied50", varied(50, 2, 40)}),
    kit::case_name());

TEST(StrideKnown, ErrorOn25_100_50StaysUnderOneWin)
{
    const pool tickets = {25, 100, 50};
    stride_run run(tickets);
    for (std::int64_t n = 1; n <= 700; n++) {
        run.decide();
        for (std::size_t i = 0; i < tickets.size(); i++)
            ASSERT_LT(magnitude(run.deviation(i)), 175) << "after " << n << " decisions, client " << i + 1;
    }
    for (std::int64_t end : {7, 8, 100, 1000}) {
        SCOPED_TRACE("over " + std::to_string(end) + " decisions");
        const std::vector<double> got = study::stride_max_abs_error(tickets, end);
        ASSERT_EQ(got.size(), 3u);
        EXPECT_DOUBLE_EQ(got[0], 4.0 / 7);
        EXPECT_DOUBLE_EQ(got[1], 6.0 / 7);
        EXPECT_DOUBLE_EQ(got[2], 5.0 / 7);
    }
}

// The large client wins the first 99 decisions on passes below 1, then
// ties the five small ones at pass 1 and wins that too: W = 100 after 100
// decisions, n p = 10000 / 105, an error of 500 / 105 = (k - 1) p.
TEST(StrideKnown, BigClientAmongOnesReachesTheUpperEnd)
{
    const pool tickets = {100, 1, 1, 1, 1, 1};
    EXPECT_EQ(study::stride_wins(tickets, 99), (pool{99, 0, 0, 0, 0, 0}));
    EXPECT_EQ(study::stride_wins(tickets, 100), (pool{100, 0, 0, 0, 0, 0}));
    EXPECT_EQ(study::stride_wins(tickets, 101), (pool{100, 1, 0, 0, 0, 0}));
    EXPECT_TRUE(study::abs_deviation(100, 100, 100, 105) == 5 * 100);
    // The largest errors, worked out in exact fractions by running the rule.
    const double want[] = {5.0 * 100 / 105, 20.0 / 21, 101.0 / 105, 34.0 / 35, 103.0 / 105, 104.0 / 105};
    for (std::int64_t end : {100, 105, 1000}) {
        const std::vector<double> got = study::stride_max_abs_error(tickets, end);
        ASSERT_EQ(got.size(), tickets.size());
        for (std::size_t i = 0; i < tickets.size(); i++) {
            SCOPED_TRACE("over " + std::to_string(end) + " decisions, client " + std::to_string(i + 1));
            if (end == 100 && i > 0)
                continue;  // the small clients' largest errors come later
            EXPECT_DOUBLE_EQ(got[i], want[i]);
        }
    }
}

TEST(StrideDegenerate, NoTicketsNoDecisions)
{
    EXPECT_EQ(study::stride_wins({0, 0}, 10), (pool{0, 0}));
    EXPECT_EQ(study::stride_wins({}, 10), pool{});
    EXPECT_EQ(study::stride_max_abs_error({0, 0}, 10), (std::vector<double>{0, 0}));
    EXPECT_EQ(study::stride_wins({3, 4}, 0), (pool{0, 0}));
}

// --- Far along -----------------------------------------------------------

// The schedule starts over every period, each client having won its
// tickets over the divisor: after q periods and r more decisions a client
// holds q t / gcd wins and those of the first r decisions.
pool wins_by_period(const pool &tickets, std::int64_t n)
{
    const std::int64_t period = period_of(tickets), divisor = stride_run::total_of(tickets) / period;
    stride_run run(tickets);
    while (run.decisions() < n % period)
        run.decide();
    pool wins = run.wins();
    for (std::size_t i = 0; i < tickets.size(); i++)
        wins[i] += n / period * (tickets[i] / divisor);
    return wins;
}

TEST(StrideFarAlong, WinsAreThoseOfWholePeriodsAndTheRest)
{
    const std::int64_t most = std::numeric_limits<std::int64_t>::max();
    // 2^31 - 1 = 7 * 306783378 + 1, and the first decision goes to the
    // client of 100 tickets, whose pass 1/100 is the smallest.
    EXPECT_EQ(study::stride_wins({25, 100, 50}, 2147483647),
              (pool{306783378, 4 * 306783378 + 1, 2 * 306783378}));
    const struct {
        pool tickets;
        std::int64_t n;
    } cases[] = {
        {{25, 100, 50}, 2147483647},
        {{7, 11, 13}, 1000000000000000000},  // n t past 64 bits
        {{1000, 1, 1, 1}, most},
        {{6, 0, 4, 10}, most - 3},
        {without_tickets_at(varied(40, 1, 60), {3, 17, 39}), most},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.tickets) + " after " + std::to_string(c.n));
        const pool want = wins_by_period(c.tickets, c.n);
        EXPECT_EQ(study::stride_wins(c.tickets, c.n), want);
        for (std::size_t i = 0; i < c.tickets.size(); i++)
            EXPECT_GE(want[i], floor_share(c.n, c.tickets[i], stride_run::total_of(c.tickets)));
    }
}

TEST(StrideFarAlong, LargestErrorIsThatOfOnePeriod)
{
    const std::int64_t most = std::numeric_limits<std::int64_t>::max();
    EXPECT_EQ(study::stride_max_abs_error({25, 100, 50}, 2147483647), study::stride_max_abs_error({25, 100, 50}, 7));
    const std::vector<double> far = study::stride_max_abs_error({25, 100, 50}, most);
    ASSERT_EQ(far.size(), 3u);
    EXPECT_DOUBLE_EQ(far[0], 4.0 / 7);
    EXPECT_DOUBLE_EQ(far[1], 6.0 / 7);
    EXPECT_DOUBLE_EQ(far[2], 5.0 / 7);
    for (const pool &tickets : {pool{7, 11, 13}, pool{1000, 1, 1, 1}, pool{100, 1, 1, 1, 1, 1}}) {
        SCOPED_TRACE(testing::PrintToString(tickets));
        EXPECT_EQ(study::stride_max_abs_error(tickets, most), study::stride_max_abs_error(tickets, period_of(tickets)));
    }
}

// --- Within a budget of work -----------------------------------------------

struct budget_case {
    std::string name;
    pool tickets;
    study::stride_budget budget;
    std::int64_t last;  // the last point
};

KIT_PRINTS_NAME(budget_case);

class StrideBudget : public testing::TestWithParam<budget_case> {};

// The decisions the figure follows within the budget: all of them up to
// the last point or the period where (holders - 1) additions a decision
// fit, else as many as the heap's levels allow, log2 of the holders each;
// -1 for the first case, whose sweep goes one client at a time.
std::int64_t decisions_followed(const pool &tickets, const study::stride_budget &budget, std::int64_t last)
{
    const std::int64_t reach = std::min(last, period_of(tickets));
    const std::int64_t holders = static_cast<std::int64_t>(holders_of(tickets));
    if (std::max<std::int64_t>(holders - 1, 1) * reach <= budget.additions)
        return -1;
    return std::min(reach, budget.levels / static_cast<std::int64_t>(std::bit_width(static_cast<std::uint64_t>(holders))));
}

// Where the figure is exact it is the plain rule's, bit for bit; past the
// decisions followed it is the largest error over those and at the points
// up to there (taken within the period), and at most the plain rule's.
TEST_P(StrideBudget, ExactWhereFollowedAndALowerBoundPastIt)
{
    const budget_case &c = GetParam();
    const pool &tickets = c.tickets;
    const std::int64_t total = stride_run::total_of(tickets), period = period_of(tickets);
    std::vector<std::int64_t> points;
    for (std::int64_t n = 1; n < c.last; n = n < 10 ? n + 1 : n + n / 3)
        points.push_back(n);
    points.push_back(c.last);
    const std::int64_t followed = decisions_followed(tickets, c.budget, c.last);

    const study::stride_maxima got = study::stride_running_max(tickets, points, c.budget);
    ASSERT_EQ(got.error.size(), points.size());
    ASSERT_EQ(got.exact.size(), points.size());
    stride_run run(tickets);
    std::vector<std::int64_t> largest(tickets.size(), 0), swept(tickets.size(), 0), at_points(tickets.size(), 0);
    for (std::size_t j = 0; j < points.size(); j++) {
        const std::int64_t n = points[j];
        while (run.decisions() < std::min(n, period)) {
            run.decide();
            for (std::size_t i = 0; i < tickets.size(); i++) {
                largest[i] = std::max(largest[i], magnitude(run.deviation(i)));
                if (run.decisions() <= followed)
                    swept[i] = std::max(swept[i], largest[i]);
            }
        }
        const bool exact = followed < 0 || n <= followed || followed == period;
        EXPECT_EQ(got.exact[j], exact) << "at " << n;
        const std::int64_t capped = std::min(n, period);
        const pool there = wins_by_period(tickets, capped);
        for (std::size_t i = 0; i < tickets.size(); i++) {
            SCOPED_TRACE("at " + std::to_string(n) + " decisions, client " + std::to_string(i + 1));
            at_points[i] = std::max(at_points[i], magnitude(there[i] * total - capped * tickets[i]));
            const std::int64_t want = exact ? largest[i] : std::max(swept[i], at_points[i]);
            EXPECT_EQ(got.error[j][i], static_cast<double>(want) / static_cast<double>(total));
            EXPECT_LE(got.error[j][i], static_cast<double>(largest[i]) / static_cast<double>(total));
        }
    }
}

const study::stride_budget tight{0, 60};

INSTANTIATE_TEST_SUITE_P(
    Budgets, StrideBudget,
    testing::Values(budget_case{"DefaultOn25_100_50", {25, 100, 50}, {}, 30},
                    budget_case{"DefaultPastThePeriod", {7, 11, 13}, {}, 200},
                    budget_case{"DefaultWithZeros", without_tickets_at(varied(40, 1, 60), {3, 17, 39}), {}, 5000},
                    budget_case{"HeapWhereAdditionsRunOut", varied(50, 2, 40), {100, std::int64_t{1} << 40}, 3000},
                    budget_case{"HeapOneClient", {7}, {0, 1000}, 20},
                    budget_case{"LowerBoundOf50", varied(50, 2, 40), tight, 3000},
                    budget_case{"LowerBoundPastThePeriod", {100, 1, 1, 1, 1, 1}, {0, 50}, 400},
                    budget_case{"LowerBoundOfALongPeriod", {1000003, 999999, 999983}, {0, 2000}, 20000},
                    budget_case{"AdditionsJustEnough", {1000003, 999999, 999983}, {2 * 20000, 0}, 20000},
                    budget_case{"AdditionsOneShort", {1000003, 999999, 999983}, {2 * 20000 - 1, 0}, 20000}),
    kit::case_name());

// The set-up of the sweep one client at a time costs (clients - 1) a
// client that runs: with few decisions and many clients it stays within
// the additions, and a client that has not run yet has the error of its
// entitlement.
TEST(StrideBudget, ManyClientsFewDecisions)
{
    const pool tickets(100000, 3);
    const study::stride_maxima got = study::stride_running_max(tickets, {1, 2, 3});
    ASSERT_EQ(got.exact, (std::vector<bool>{true, true, true}));
    const double total = 300000;
    EXPECT_EQ(got.error[0][0], (total - 3) / total);
    EXPECT_EQ(got.error[0][1], 3 / total);
    EXPECT_EQ(got.error[2][1], (total - 6) / total);  // its turn, the second decision
    EXPECT_EQ(got.error[2][99999], 9 / total);
}

}  // namespace
