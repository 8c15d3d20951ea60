// lottery-report's command line: its options, a row each, and where
// their values go.
#pragma once

#include "cli.h"
#include "whole_file.h"

#include <cstdint>
#include <optional>

namespace report {

struct settings {
    bool json = false, no_progress = false;
    bool changing_pool = false;  // whether the trace's tickets may change
    std::optional<std::int64_t> seed;  // the seed every draw is checked against, if given
    std::optional<std::int64_t> lags;  // the largest lag scanned, if asked for
    std::optional<std::int64_t> jobs;  // the threads that read a trace file, if given
    // The outputs, each written whole and renamed into place.
    lottery::output svg, csv, wait_svg, wait_csv, lag_svg, lag_csv, html;
};

// The table of lottery-report's options, storing into s.
lottery::cli::table command_line(settings &s);

}  // namespace report
