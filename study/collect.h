// What a study keeps of the traces its runner reads: each seed's pool
// judged against the first seed's, its figures recorded into the results
// at its place in seed order, its running wins added to the fan, and its
// rows handed to the per-seed file.
#pragma once

#include "changing.h"
#include "fan.h"
#include "per_seed.h"
#include "plan.h"
#include "results.h"
#include "runner.h"

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace study {

class collector : public keeper {
public:
    // Fills r, and the fan and the per-seed file where they are given.
    collector(const plan &p, results &r, fan *chart, per_seed_writer *rows)
        : p_(p), r_(r), chart_(chart), rows_(rows)
    {
    }

    bool wants_samples() const override { return chart_ != nullptr; }
    bool pool(std::int32_t seed, const trace::reader &rd, std::string &fault) override;
    bool add(std::int32_t seed, const trace::reader &rd, const lottery::samples &sm, const lottery::lag_scan *lags,
             const trace_hash &hash, std::string &fault) override;
    void stop() override;
    // Sums up what the seeds left apart, once every seed has been added.
    void finish();

private:
    bool size_results(std::size_t k, std::string &fault);
    bool same_history(std::int32_t seed, const trace::reader &rd, std::string &fault);
    void pool_waits(std::size_t j, const trace::reader &rd);

    const plan &p_;
    results &r_;
    fan *chart_;
    per_seed_writer *rows_;

    std::mutex m_;  // guards what follows, the sizing of r_, and the fan
    bool stopping_ = false;
    // Whether r_ has room for every seed: from then on each seed writes
    // its own places in it without the lock.
    std::atomic<bool> sized_{false};
    // The first seed's pool, which every other seed's is judged against:
    // a seed whose pool comes first waits for it.
    std::atomic<bool> pool_known_{false};
    std::vector<std::int64_t> pool_;
    std::condition_variable pool_or_stop_;
    // With --changing-pool, the first seed's history of pools, which every
    // other seed's is judged against once its trace is whole.
    std::atomic<bool> history_known_{false};
    std::vector<trace::stretch> history_;

    // The waits pooled over the seeds, in stripes that each seed adds to by
    // its number, each behind a lock of its own, so that jobs that finish
    // many short seeds seldom wait for each other; finish() sums them.
    static constexpr std::size_t stripes = 16;
    struct stripe {
        std::mutex m;
        std::vector<lottery::client_waits> pooled;
        std::vector<run_sums> held;  // in a changing pool
    };
    std::array<stripe, stripes> stripes_;

    // The seeds' tables of lags summed, in their own lock: a seed adds its
    // tens of thousands of counts to them at once.
    void add_lag_tables(const lottery::lag_scan &lags);
    std::mutex lags_m_;
    bool lags_apart_ = false;  // a seed's tables did not fit the others'
};

}  // namespace study
