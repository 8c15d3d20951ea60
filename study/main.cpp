// lottery-study: runs a lottery simulator for many seeds at once, checks
// every trace as lottery-report does, and says how the clients' shares
// spread over the seeds against the binomial law, and whether the
// generator behind them is sound.
//
// usage: lottery-study [--seeds FIRST-LAST] [--shard I/K] [--lotteries N] ...
//        lottery-study --from FILE... [--seeds FIRST-LAST] ...
// (study/options.cpp has the whole usage.)

#include "collect.h"
#include "command.h"
#include "fan.h"
#include "options.h"
#include "format.h"
#include "input.h"
#include "per_seed.h"
#include "progress.h"
#include "results.h"
#include "runner.h"
#include "shard.h"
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

using study::faulty;
using study::trouble;

[[noreturn]] void die(const std::string &what)
{
    lottery::discard_all();
    std::fprintf(stderr, "lottery-study: %s\n", what.c_str());
    std::exit(trouble);
}

// The signals that stop a study, those of them not ignored.
sigset_t stopping_signals()
{
    sigset_t set;
    sigemptyset(&set);
    for (int sig : lottery::stopping_signals())
        if (!lottery::ignored(sig))
            sigaddset(&set, sig);
    return set;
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

static int run_program(int argc, char **argv)
{
    lottery::keep_standard_descriptors();
    lottery::fail_writes_past_the_size_limit();
    study::options o = study::parse_options(argc, argv);
    study::plan &plan = o.runs;
    lottery::output outputs[5] = {{"--svg", o.svg, {}},           {"--csv", o.csv, {}},
                                  {"--per-seed", o.per_seed, {}}, {"--wait-svg", o.wait_svg, {}},
                                  {"--wait-csv", o.wait_csv, {}}};
    lottery::output &svg = outputs[0], &csv = outputs[1], &per_seed = outputs[2], &wait_svg = outputs[3],
                    &wait_csv = outputs[4];

    if (const std::string empty = lottery::empty_path(outputs); !empty.empty())
        study::bad_usage(empty);
    // Each output is renamed into place when whole: two of them under one
    // name would lose one.
    if (const std::string twice = lottery::same_file(outputs); !twice.empty())
        study::bad_usage(twice);
    // Nor over standard output's file, or a per-seed file --from reads.
    std::vector<const char *> from;
    for (const std::string &file : o.from)
        from.push_back(file.c_str());
    if (const std::string over = lottery::clash(outputs, from, "--from", "the summary"); !over.empty())
        study::bad_usage(over);

    // From here a signal ends the study as it would end any program that
    // writes its outputs whole, while the outputs are opened among others
    // (a named pipe waits there for its reader).
    lottery::end_cleanly_on(lottery::stopping_signals());
    lottery::end_cleanly_on({SIGPIPE});

    // --from sums up per-seed files and runs nothing.
    if (!o.from.empty()) {
        std::string why, note;
        if (!lottery::open_all(outputs, why))
            die(why);
        study::results r;
        bool unreadable = false;
        if (!study::read_per_seed(o.from, r, why, unreadable, note)) {
            std::fprintf(stderr, "lottery-study: %s\n", why.c_str());
            return unreadable ? trouble : faulty;
        }
        if (!note.empty())
            std::fprintf(stderr, "lottery-study: %s\n", note.c_str());
        if (o.seeds_given || o.lotteries_given) {
            const std::int64_t lotteries = o.lotteries_given ? plan.lotteries : r.lotteries;
            if (!study::check_seeds(r, plan.first, plan.last, o.seeds_given, lotteries, why)) {
                std::fprintf(stderr, "lottery-study: %s\n", why.c_str());
                return faulty;
            }
        }
        const study::summary s = study::summarize(r);
        write_waits(wait_svg, wait_csv, r, s);
        publish(outputs, s, {}, o.json);
        return 0;
    }

    // The jobs were found to fit in the open files as far as their limit
    // goes; it goes there before the study opens any file of its own.
    study::raise_open_files();

    // The program is looked for now, unless its name is the seed's own.
    if (const std::string &first = plan.words.front();
        first.find("{seed}") == std::string::npos && first.find("{lotteries}") == std::string::npos) {
        const std::string name = o.command_given ? first : default_lottery();
        std::string why;
        if (!study::find_program(name, plan.program, why))
            study::bad_usage(name + ": " + why);
    }

    // Every output is created before the first command starts.
    if (std::string why; !lottery::open_all(outputs, why))
        die(why);

    // The signals that stop the study are taken by its own thread from
    // here on; the commands start with the mask as it was.
    plan.keep_waits = per_seed.path != nullptr;
    plan.stopping = stopping_signals();
    pthread_sigmask(SIG_BLOCK, &plan.stopping, &plan.child_mask);

    plan.progress = o.progress && isatty(STDERR_FILENO);
    study::results r;
    std::unique_ptr<study::fan> chart;
    if (svg.path != nullptr || csv.path != nullptr)
        chart = std::make_unique<study::fan>(plan.lotteries);
    study::collector keep(plan, r, chart.get());
    const study::outcome out = study::run(plan, keep);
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
    publish(outputs, s, plan.words, o.json);
    return 0;
}

int main(int argc, char **argv)
{
    return lottery::guard_memory("lottery-study", run_program, argc, argv);
}
