// The exact sums of counts times shares: the sum of the doubles' exact
// values, rounded once, whatever the order and however a count is split.
// The values are Python's, in exact fractions: float(sum(Fraction(d) *
// Fraction(x) for d, x in terms)).

#include "exact_sum.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <utility>
#include <vector>

namespace {

using terms = std::vector<std::pair<std::uint64_t, double>>;

lottery::exact_sum sum_of(const terms &t)
{
    lottery::exact_sum s;
    for (const auto &[d, x] : t)
        s.add(d, x);
    return s;
}

// Four shares whose products, added in double in two orders, differ.
const terms shares = {{817970, 1.0 / 44}, {495714, 7.0 / 64}, {414150, 8.0 / 27}, {921559, 3.0 / 11}};

TEST(ExactSum, IsTheSumRoundedOnceInAnyOrder)
{
    double forward = 0, backward = 0;
    for (const auto &[d, x] : shares)
        forward += static_cast<double>(d) * x;
    for (auto at = shares.rbegin(); at != shares.rend(); ++at)
        backward += static_cast<double>(at->first) * at->second;
    ASSERT_NE(forward, backward);  // where the order of doubles matters

    terms reversed(shares.rbegin(), shares.rend());
    EXPECT_EQ(sum_of(shares).value(), 446854.32986111107);
    EXPECT_EQ(sum_of(reversed).value(), 446854.32986111107);
    EXPECT_TRUE(sum_of(shares) == sum_of(reversed));
}

TEST(ExactSum, IsTheSameWithACountSplitOrSumsAdded)
{
    const terms split = {{400000, 1.0 / 44}, {921559, 3.0 / 11}, {417970, 1.0 / 44},
                         {495714, 7.0 / 64}, {414149, 8.0 / 27},  {1, 8.0 / 27}};
    EXPECT_TRUE(sum_of(split) == sum_of(shares));
    lottery::exact_sum a = sum_of({shares[0], shares[1]});
    a.add(sum_of({shares[2], shares[3]}));
    EXPECT_TRUE(a == sum_of(shares));
}

TEST(ExactSum, RoundsToNearestAndTiesToEven)
{
    const double half_ulp = 0x1p-53, least = 0x1p-120;
    // 1 + 2^-53 lies halfway between 1 and the next double: to even, 1.
    EXPECT_EQ(sum_of({{1, 1.0}, {1, half_ulp}}).value(), 1.0);
    // A bit more, 2^-120, takes it up to 1 + 2^-52.
    EXPECT_EQ(sum_of({{1, 1.0}, {1, half_ulp}, {1, least}}).value(), 1.0000000000000002);
    // A count near 2^62 and the smallest share of 10^18 tickets.
    EXPECT_EQ(sum_of({{std::uint64_t{1} << 62, 1.0 / 3}, {1, 1e-18}}).value(), 1.5372286728091292e+18);
    EXPECT_EQ(lottery::exact_sum{}.value(), 0.0);
    EXPECT_EQ(sum_of({{0, 0.5}, {7, 0.0}}).value(), 0.0);
}

}  // namespace
