// Numbers as the programs write them: counts with their digits grouped,
// fixed-point cells of a table, JSON numbers, the shortest text that reads
// back as the same double, and lengths of time.
#pragma once

#include <cstdint>
#include <string>

namespace lottery {

// A count with its digits grouped by commas: 1,000,000.
std::string with_commas(std::int64_t n);

// x as printf's `how` writes it, or "-" where x is NaN: a table's cell.
std::string cell(const char *how, double x);

// x with ten significant digits, or null where it is not finite.
std::string json_number(double x);

// The shortest text that reads back as exactly x (std::to_chars), or
// `undefined` where x is not finite.
std::string shortest(double x, const char *undefined);

// A length of time as M:SS or H:MM:SS.
std::string clock(double seconds);

// A count in engineering form for an axis: 1, 10, 100, 1k, 10k, 1M.
std::string short_count(double n);

}  // namespace lottery
