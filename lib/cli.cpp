/*
 * Turns a command line into values by a table of rows, and writes the usage and the help from the
 * same rows. The row builders tie a caller's variable to an option by its address, so that
 * variable must outlive the parsing. parse() hands getopt_long an array in the order of the rows,
 * finds each option's row by the index it gets back, and lets take() store the value through the
 * row's pointer. The two share getopt's globals optind and optarg. Faults go through bad_usage()
 * and come back as a status.
 */
#include "cli.h"

#include "format.h"
#include "lags.h"
#include "status.h"

#include <cstdio>
#include <getopt.h>

namespace lottery::cli {

namespace {

const std::size_t width = 80;

// "--svg FILE", as the usage and the help name an option.
std::string spelled(const row &r)
{
    return r.value != nullptr ? std::string(r.name) + ' ' + r.value : std::string(r.name);
}

// Help and version stay out of the usage's bracketed options; help_text() still describes them, as
// it goes over every row.
bool listed(const row &r)
{
    return r.type != kind::help && r.type != kind::version;
}

// Words after `indent`, filled into lines within the width; the first
// line starts after `first`, which is already written.
std::string fill(const std::vector<std::string> &words, std::size_t first, std::size_t indent)
{
    std::string text;
    // The column the next character would take. While it equals indent the line is empty, so its
    // first word gets neither a space nor a break before it, and a word too long for any line runs
    // over instead of looping.
    std::size_t column = first;
    for (const std::string &w : words) {
        // The 1 is the space before the word. At column 70 a word of 9 ends at 80 and stays; one
        // of 10 goes to the next line.
        if (column > indent && column + 1 + w.size() > width) {
            text += '\n' + std::string(indent, ' ');
            column = indent;
        } else if (column > indent) {
            text += ' ';
            ++column;
        }
        text += w;
        column += w.size();
    }
    return text;
}

std::vector<std::string> words_of(const std::string &text)
{
    std::vector<std::string> words;
    std::size_t at = 0;
    while ((at = text.find_first_not_of(' ', at)) != std::string::npos) {
        const std::size_t end = text.find(' ', at);
        // For the last word end is npos; the count is then cut to what is left of the text, and
        // the next search from npos ends the loop.
        words.push_back(text.substr(at, end - at));
        at = end;
    }
    return words;
}

// Whether argv[at] is a minus sign and digits.
bool negative_number(char **argv, int argc, int at)
{
    const char *w = at < argc ? argv[at] : nullptr;
    // The tests run left to right, so w[1] is read only after a minus sign and is at worst the
    // terminating null. One digit is enough: what follows it is left to whoever reads the operand.
    return w != nullptr && w[0] == '-' && w[1] >= '0' && w[1] <= '9';
}

int print_and_end(const table &t, const std::string &text)
{
    std::fputs(text.c_str(), stdout);
    // Output is buffered, so a full disk may show only at the flush; the status must wait for it.
    return flush_stdout(t.program) ? 0 : trouble;
}

// Takes one option's value into where its row says; false for a value
// the row does not take, after saying so.
bool take(const table &t, const row &r, int argc, char **argv)
{
    // Each kind uses its own pointer of the row, which the row must therefore have set. An option
    // given twice overwrites its value, but files add up.
    switch (r.type) {
    case kind::flag:
        *r.flag = true;
        return true;
    case kind::number: {
        std::int64_t v = 0;
        // The number goes through v, so the caller's optional keeps what it held when the value is
        // refused.
        if (!whole_number(optarg, r.lo, r.hi, v)) {
            bad_usage(t, not_a_whole_number(r.name, std::string("'") + optarg + "'", r.lo, r.hi));
            return false;
        }
        *r.number = v;
        return true;
    }
    case kind::text:
        if (!r.read(optarg)) {
            bad_usage(t, std::string(r.name) + ": '" + optarg + "' " + r.wrong);
            return false;
        }
        return true;
    case kind::file:
        // The words after it that are not options are files too, as the
        // shell hands over --from parts/*.csv.
        r.files->emplace_back(optarg);
        // Moving optind past these words makes getopt_long go on after them, so they are not taken
        // for operands as well.
        while (optind < argc && argv[optind][0] != '-')
            r.files->emplace_back(argv[optind++]);
        return true;
    case kind::output:
        r.out->path = optarg;
        return true;
    // parse() answers these two before it calls take(); they are here so that the switch names
    // every kind.
    case kind::help:
    case kind::version:
        break;
    }
    return true;
}

}  // namespace

row json(bool &to, const char *printed)
{
    row r{.name = "--json", .value = nullptr,
          .help = std::string("print the ") + printed + " as one JSON object instead of a table"};
    r.flag = &to;
    return r;
}

row written(const char *name, output &to, const char *help)
{
    // The output learns the name of its option here, so building the row already changes the
    // caller's object.
    to.option = name;
    row r{.name = name, .value = "FILE", .help = help, .type = kind::output};
    r.out = &to;
    return r;
}

row svg(output &to, const char *help)
{
    return written("--svg", to, help);
}

row csv(output &to, const char *help)
{
    return written("--csv", to, help);
}

row wait_svg(output &to)
{
    return written("--wait-svg", to, "write the chart of the chance to win against the wait");
}

row wait_csv(output &to)
{
    return written("--wait-csv", to, "write the memory test's bins of waits to FILE, as CSV");
}

row no_progress(bool &to)
{
    row r{.name = "--no-progress", .value = nullptr, .help = "show no progress line on a terminal"};
    r.flag = &to;
    return r;
}

row lags(std::optional<std::int64_t> &to)
{
    // The bounds are checked in take(), so a value outside 1 to max_lag ends the parsing with a
    // message.
    return {.name = "--lags",
            .value = "L",
            .help = "scan whether the winner depends on the winners 1 to L lotteries before",
            .type = kind::number,
            .number = &to,
            .lo = 1,
            .hi = max_lag};
}

row lag_svg(output &to)
{
    return written("--lag-svg", to, "write the chart of the scan of lags to FILE");
}

row lag_csv(output &to)
{
    return written("--lag-csv", to, "write the scan's tests to FILE, as CSV");
}

row help()
{
    return {.name = "--help", .value = nullptr, .help = "print this help and exit", .type = kind::help};
}

row version()
{
    return {.name = "--version", .value = nullptr, .help = "print the version and exit", .type = kind::version};
}

std::string usage(const table &t)
{
    std::string text;
    for (std::size_t i = 0; i < t.forms.size(); ++i) {
        const usage_form &f = t.forms[i];
        // Both prefixes are seven characters, so the program's name lines up in all forms.
        std::string start = (i == 0 ? "usage: " : "       ") + std::string(t.program);
        std::vector<std::string> words = words_of(f.lead);
        // A row is shown where its modes share a bit with the form's. The key is compared as text,
        // not by address.
        for (const row &r : t.rows)
            if (listed(r) && (r.modes & f.mode) != 0 && (f.key == nullptr || std::string(f.key) != r.name))
                words.push_back('[' + spelled(r) + ']');
        if (*f.trailer != '\0')
            words.push_back(f.trailer);
        // A bracketed option is not broken across lines, whatever its spaces.
        text += start + ' ' + fill(words, start.size() + 1, start.size() + 1) + '\n';
    }
    return text;
}

std::string help_text(const table &t)
{
    std::size_t column = 0;
    for (const row &r : t.rows)
        column = std::max(column, 2 + spelled(r).size() + 2);
    std::string text = usage(t) + '\n' + t.intro + '\n';
    for (const row &r : t.rows) {
        const std::string start = "  " + spelled(r);
        text += start + std::string(column - start.size(), ' ') + fill(words_of(r.help), column, column) + '\n';
    }
    return text + '\n' + t.epilogue;
}

int bad_usage(const table &t, const std::string &what)
{
    std::fprintf(stderr, "%s: %s\n%s", t.program, what.c_str(), usage(t).c_str());
    return trouble;
}

int parse(const table &t, int argc, char **argv, parsed &p)
{
    std::vector<option> options;
    // One entry for each row, in the same order, so that getopt_long's index is also the row's.
    // The name is taken after its two dashes, which a row must have; value, not the kind, decides
    // whether an argument is required.
    for (const row &r : t.rows)
        options.push_back({r.name + 2, r.value != nullptr ? required_argument : no_argument, nullptr, 0});
    options.push_back({nullptr, 0, nullptr, 0});
    p = {};
    // From the start, as getopt_long is called afresh for each command line.
    optind = 0;
    int index = -1, opt;
    // A negative number is looked for before each call, as getopt_long would report it as an
    // unknown option. Before the first call optind is 0, and the word to look at is argv[1].
    while (!(t.negative_operands && negative_number(argv, argc, optind == 0 ? 1 : optind)) &&
           (opt = getopt_long(argc, argv, t.operands_end_options ? "+" : "", options.data(), &index)) != -1) {
        // getopt_long has already written its own message, so only the usage follows.
        if (opt == '?') {
            std::fputs(usage(t).c_str(), stderr);
            return trouble;
        }
        const row &r = t.rows[static_cast<std::size_t>(index)];
        // Help and version end the parsing where they stand: a fault later on the line goes
        // unreported, and one before it wins.
        if (r.type == kind::help)
            return print_and_end(t, help_text(t));
        if (r.type == kind::version)
            return print_and_end(t, std::string(t.program) + ' ' + LOTTERY_VERSION + '\n');
        if (!take(t, r, argc, argv))
            return trouble;
        // These pointers lead into t.rows, so the table must outlive p and its rows must not move.
        p.given.push_back(&r);
    }
    // optind is still 0 if a negative number came first and getopt_long was not called.
    p.operands = optind == 0 ? 1 : optind;
    return go_on;
}

std::vector<output *> outputs(const table &t)
{
    std::vector<output *> list;
    for (const row &r : t.rows)
        if (r.type == kind::output)
            list.push_back(r.out);
    return list;
}

const row *outside(const parsed &p, unsigned mode)
{
    for (const row *r : p.given)
        if ((r->modes & mode) == 0)
            return r;
    return nullptr;
}

}  // namespace lottery::cli
