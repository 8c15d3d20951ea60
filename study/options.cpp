/*
 * Turns the command line into an options object in two steps that must share that object:
 * command_line builds the table of rows, whose pointers and readers write straight into it, and
 * parse_options runs the table and then settles what a single row cannot decide. Most rows carry
 * the mode they belong to, running seeds or summing up files, and the presence of --from picks the
 * path through parse_options. On the running path the checks between options come first, then the
 * range of seeds is cut down to its shard, and last the command is taken and held to its
 * placeholder. A wrong combination ends in bad_usage, whose status the caller returns.
 */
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
#include <utility>
#include <vector>

namespace study {

namespace {

// Both ends are parsed before either output is written, so a refused range leaves first and last
// as they were. For "-10--5" the search starts past the leading dash, finds the one after 10, and
// yields -10 and -5; "7-7" is a range of one seed.
bool parse_range(const char *text, std::int32_t &first, std::int32_t &last)
{
    // FIRST-LAST, either of them negative: the dash between them is the
    // first one after FIRST's digits.
    const char *dash = std::strchr(text + (*text == '-' ? 1 : 0), '-');
    // An empty text, a lone number such as "5" or "-5", and a lone "-" all end here.
    if (dash == nullptr)
        return false;
    std::int64_t lo = 0, hi = 0;
    if (!lottery::whole_number(std::string_view(text, static_cast<std::size_t>(dash - text)), INT32_MIN, INT32_MAX,
                               lo) ||
        !lottery::whole_number(dash + 1, INT32_MIN, INT32_MAX, hi) || lo > hi)
        return false;
    // The limits given to whole_number make these narrowings exact.
    first = static_cast<std::int32_t>(lo);
    last = static_cast<std::int32_t>(hi);
    return true;
}

// I/K, with 0 <= I < K.
bool parse_shard(const char *text, std::int64_t &shard, std::int64_t &shards)
{
    // Splits at the first slash; a second one stays in K's text, where it is not part of a whole
    // number.
    const char *slash = std::strchr(text, '/');
    if (slash == nullptr)
        return false;
    return lottery::whole_number(std::string_view(text, static_cast<std::size_t>(slash - text)), 0, INT64_MAX, shard) &&
           lottery::whole_number(slash + 1, 1, INT64_MAX, shards) && shard < shards;
}

// A number of seconds above 0, at most a year, in plain decimal: digits
// with at most one point among them, no sign, space, exponent or hex.
bool parse_seconds(const char *text, double &seconds)
{
    const std::string_view s(text);
    const std::size_t point = s.find('.');
    // strtod alone would also take "inf", "nan", "0x10", "1e3" and leading spaces, so the
    // characters are vetted first. "1.5", ".5" and "5." pass; "." fails for want of a digit and
    // "1.2.3" for its second point.
    const bool plain = s.find_first_not_of("0123456789.") == std::string_view::npos &&
                       s.find_first_of("0123456789") != std::string_view::npos &&
                       (point == std::string_view::npos || s.find('.', point + 1) == std::string_view::npos);
    if (!plain)
        return false;
    char *end = nullptr;
    // strtod sets errno on a range error but does not clear it on success, so a value left by an
    // earlier call would otherwise refuse a good number.
    errno = 0;
    seconds = std::strtod(text, &end);
    // A number too small or too large to represent is caught by errno. The top of the range is 366
    // days, 31622400 seconds, and 0 is refused. By now seconds has been overwritten even where the
    // answer is false.
    return *end == '\0' && errno == 0 && std::isfinite(seconds) && seconds > 0 && seconds <= 366.0 * 24 * 3600;
}

bool has_placeholder(const std::vector<std::string> &words, const char *placeholder)
{
    // The placeholder counts anywhere inside a word, so "--seed={seed}" is enough.
    for (const std::string &w : words)
        if (w.find(placeholder) != std::string::npos)
            return true;
    return false;
}

// The rows that say which seeds run, and how.
std::vector<lottery::cli::row> run_rows(options &o)
{
    namespace cli = lottery::cli;
    // A reference into o, so the readers and flags below that go through p still point at o.runs
    // once this function has returned. The caller's options must therefore outlive the table and
    // stay where they are.
    plan &p = o.runs;
    // The help gives the defaults the plan starts with.
    const plan defaults;
    // No mode is set here, unlike for --shard: with --from the range is still accepted, and says
    // which seeds the files must hold. The reader returns what it stores in seeds_given, so that
    // flag is true only after a range that parsed.
    const cli::row seeds{.name = "--seeds",
                         .value = "FIRST-LAST",
                         .help = "the seeds to run (default " + std::to_string(defaults.first) + "-" +
                                 std::to_string(defaults.last) + ")",
                         .type = cli::kind::text,
                         .read = [&o](const char *text) { return o.seeds_given = parse_range(text, o.runs.first, o.runs.last); },
                         .wrong = "is not FIRST-LAST with FIRST <= LAST, both from -2147483648 to 2147483647"};
    const cli::row shard{.name = "--shard",
                         .value = "I/K",
                         .help = "run the I-th (from 0) of K nearly equal blocks of them",
                         .type = cli::kind::text,
                         .modes = running,
                         .read = [&o](const char *text) { return parse_shard(text, o.shard, o.shards); },
                         .wrong = "is not I/K with 0 <= I < K"};
    // The number goes into an optional of its own rather than into the plan, so that parse_options
    // can tell a given value from the default; --from checks the files' lotteries only against a
    // given one.
    const cli::row lotteries{.name = "--lotteries",
                             .value = "N",
                             .help = "the lotteries of each trace, {lotteries} (default " +
                                     std::to_string(defaults.lotteries) + ")",
                             .type = cli::kind::number,
                             .number = &o.lotteries,
                             .lo = 1,
                             .hi = INT32_MAX};
    const cli::row jobs{.name = "--jobs",
                        .value = "J",
                        .help = "run at most J commands at once (default: the processors)",
                        .type = cli::kind::number,
                        .modes = running,
                        .number = &o.jobs,
                        .lo = 1,
                        .hi = 4096};
    const cli::row pin{.name = "--pin",
                       .value = nullptr,
                       .help = "run each job, its reading thread and its commands, on one processor of its own "
                               "(for a machine the study has to itself)",
                       .modes = running,
                       .flag = &p.pin};
    const cli::row builtin{.name = "--builtin",
                           .value = nullptr,
                           .help = "hold lottery's lotteries in the study itself, many times faster for short "
                                   "traces, and run lottery as a check for the first, the last and one seed in " +
                                   std::to_string(builtin_check_every) + " (takes no command)",
                           .modes = running,
                           .flag = &p.builtin};
    const cli::row timeout{.name = "--timeout",
                           .value = "SECONDS",
                           .help = "end a command that runs longer, as a fault of its seed",
                           .type = cli::kind::text,
                           .modes = running,
                           .read = [&p](const char *text) { return parse_seconds(text, p.timeout); },
                           .wrong = "is not a number of seconds above 0, at most a year"};
    const cli::row changing{.name = "--changing-pool",
                            .value = nullptr,
                            .help = "read traces whose pool changes, each seed's with the same changes, and "
                                    "compare with each lottery's own pool",
                            .modes = running,
                            .flag = &p.changing_pool};
    return {seeds, shard, lotteries, jobs, pin, builtin, timeout, changing};
}

}  // namespace

lottery::cli::table command_line(options &o)
{
    namespace cli = lottery::cli;
    const plan defaults;
    // The row comes ready made from the shared command line code; only its mode is narrowed, since
    // the lags to scan are chosen when the seeds run.
    cli::row lags = cli::lags(o.lags);
    lags.modes = running;
    // This chart and the CSV below keep both modes, because the pooled scan is written after a run
    // and after summing up alike.
    cli::row lag_svg = cli::written("--lag-svg", o.lag_svg, "write the chart of the scan of lags pooled over the seeds to FILE");
    cli::row lag_csv = cli::written("--lag-csv", o.lag_csv, "write the pooled scan's tests to FILE, as CSV");
    // One option serves two directions, so its row collects a list of names instead of being an
    // output. parse_options makes the single name of a run into an output; with --from the list
    // stays one of files to read.
    const cli::row lag_tables{.name = "--lag-tables",
                              .value = "FILE...",
                              .help = "write the seeds' tables of lags, summed, to FILE (one), for --from to pool "
                                      "the scan again; with --from, read such files, one for each run summed up",
                              .type = cli::kind::file,
                              .files = &o.lag_tables_files};
    cli::row svg = cli::svg(o.svg, "write the chart of the running shares and errors to FILE");
    cli::row csv = cli::csv(o.csv, "write the running shares' quantiles and errors, as CSV");
    cli::row per_seed = cli::written("--per-seed", o.per_seed, "write one row per seed and client to FILE, as CSV");
    // These three are written from the running seeds themselves, and the summing path has no code
    // that writes them.
    svg.modes = csv.modes = per_seed.modes = running;
    const cli::row from{.name = "--from",
                        .value = "FILE...",
                        .help = "sum up per-seed files instead of running; with --seeds, every seed of the range "
                                "must be there, and no other",
                        .type = cli::kind::file,
                        .modes = summing,
                        .files = &o.from};
    const cli::row dry_run{.name = "--dry-run",
                           .value = nullptr,
                           .help = "check everything, print the seeds and command, run nothing",
                           .modes = running,
                           .flag = &o.dry_run};
    std::vector<cli::row> rows = run_rows(o);
    // The rows are copied into the table, so each change to a row's modes has to come before this
    // insertion.
    rows.insert(rows.end(),
                {cli::json(o.json, "summary"), svg, csv, per_seed, cli::wait_svg(o.wait_svg), cli::wait_csv(o.wait_csv),
                 cli::written("--html", o.html, "write the summary as one HTML page to FILE, with every chart"), lags,
                 lag_svg, lag_csv, lag_tables, from, cli::no_progress(o.no_progress), dry_run, cli::help(),
                 cli::version()});
    return {
        .program = "lottery-study",
        .rows = std::move(rows),
        .forms = {{.mode = running, .trailer = "[-- COMMAND [ARG]...]"},
                  {.mode = summing, .lead = "--from FILE... [--from FILE...]...", .key = "--from"}},
        .intro = "Runs COMMAND (by default: " + lottery::shell_words(defaults.words) +
                 ") for every seed, checks\n"
                 "each trace as lottery-report does, and reports how the clients' shares spread\n"
                 "over the seeds against the binomial law, and whether the generator is sound.\n",
        .epilogue = "The block \"waits between wins\" pools every seed's waits and tests whether the\n"
                    "chance to win depends on how long a client has waited.  The block \"absolute\n"
                    "error\" sets the seeds' |wins - n p| beside the binomial law's mean and that of\n"
                    "stride scheduling, which serves the same tickets in turn, without chance.\n"
                    "{seed} and {lotteries} are replaced wherever they appear in COMMAND's words.\n"
                    "A command's standard error is passed on line by line, after its seed.\n"
                    "Exit status: 0 for a sound study, 1 for a faulty trace, command or per-seed\n"
                    "file, 2 for a wrong command line or an output that cannot be written.\n",
        .operands_end_options = true,
    };
}

int parse_options(const lottery::cli::table &t, int argc, char **argv, options &o)
{
    // The options' values land in o through the table's rows, so t must have been built by
    // command_line from this same o; given holds the rest, such as where the operands start.
    lottery::cli::parsed given;
    if (const int status = lottery::cli::parse(t, argc, argv, given); status != lottery::cli::go_on)
        return status;
    plan &p = o.runs;
    // The plan keeps its own default unless the option was given, and lotteries_given records
    // which of the two happened.
    p.lotteries = o.lotteries.value_or(p.lotteries);
    o.lotteries_given = o.lotteries.has_value();
    // sysconf returns -1 where the count is not known, and the max turns that into one job.
    p.jobs = static_cast<int>(o.jobs.value_or(std::max(1L, sysconf(_SC_NPROCESSORS_ONLN))));
    // Without --lags the plan gets 0 lags.
    p.lags = static_cast<int>(o.lags.value_or(0));
    // Everything from the first operand to the end is the command, its own options included; with
    // no operand the list is empty.
    const std::vector<std::string> command(argv + given.operands, argv + argc);
    // This option's names are checked here because its row is not among the table's outputs.
    for (const std::string &file : o.lag_tables_files)
        if (file.empty())
            return lottery::cli::bad_usage(t, "--lag-tables: an empty path names no file");
    for (const std::string &file : o.from)
        if (file.empty())
            return lottery::cli::bad_usage(t, "--from: an empty path names no file");

    // --from sums up per-seed files and runs nothing; --seeds and
    // --lotteries then say what the files must hold.
    if (!o.from.empty()) {
        // Finds a given option whose row does not belong to summing up, such as --shard or --jobs,
        // and names it in the message.
        if (const lottery::cli::row *r = lottery::cli::outside(given, summing))
            return lottery::cli::bad_usage(t, std::string(r->name) + " needs the runs; with --from there are none");
        if (!command.empty())
            return lottery::cli::bad_usage(t, "--from runs nothing: it takes no command");
        // Leaves before the checks that concern runs: --lag-svg needs no --lags here, as the
        // tables come from files, and several --lag-tables files are allowed. lag_tables.path is
        // not set on this path, which is how the caller knows those files are inputs.
        return lottery::cli::go_on;
    }

    // A run scans only the lags it is told to, so a chart or CSV of the scan without --lags would
    // have nothing to show.
    for (const lottery::output *lag_file : {&o.lag_svg, &o.lag_csv})
        if (lag_file->path != nullptr && !o.lags)
            return lottery::cli::bad_usage(t, std::string(lag_file->option) + " needs --lags L, the lags to scan");

    if (!o.lag_tables_files.empty()) {
        if (!o.lags)
            return lottery::cli::bad_usage(t, "--lag-tables needs --lags L, the lags to scan");
        if (o.lag_tables_files.size() > 1)
            return lottery::cli::bad_usage(t, "--lag-tables: a run writes one file; --from reads several");
        o.lag_tables.option = "--lag-tables";
        // The path borrows the string's own characters, so lag_tables_files must not be changed,
        // nor the options copied elsewhere and dropped, while the output is in use.
        o.lag_tables.path = o.lag_tables_files.front().c_str();
    }

    if (p.builtin && !command.empty())
        return lottery::cli::bad_usage(t, "--builtin holds lottery's lotteries itself and checks them against lottery: "
                                          "it takes no command");

    if (p.builtin && p.changing_pool)
        return lottery::cli::bad_usage(t, "--builtin holds lottery's own lotteries, whose pool never changes: "
                                          "it takes no --changing-pool");

    if (std::string why; !jobs_fit(p.jobs, why))
        return lottery::cli::bad_usage(t, why);

    // The whole range is saved before shard_seeds overwrites first and last with the shard's own;
    // the dry run prints both.
    o.all_first = p.first;
    o.all_last = p.last;
    if (o.shard >= 0) {
        // Widened to 64 bits first: the full range of seeds holds 4294967296 of them, more than 32
        // bits can count. For seeds 1-10, ten shards pass and eleven are refused, since one would
        // be empty.
        const std::int64_t seeds = static_cast<std::int64_t>(p.last) - p.first + 1;
        if (o.shards > seeds)
            return lottery::cli::bad_usage(t, "--shard: " + std::to_string(o.shards) + " shards of " +
                                                  std::to_string(seeds) + (seeds == 1 ? " seed" : " seeds") +
                                                  " would leave some without a seed");
        shard_seeds(p.first, p.last, o.shard, o.shards);
    }

    // `--seeds 1-10 100`, with --lotteries forgotten, would run "100".
    if (!command.empty() && !command[0].empty() &&
        command[0].find_first_not_of("0123456789") == std::string::npos)
        return lottery::cli::bad_usage(t, "took \"" + command[0] +
                                              "\" as the command; the number of lotteries goes with --lotteries N");
    // With no command the plan keeps its default words, and command_given tells the caller to look
    // for lottery instead of the first word's program.
    o.command_given = !command.empty();
    if (o.command_given)
        p.words = command;
    // Comes after the words are settled, so it holds for the default command as well as a given
    // one. {lotteries} is not required.
    if (!has_placeholder(p.words, "{seed}"))
        return lottery::cli::bad_usage(t, "the command holds no {seed}: every seed would run the same");
    return lottery::cli::go_on;
}

}  // namespace study
