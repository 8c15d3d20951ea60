// The chart of the scan of lags, as SVG: each pair test a cell of a
// triangle, lag a across and lag b down (a < b), coloured by -log10 of its
// p-value (from its logarithm, so a p-value that underflows still has its
// colour), the single lags a strip of cells above it in the same colours,
// and a colour scale marked where the adjusted p-value crosses 0.05.  A
// test not counted is a grey cell; the strongest test is outlined and
// named in words, and the verdict is the subtitle.
#pragma once

#include "lags.h"

#include <cstdio>
#include <string>

namespace lottery {

// `what` says whose trace it is ("1,000 lotteries", "seed 7 of 1,000
// lotteries").  The chart reads only the scan's fields: the counting
// itself is lag_counter's.
void write_lag_svg(FILE *f, const std::string &what, const lag_scan &scan);

}  // namespace lottery
