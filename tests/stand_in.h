// The commands whose traces the tests of lottery-study hold against
// lottery's: lottery-fair's fair lottery, and the stand-in scheduler's
// deliberately faulty draws (tests/scheduler.cpp).
#pragma once

#include "run.h"

#include <string>
#include <vector>

const std::string fair_program = FAIR_PROGRAM;
const std::string scheduler_program = SCHEDULER_PROGRAM;

// The words of the command that writes the trace of `mode` over `pool`
// (lottery's where empty): "fair" is lottery-fair, any other mode the
// stand-in's.  `seed` and `lotteries` are words, such as "{seed}".
inline std::vector<std::string> trace_command(const std::string &mode, const std::string &seed,
                                              const std::string &lotteries, const std::vector<long long> &pool = {})
{
    std::vector<std::string> words;
    if (mode == "fair") {
        words.push_back(fair_program);
        if (!pool.empty()) {
            std::string list;
            for (long long t : pool)
                list.append(list.empty() ? "" : ",").append(std::to_string(t));
            words.push_back("--tickets");
            words.push_back(list);
        }
        words.push_back(seed);
        words.push_back(lotteries);
        return words;
    }
    words = {scheduler_program, mode, seed, lotteries};
    for (long long t : pool)
        words.push_back(std::to_string(t));
    return words;
}

// The trace of `mode` for one seed.
inline run_result trace_run(const std::string &mode, long long seed, long long lotteries,
                            const std::vector<long long> &pool = {})
{
    const std::vector<std::string> words = trace_command(mode, std::to_string(seed), std::to_string(lotteries), pool);
    return run(words.front(), std::vector<std::string>(words.begin() + 1, words.end()));
}
