// What a study keeps of the traces its runner reads: each seed's pool
// judged against the first seed's, its figures recorded into the results
// at its place in seed order, its running wins added to the fan, and its
// rows handed to the per-seed file.
#pragma once

#include "fan.h"
#include "per_seed.h"
#include "plan.h"
#include "results.h"
#include "runner.h"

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
             std::string &fault) override;
    void stop() override;

private:
    const plan &p_;
    results &r_;
    fan *chart_;
    per_seed_writer *rows_;

    std::mutex m_;  // guards what follows, and r_ and the fan
    bool stopping_ = false;
    // The first seed's pool, which every other seed's is judged against:
    // a seed whose pool comes first waits for it.
    std::atomic<bool> pool_known_{false};
    std::vector<std::int64_t> pool_;
    std::condition_variable pool_or_stop_;
};

}  // namespace study
