// What a study keeps of each seed: the pool and the number of lotteries
// that every seed shares, and per seed its chi-square test and each
// client's wins, longest drought and that drought's chance, and its own
// memory test.  A few tens of bytes per seed and client, whatever the
// length of the traces; the waits themselves are pooled over the seeds as
// they come (the per-seed file gets each seed's own as it finishes).
#pragma once

#include "lags.h"
#include "trace.h"
#include "waits.h"

#include <compare>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace study {

// A 128-bit hash of a trace's winners, XXH3's of their indices in list
// order from 0, each as four bytes, least significant first: seeds whose
// traces have the same winners have the same hash.
struct trace_hash {
    std::uint64_t high = 0, low = 0;
    auto operator<=>(const trace_hash &) const = default;
};

struct seed_result {
    std::int32_t seed = 0;
    double chi_square = 0, p_value = 0;  // NaN where undefined
    // With a scan of lags, the seed's strongest test (b 0 for a single
    // lag; a 0 where no test was counted) and its adjusted p-value.
    int lag_a = 0, lag_b = 0;
    double lag_p = std::numeric_limits<double>::quiet_NaN();
    trace_hash trace{};  // {0, 0} where not known
};

struct results {
    std::int64_t lotteries = 0;
    std::vector<std::int64_t> tickets;  // the pool, in list order
    // The largest lag each seed's trace was scanned for; 0 without a
    // scan, -1 where per-seed files were summed up with and without one.
    int max_lag = 0;

    // In seed order; the per-client values of seed j are at j * clients() + i.
    std::vector<seed_result> seeds;
    std::vector<std::int64_t> wins, droughts;
    std::vector<double> drought_p;
    std::vector<double> memory_p;  // each seed's own memory test's p-value; NaN where undefined

    // The waits of every seed, summed, one per client; false where they
    // are not known (per-seed files written without them).
    std::vector<lottery::client_waits> pooled;
    bool waits_known = true;
    // Whether each seed's trace hash is known: false where per-seed files
    // were written without them.
    bool traces_known = true;
    // With a scan of lags, every seed's tables summed (lags.h), with their
    // sums of shares where the pool changed; max_lag 0 where they are not
    // known: per-seed files, which hold each seed's strongest test alone.
    lottery::lag_tables lags_pooled;

    // Where the pool changed (--changing-pool), its history, the same in
    // every seed: a stretch for each lottery whose pool differs from the
    // one before, the first from lottery 0; and each client's trials with
    // their shares (lottery::held_run) summed over the seeds.  Empty for
    // a pool that never changed.
    std::vector<trace::stretch> pools;
    std::vector<std::vector<lottery::held_run>> held;

    std::size_t clients() const { return tickets.size(); }
    std::int64_t total() const
    {
        std::int64_t t = 0;
        for (std::int64_t x : tickets)
            t += x;
        return t;
    }
};

// A pool's tickets in list order, for messages: "25 100 50".
inline std::string tickets_text(const std::vector<std::int64_t> &tickets)
{
    std::string s;
    for (std::int64_t t : tickets) {
        if (!s.empty())
            s += ' ';
        s += std::to_string(t);
    }
    return s;
}

}  // namespace study
