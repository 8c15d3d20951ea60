// lottery-study: runs a lottery simulator for many seeds at once, checks
// every trace as lottery-report does, and says how the clients' shares
// spread over the seeds against the binomial law, and whether the
// generator behind them is sound.
//
// usage: lottery-study [--seeds FIRST-LAST] [--shard I/K] [--lotteries N] ...
//        lottery-study --from FILE... [--seeds FIRST-LAST] ...
// (study/options.cpp has the whole usage.)

#include "cli.h"
#include "collect.h"
#include "command.h"
#include "fan.h"
#include "format.h"
#include "options.h"
#include "page.h"
#include "input.h"
#include "lag_chart.h"
#include "lag_report.h"
#include "lag_tables.h"
#include "per_seed.h"
#include "program.h"
#include "progress.h"
#include "results.h"
#include "runner.h"
#include "shard.h"
#include "signals.h"
#include "summary.h"
#include "wait_chart.h"
#include "whole_file.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <span>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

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

// Writes the waits' chart and CSV, pooled over the seeds, where asked for.
void write_waits(const lottery::output &svg, const lottery::output &csv, const study::results &r, const study::summary &s)
{
    std::vector<lottery::memory_test> tests;
    for (const study::client_summary &c : s.clients)
        tests.push_back(c.memory);
    if (svg.path != nullptr)
        lottery::write_wait_svg(svg.file.stream(), study::seeds_text(s), r.tickets, tests,
                                r.waits_known ? "" : "no waits to show: the per-seed files were written without them");
    if (csv.path != nullptr)
        lottery::write_wait_csv(csv.file.stream(), r.tickets, tests);
}

// Writes the pooled scan's chart and CSV where asked for: those of a scan
// without tests where it is not known.
void write_pooled_lags(const study::options &o, const study::summary &s)
{
    const lottery::lag_scan none;
    const lottery::lag_scan &scan = s.lags_pooled_known ? s.lags_pooled : none;
    if (o.lag_svg.path != nullptr)
        lottery::write_lag_svg(o.lag_svg.file.stream(), study::seeds_text(s) + ", pooled", scan);
    if (o.lag_csv.path != nullptr)
        lottery::write_lag_csv(o.lag_csv.file.stream(), scan);
}

void print(const study::summary &s, const std::vector<std::string> &command, bool json)
{
    if (json)
        study::print_json(stdout, s, command);
    else
        study::print_table(stdout, s, command);
}

// The outputs' paths, refused before anything is opened or run: an empty
// one, two under one name, or one over standard output's file or a
// per-seed file --from reads.
int check_outputs(const lottery::cli::table &t, std::span<lottery::output *const> outputs,
                  const std::vector<std::string> &from)
{
    if (const std::string empty = lottery::empty_path(outputs); !empty.empty())
        return lottery::cli::bad_usage(t, empty);
    if (const std::string twice = lottery::same_file(outputs); !twice.empty())
        return lottery::cli::bad_usage(t, twice);
    std::vector<const char *> inputs;
    for (const std::string &file : from)
        inputs.push_back(file.c_str());
    if (const std::string over = lottery::clash(outputs, inputs, "--from", "the summary"); !over.empty())
        return lottery::cli::bad_usage(t, over);
    return lottery::cli::go_on;
}

void open_outputs(std::span<lottery::output *const> outputs)
{
    if (std::string why; !lottery::open_all(outputs, why))
        lottery::die(why);
}

// --from: sums up per-seed files and runs nothing.
int sum_up(const study::options &o, std::span<lottery::output *const> outputs)
{
    open_outputs(outputs);
    study::results r;
    std::string why, note;
    bool unreadable = false;
    if (!study::read_per_seed(o.from, r, why, unreadable, note)) {
        lottery::complain(why);
        return unreadable ? lottery::trouble : lottery::faulty;
    }
    if (!note.empty())
        lottery::complain(note);
    if (o.seeds_given || o.lotteries_given) {
        const std::int64_t lotteries = o.lotteries_given ? o.runs.lotteries : r.lotteries;
        if (!study::check_seeds(r, o.runs.first, o.runs.last, o.seeds_given, lotteries, why)) {
            lottery::complain(why);
            return lottery::faulty;
        }
    }
    if (!o.lag_tables_files.empty()) {
        std::string misfit;
        if (!study::read_lag_tables(o.lag_tables_files, r, why, misfit)) {
            lottery::complain(why);
            return lottery::faulty;
        }
        if (!misfit.empty())
            lottery::complain(misfit);
    }
    const study::summary s = study::summarize(r);
    write_waits(o.wait_svg, o.wait_csv, r, s);
    write_pooled_lags(o, s);
    if (o.html.path != nullptr)
        study::write_html(o.html.file.stream(), r, s, {}, nullptr);
    return lottery::publish(outputs, [&] { print(s, {}, o.json); });
}

// The program is looked for before anything runs, unless its name is the
// seed's own.
int find_command(const lottery::cli::table &t, study::options &o)
{
    study::plan &plan = o.runs;
    if (!o.command_given) {
        if (std::string why; !study::find_lottery(plan.program, why))
            return lottery::cli::bad_usage(t, why + (plan.builtin ? " (the lottery --builtin checks its lotteries against)"
                                                                  : " (the lottery run without a command)"));
        return lottery::cli::go_on;
    }
    const std::string &first = plan.words.front();
    if (first.find("{seed}") != std::string::npos || first.find("{lotteries}") != std::string::npos)
        return lottery::cli::go_on;
    if (std::string why; !study::find_program(first, plan.program, why))
        return lottery::cli::bad_usage(t, first + ": " + why);
    return lottery::cli::go_on;
}

// An output over the command's own program would replace it with what
// the study writes.
int check_program(const lottery::cli::table &t, std::span<lottery::output *const> outputs, const std::string &program)
{
    if (program.empty())
        return lottery::cli::go_on;
    const char *inputs[] = {program.c_str()};
    if (const std::string over = lottery::clash(outputs, inputs, "the command's program", "the summary"); !over.empty())
        return lottery::cli::bad_usage(t, over);
    return lottery::cli::go_on;
}

// --dry-run: what the study would run, once everything it checks before
// it starts has passed.  The outputs could be created; none is left, and
// no named pipe among them is opened.
int dry_run(const study::options &o, std::span<lottery::output *const> outputs)
{
    if (std::string why; !lottery::check_all(outputs, why))
        lottery::die(why);
    const study::plan &p = o.runs;
    std::printf("seeds %d-%d\n", p.first, p.last);
    if (o.shard >= 0)
        std::printf("shard %lld/%lld of %d-%d\n", static_cast<long long>(o.shard), static_cast<long long>(o.shards),
                    o.all_first, o.all_last);
    std::printf("lotteries %lld\n", static_cast<long long>(p.lotteries));
    std::printf("jobs %d\n", p.jobs);
    std::printf("command %s\n", lottery::shell_words(p.words).c_str());
    if (!p.program.empty())
        std::printf("program %s\n", p.program.c_str());
    if (p.builtin) {
        const std::int64_t checks = study::builtin_checks(p);
        std::printf("builtin lottery's lotteries held in the study; the command run as a check for %lld %s\n",
                    static_cast<long long>(checks), checks == 1 ? "seed" : "seeds");
    }
    return lottery::flush_stdout(lottery::program_name()) ? lottery::ok : lottery::trouble;
}

// Runs the commands, then writes the outputs and prints the summary.
int run_study(study::options &o, std::span<lottery::output *const> outputs)
{
    study::plan &plan = o.runs;
    open_outputs(outputs);

    // The signals that stop the study are taken by its own thread from
    // here on; the commands start with the mask as it was.  A broken pipe
    // waits too: the jobs' threads write the per-seed file's rows as the
    // seeds finish, and a pipe that breaks under them ends the study only
    // once every command has ended, as it did when the rows were written
    // at the end.
    plan.stopping = stopping_signals();
    sigset_t blocked = plan.stopping;
    sigaddset(&blocked, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &blocked, &plan.child_mask);

    plan.progress = !o.no_progress && isatty(STDERR_FILENO);
    study::results r;
    std::unique_ptr<study::fan> chart;
    if (o.svg.path != nullptr || o.csv.path != nullptr || o.html.path != nullptr)
        chart = std::make_unique<study::fan>(plan.lotteries);
    std::unique_ptr<study::per_seed_writer> rows;
    if (o.per_seed.path != nullptr)
        rows = std::make_unique<study::per_seed_writer>(o.per_seed.file.stream(), plan.first, plan.lags,
                                                       plan.changing_pool);
    study::collector keep(plan, r, chart.get(), rows.get());
    // A thread for each job, at most one a seed, each allocating as it reads.
    const std::int64_t seeds = std::int64_t{plan.last} - plan.first + 1;
    lottery::fit_malloc_arenas(static_cast<int>(std::min<std::int64_t>(plan.jobs, seeds)));
    const study::outcome out = study::run(plan, keep);
    keep.finish();
    if (out.signal != 0) {
        // Every command has ended; end as the signal would.
        lottery::discard_all();
        signal(out.signal, SIG_DFL);
        pthread_sigmask(SIG_UNBLOCK, &plan.stopping, nullptr);
        raise(out.signal);
        return 128 + out.signal;
    }
    if (!out.fault.empty()) {
        lottery::complain(out.fault);
        return lottery::faulty;
    }
    // While the files and the summary are written, a signal ends the study
    // as it would any program that writes its outputs whole.
    pthread_sigmask(SIG_UNBLOCK, &blocked, nullptr);

    // A write of the per-seed file that failed ends the study as that
    // write would have at the end: by the broken pipe, or with its reason.
    if (rows != nullptr)
        if (const int error = rows->error(); error != 0) {
            if (error == EPIPE)
                raise(SIGPIPE);
            lottery::die(std::string(o.per_seed.path) + ": " + std::strerror(error));
        }
    const study::summary s = study::summarize(r);
    if (o.svg.path != nullptr)
        chart->write_svg(o.svg.file.stream(), r);
    if (o.csv.path != nullptr)
        chart->write_csv(o.csv.file.stream(), r);
    write_waits(o.wait_svg, o.wait_csv, r, s);
    write_pooled_lags(o, s);
    if (o.lag_tables.path != nullptr)
        study::write_lag_tables(o.lag_tables.file.stream(), r, plan.first, plan.last);
    // With --builtin the summary names no command: it ran only as a check.
    const std::vector<std::string> command = plan.builtin ? std::vector<std::string>{"--builtin"} : plan.words;
    if (o.html.path != nullptr)
        study::write_html(o.html.file.stream(), r, s, command, chart.get());
    return lottery::publish(outputs, [&] { print(s, command, o.json); });
}

}  // namespace

static int run_program(int argc, char **argv)
{
    study::options o;
    const lottery::cli::table t = study::command_line(o);
    if (const int status = study::parse_options(t, argc, argv, o); status != lottery::cli::go_on)
        return status;
    std::vector<lottery::output *> outputs = lottery::cli::outputs(t);
    // A run's --lag-tables is an output; --from's are read.
    if (o.lag_tables.path != nullptr)
        outputs.push_back(&o.lag_tables);
    std::vector<std::string> inputs = o.from;
    if (!o.from.empty())
        inputs.insert(inputs.end(), o.lag_tables_files.begin(), o.lag_tables_files.end());
    if (const int status = check_outputs(t, outputs, inputs); status != lottery::cli::go_on)
        return status;

    // From here a signal ends the study as it would end any program that
    // writes its outputs whole, while the outputs are opened among others
    // (a named pipe waits there for its reader).
    lottery::end_cleanly_on(lottery::stopping_signals());
    lottery::survive_a_broken_standard_error();

    if (!o.from.empty())
        return sum_up(o, outputs);
    // The jobs were found to fit in the open files as far as their limit
    // goes; it goes there before the study opens any file of its own.
    study::raise_open_files();
    if (const int status = find_command(t, o); status != lottery::cli::go_on)
        return status;
    if (const int status = check_program(t, outputs, o.runs.program); status != lottery::cli::go_on)
        return status;
    return o.dry_run ? dry_run(o, outputs) : run_study(o, outputs);
}

int main(int argc, char **argv)
{
    return lottery::program_main("lottery-study", run_program, argc, argv);
}
