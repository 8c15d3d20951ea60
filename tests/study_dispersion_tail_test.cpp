// lottery-study --changing-pool: the dispersion's far tail from the exact
// law of the seeds' terms at any number of seeds, against the same tail
// computed apart in SciPy.  In-process, on results made here.

#include "summary.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <utility>
#include <vector>

namespace {

constexpr std::int64_t lotteries = 40;

// Client 1 holds 1 of 40 tickets in lotteries 1 to 10, 1 of 20 in 11 to 25
// and 1 of 10 in 26 to 40: its wins are the sum of binomial laws of 10
// trials at 1/40, 15 at 1/20 and 15 at 1/10, of mean 2.5 and variance
// 2.30625, a few wins a seed, whose terms are lumpy and the gamma law's
// far tail too thin.
const std::vector<trace::stretch> history{{0, 40, {1, 39}}, {10, 20, {1, 19}}, {25, 10, {1, 9}}};

using observed = std::vector<std::pair<std::int64_t, std::int64_t>>;  // (client 1's wins, seeds)

// The results of a study whose seeds gave client 1 the wins observed,
// client 2 the rest; the droughts and the seeds' own tests are left out,
// and the waits unknown.
study::results results_of(const observed &wins)
{
    study::results r;
    r.lotteries = lotteries;
    r.tickets = history.front().tickets;
    r.pools = history;
    for (const auto &[w, count] : wins)
        for (std::int64_t j = 0; j < count; j++) {
            r.wins.push_back(w);
            r.wins.push_back(lotteries - w);
        }
    const std::size_t seeds = r.wins.size() / 2;
    for (std::size_t j = 0; j < seeds; j++)
        r.seeds.push_back({static_cast<std::int32_t>(j + 1), NAN, NAN});
    r.droughts.assign(r.wins.size(), 0);
    r.drought_p.assign(r.wins.size(), NAN);
    r.memory_p.assign(r.wins.size(), NAN);
    r.waits_known = false;
    return r;
}

struct tail_case {
    const char *name;
    observed wins;
    double dispersion, p_value;
};

// The two-sided p-values 2 min(P(D <= d), P(D >= d)), computed apart with
// NumPy and SciPy, exactly: as the mean 2.5 is a half, (W - 2.5)^2 is the
// whole number W (W - 5) plus 6.25, so the law of the seeds' sum is that of
// a sum of whole numbers.  In Python,
//   pmf = [1]; for n, p in (10, 1/40), (15, 1/20), (15, 1/10):
//       pmf = numpy.convolve(pmf, scipy.stats.binom.pmf(range(n + 1), n, p))
// then the law of W (W - 5) on the integers to the power of the seeds by
// squaring with scipy.signal.fftconvolve, summed on each side of the
// observed sum of W (W - 5) (bench/changing_dispersion_exact.py).  Beside
// each, the gamma law's, for the record: scipy.stats.gamma of mean 1 and
// variance (2 + k4 / v^2) / seeds.
const tail_case cases[] = {
    {"Wide2000Seeds",  // the gamma law's 1.487e-3
     {{0, 143}, {1, 395}, {2, 526}, {3, 446}, {4, 270}, {5, 137}, {6, 51}, {7, 13}, {8, 5}, {9, 14}},
     1.110027100271003, 0.001729230266136392},
    {"Wider2000Seeds",  // the gamma law's 5.406e-5
     {{0, 143}, {1, 392}, {2, 515}, {3, 435}, {4, 290}, {5, 137}, {6, 54}, {7, 14}, {8, 4}, {9, 16}},
     1.1412466124661247, 7.27930868763782e-05},
    {"FarOut2000Seeds",  // the gamma law's 2.844e-9
     {{0, 144}, {1, 396}, {2, 527}, {3, 434}, {4, 279}, {5, 129}, {6, 40}, {7, 23}, {8, 1}, {9, 27}},
     1.2123577235772358, 7.0837127931057195e-09},
    {"Narrow5000Seeds",  // the gamma law's 9.551e-4
     {{0, 392}, {1, 1024}, {2, 1394}, {3, 1059}, {4, 660}, {5, 335}, {6, 120}, {7, 16}},
     0.9313821138211384, 0.0008797195410050064},
    {"Wide10000Seeds",  // the gamma law's 1.414e-5
     {{0, 683}, {1, 1929}, {2, 2697}, {3, 2260}, {4, 1395}, {5, 641}, {6, 243}, {7, 68}, {8, 25}, {9, 59}},
     1.0664932249322494, 1.6718723273203182e-05},
};

class DispersionTail : public testing::TestWithParam<tail_case> {};

TEST_P(DispersionTail, IsTheExactLawsOfTheSeedsTerms)
{
    const tail_case &t = GetParam();
    const study::summary s = study::summarize(results_of(t.wins));
    const study::client_summary &c = s.clients[0];
    EXPECT_NEAR(c.dispersion, t.dispersion, 1e-12);
    // The program's law is that of the terms rounded to a 64th of their
    // standard deviation: a few percent off the exact sum's this far out.
    EXPECT_NEAR(c.dispersion_p_value, t.p_value, 0.04 * t.p_value);
    EXPECT_NEAR(c.dispersion_log10_p_value, std::log10(t.p_value), 0.02);
    EXPECT_FALSE(c.dispersion_p_simulated);
}

INSTANTIATE_TEST_SUITE_P(Studies, DispersionTail, testing::ValuesIn(cases),
                         [](const testing::TestParamInfo<tail_case> &i) { return std::string(i.param.name); });

// Past the exact law's floor, the gamma law's, no larger than the floor:
// ten seeds of 16 wins, whose exact p-value is 1.43e-12 (as above), the
// gamma law's 2 scipy.stats.gamma.sf(x, shape) = 6.16e-28, its log10 by
// scipy.stats.gamma.logsf.
TEST(DispersionTailFloor, IsTheGammaLawsNoLargerThanTheFloor)
{
    const observed wins{{0, 143}, {1, 395}, {2, 526}, {3, 446}, {4, 270}, {5, 137},
                        {6, 51},  {7, 13},  {8, 5},   {9, 4},   {16, 10}};
    const study::client_summary c = study::summarize(results_of(wins)).clients[0];
    EXPECT_NEAR(c.dispersion, 1.413550135501355, 1e-12);
    EXPECT_NEAR(c.dispersion_p_value, 6.16077453935637e-28, 1e-9 * 6.16077453935637e-28);
    EXPECT_NEAR(c.dispersion_log10_p_value, -27.2103646844228, 1e-9);
}

}  // namespace
