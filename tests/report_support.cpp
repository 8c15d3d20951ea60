#include "report_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <string>

run_result report_on(const std::string &trace, const std::vector<std::string> &args)
{
    run_options options;
    options.input = trace;
    return run(report_program, args, options);
}

std::size_t holder(const std::vector<long long> &pool, long long draw)
{
    std::size_t w = 0;
    for (long long sum = pool[0]; sum <= draw; sum += pool[++w]) {
    }
    return w;
}

std::string trace_of(const std::vector<long long> &pool, const std::vector<long long> &draws,
                     std::vector<long long> *wins)
{
    std::vector<long long> counts(pool.size(), 0);
    auto listing = [&] {
        std::string s = "List: ";
        for (std::size_t i = 0; i < pool.size(); i++)
            s += '[' + std::to_string(pool[i]) + ':' + std::to_string(counts[i]) + "] ";
        return s + "\n";
    };
    std::string out = listing();
    for (long long draw : draws) {
        std::size_t w = holder(pool, draw);
        out += listing();
        out += "winner: " + std::to_string(draw) + " " + std::to_string(pool[w]) + "\n\n";
        counts[w]++;
    }
    if (wins != nullptr)
        *wins = counts;
    return out;
}

std::string synthetic_trace(const std::vector<long long> &pool, int lotteries, std::vector<long long> &wins)
{
    long long total = 0;
    for (long long t : pool)
        total += t;
    std::vector<long long> draws;
    unsigned long long state = 12345;
    for (int k = 0; k < lotteries; k++) {
        state = state * 6364136223846793005ULL + 1442695040888963407ULL;
        draws.push_back(static_cast<long long>((state >> 33) % static_cast<unsigned long long>(total)));
    }
    return trace_of(pool, draws, &wins);
}

std::vector<std::pair<long long, long long>> winner_lines(const std::string &trace)
{
    std::vector<std::pair<long long, long long>> out;
    for (const std::string &line : split_lines(trace))
        if (line.rfind("winner: ", 0) == 0) {
            std::size_t space = line.rfind(' ');
            out.emplace_back(std::stoll(line.substr(8, space - 8)), std::stoll(line.substr(space + 1)));
        }
    return out;
}

std::vector<std::string> split(const std::string &line, char by)
{
    std::vector<std::string> fields;
    std::size_t start = 0;
    for (;;) {
        const std::size_t at = line.find(by, start);
        fields.push_back(line.substr(start, at == std::string::npos ? std::string::npos : at - start));
        if (at == std::string::npos)
            return fields;
        start = at + 1;
    }
}

double real(const std::string &field)
{
    if (field.empty())
        return NAN;
    double v = 0;
    const auto [end, ec] = std::from_chars(field.data(), field.data() + field.size(), v);
    EXPECT_TRUE(ec == std::errc() && end == field.data() + field.size()) << "'" << field << "'";
    return v;
}

long long whole(const std::string &field)
{
    long long v = 0;
    const auto [end, ec] = std::from_chars(field.data(), field.data() + field.size(), v);
    EXPECT_TRUE(ec == std::errc() && end == field.data() + field.size() && !field.empty()) << "'" << field << "'";
    return v;
}

double enumerated_binomial_p(long long wins, long long trials, long long t, long long total)
{
    const long double p = static_cast<long double>(t) / static_cast<long double>(total), n = static_cast<long double>(trials);
    auto chance = [&](long long x) {
        const long double k = static_cast<long double>(x);
        return std::exp(std::lgamma(n + 1) - std::lgamma(k + 1) - std::lgamma(n - k + 1) + k * std::log(p) +
                        (n - k) * std::log1p(-p));
    };
    const long double limit = chance(wins) * (1 + 1e-7L);
    long double sum = 0;
    for (long long x = 0; x <= trials; x++)
        if (const long double c = chance(x); c <= limit)
            sum += c;
    return static_cast<double>(std::min(1.0L, sum));
}
