// lags: the scan of lags' counting alone, over winners drawn beforehand,
// at the largest lags 64 and 128, on one thread and on every processor.
// Each figure is the best of a few runs, in seconds, from the first
// winner added to the scan returned.
//
// usage: lags [LOTTERIES [RUNS]]
//   10^7 lotteries and 3 runs by default; four clients of equal tickets,
//   so that the counts take four categories, the most they can.
//
// lags size: how often the scan finds a dependence, over traces drawn
// with splitmix64 and an unbiased draw below the ticket total (trace i
// from the state 1000003 i + 1), by a model of the draws:
//   fair        every lottery drawn by the tickets
//   bias F      client 1 wins with its share times 1 + F, the others
//               share the rest by their tickets: bias without dependence
//   sticky P    as fair, but after client 1 wins it wins the next
//               lottery with chance P, the others share the rest
// The share of traces whose smallest adjusted p-value is below 0.05 and
// 0.01, with its binomial standard error; the test named strongest most
// often among those below 0.05; and how the strongest tests were taken.
//
// usage: lags size TICKETS LOTTERIES L TRACES [fair | bias F | sticky P]
//   TICKETS as 25,100,50 or FROM..TO; 4 threads.

#include "lags.h"

#include "splitmix.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

std::uint64_t splitmix(std::uint64_t &state)
{
    std::uint64_t z = (state += 0x9e3779b97f4a7c15);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9;
    z = (z ^ (z >> 27)) * 0x94d049bb133111eb;
    return z ^ (z >> 31);
}

double seconds(const std::vector<std::uint8_t> &winners, int lags, int threads, int runs, std::int64_t &tests)
{
    const std::vector<std::int64_t> pool{1, 1, 1, 1};
    double best = 1e300;
    for (int r = 0; r < runs; r++) {
        const auto start = std::chrono::steady_clock::now();
        lottery::lag_counter counter(lags, pool, threads);
        for (std::uint8_t w : winners)
            counter.add(w);
        const lottery::lag_scan scan = counter.finish();
        const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
        best = std::min(best, took.count());
        tests = static_cast<std::int64_t>(scan.tests.size());
    }
    return best;
}

struct model {
    enum { fair, bias, sticky } kind = fair;
    double x = 0;
};

// The client, 0-based, that holds the draw.
std::size_t holder(const std::vector<std::int64_t> &tickets, std::uint64_t draw)
{
    std::uint64_t below = 0;
    for (std::size_t i = 0; i < tickets.size(); i++) {
        below += static_cast<std::uint64_t>(tickets[i]);
        if (draw < below)
            return i;
    }
    return tickets.size() - 1;
}

// Client 1 with chance p, else one of the others by their tickets.
std::size_t first_or_others(const std::vector<std::int64_t> &tickets, std::uint64_t total, double p,
                            std::uint64_t &state)
{
    if (static_cast<double>(lottery::splitmix64(state) >> 11) * 0x1p-53 < p)
        return 0;
    const std::uint64_t rest = total - static_cast<std::uint64_t>(tickets[0]);
    return holder(tickets, static_cast<std::uint64_t>(tickets[0]) + lottery::splitmix64_below(state, rest));
}

lottery::lag_scan scan_one(const std::vector<std::int64_t> &tickets, long lotteries, int lags, const model &m,
                           std::uint64_t state)
{
    std::uint64_t total = 0;
    for (std::int64_t t : tickets)
        total += static_cast<std::uint64_t>(t);
    const double share = static_cast<double>(tickets[0]) / static_cast<double>(total);
    lottery::lag_counter counter(lags, tickets, 1);
    std::size_t last = tickets.size();
    for (long i = 0; i < lotteries; i++) {
        std::size_t w;
        if (m.kind == model::bias)
            w = first_or_others(tickets, total, share * (1 + m.x), state);
        else if (m.kind == model::sticky && last == 0)
            w = first_or_others(tickets, total, m.x, state);
        else
            w = holder(tickets, lottery::splitmix64_below(state, total));
        counter.add(w);
        last = w;
    }
    return counter.finish();
}

int size(int argc, char **argv)
{
    if (argc != 6 && argc != 8 && !(argc == 7 && std::strcmp(argv[6], "fair") == 0)) {
        std::fprintf(stderr, "usage: lags size TICKETS LOTTERIES L TRACES [fair | bias F | sticky P]\n");
        return 1;
    }
    std::vector<std::int64_t> tickets;
    const std::string list = argv[2];
    if (const std::size_t dots = list.find(".."); dots != std::string::npos) {
        for (long t = std::atol(list.substr(0, dots).c_str()); t <= std::atol(list.substr(dots + 2).c_str()); t++)
            tickets.push_back(t);
    } else {
        for (std::size_t at = 0; at < list.size();) {
            const std::size_t comma = std::min(list.find(',', at), list.size());
            tickets.push_back(std::atol(list.substr(at, comma - at).c_str()));
            at = comma + 1;
        }
    }
    const long lotteries = std::atol(argv[3]);
    const int lags = std::atoi(argv[4]);
    const long traces = std::atol(argv[5]);
    model m;
    if (argc == 8) {
        m.kind = std::strcmp(argv[6], "bias") == 0 ? model::bias : model::sticky;
        m.x = std::atof(argv[7]);
    }
    std::atomic<long> next{0};
    std::mutex lock;
    long below5 = 0, below1 = 0, exact = 0, dropping = 0, none = 0;
    double tests = 0;
    std::map<std::pair<int, int>, long> named;
    std::vector<std::thread> threads;
    for (int j = 0; j < 4; j++)
        threads.emplace_back([&] {
            for (long i; (i = next++) < traces;) {
                const lottery::lag_scan scan =
                    scan_one(tickets, lotteries, lags, m, 1000003 * static_cast<std::uint64_t>(i) + 1);
                std::lock_guard<std::mutex> hold(lock);
                tests += static_cast<double>(scan.tests.size());
                if (scan.strongest.empty()) {
                    none++;
                    continue;
                }
                const lottery::lag_test &t = scan.strongest.front();
                exact += t.exact ? 1 : 0;
                dropping += t.dropped > 0 ? 1 : 0;
                below1 += t.adjusted_p_value < 0.01 ? 1 : 0;
                if (t.adjusted_p_value < 0.05) {
                    below5++;
                    named[{t.a, t.b}]++;
                }
            }
        });
    for (std::thread &t : threads)
        t.join();
    const double n = static_cast<double>(traces);
    auto rate = [&](long k) {
        const double r = static_cast<double>(k) / n;
        return std::to_string(100 * r).substr(0, 5) + " % +- " + std::to_string(100 * std::sqrt(r * (1 - r) / n)).substr(0, 4);
    };
    std::pair<int, int> most{0, 0};
    long most_seen = 0;
    for (const auto &[l, k] : named)
        if (k > most_seen)
            most = l, most_seen = k;
    std::printf("%zu clients, %ld traces of %ld lotteries, lags up to %d: below 0.05 %s, below 0.01 %s; "
                "%.0f tests a trace, %ld without a test; strongest exact in %ld, dropping trials in %ld",
                tickets.size(), traces, lotteries, lags, rate(below5).c_str(), rate(below1).c_str(), tests / n, none,
                exact, dropping);
    if (most_seen > 0)
        std::printf("; named most often: %d%s%s (%ld)", most.first, most.second ? "," : "",
                    most.second ? std::to_string(most.second).c_str() : "", most_seen);
    std::printf("\n");
    return 0;
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc > 1 && std::strcmp(argv[1], "size") == 0)
        return size(argc, argv);
    const long lotteries = argc > 1 ? std::atol(argv[1]) : 10000000;
    const int runs = argc > 2 ? std::atoi(argv[2]) : 3;
    if (argc > 3 || lotteries <= 0 || runs <= 0) {
        std::fprintf(stderr, "usage: lags [LOTTERIES [RUNS]]\n");
        return 1;
    }
    std::vector<std::uint8_t> winners(static_cast<std::size_t>(lotteries));
    std::uint64_t state = 1;
    for (std::uint8_t &w : winners)
        w = static_cast<std::uint8_t>(splitmix(state) >> 62);
    const int all = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
    std::printf("| largest lag | threads | seconds | ns per lottery | tests |\n|---|---|---|---|---|\n");
    for (int lags : {64, 128})
        for (int threads : {1, all}) {
            std::int64_t tests = 0;
            const double s = seconds(winners, lags, threads, runs, tests);
            const double per_lottery = s * 1e9 / static_cast<double>(lotteries);
            std::printf("| %d | %d | %.3f | %.1f | %lld |\n", lags, threads, s, per_lottery,
                        static_cast<long long>(tests));
        }
    return 0;
}
