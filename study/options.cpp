#include "options.h"

#include "command.h"
#include "format.h"
#include "shard.h"

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <getopt.h>
#include <unistd.h>

namespace study {

namespace {

const char usage[] =
    "usage: lottery-study [--seeds FIRST-LAST] [--shard I/K] [--lotteries N]\n"
    "                     [--jobs J] [--timeout SECONDS] [--json] [--svg FILE]\n"
    "                     [--csv FILE] [--per-seed FILE] [--wait-svg FILE]\n"
    "                     [--wait-csv FILE] [--no-progress] [-- COMMAND [ARG]...]\n"
    "       lottery-study --from FILE... [--from FILE...]... [--seeds FIRST-LAST]\n"
    "                     [--lotteries N] [--json] [--wait-svg FILE]\n"
    "                     [--wait-csv FILE]\n";

const char help[] =
    "Runs COMMAND (by default: lottery {seed} {lotteries}) for every seed, checks\n"
    "each trace as lottery-report does, and reports how the clients' shares spread\n"
    "over the seeds against the binomial law, and whether the generator is sound.\n"
    "\n"
    "  --seeds FIRST-LAST  the seeds to run (default 1-1000)\n"
    "  --shard I/K         run the I-th (from 0) of K nearly equal blocks of them\n"
    "  --lotteries N       the lotteries of each trace, {lotteries} (default 100000)\n"
    "  --jobs J            run at most J commands at once (default: the processors)\n"
    "  --timeout SECONDS   end a command that runs longer, as a fault of its seed\n"
    "  --json              print the summary as one JSON object instead of a table\n"
    "  --svg FILE          write the chart of the running shares and errors to FILE\n"
    "  --csv FILE          write the running shares' quantiles and errors, as CSV\n"
    "  --per-seed FILE     write one row per seed and client to FILE, as CSV\n"
    "  --wait-svg FILE     write the chart of the chance to win against the wait\n"
    "  --wait-csv FILE     write the memory test's bins of waits to FILE, as CSV\n"
    "  --from FILE...      sum up per-seed files instead of running; with --seeds,\n"
    "                      every seed of the range must be there, and no other\n"
    "  --no-progress       show no progress line on a terminal\n"
    "  --help              print this help and exit\n"
    "  --version           print the version and exit\n"
    "\n"
    "The block \"waits between wins\" pools every seed's waits and tests whether the\n"
    "chance to win depends on how long a client has waited.  The block \"absolute\n"
    "error\" sets the seeds' |wins - n p| beside the binomial law's mean and that of\n"
    "stride scheduling, which serves the same tickets in turn, without chance.\n"
    "{seed} and {lotteries} are replaced wherever they appear in COMMAND's words.\n"
    "A command's standard error is passed on line by line, after its seed.\n"
    "Exit status: 0 for a sound study, 1 for a faulty trace, command or per-seed\n"
    "file, 2 for a wrong command line or an output that cannot be written.\n";

bool parse_range(const char *text, std::int32_t &first, std::int32_t &last)
{
    // FIRST-LAST, either of them negative: the dash between them is the
    // first one after FIRST's digits.
    const char *dash = std::strchr(text + (*text == '-' ? 1 : 0), '-');
    if (dash == nullptr)
        return false;
    std::int64_t lo = 0, hi = 0;
    if (!lottery::whole_number(std::string_view(text, static_cast<std::size_t>(dash - text)), INT32_MIN, INT32_MAX,
                               lo) ||
        !lottery::whole_number(dash + 1, INT32_MIN, INT32_MAX, hi) || lo > hi)
        return false;
    first = static_cast<std::int32_t>(lo);
    last = static_cast<std::int32_t>(hi);
    return true;
}

// I/K, with 0 <= I < K.
bool parse_shard(const char *text, std::int64_t &shard, std::int64_t &shards)
{
    const char *slash = std::strchr(text, '/');
    if (slash == nullptr)
        return false;
    return lottery::whole_number(std::string_view(text, static_cast<std::size_t>(slash - text)), 0, INT32_MAX, shard) &&
           lottery::whole_number(slash + 1, 1, INT64_MAX, shards) && shard < shards;
}

// A number of seconds above 0, at most a year.
bool parse_seconds(const char *text, double &seconds)
{
    char *end = nullptr;
    errno = 0;
    seconds = std::strtod(text, &end);
    return *text != '\0' && end != text && *end == '\0' && errno == 0 && std::isfinite(seconds) && seconds > 0 &&
           seconds <= 366.0 * 24 * 3600;
}

bool has_placeholder(const std::vector<std::string> &words, const char *placeholder)
{
    for (const std::string &w : words)
        if (w.find(placeholder) != std::string::npos)
            return true;
    return false;
}

[[noreturn]] void print_and_exit(const char *text)
{
    std::fputs(text, stdout);
    std::exit(lottery::flush_stdout("lottery-study") ? 0 : trouble);
}

}  // namespace

void bad_usage(const std::string &what)
{
    std::fprintf(stderr, "lottery-study: %s\n%s", what.c_str(), usage);
    std::exit(trouble);
}

options parse_options(int argc, char **argv)
{
    static const option long_options[] = {{"seeds", required_argument, nullptr, 's'},
                                           {"shard", required_argument, nullptr, 'k'},
                                           {"lotteries", required_argument, nullptr, 'n'},
                                           {"jobs", required_argument, nullptr, 'j'},
                                           {"timeout", required_argument, nullptr, 't'},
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
    options o;
    plan &p = o.runs;
    p.jobs = static_cast<int>(std::max(1L, sysconf(_SC_NPROCESSORS_ONLN)));
    // What only a run takes, for the message when --from is given too.
    std::vector<std::string> run_only;
    std::int64_t shard = -1, shards = 0;
    int opt;
    // "+": the options end at the command's first word.
    while ((opt = getopt_long(argc, argv, "+", long_options, nullptr)) != -1) {
        std::int64_t v = 0;
        switch (opt) {
        case 's':
            if (!parse_range(optarg, p.first, p.last))
                bad_usage(std::string("--seeds: '") + optarg + "' is not FIRST-LAST with FIRST <= LAST, both from " +
                          std::to_string(INT32_MIN) + " to " + std::to_string(INT32_MAX));
            o.seeds_given = true;
            break;
        case 'k':
            if (!parse_shard(optarg, shard, shards))
                bad_usage(std::string("--shard: '") + optarg + "' is not I/K with 0 <= I < K");
            run_only.push_back("--shard");
            break;
        case 'n':
            if (!lottery::whole_number(optarg, 1, INT32_MAX, v))
                bad_usage(std::string("--lotteries: '") + optarg + "' is not a whole number from 1 to " +
                          std::to_string(INT32_MAX));
            p.lotteries = v;
            o.lotteries_given = true;
            break;
        case 'j':
            if (!lottery::whole_number(optarg, 1, 4096, v))
                bad_usage(std::string("--jobs: '") + optarg + "' is not a whole number from 1 to 4096");
            p.jobs = static_cast<int>(v);
            run_only.push_back("--jobs");
            break;
        case 't':
            if (!parse_seconds(optarg, p.timeout))
                bad_usage(std::string("--timeout: '") + optarg + "' is not a number of seconds above 0, at most a year");
            run_only.push_back("--timeout");
            break;
        case 'J':
            o.json = true;
            break;
        case 'g':
            o.svg = optarg;
            run_only.push_back("--svg");
            break;
        case 'c':
            o.csv = optarg;
            run_only.push_back("--csv");
            break;
        case 'e':
            o.per_seed = optarg;
            run_only.push_back("--per-seed");
            break;
        case 'W':
            o.wait_svg = optarg;
            break;
        case 'V':
            o.wait_csv = optarg;
            break;
        case 'f':
            // The words after it that are not options are files too, as
            // the shell hands over --from parts/*.csv.
            o.from.emplace_back(optarg);
            while (optind < argc && argv[optind][0] != '-')
                o.from.emplace_back(argv[optind++]);
            break;
        case 'p':
            o.progress = false;
            break;
        case 'h':
            std::fputs(usage, stdout);
            std::fputc('\n', stdout);
            print_and_exit(help);
        case 'v':
            std::printf("lottery-study %s\n", LOTTERY_VERSION);
            print_and_exit("");
        default:
            std::fputs(usage, stderr);
            std::exit(trouble);
        }
    }
    const std::vector<std::string> command(argv + optind, argv + argc);
    for (const std::string &file : o.from)
        if (file.empty())
            bad_usage("--from: an empty path names no file");

    // --from sums up per-seed files and runs nothing; --seeds and
    // --lotteries then say what the files must hold.
    if (!o.from.empty()) {
        if (!run_only.empty())
            bad_usage(run_only.front() + " needs the runs; with --from there are none");
        if (!command.empty())
            bad_usage("--from runs nothing: it takes no command");
        return o;
    }

    if (std::string why; !jobs_fit(p.jobs, why))
        bad_usage(why);

    if (shard >= 0) {
        const std::int64_t seeds = static_cast<std::int64_t>(p.last) - p.first + 1;
        if (shards > seeds)
            bad_usage("--shard: " + std::to_string(shards) + " shards of " + std::to_string(seeds) +
                      (seeds == 1 ? " seed" : " seeds") + " would leave some without a seed");
        shard_seeds(p.first, p.last, shard, shards);
    }

    o.command_given = !command.empty();
    p.words = o.command_given ? command : std::vector<std::string>{"lottery", "{seed}", "{lotteries}"};
    if (!has_placeholder(p.words, "{seed}"))
        bad_usage("the command holds no {seed}: every seed would run the same");
    return o;
}

}  // namespace study
