// The waits' mean and 99th percentile by the product-limit estimate, on
// the library itself: counts of waits worked out by hand, long waits kept
// in the sparse map, counts whose every wait wins exactly the share of its
// trials (where the estimate is the geometric law, cut off at the longest
// wait), and fair draws of the test's own with waits far beyond the dense
// counts.

#include "kit.h"
#include "splitmix.h"
#include "wait_chart.h"
#include "waits.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace {

using lottery::splitmix64;
using lottery::splitmix64_below;

using lottery::client_waits;
using lottery::wait_figures;
using lottery::wait_list;

// The same counts three ways: waits below 4,096 in place (the readers'
// way), all of them in the map, and below 16 in place.
std::vector<client_waits> layouts(const wait_list &complete, const wait_list &unfinished)
{
    std::vector<client_waits> out;
    for (std::size_t dense : {std::size_t{4096}, std::size_t{0}, std::size_t{16}}) {
        client_waits w{lottery::wait_counts(dense), lottery::wait_counts(dense)};
        for (const auto &[wait, count] : complete)
            w.complete.add(wait, count);
        for (const auto &[wait, count] : unfinished)
            w.unfinished.add(wait, count);
        out.push_back(w);
    }
    return out;
}

testing::AssertionResult near(double actual, double expected, double relative)
{
    if ((std::isnan(actual) && std::isnan(expected)) || std::fabs(actual - expected) <= relative * std::fabs(expected))
        return testing::AssertionSuccess();
    char text[128];
    std::snprintf(text, sizeof text, "%.17g, expected %.17g", actual, expected);
    return testing::AssertionFailure() << text;
}

struct hand_case {
    const char *name;
    wait_list complete, unfinished;
    std::int64_t tickets, total;
    double mean;        // NaN: none
    std::int64_t q99;   // -1: none
};

KIT_PRINTS_NAME(hand_case);

class ByHand : public testing::TestWithParam<hand_case> {};

TEST_P(ByHand, MeanAndPercentileAreThoseWorkedOut)
{
    const hand_case &c = GetParam();
    for (const client_waits &w : layouts(c.complete, c.unfinished)) {
        const wait_figures f = lottery::figures(w, c.tickets, c.total);
        EXPECT_TRUE(near(f.mean, c.mean, 1e-15));
        EXPECT_EQ(f.q99, c.q99);
    }
}

// S(k), the chance of a wait of k or more, is the product over j < k of
// 1 - W_j / R_j: R_j the complete waits of j or more and the unfinished
// ones longer than j, W_j the complete waits of j.  Mean: S(1) + S(2) + ...
// up to one past the longest wait with a trial; 99th percentile: the
// smallest k with S(k + 1) <= 0.01; neither where S stays above 0.01.
INSTANTIATE_TEST_SUITE_P(
    Counts, ByHand,
    testing::Values(
        // R 3 2 2 at waits 0-2, W 1 0 1: S(1..3) = 2/3, 2/3, 1/3, and no
        // trial at wait 3.
        hand_case{"complete_0_2_unfinished_3", {{0, 1}, {2, 1}}, {{3, 1}}, 1, 2, NAN, -1},
        // R 4 3 3 1 1 1 at waits 0-5, W 1 0 1 0 0 1: S(1..6) = 3/4, 3/4,
        // 1/2, 1/2, 1/2, 0.  The complete waits alone: 7/3.
        hand_case{"complete_0_2_5_unfinished_3", {{0, 1}, {2, 1}, {5, 1}}, {{3, 1}}, 1, 2, 3, 5},
        // R 4 at wait 0, W 1: S(1) = 3/4 up to S(5000); at 5000 R 3, W 1:
        // S(5001) = 1/2; the unfinished wait's trials end at 9999, the last
        // at 3e9, won: S(3e9 + 1) = 0.  Mean 5000 x 3/4 + (3e9 - 5000) / 2.
        hand_case{"long_waits", {{0, 1}, {5000, 1}, {3'000'000'000, 1}}, {{10000, 1}}, 1, 1000,
                  1'500'001'250, 3'000'000'000},
        // R 201 at wait 0, W 200: S(1) = 1/201, and so up to S(5000), where
        // the unfinished wait's trials end: mean 5000/201, 99 % at 0.
        hand_case{"fallen_at_once_then_a_long_unfinished_wait", {{0, 200}}, {{5000, 1}}, 1, 2, 5000.0 / 201, 0},
        // R 100 at wait 0, W 98: S(1) = 2/100; R 2 at wait 1, W 1: S(2) =
        // 0.01 exactly, which is enough: mean 3/100, 99 % at 1.
        hand_case{"falls_to_0_01_exactly", {{0, 98}, {1, 1}}, {{2, 1}}, 1, 2, 0.03, 1},
        // R 100 at wait 0, W 90: S(1) = 1/10; R 10 at wait 1, W 9: S(2) =
        // 1/100 again, though 0.1 x 0.1 in floating point is a little more.
        hand_case{"falls_to_0_01_as_a_product", {{0, 90}, {1, 9}}, {{2, 1}}, 1, 2, 0.11, 1},
        // One fewer: S(2) = 1/99, just above.
        hand_case{"stays_just_above_0_01", {{0, 97}, {1, 1}}, {{2, 1}}, 1, 2, NAN, -1},
        hand_case{"only_unfinished", {}, {{1000, 5}}, 1, 2, NAN, -1},
        hand_case{"no_waits", {}, {}, 1, 2, NAN, -1},
        // Every ticket: every wait 0, S(1) = 0.
        hand_case{"every_wait_0", {{0, 7}}, {}, 7, 7, 0, 0}),
    kit::case_name());

struct pattern_case {
    std::int64_t tickets, total;
    int top;  // the longest wait with a trial, plus 1
};

void PrintTo(const pattern_case &c, std::ostream *os)
{
    *os << c.tickets << "/" << c.total << " to " << c.top;
}

class Pattern : public testing::TestWithParam<pattern_case> {};

// R_j = T^(K-j) (T - t)^j trials at each wait j below K, of which W_j =
// t T^(K-j-1) (T - t)^j win: exactly the share t / T.  The complete waits
// of j are W_j; what is left, (T - t)^K, is unfinished at K.  Then S(k) =
// q^k up to S(K), so the mean is the geometric law's cut off at K,
// (q/p)(1 - q^K), and the 99th percentile the geometric law's wherever
// q^(k+1) <= 0.01 comes by k + 1 = K; the counts stay below 2^63.
TEST_P(Pattern, IsTheGeometricLawCutOffAtTheLongestWait)
{
    const pattern_case &c = GetParam();
    const std::int64_t t = c.tickets, total = c.total, lose = total - t;
    std::vector<std::int64_t> power(static_cast<std::size_t>(c.top) + 1, 1), lost(power);  // T^j, (T - t)^j
    for (std::size_t j = 1; j < power.size(); j++) {
        power[j] = power[j - 1] * total;
        lost[j] = lost[j - 1] * lose;
    }
    const std::size_t top = static_cast<std::size_t>(c.top);
    wait_list complete;
    for (std::size_t j = 0; j < top; j++)
        complete.emplace_back(static_cast<std::int64_t>(j), t * power[top - j - 1] * lost[j]);
    const wait_list unfinished = {{c.top, lost[top]}};

    const long double p = static_cast<long double>(t) / static_cast<long double>(total), q = 1 - p;
    const double mean = static_cast<double>(q / p * (1 - std::pow(q, static_cast<long double>(c.top))));
    // The smallest k with 100 (T - t)^(k+1) <= T^(k+1), in whole numbers:
    // (T - t)^(k+1) <= floor(T^(k+1) / 100).
    std::int64_t q99 = -1;
    for (std::size_t k = 0; k + 1 <= top && q99 < 0; k++)
        if (lost[k + 1] <= power[k + 1] / 100)
            q99 = static_cast<std::int64_t>(k);

    for (const client_waits &w : layouts(complete, unfinished)) {
        const wait_figures f = lottery::figures(w, t, total);
        EXPECT_TRUE(near(f.geometric_mean, static_cast<double>(q / p), 1e-15));
        if (q99 < 0) {
            EXPECT_TRUE(std::isnan(f.mean)) << f.mean;
            EXPECT_EQ(f.q99, -1);
            EXPECT_GT(f.geometric_q99, c.top - 1);
        } else {
            EXPECT_TRUE(near(f.mean, mean, 1e-12));
            EXPECT_EQ(f.q99, q99);
            EXPECT_EQ(f.q99, f.geometric_q99);
        }
    }
}

// 1/2: q^7 = 1/128 <= 0.01 < 1/64, 99 % at 6; 1/3: (2/3)^12 = 0.0077, at
// 11; 2/3: (1/3)^5 = 1/243, at 4; 3/4: (1/4)^4 = 1/256, at 3; 1/7: at 29,
// beyond the 22 waits with trials, where S(22) = (6/7)^22 = 0.034.
INSTANTIATE_TEST_SUITE_P(Shares, Pattern,
                         testing::Values(pattern_case{1, 2, 62}, pattern_case{1, 3, 39}, pattern_case{2, 3, 39},
                                         pattern_case{3, 4, 31}, pattern_case{1, 7, 22}));

// A share of 1/1000 over 20 traces of 10^6 fair lotteries, drawn here:
// some 20,000 waits, many beyond the 4,096 counted in place.  Mean within
// 5 standard errors of q/p = 999, sqrt(q) / (p sqrt(W)); the 99th
// percentile within 5 of the geometric law's 4,602 ((0.999)^4603 <= 0.01 <
// (0.999)^4602), its error sqrt(0.99 x 0.01 / W) / (0.01 p), and one more
// for a whole number.  The seed is fixed, so the outcome is too.
TEST(FairDraws, LongWaitsGiveTheGeometricLawsFigures)
{
    const std::uint64_t total = 1000;
    std::uint64_t state = 20240611;
    client_waits w;
    std::int64_t longest = 0;
    for (int trace = 0; trace < 20; trace++) {
        std::int64_t lost = 0;
        for (int lottery = 0; lottery < 1'000'000; lottery++) {
            if (splitmix64_below(state, total) == 0) {
                w.complete.add(lost);
                longest = std::max(longest, lost);
                lost = 0;
            } else {
                lost++;
            }
        }
        if (lost > 0)
            w.unfinished.add(lost);
    }
    ASSERT_GT(longest, 4096);
    const wait_figures f = lottery::figures(w, 1, 1000);
    const double p = 0.001, q = 1 - p, waits = static_cast<double>(w.complete.waits());
    EXPECT_LE(std::fabs(f.mean - q / p), 5 * std::sqrt(q) / (p * std::sqrt(waits))) << f.mean;
    EXPECT_EQ(f.geometric_q99, 4602);
    EXPECT_LE(std::fabs(static_cast<double>(f.q99 - 4602)), 5 * std::sqrt(0.0099 / waits) / (0.01 * p) + 1) << f.q99;
    // The same counts all in the map give the same figures, to the bit.
    const wait_figures sparse = lottery::figures(layouts(w.complete.pairs(), w.unfinished.pairs())[1], 1, 1000);
    EXPECT_EQ(sparse.mean, f.mean);
    EXPECT_EQ(sparse.q99, f.q99);
}

// The table's block of the waits keeps every figure in its column, however
// large: one ticket in 10^9 + 1 waits about 10^9 lotteries, and a client
// that never wins fills millions of bins.
// The counts keep a client's few long waits apart and take them into the
// dense counts once enough waits have come: whatever the order, the pairs
// are the waits added, in order of wait, and so are those of a sum.
TEST(WaitCounts, PairsAreTheWaitsAddedWhateverTheirOrder)
{
    struct sequence {
        const char *name;
        wait_list adds;
    };
    wait_list long_then_short = {{4000, 1}, {3000, 2}, {40, 1}};
    for (std::int64_t w = 0; w < 600; w++)
        long_then_short.emplace_back(w % 300, 1);
    wait_list drawn;
    std::uint64_t state = 11;
    for (int i = 0; i < 5000; i++)
        drawn.emplace_back(static_cast<std::int64_t>(splitmix64_below(state, i % 7 == 0 ? 20000 : 200)),
                           static_cast<std::int64_t>(1 + splitmix64_below(state, 3)));
    const sequence cases[] = {{"one_long_wait", {{4000, 1}}},
                              {"few_long_waits", {{4095, 1}, {100, 3}, {4096, 2}, {70000, 1}}},
                              {"long_then_short", long_then_short},
                              {"drawn", drawn},
                              // A stretch's negative waits (its share of a wait begun before
                              // it) are held apart, and do not keep 90 and 100 from moving in
                              // when the dense counts grow past them.
                              {"negative_waits", {{-3, 1}, {100, 1}, {10, 1}, {50, 1}, {90, 1}, {95, 1}, {90, 2}, {-1, 2}}}};
    for (const sequence &c : cases) {
        SCOPED_TRACE(c.name);
        std::map<std::int64_t, std::int64_t> model;
        lottery::wait_counts counts, half;
        std::int64_t waits = 0;
        for (std::size_t i = 0; i < c.adds.size(); i++) {
            const auto &[wait, count] = c.adds[i];
            model[wait] += count;
            waits += count;
            counts.add(wait, count);
            if (i % 2 == 0)
                half.add(wait, count);
        }
        const wait_list want(model.begin(), model.end());
        EXPECT_EQ(counts.pairs(), want);
        EXPECT_EQ(counts.waits(), waits);
        lottery::wait_counts sum = half;
        for (std::size_t i = 1; i < c.adds.size(); i += 2)
            sum.add(c.adds[i].first, c.adds[i].second);
        EXPECT_EQ(sum.pairs(), want);
        lottery::wait_counts both;
        both.add(half);
        lottery::wait_counts rest;
        for (std::size_t i = 1; i < c.adds.size(); i += 2)
            rest.add(c.adds[i].first, c.adds[i].second);
        both.add(rest);
        EXPECT_EQ(both.pairs(), want);
    }
}

TEST(WaitsBlock, LargeFiguresKeepToTheirColumns)
{
    lottery::wait_figures small, large;
    small.mean = 5.25;
    small.geometric_mean = 6;
    small.q99 = 29;
    small.geometric_q99 = 29;
    large.mean = 987654321.5;
    large.geometric_mean = 1000000000;
    large.q99 = 4605170185;
    large.geometric_q99 = 4605170186;
    lottery::memory_test fair, never;
    fair.chi_square = 59.62;
    fair.dof = 54;
    fair.p_value = 0.2787;
    never.chi_square = 16666666500.25;
    never.dof = 2857142;
    never.p_value = 0;
    char *text = nullptr;
    std::size_t size = 0;
    FILE *f = open_memstream(&text, &size);
    lottery::print_waits(f, {small, large}, {fair, never}, nullptr);
    std::fclose(f);
    const std::string block(text, size);
    std::free(text);
    std::vector<std::string> lines;
    for (std::size_t at = 0; at < block.size();) {
        const std::size_t end = block.find('\n', at);
        lines.push_back(block.substr(at, end - at));
        at = end + 1;
    }
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ(lines[1], "     1     5.250      6.000     29         29       59.62    54    0.2787");
    // The large figures in as many digits as fit, each ending where its
    // column does: 1000000000.000 takes 14 characters of the 10, so
    // 1.0000e+09; 4605170186 fits its 10 as it is, but not the 6 of the
    // 99% column, where even 4.6e+09 is too long.
    EXPECT_EQ(lines[2].size(), lines[0].size()) << lines[2];
    EXPECT_EQ(lines[2], "     2 9.877e+08 1.0000e+09  5e+09 4605170186 1.66667e+10 3e+06         0") << lines[2];
}

}  // namespace
