// Numbers as the programs write them: counts with their digits grouped,
// fixed-point cells of a table, JSON numbers and strings, commands, the shortest text that reads
// back as the same double, and lengths of time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace lottery {

// Reads a whole number, strictly: an optional minus sign and decimal
// digits, nothing else, from lo to hi (any of int64_t's).
bool whole_number(std::string_view text, std::int64_t lo, std::int64_t hi, std::int64_t &value);
// The same written plainly, as the programs write it: no leading zero,
// no plus sign, no -0.
bool plain_whole_number(std::string_view text, std::int64_t lo, std::int64_t hi, std::int64_t &value);
// "NAME: 'TEXT' is not a whole number from LO to HI", for a value that
// whole_number() does not take; `quoted` is the value as the message
// quotes it, 'TEXT'.
std::string not_a_whole_number(std::string_view name, std::string_view quoted, std::int64_t lo, std::int64_t hi);

// A count with its digits grouped by commas: 1,000,000.
std::string with_commas(std::int64_t n);
// "1 lottery", "1,000 lotteries".
std::string lotteries_text(std::int64_t n);

// x as printf's `how` writes it, or "-" where x is NaN: a table's cell.
std::string cell(const char *how, double x);
// As cell, but within `width` characters: where `how` would take more, the
// value with as many significant digits as fit ("1.000e+09").
std::string cell(const char *how, double x, std::size_t width);

// A p-value as a table's cell: cell(how, p), or below 1e-300, where a
// double holds little or nothing of it, from its base-10 logarithm to two
// significant digits, "3.2e-4523"; "-" where neither is defined.
std::string p_value_cell(const char *how, double p, double log10_p);

// A JSON number as both programs write it: the shortest text that reads
// back as exactly x, or null where x is not finite.
std::string json_number(double x);

// A string as a JSON string, quoted and escaped; a byte that is not UTF-8
// becomes U+FFFD.
std::string json_string(const std::string &text);

// The shortest text that reads back as exactly x (std::to_chars), or
// `undefined` where x is not finite.
std::string shortest(double x, const char *undefined);
// The same, onto the end of text.
void append_shortest(std::string &text, double x, const char *undefined);

// A command's words as a shell would take them back: a word with anything
// but plain characters in it is single-quoted.
std::string shell_words(const std::vector<std::string> &words);

// Flushes standard output; on failure says so on standard error, after
// the program's name, and returns false.
bool flush_stdout(const char *program);

// A length of time as M:SS or H:MM:SS.
std::string clock(double seconds);

// A count in engineering form for an axis: 1, 10, 100, 1k, 10k, 1M.
std::string short_count(double n);

}  // namespace lottery
