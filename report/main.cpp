// lottery-report: reads a lottery trace, checks it, and reports whether
// each client got its share of the wins.
//
// usage: lottery-report [--json] [--svg FILE] [--csv FILE] [--wait-svg FILE]
//                       [--wait-csv FILE] [--lags L] [--lag-svg FILE]
//                       [--lag-csv FILE] [--html FILE] [--seed N] [--no-progress]
//                       [TRACE]
// (report/settings.cpp has the options, --help and --version among them.)

#include "analysis.h"
#include "cli.h"
#include "format.h"
#include "input.h"
#include "lag_chart.h"
#include "lag_report.h"
#include "settings.h"
#include "output.h"
#include "page.h"
#include "program.h"
#include "progress.h"
#include "signals.h"
#include "stretches.h"
#include "trace.h"
#include "whole_file.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <span>
#include <sys/stat.h>
#include <string>
#include <vector>
#include <unistd.h>

namespace {

// The progress line, when it is due: the lotteries and bytes so far, the
// rate, and for a file (size above 0) the share read and the time left.
void show_progress(lottery::progress &shown, std::int64_t lotteries, off_t bytes, off_t size)
{
    if (!shown.due())
        return;
    const double elapsed = shown.elapsed(), b = static_cast<double>(bytes);
    char text[256];
    std::string line = std::string(lottery::program_name()) + ": " + lottery::with_commas(lotteries) + " lotteries, ";
    std::snprintf(text, sizeof text, b >= 1e9 ? "%.2f GB" : "%.1f MB", b >= 1e9 ? b / 1e9 : b / 1e6);
    line += text;
    if (elapsed > 0.1) {
        std::snprintf(text, sizeof text, ", %.1f M lotteries/s", static_cast<double>(lotteries) / elapsed / 1e6);
        line += text;
    }
    if (size > 0) {
        std::snprintf(text, sizeof text, ", %.0f%%", 100.0 * b / static_cast<double>(size));
        line += text;
        if (bytes > 0 && elapsed > 0.1)
            line += ", " + lottery::clock(elapsed * static_cast<double>(size - bytes) / b) + " left";
    }
    shown.show(line);
}

// Reads the trace in one pass, with a progress line when asked for.
int read_with_progress(int fd, trace::reader &r, bool show)
{
    lottery::progress shown(show);
    return lottery::read_trace(fd, r, [&](const trace::reader &, off_t bytes, off_t size) {
        show_progress(shown, r.lotteries(), bytes, size);
        return true;
    });
}


// A trace file, or standard input without one or for "-"; null for
// standard input.
const char *trace_file(int argc, char **argv, int at)
{
    return at < argc && std::strcmp(argv[at], "-") != 0 ? argv[at] : nullptr;
}

// The outputs' paths, refused before anything is opened: an empty one,
// two under one name, or one over standard output's file or the trace.
int check_outputs(const lottery::cli::table &t, std::span<lottery::output *const> outputs, const char *trace)
{
    if (const std::string empty = lottery::empty_path(outputs); !empty.empty())
        return lottery::cli::bad_usage(t, empty);
    if (const std::string twice = lottery::same_file(outputs); !twice.empty())
        return lottery::cli::bad_usage(t, twice);
    const char *const inputs[] = {trace};
    if (const std::string over = lottery::clash(outputs, inputs, "the trace", "the report"); !over.empty())
        return lottery::cli::bad_usage(t, over);
    return lottery::cli::go_on;
}

int open_trace(const char *file)
{
    if (file == nullptr)
        return STDIN_FILENO;
    const int fd = open(file, O_RDONLY);
    if (fd < 0)
        lottery::die(std::string(file) + ": " + std::strerror(errno));
    return fd;
}

// The scan's chart and CSV need the scan.
int check_lag_files(const lottery::cli::table &t, const report::settings &o)
{
    for (const lottery::output *lag_file : {&o.lag_svg, &o.lag_csv})
        if (lag_file->path != nullptr && !o.lags)
            return lottery::cli::bad_usage(t, std::string(lag_file->option) + " needs --lags L, the lags to scan");
    return lottery::cli::go_on;
}

// What the reader takes of the trace besides its counts, as the options
// ask: the running shares, the scan of lags (on every processor), the
// check of every draw against the generator.
void take_while_reading(const report::settings &o, trace::reader &r, lottery::samples &sm, lottery::lag_reading &lags)
{
    if (o.svg.path != nullptr || o.csv.path != nullptr || o.html.path != nullptr)
        lottery::sample_while_reading(r, sm);
    if (o.lags) {
        lags.max_lag = static_cast<int>(*o.lags);
        lags.threads = static_cast<int>(std::max(1L, sysconf(_SC_NPROCESSORS_ONLN)));
        lottery::scan_while_reading(r, lags);
    }
    r.changing_pool = o.changing_pool;
    if (o.seed)
        r.check_draws(static_cast<std::uint32_t>(static_cast<std::int32_t>(*o.seed)));
}

// Writes the outputs asked for, all but standard output's.
void write_outputs(const report::settings &o, const char *source, const trace::reader &r, const lottery::samples &sm,
                   const lottery::stats &s, const lottery::lag_scan *lags)
{
    if (o.svg.path != nullptr)
        report::write_svg(o.svg.file.stream(), r, sm);
    if (o.csv.path != nullptr)
        report::write_csv(o.csv.file.stream(), r, sm);
    if (o.wait_svg.path != nullptr)
        report::write_wait_svg(o.wait_svg.file.stream(), r, s);
    if (o.wait_csv.path != nullptr)
        report::write_wait_csv(o.wait_csv.file.stream(), r, s);
    if (o.lag_svg.path != nullptr)
        lottery::write_lag_svg(o.lag_svg.file.stream(), lottery::lotteries_text(r.lotteries()), *lags);
    if (o.lag_csv.path != nullptr)
        lottery::write_lag_csv(o.lag_csv.file.stream(), *lags);
    if (o.html.path != nullptr)
        report::write_html(o.html.file.stream(), source, r, sm, s, lags);
}

// A trace file is read in stretches on the processors the program may
// use, or --jobs; with --seed, or from standard input, in one pass.
// LOTTERY_REPORT_STRETCH, for the tests, cuts the trace every that many
// bytes, however short it is.
bool in_stretches(const report::settings &o, const char *file, int fd, lottery::stretch_reading &how)
{
    struct stat st {};
    if (file == nullptr || o.seed || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))
        return false;
    how.lags = o.lags ? static_cast<int>(*o.lags) : 0;
    how.changing_pool = o.changing_pool;
    how.jobs = o.jobs ? static_cast<int>(*o.jobs) : lottery::usable_processors();
    how.sampled = o.svg.path != nullptr || o.csv.path != nullptr || o.html.path != nullptr;
    if (const char *bytes = std::getenv("LOTTERY_REPORT_STRETCH"); bytes != nullptr && std::atoll(bytes) > 0) {
        how.stretch_bytes = std::atoll(bytes);
        return how.jobs > 1;
    }
    // A short trace takes less time to read than threads to start.
    return how.jobs > 1 && st.st_size >= (off_t{1} << 22);
}

}  // namespace

static int run_program(int argc, char **argv)
{
    report::settings o;
    const lottery::cli::table t = report::command_line(o);
    lottery::cli::parsed given;
    if (const int status = lottery::cli::parse(t, argc, argv, given); status != lottery::cli::go_on)
        return status;
    if (argc - given.operands > 1)
        return lottery::cli::bad_usage(t, "more than one trace given");
    if (const int status = check_lag_files(t, o); status != lottery::cli::go_on)
        return status;
    const char *file = trace_file(argc, argv, given.operands);
    const std::vector<lottery::output *> outputs = lottery::cli::outputs(t);
    if (const int status = check_outputs(t, outputs, file); status != lottery::cli::go_on)
        return status;

    // Every output is created before the first byte of the trace is read,
    // as tee opens its files: a mistyped path must not cost a long run.
    // A terminating signal, a closed standard output or a trace file cut
    // short under its mapping remove the temporary files.
    lottery::end_cleanly_on(lottery::stopping_signals());
    lottery::end_cleanly_on({SIGPIPE, SIGBUS});
    static const std::string shortened =
        std::string(lottery::program_name()) + ": the trace file was shortened while it was read\n";
    lottery::last_words(SIGBUS, shortened.c_str());
    if (std::string why; !lottery::open_all(outputs, why))
        lottery::die(why);
    const int fd = open_trace(file);
    const char *source = given.operands < argc ? argv[given.operands] : "standard input";

    trace::reader r;
    lottery::samples sm;
    lottery::lag_reading lags;
    lottery::stretch_reading how;
    bool whole = false;
    const bool show = !o.no_progress && isatty(STDERR_FILENO);
    if (in_stretches(o, file, fd, how)) {
        std::string why;
        lottery::progress shown(show);
        if (show)
            how.progress = [&](std::int64_t lotteries, off_t bytes, off_t size) {
                show_progress(shown, lotteries, bytes, size);
            };
        const lottery::stretch_outcome outcome = lottery::read_in_stretches(fd, how, r, sm, lags, why);
        shown.clear();
        switch (outcome) {
        case lottery::stretch_outcome::joined:
            whole = true;
            break;
        case lottery::stretch_outcome::fault:
            break;  // read again in one pass, which names the first fault
        case lottery::stretch_outcome::resized:
            lottery::complain(std::string(source) + ": " + why);
            return lottery::faulty;
        case lottery::stretch_outcome::failed:
            lottery::die(std::string(source) + ": " + why);
        }
    }
    if (!whole) {
        take_while_reading(o, r, sm, lags);
        if (int err = read_with_progress(fd, r, show))
            lottery::die(std::string(source) + ": " + std::strerror(err));
    }
    if (!r.finish()) {
        // The temporary files go with the outputs on return.
        lottery::complain(std::string(source) + ": " + r.error());
        return lottery::faulty;
    }
    lottery::end_samples(sm, r);

    const lottery::stats s = lottery::compute(r);
    const lottery::lag_scan scan = o.lags ? lottery::end_scan(lags) : lottery::lag_scan{};
    const lottery::lag_scan *scanned = o.lags ? &scan : nullptr;
    write_outputs(o, source, r, sm, s, scanned);
    return lottery::publish(outputs, [&] {
        if (o.json)
            report::print_json(stdout, r, s, scanned);
        else
            report::print_table(stdout, r, s, scanned);
    });
}

int main(int argc, char **argv)
{
    return lottery::program_main("lottery-report", run_program, argc, argv);
}
