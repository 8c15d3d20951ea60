// lottery-report: reads a lottery trace, checks it, and reports whether
// each client got its share of the wins.
//
// usage: lottery-report [--json] [--svg FILE] [--csv FILE] [--seed N]
//                       [--no-progress] [TRACE]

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

const char usage[] = "usage: lottery-report [--json] [--svg FILE] [--csv FILE] [--seed N]\n"
                     "                      [--no-progress] [TRACE]\n";

const char help[] =
    "Reads a lottery trace (TRACE, or standard input without it or for -), checks\n"
    "it, and reports whether each client got its share of the wins.\n"
    "\n"
    "  --json         print the report as one JSON object instead of a table\n"
    "  --svg FILE     write the chart of the running shares to FILE\n"
    "  --csv FILE     write the running shares to FILE, as CSV\n"
    "  --seed N       also check every draw against the generator seeded with N\n"
    "  --no-progress  show no progress line on a terminal\n"
    "  --help         print this help and exit\n"
    "  --version      print the version and exit\n"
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

int main(int argc, char **argv)
{
    static const option options[] = {{"json", no_argument, nullptr, 'j'},
                                      {"svg", required_argument, nullptr, 's'},
                                      {"csv", required_argument, nullptr, 'c'},
                                      {"seed", required_argument, nullptr, 'r'},
                                      {"no-progress", no_argument, nullptr, 'p'},
                                      {"help", no_argument, nullptr, 'h'},
                                      {"version", no_argument, nullptr, 'v'},
                                      {nullptr, 0, nullptr, 0}};
    bool json = false, seeded = false, progress = true;
    const char *svg = nullptr, *csv = nullptr;
    std::int32_t seed = 0;
    int opt;
    while ((opt = getopt_long(argc, argv, "", options, nullptr)) != -1) {
        switch (opt) {
        case 'j':
            json = true;
            break;
        case 's':
            svg = optarg;
            break;
        case 'c':
            csv = optarg;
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
    // Both would be written whole and renamed into place, the second over
    // the first: one of them would be lost.
    if (svg != nullptr && csv != nullptr && lottery::same_destination(svg, csv)) {
        std::fprintf(stderr, "lottery-report: --svg %s and --csv %s name the same file\n", svg, csv);
        return trouble;
    }

    // Every output is created before the first byte of the trace is read,
    // as tee opens its files: a mistyped path must not cost a long run.
    // An interrupt, a hang-up, a termination, a closed standard output or
    // a trace file cut short under its mapping remove the temporary files.
    lottery::end_cleanly_on({SIGINT, SIGTERM, SIGHUP, SIGPIPE, SIGBUS});
    lottery::last_words(SIGBUS, "lottery-report: the trace file was shortened while it was read\n");
    lottery::whole_file svg_file, csv_file;
    std::string why;
    if (svg != nullptr && !svg_file.open(svg, why))
        die(std::string(svg) + ": " + why);
    if (csv != nullptr && !csv_file.open(csv, why))
        die(std::string(csv) + ": " + why);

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
    if (svg != nullptr || csv != nullptr)
        lottery::sample_while_reading(r, sm);
    if (seeded)
        r.check_draws(static_cast<std::uint32_t>(seed));
    if (int err = read_with_progress(fd, r, progress && isatty(STDERR_FILENO)))
        die(std::string(source) + ": " + std::strerror(err));
    if (!r.finish()) {
        // The temporary files go with svg_file and csv_file on return.
        std::fprintf(stderr, "lottery-report: %s: %s\n", source, r.error().c_str());
        return faulty_trace;
    }
    lottery::end_samples(sm, r);

    // The files are complete before the report is printed, and take their
    // names only once it has been: a failed run prints nothing and changes
    // no file.
    if (svg != nullptr) {
        report::write_svg(svg_file.stream(), r, sm);
        if (!svg_file.close(why))
            die(std::string(svg) + ": " + why);
    }
    if (csv != nullptr) {
        report::write_csv(csv_file.stream(), r, sm);
        if (!csv_file.close(why))
            die(std::string(csv) + ": " + why);
    }
    lottery::stats s = lottery::compute(r);
    if (json)
        report::print_json(stdout, r, s);
    else
        report::print_table(stdout, r, s);
    if (!lottery::flush_stdout("lottery-report")) {
        lottery::discard_all();
        return trouble;
    }
    if (svg != nullptr && !svg_file.commit(why))
        die(std::string(svg) + ": " + why);
    if (csv != nullptr && !csv_file.commit(why))
        die(std::string(csv) + ": " + why);
    return 0;
}
