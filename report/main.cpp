// lottery-report: reads a lottery trace, checks it, and reports whether
// each client got its share of the wins.
//
// usage: lottery-report [--json] [--svg FILE] [--csv FILE] [--wait-svg FILE]
//                       [--wait-csv FILE] [--seed N] [--no-progress] [TRACE]

#include "analysis.h"
#include "format.h"
#include "input.h"
#include "output.h"
#include "progress.h"
#include "signals.h"
#include "trace.h"
#include "whole_file.h"

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <getopt.h>
#include <string>
#include <unistd.h>

namespace {

// Exit statuses.
const int faulty_trace = 1;
const int trouble = 2;  // bad command line, unreadable input, failed output

const char usage[] = "usage: lottery-report [--json] [--svg FILE] [--csv FILE] [--wait-svg FILE]\n"
                     "                      [--wait-csv FILE] [--seed N] [--no-progress] [TRACE]\n";

const char help[] =
    "Reads a lottery trace (TRACE, or standard input without it or for -), checks\n"
    "it, and reports whether each client got its share of the wins.\n"
    "\n"
    "  --json         print the report as one JSON object instead of a table\n"
    "  --svg FILE     write the chart of the running shares to FILE\n"
    "  --csv FILE     write the running shares to FILE, as CSV\n"
    "  --wait-svg FILE  write the chart of the chance to win against the wait\n"
    "  --wait-csv FILE  write the memory test's bins of waits to FILE, as CSV\n"
    "  --seed N       also check every draw against the generator seeded with N\n"
    "  --no-progress  show no progress line on a terminal\n"
    "  --help         print this help and exit\n"
    "  --version      print the version and exit\n"
    "\n"
    "The table's second block gives each client's waits between wins against the\n"
    "geometric law's, and the memory test: whether the chance to win depends on\n"
    "how long the client has waited.\n"
    "\n"
    "Exit status: 0 for a sound trace, 1 for a faulty one, 2 for a wrong command\n"
    "line, an unreadable trace or an output that cannot be written.\n";

[[noreturn]] void die(const std::string &what)
{
    lottery::discard_all();
    std::fprintf(stderr, "lottery-report: %s\n", what.c_str());
    std::exit(trouble);
}

// Reads the trace, with a progress line when asked for: the lotteries and
// bytes so far, the rate, and for a file the share read and the time left.
int read_with_progress(int fd, trace::reader &r, bool show)
{
    lottery::progress shown(show);
    return lottery::read_trace(fd, r, [&](const trace::reader &, off_t bytes, off_t size) {
        if (!shown.due())
            return true;
        const double elapsed = shown.elapsed(), b = static_cast<double>(bytes);
        char text[256];
        std::string line = "lottery-report: " + lottery::with_commas(r.lotteries()) + " lotteries, ";
        std::snprintf(text, sizeof text, b >= 1e9 ? "%.2f GB" : "%.1f MB", b >= 1e9 ? b / 1e9 : b / 1e6);
        line += text;
        if (elapsed > 0.1) {
            std::snprintf(text, sizeof text, ", %.1f M lotteries/s", static_cast<double>(r.lotteries()) / elapsed / 1e6);
            line += text;
        }
        if (size > 0) {
            std::snprintf(text, sizeof text, ", %.0f%%", 100.0 * b / static_cast<double>(size));
            line += text;
            if (bytes > 0 && elapsed > 0.1)
                line += ", " + lottery::clock(elapsed * static_cast<double>(size - bytes) / b) + " left";
        }
        shown.show(line);
        return true;
    });
}

}  // namespace

static int run_program(int argc, char **argv)
{
    lottery::keep_standard_descriptors();
    lottery::fail_writes_past_the_size_limit();
    static const option options[] = {{"json", no_argument, nullptr, 'j'},
                                      {"svg", required_argument, nullptr, 's'},
                                      {"csv", required_argument, nullptr, 'c'},
                                      {"wait-svg", required_argument, nullptr, 'S'},
                                      {"wait-csv", required_argument, nullptr, 'C'},
                                      {"seed", required_argument, nullptr, 'r'},
                                      {"no-progress", no_argument, nullptr, 'p'},
                                      {"help", no_argument, nullptr, 'h'},
                                      {"version", no_argument, nullptr, 'v'},
                                      {nullptr, 0, nullptr, 0}};
    bool json = false, seeded = false, progress = true;
    // The outputs, each written whole and renamed into place.
    lottery::output outputs[4] = {{"--svg", nullptr, {}}, {"--csv", nullptr, {}}, {"--wait-svg", nullptr, {}}, {"--wait-csv", nullptr, {}}};
    lottery::output &svg = outputs[0], &csv = outputs[1], &wait_svg = outputs[2], &wait_csv = outputs[3];
    std::int32_t seed = 0;
    int opt;
    while ((opt = getopt_long(argc, argv, "", options, nullptr)) != -1) {
        switch (opt) {
        case 'j':
            json = true;
            break;
        case 's':
            svg.path = optarg;
            break;
        case 'c':
            csv.path = optarg;
            break;
        case 'S':
            wait_svg.path = optarg;
            break;
        case 'C':
            wait_csv.path = optarg;
            break;
        case 'r':
            if (std::int64_t v = 0; lottery::whole_number(optarg, INT32_MIN, INT32_MAX, v)) {
                seed = static_cast<std::int32_t>(v);
            } else {
                std::fprintf(stderr, "lottery-report: --seed: '%s' is not a whole number from %d to %d\n%s", optarg,
                             INT32_MIN, INT32_MAX, usage);
                return trouble;
            }
            seeded = true;
            break;
        case 'p':
            progress = false;
            break;
        case 'h':
            std::printf("%s\n%s", usage, help);
            return lottery::flush_stdout("lottery-report") ? 0 : trouble;
        case 'v':
            std::printf("lottery-report %s\n", LOTTERY_VERSION);
            return lottery::flush_stdout("lottery-report") ? 0 : trouble;
        default:
            std::fputs(usage, stderr);
            return trouble;
        }
    }
    if (argc - optind > 1) {
        std::fprintf(stderr, "lottery-report: more than one trace given\n%s", usage);
        return trouble;
    }
    if (const std::string empty = lottery::empty_path(outputs); !empty.empty()) {
        std::fprintf(stderr, "lottery-report: %s\n%s", empty.c_str(), usage);
        return trouble;
    }
    if (const std::string twice = lottery::same_file(outputs); !twice.empty()) {
        std::fprintf(stderr, "lottery-report: %s\n", twice.c_str());
        return trouble;
    }
    // Nor may one be renamed over standard output's file or the trace.
    const char *const trace[] = {optind < argc && std::strcmp(argv[optind], "-") != 0 ? argv[optind] : nullptr};
    if (const std::string over = lottery::clash(outputs, trace, "the trace", "the report"); !over.empty()) {
        std::fprintf(stderr, "lottery-report: %s\n", over.c_str());
        return trouble;
    }

    // Every output is created before the first byte of the trace is read,
    // as tee opens its files: a mistyped path must not cost a long run.
    // An interrupt, a hang-up, a termination, a closed standard output or
    // a trace file cut short under its mapping remove the temporary files.
    lottery::end_cleanly_on(lottery::stopping_signals());
    lottery::end_cleanly_on({SIGPIPE, SIGBUS});
    lottery::last_words(SIGBUS, "lottery-report: the trace file was shortened while it was read\n");
    std::string why;
    if (!lottery::open_all(outputs, why))
        die(why);

    const char *name = optind < argc ? argv[optind] : nullptr;
    int fd = STDIN_FILENO;
    if (name != nullptr && std::strcmp(name, "-") != 0) {
        fd = open(name, O_RDONLY);
        if (fd < 0)
            die(std::string(name) + ": " + std::strerror(errno));
    }
    const char *source = name != nullptr ? name : "standard input";

    trace::reader r;
    lottery::samples sm;
    if (svg.path != nullptr || csv.path != nullptr)
        lottery::sample_while_reading(r, sm);
    if (seeded)
        r.check_draws(static_cast<std::uint32_t>(seed));
    if (int err = read_with_progress(fd, r, progress && isatty(STDERR_FILENO)))
        die(std::string(source) + ": " + std::strerror(err));
    if (!r.finish()) {
        // The temporary files go with the outputs on return.
        std::fprintf(stderr, "lottery-report: %s: %s\n", source, r.error().c_str());
        return faulty_trace;
    }
    lottery::end_samples(sm, r);

    // The files are complete before the report is printed, and take their
    // names only once it has been: a failed run prints nothing and changes
    // no file.
    const lottery::stats s = lottery::compute(r);
    if (svg.path != nullptr)
        report::write_svg(svg.file.stream(), r, sm);
    if (csv.path != nullptr)
        report::write_csv(csv.file.stream(), r, sm);
    if (wait_svg.path != nullptr)
        report::write_wait_svg(wait_svg.file.stream(), r, s);
    if (wait_csv.path != nullptr)
        report::write_wait_csv(wait_csv.file.stream(), r, s);
    if (!lottery::close_all(outputs, why))
        die(why);
    if (json)
        report::print_json(stdout, r, s);
    else
        report::print_table(stdout, r, s);
    if (!lottery::flush_stdout("lottery-report")) {
        lottery::discard_all();
        return trouble;
    }
    if (!lottery::commit_all(outputs, why))
        die(why);
    return 0;
}

int main(int argc, char **argv)
{
    return lottery::guard_memory("lottery-report", run_program, argc, argv);
}
