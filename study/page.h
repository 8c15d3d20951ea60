// lottery-study's page: the summary's blocks as one HTML page, with every
// chart the study can draw (lib/html.h has the page's frame).
#pragma once

#include "fan.h"
#include "results.h"
#include "summary.h"

#include <cstdio>
#include <string>
#include <vector>

namespace study {

// "1,000 seeds of 100,000 lotteries": whose figures they are, in a chart's
// title.
std::string seeds_text(const summary &s);

// `command` is the command's words as given, empty for per-seed files
// summed up; `fan` the running shares where the study ran its seeds, null
// where it read them back (the chart is then left out).
void write_html(FILE *f, const results &r, const summary &s, const std::vector<std::string> &command, const fan *fan);

}  // namespace study
