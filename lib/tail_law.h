// The exact law of a sum of squared standardized binomial deviations, for
// the far tails where a law fitted to its moments is off.
//
// Both the study's dispersion and the memory test sum independent terms
// (W - nP)^2 / (nPQ), W binomial with n trials and chance P = t / T: a
// seed's wins in n lotteries, a bin's wins in its n trials.  A gamma law
// of the sum's mean and variance (or its first three cumulants) serves
// near the middle, but where the terms are lumpy, a few expected wins a
// term, the sum's far tail is heavier, and a verdict over many clients
// reads exactly that tail.
//
// The law here is exact for the statistic rounded to a fine grid: each
// term's value is rounded to a 16th of its law's standard deviation (or a
// finer grid where the caller asks), the rounded terms of the observed
// wins summed, and the law of that sum taken by the discrete Fourier
// transform of the terms' laws on a circle of L points, L a power of two
// holding 40 standard deviations of the sum.  So its tests are exact
// tests of the rounded sum, which differs from the sum by about a 50th of
// its standard deviation (at a 16th).  A single binomial law whose values
// lie on a lattice coarse enough for the circle (a few wins a term: few
// values, which tie often) takes the lattice as its grid, and its law is
// exact, ties and all.  The transform's rounding leaves about
// 1e-14 in each point; tails below tail_floor are given as 0, for the
// caller to take from another law.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

namespace lottery {

// `copies` independent terms of W binomial with `trials` trials, and the
// wins observed in them: (wins, how many of the copies) pairs, whose
// counts add up to `copies`.
struct binomial_terms {
    std::int64_t trials = 0, copies = 0;
    std::vector<std::pair<std::int64_t, std::int64_t>> observed;
};

constexpr double tail_floor = 1e-10;

// The chances that the sum is at most and at least the observed one; 0
// where below tail_floor, NaN where no term varies.
struct sum_tails {
    double below = 0, above = 0;
};

// For terms of chance `tickets` / `total`, 0 < tickets < total.
sum_tails squared_deviation_tails(const std::vector<binomial_terms> &terms, std::int64_t tickets,
                                  std::int64_t total);

// `copies` independent terms (W - mean)^2 / variance of W of any law on
// whole numbers: chances[x] that of W = low + x (a sum of binomial laws of
// several chances, in a changing pool), and the wins observed in them.
struct term_law {
    std::int64_t copies = 0, low = 0;
    std::vector<double> chances;
    double mean = 0, variance = 0;
    std::vector<std::pair<std::int64_t, std::int64_t>> observed;
};

// The same tails for such terms, each law rounded to the grid, here of a
// `steps`th of the narrowest law's standard deviation: a finer grid moves
// the observed sum less (its error about 0.29 / steps of a term's
// standard deviation times the square root of the terms), on a circle of
// as many times more points.
sum_tails squared_deviation_tails(const std::vector<term_law> &terms, double steps = 16);

}  // namespace lottery
