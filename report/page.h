// lottery-report's page: the table's blocks as one HTML page, with every
// chart the run can draw (lib/html.h has the page's frame).
#pragma once

#include "analysis.h"
#include "lags.h"
#include "trace.h"

#include <cstdio>
#include <string>

namespace report {

// `source` names the trace ("standard input"); `lags` is the scan where
// one was asked for.
void write_html(FILE *f, const std::string &source, const trace::reader &r, const lottery::samples &sm,
                const lottery::stats &s, const lottery::lag_scan *lags);

}  // namespace report
