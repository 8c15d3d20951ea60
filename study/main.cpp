// lottery-study: runs a lottery simulator for many seeds at once, checks
// every trace as lottery-report does, and says how the clients' shares
// spread over the seeds against the binomial law, and whether the
// generator behind them is sound.
//
// usage: lottery-study [--seeds FIRST-LAST] [--lotteries N] [--jobs J] [--json]
//                      [--svg FILE] [--csv FILE] [--per-seed FILE]
//                      [--wait-svg FILE] [--wait-csv FILE] [--no-progress]
//                      [-- COMMAND [ARG]...]
//        lottery-study --from FILE [--from FILE]... [--json] [--wait-svg FILE]
//                      [--wait-csv FILE]

#include "fan.h"
#include "format.h"
#include "per_seed.h"
#include "progress.h"
#include "results.h"
#include "runner.h"
#include "signals.h"
#include "summary.h"
#include "wait_chart.h"
#include "whole_file.h"

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <getopt.h>
#include <memory>
#include <span>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

// Exit statuses.
const int faulty = 1;   // a faulty trace or command, or a faulty per-seed file
const int trouble = 2;  // bad command line, failed output

const char usage[] =
    "usage: lottery-study [--seeds FIRST-LAST] [--lotteries N] [--jobs J] [--json]\n"
    "                     [--svg FILE] [--csv FILE] [--per-seed FILE]\n"
    "                     [--wait-svg FILE] [--wait-csv FILE] [--no-progress]\n"
    "                     [-- COMMAND [ARG]...]\n"
    "       lottery-study --from FILE [--from FILE]... [--json] [--wait-svg FILE]\n"
    "                     [--wait-csv FILE]\n";

const char help[] =
    "Runs COMMAND (by default: lottery {seed} {lotteries}) for every seed, checks\n"
    "each trace as lottery-report does, and reports how the clients' shares spread\n"
    "over the seeds against the binomial law, and whether the generator is sound.\n"
    "\n"
    "  --seeds FIRST-LAST  the seeds to run (default 1-1000)\n"
    "  --lotteries N       the lotteries of each trace, {lotteries} (default 100000)\n"
    "  --jobs J            run at most J commands at once (default: the processors)\n"
    "  --json              print the summary as one JSON object instead of a table\n"
    "  --svg FILE          write the chart of the running shares and errors to FILE\n"
    "  --csv FILE          write the running shares' quantiles and errors, as CSV\n"
    "  --per-seed FILE     write one row per seed and client to FILE, as CSV\n"
    "  --wait-svg FILE     write the chart of the chance to win against the wait\n"
    "  --wait-csv FILE     write the memory test's bins of waits to FILE, as CSV\n"
    "  --from FILE         sum up per-seed files instead of running (repeatable)\n"
    "  --no-progress       show no progress line on a terminal\n"
    "  --help              print this help and exit\n"
    "  --version           print the version and exit\n"
    "\n"
    "The block \"waits between wins\" pools every seed's waits and tests whether the\n"
    "chance to win depends on how long a client has waited.  The block \"absolute\n"
    "error\" sets the seeds' |wins - n p| beside the binomial law's mean and that of\n"
    "stride scheduling, which serves the same tickets in turn, without chance.\n"
    "{seed} and {lotteries} are replaced wherever they appear in COMMAND's words.\n"
    "Exit status: 0 for a sound study, 1 for a faulty trace, command or per-seed\n"
    "file, 2 for a wrong command line or an output that cannot be written.\n";

[[noreturn]] void die(const std::string &what)
{
    lottery::discard_all();
    std::fprintf(stderr, "lottery-study: %s\n", what.c_str());
    std::exit(trouble);
}

[[noreturn]] void bad_usage(const std::string &what)
{
    std::fprintf(stderr, "lottery-study: %s\n%s", what.c_str(), usage);
    std::exit(trouble);
}

// The signals that stop a study, those of them not ignored.
sigset_t stopping_signals()
{
    sigset_t set;
    sigemptyset(&set);
    for (int sig : {SIGINT, SIGTERM, SIGHUP})
        if (!lottery::ignored(sig))
            sigaddset(&set, sig);
    return set;
}

bool parse_range(const char *text, std::int32_t &first, std::int32_t &last)
{
    // FIRST-LAST, either of them negative: the dash between them is the
    // first one after FIRST's digits.
    const char *dash = std::strchr(text + (*text == '-' ? 1 : 0), '-');
    if (dash == nullptr)
        return false;
    const std::string a(text, dash);
    std::int64_t lo = 0, hi = 0;
    if (!lottery::whole_number(a.c_str(), INT32_MIN, INT32_MAX, lo) ||
        !lottery::whole_number(dash + 1, INT32_MIN, INT32_MAX, hi) || lo > hi)
        return false;
    first = static_cast<std::int32_t>(lo);
    last = static_cast<std::int32_t>(hi);
    return true;
}

bool has_placeholder(const std::vector<std::string> &words, const char *placeholder)
{
    for (const std::string &w : words)
        if (w.find(placeholder) != std::string::npos)
            return true;
    return false;
}

// The lottery built or installed with this program: beside it (an
// install, bin/), or one folder up (the build tree); else the one on PATH.
std::string default_lottery()
{
    char self[PATH_MAX];
    const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n > 0) {
        std::string dir(self, static_cast<std::size_t>(n));
        dir.erase(dir.rfind('/'));
        for (const std::string &candidate : {dir + "/lottery", dir + "/../lottery"})
            if (access(candidate.c_str(), X_OK) == 0)
                return candidate;
    }
    return "lottery";
}

// Writes the waits' chart and CSV, pooled over the seeds, where asked for.
void write_waits(lottery::output &svg, lottery::output &csv, const study::results &r, const study::summary &s)
{
    std::vector<lottery::memory_test> tests;
    for (const study::client_summary &c : s.clients)
        tests.push_back(c.memory);
    if (svg.path != nullptr)
        lottery::write_wait_svg(svg.file.stream(),
                                lottery::with_commas(s.seeds) + (s.seeds == 1 ? " seed of " : " seeds of ") +
                                    lottery::with_commas(s.lotteries) + " lotteries",
                                r.tickets, tests);
    if (csv.path != nullptr)
        lottery::write_wait_csv(csv.file.stream(), r.tickets, tests);
}

void print(const study::summary &s, const std::vector<std::string> &command, bool json)
{
    if (json)
        study::print_json(stdout, s, command);
    else
        study::print_table(stdout, s, command);
    if (!lottery::flush_stdout("lottery-study")) {
        lottery::discard_all();
        std::exit(trouble);
    }
}

// Closes every output complete, prints the summary, and only then gives
// the outputs their names: a failed write prints nothing.
void publish(std::span<lottery::output> outputs, const study::summary &s, const std::vector<std::string> &command,
             bool json)
{
    std::string why;
    if (!lottery::close_all(outputs, why))
        die(why);
    print(s, command, json);
    if (!lottery::commit_all(outputs, why))
        die(why);
}

}  // namespace

int main(int argc, char **argv)
{
    static const option options[] = {{"seeds", required_argument, nullptr, 's'},
                                      {"lotteries", required_argument, nullptr, 'n'},
                                      {"jobs", required_argument, nullptr, 'j'},
                                      {"json", no_argument, nullptr, 'J'},
                                      {"svg", required_argument, nullptr, 'g'},
                                      {"csv", required_argument, nullptr, 'c'},
                                      {"per-seed", required_argument, nullptr, 'e'},
                                      {"wait-svg", required_argument, nullptr, 'W'},
                                      {"wait-csv", required_argument, nullptr, 'V'},
                                      {"from", required_argument, nullptr, 'f'},
                                      {"no-progress", no_argument, nullptr, 'p'},
                                      {"help", no_argument, nullptr, 'h'},
                                      {"version", no_argument, nullptr, 'v'},
                                      {nullptr, 0, nullptr, 0}};
    study::plan plan;
    plan.jobs = static_cast<int>(std::max(1L, sysconf(_SC_NPROCESSORS_ONLN)));
    bool json = false, progress = true, runs_asked = false;
    lottery::output outputs[5] = {{"--svg", nullptr, {}}, {"--csv", nullptr, {}}, {"--per-seed", nullptr, {}},
                         {"--wait-svg", nullptr, {}}, {"--wait-csv", nullptr, {}}};
    lottery::output &svg = outputs[0], &csv = outputs[1], &per_seed = outputs[2], &wait_svg = outputs[3], &wait_csv = outputs[4];
    std::vector<std::string> from;
    int opt;
    // "+": the options end at the command's first word.
    while ((opt = getopt_long(argc, argv, "+", options, nullptr)) != -1) {
        std::int64_t v = 0;
        switch (opt) {
        case 's':
            if (!parse_range(optarg, plan.first, plan.last))
                bad_usage(std::string("--seeds: '") + optarg + "' is not FIRST-LAST with FIRST <= LAST, both from " +
                          std::to_string(INT32_MIN) + " to " + std::to_string(INT32_MAX));
            runs_asked = true;
            break;
        case 'n':
            if (!lottery::whole_number(optarg, 1, INT32_MAX, v))
                bad_usage(std::string("--lotteries: '") + optarg + "' is not a whole number from 1 to " +
                          std::to_string(INT32_MAX));
            plan.lotteries = v;
            runs_asked = true;
            break;
        case 'j':
            if (!lottery::whole_number(optarg, 1, 4096, v))
                bad_usage(std::string("--jobs: '") + optarg + "' is not a whole number from 1 to 4096");
            plan.jobs = static_cast<int>(v);
            runs_asked = true;
            break;
        case 'J':
            json = true;
            break;
        case 'g':
            svg.path = optarg;
            break;
        case 'c':
            csv.path = optarg;
            break;
        case 'e':
            per_seed.path = optarg;
            runs_asked = true;
            break;
        case 'W':
            wait_svg.path = optarg;
            break;
        case 'V':
            wait_csv.path = optarg;
            break;
        case 'f':
            from.emplace_back(optarg);
            break;
        case 'p':
            progress = false;
            break;
        case 'h':
            std::printf("%s\n%s", usage, help);
            return lottery::flush_stdout("lottery-study") ? 0 : trouble;
        case 'v':
            std::printf("lottery-study %s\n", LOTTERY_VERSION);
            return lottery::flush_stdout("lottery-study") ? 0 : trouble;
        default:
            std::fputs(usage, stderr);
            return trouble;
        }
    }
    std::vector<std::string> command(argv + optind, argv + argc);

    // Each output is renamed into place when whole: two of them under one
    // name would lose one.
    if (const std::string twice = lottery::same_file(outputs); !twice.empty())
        bad_usage(twice);

    // --from sums up per-seed files and runs nothing.
    if (!from.empty()) {
        if (svg.path != nullptr || csv.path != nullptr)
            bad_usage("--svg and --csv need the runs; with --from there are none");
        if (runs_asked || !command.empty())
            bad_usage("--from runs nothing: it takes no seeds, lotteries, jobs, per-seed file or command");
        lottery::end_cleanly_on({SIGINT, SIGTERM, SIGHUP, SIGPIPE});
        std::string why, note;
        if (!lottery::open_all(outputs, why))
            die(why);
        study::results r;
        bool unreadable = false;
        if (!study::read_per_seed(from, r, why, unreadable, note)) {
            std::fprintf(stderr, "lottery-study: %s\n", why.c_str());
            return unreadable ? trouble : faulty;
        }
        if (!note.empty())
            std::fprintf(stderr, "lottery-study: %s\n", note.c_str());
        const study::summary s = study::summarize(r);
        write_waits(wait_svg, wait_csv, r, s);
        publish(outputs, s, {}, json);
        return 0;
    }

    const bool given = !command.empty();
    plan.words = given ? command : std::vector<std::string>{"lottery", "{seed}", "{lotteries}"};
    if (!has_placeholder(plan.words, "{seed}"))
        bad_usage("the command holds no {seed}: every seed would run the same");
    if (!has_placeholder({plan.words.front()}, "{seed}") && !has_placeholder({plan.words.front()}, "{lotteries}")) {
        const std::string name = given ? plan.words.front() : default_lottery();
        std::string why;
        if (!study::find_program(name, plan.program, why))
            bad_usage(name + ": " + why);
    }

    // The signals that stop the study are taken by its own thread from
    // here on; the commands start with the mask as it was.
    plan.keep_waits = per_seed.path != nullptr;
    plan.stopping = stopping_signals();
    pthread_sigmask(SIG_BLOCK, &plan.stopping, &plan.child_mask);
    lottery::end_cleanly_on({SIGPIPE});

    // Every output is created before the first command starts.
    if (std::string why; !lottery::open_all(outputs, why))
        die(why);

    plan.progress = progress && isatty(STDERR_FILENO);
    study::results r;
    std::unique_ptr<study::fan> chart;
    if (svg.path != nullptr || csv.path != nullptr)
        chart = std::make_unique<study::fan>(plan.lotteries);
    const study::outcome out = study::run(plan, r, chart.get());
    if (out.signal != 0) {
        // Every command has ended; end as the signal would.
        lottery::discard_all();
        signal(out.signal, SIG_DFL);
        pthread_sigmask(SIG_UNBLOCK, &plan.stopping, nullptr);
        raise(out.signal);
        return 128 + out.signal;
    }
    if (!out.fault.empty()) {
        std::fprintf(stderr, "lottery-study: %s\n", out.fault.c_str());
        return faulty;
    }
    // While the files and the summary are written, a signal ends the study
    // as it would any program that writes its outputs whole.
    lottery::end_cleanly_on({SIGINT, SIGTERM, SIGHUP, SIGPIPE});
    pthread_sigmask(SIG_UNBLOCK, &plan.stopping, nullptr);

    // The files are complete before the summary is printed, and take
    // their names only once it has been.
    const study::summary s = study::summarize(r);
    if (svg.path != nullptr)
        chart->write_svg(svg.file.stream(), r);
    if (csv.path != nullptr)
        chart->write_csv(csv.file.stream(), r);
    if (per_seed.path != nullptr)
        study::write_per_seed(per_seed.file.stream(), r);
    write_waits(wait_svg, wait_csv, r, s);
    publish(outputs, s, plan.words, json);
    return 0;
}
