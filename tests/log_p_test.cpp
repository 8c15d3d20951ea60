// The logarithms of p-values that underflow: the chi-square law's tails
// far below the smallest double, against R's own, and how a table shows
// them.

#include "analysis.h"
#include "format.h"
#include "kit.h"
#include "svg.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

namespace {

// Checks base-ten logarithms of chi-square probabilities, many of them too small for a double. One
// table of cases holds both tails to R's figures; a plain test ties the logarithm to the ordinary
// p-value, and another covers the adjustment for several tests. A second table gives a p-value
// with its logarithm and the text that a table cell and a chart must show for the pair.
struct tail_case {
    const char *name;
    double chi;
    int dof;
    bool upper;
    double log10_p;  // R: pchisq(chi, dof, lower.tail = upper == false, log.p = TRUE) / log(10)
};
KIT_PRINTS_NAME(tail_case)

const tail_case tail_cases[] = {
    {"upper_one_dof", 2000, 1, true, -436.043273716073},
    {"upper_six_dof", 5000, 6, true, -1079.241007300901},
    {"upper_pair_of_lags", 100000, 18, true, -21681.737786160051},
    {"upper_many_dof", 3000, 100, true, -558.5829422757214},
    {"upper_huge_chi", 1e6, 3, true, -217144.3390111300978},
    {"upper_in_range", 700, 1, true, -153.5242958450191},
    {"upper_ordinary", 50, 2, true, -10.8573620475813},
    {"lower_in_range", 1e-3, 99, false, -227.033701784835},
    {"lower_many_dof", 0.5, 999, false, -1433.574137263866},
    {"lower_near_zero", 1e-9, 2000, false, -11868.634639886330},
    {"lower_ordinary", 10, 200, false, -90.222437015842559},
};

class chi_square_tail : public testing::TestWithParam<tail_case> {};

TEST_P(chi_square_tail, agrees_with_r_to_ten_digits)
{
    const tail_case &c = GetParam();
    // The lower tail is the regularized lower incomplete gamma function at dof/2 and chi/2:
    // lower_ordinary (10, 200) asks for it at 100 and 5. Dividing by 2.0 keeps the half of an odd
    // dof, 49.5 for 99.
    const double got = c.upper ? lottery::log10_chi_square_p_value(c.chi, c.dof)
                               : lottery::log10_gamma_lower(c.dof / 2.0, c.chi / 2.0);
    // The tolerance is relative: about 4.4e-8 for -436.04.
    EXPECT_NEAR(got, c.log10_p, 1e-10 * std::fabs(c.log10_p));
}

INSTANTIATE_TEST_SUITE_P(log_p, chi_square_tail, testing::ValuesIn(tail_cases), kit::case_name());

TEST(log_p, agrees_with_the_p_value_where_that_holds)
{
    for (double chi : {0.0, 0.5, 3.84, 30.0, 600.0})
        for (int dof : {1, 4, 50}) {
            const double p = lottery::chi_square_p_value(chi, dof);
            EXPECT_NEAR(lottery::log10_chi_square_p_value(chi, dof), std::log10(p), 1e-12) << chi << " " << dof;
        }
}

TEST(log_p, adjusted_for_many_tests_on_logarithms)
{
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // The NaN is not counted: three tests remain, and the smallest p-value times 3 has the
    // logarithm -700 + 0.477.
    EXPECT_NEAR(lottery::any_log10_p_value({-500.0, nan, -3.0, -700.0}), -700 + std::log10(3.0), 1e-12);
    EXPECT_EQ(lottery::any_log10_p_value({-0.1, -0.2}), 0.0);  // at most 1
    EXPECT_TRUE(std::isnan(lottery::any_log10_p_value({nan})));
    EXPECT_TRUE(std::isnan(lottery::any_log10_p_value({})));
}

// The logarithm supplies the digits where p is 0: -4522.49485 is 10^0.505 times 10^-4523, so
// 3.2e-4523. For -400.0001 the mantissa 9.998 rounds to 10.0, which must carry into the exponent
// as 1.0e-400.
struct cell_case {
    const char *name;
    double p, log10_p;
    const char *text, *chart;
};
KIT_PRINTS_NAME(cell_case)

const cell_case cell_cases[] = {
    {"ordinary", 0.01234, -1.9087, "0.01234", "p-value 0.01234"},
    {"underflowed", 0, -4522.49485, "3.2e-4523", "p-value 3.2e-4523"},
    {"rounds_up_a_decade", 0, -400.0001, "1.0e-400", "p-value 1.0e-400"},
    {"denormal", 4.9e-324, -323.31, "4.9e-324", "p-value 4.9e-324"},
    {"undefined", NAN, NAN, "-", "p-value -"},
    {"underflowed_without_log", 0, -INFINITY, "0", "p &lt; 1e-300"},
};

class p_value_shown : public testing::TestWithParam<cell_case> {};

TEST_P(p_value_shown, in_a_table_and_a_chart)
{
    const cell_case &c = GetParam();
    EXPECT_EQ(lottery::p_value_cell("%.4g", c.p, c.log10_p), c.text);
    EXPECT_EQ(lottery::svg::p_value_text(c.p, c.log10_p), c.chart);
}

INSTANTIATE_TEST_SUITE_P(log_p, p_value_shown, testing::ValuesIn(cell_cases), kit::case_name());

}  // namespace
