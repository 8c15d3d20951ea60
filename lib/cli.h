// A program's command line as one table, a row per option: its name, the
// name of its value, its help, its kind, the modes it belongs to and
// where its value goes.  getopt_long's array, the usage, --help, the list
// of outputs and the check that an option belongs to the mode used all
// come from the rows, so that they cannot drift apart; a new option is a
// row.  Parsing returns a status instead of ending the program, so that a
// test can parse a command line without running one.
#pragma once

#include "whole_file.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace lottery::cli {

enum class kind {
    flag,     // no value: sets *flag
    number,   // a whole number from lo to hi, into *number
    text,     // a value read by `read`, which says whether it is one
    file,     // files read: this value and the words after it that are not options, into *files
    output,   // a file written whole: its path, into *out
    help,     // prints the usage and the help, and ends with status 0
    version,  // prints the program's name and version, and ends with status 0
};

// The modes of a program that has more than one (lottery-study runs
// commands, or sums up per-seed files): bits, a row belonging to some.
const unsigned every_mode = ~0U;

struct row {
    const char *name;   // with its dashes: "--svg"
    const char *value;  // the value's name in the usage and help, "FILE"; null for a flag
    std::string help;   // what it does, one sentence, wrapped to the help's width
    kind type = kind::flag;
    unsigned modes = every_mode;

    // Where the value goes, as the kind says.
    bool *flag = nullptr;
    std::optional<std::int64_t> *number = nullptr;
    std::int64_t lo = 0, hi = 0;
    std::function<bool(const char *text)> read{};
    const char *wrong = nullptr;  // for a text: what the value is not, after "--NAME: 'TEXT' "
    std::vector<std::string> *files = nullptr;
    output *out = nullptr;
};

// A form of the usage: the options of one mode, after `lead` and before
// `trailer`; the row named `key`, if any, is the lead's and not repeated.
struct usage_form {
    unsigned mode = every_mode;
    const char *lead = "";
    const char *key = nullptr;
    const char *trailer = "";
};

struct table {
    const char *program;            // "lottery-report", before its messages
    std::vector<row> rows;          // in the order of the usage and the help
    std::vector<usage_form> forms;  // one line of usage or more each
    std::string intro;              // the help's paragraph before the options
    std::string epilogue;           // and after them
    // Whether the options end at the first word that is not one (a
    // command and its own options follow), or may come after it.
    bool operands_end_options = false;
    // Whether a word that is a negative number ends the options too and is
    // the first operand, as seq takes one, rather than an unknown option.
    bool negative_operands = false;
};

// The rows both programs take, alike in both but for the words that say
// what they print or write.
row json(bool &to, const char *printed);
// An output written whole, named by the option NAME ("--svg").
row written(const char *name, output &to, const char *help);
row svg(output &to, const char *help);
row csv(output &to, const char *help);
row wait_svg(output &to);
row wait_csv(output &to);
row no_progress(bool &to);
// The scan of lags: --lags L, and its chart and CSV.
row lags(std::optional<std::int64_t> &to);
row lag_svg(output &to);
row lag_csv(output &to);
row help();
row version();

// What parsing gives besides the values: the options given, in the order
// given (one entry each time), and the first word that is not an option.
struct parsed {
    std::vector<const row *> given;
    int operands = 0;
};

// The status to go on with: parse() returns it where the program is to
// run; any other value is the status to end with, after --help, --version
// (0, or 2 where standard output cannot be written) or a bad command line
// (2, the fault and the usage on standard error).
const int go_on = -1;

int parse(const table &t, int argc, char **argv, parsed &p);

// The usage, every form, each wrapped within 80 columns.
std::string usage(const table &t);

// The usage, a blank line, then the intro, the options aligned in two
// columns within 80, and the epilogue.
std::string help_text(const table &t);

// Says "PROGRAM: WHAT" and the usage on standard error; returns 2, the
// status of a bad command line.
int bad_usage(const table &t, const std::string &what);

// The outputs of the table, in its order, whether given or not.
std::vector<output *> outputs(const table &t);

// The first option given that does not belong to the mode, or null.
const row *outside(const parsed &p, unsigned mode);

}  // namespace lottery::cli
