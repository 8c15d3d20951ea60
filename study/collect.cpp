#include "collect.h"

#include "analysis.h"
#include "waits.h"

#include <new>

namespace study {

bool collector::pool(std::int32_t seed, const trace::reader &rd, std::string &fault)
{
    // A changing pool may have changed by the time the reader is asked:
    // its first pool is the start-up listing's.
    std::vector<std::int64_t> tickets = rd.first_tickets();
    if (!p_.changing_pool) {
        tickets.clear();
        for (const trace::client &c : rd.clients())
            tickets.push_back(c.tickets);
    }
    // Once known, the first seed's pool stays as it is: it is read
    // without the lock, which every seed would otherwise take once more.
    if (!pool_known_.load(std::memory_order_acquire)) {
        std::unique_lock<std::mutex> lock(m_);
        if (seed == p_.first && !pool_known_.load()) {
            pool_ = tickets;
            pool_known_.store(true, std::memory_order_release);
            pool_or_stop_.notify_all();
            return true;
        }
        pool_or_stop_.wait(lock, [this] { return pool_known_.load() || stopping_; });
        if (!pool_known_.load())
            return true;  // without the first seed's pool the study is stopping anyway
    }
    if (tickets == pool_)
        return true;
    fault = "its pool (tickets " + tickets_text(tickets) + ") differs from seed " + std::to_string(p_.first) +
            "'s (tickets " + tickets_text(pool_) + ")";
    return false;
}

// The seed's history of pools against the first seed's, which a seed
// whose trace is whole first waits for.
bool collector::same_history(std::int32_t seed, const trace::reader &rd, std::string &fault)
{
    if (!history_known_.load(std::memory_order_acquire)) {
        std::unique_lock<std::mutex> lock(m_);
        if (seed == p_.first && !history_known_.load()) {
            history_ = rd.pools();
            history_known_.store(true, std::memory_order_release);
            pool_or_stop_.notify_all();
            return true;
        }
        pool_or_stop_.wait(lock, [this] { return history_known_.load() || stopping_; });
        if (!history_known_.load())
            return true;  // the study is stopping
    }
    const std::int64_t at = first_difference(history_, rd.pools(), rd.lotteries());
    if (at == 0)
        return true;
    fault = "its pool at lottery " + std::to_string(at) + " (tickets " +
            tickets_text(pool_at(rd.pools(), at).tickets) + ") differs from seed " + std::to_string(p_.first) +
            "'s (tickets " + tickets_text(pool_at(history_, at).tickets) +
            "): every seed's pool must change the same way";
    return false;
}

void collector::stop()
{
    {
        // Set under the mutex, so that a seed in pool() cannot test the flag, miss the
        // notification and then sleep on.
        std::lock_guard<std::mutex> lock(m_);
        stopping_ = true;
    }
    pool_or_stop_.notify_all();
    if (rows_ != nullptr)
        rows_->stop();
}

// Room for every seed, taken once, when the first trace is whole and its
// pool known; with m_ held.
bool collector::size_results(std::size_t k, std::string &fault)
{
    const std::size_t count = static_cast<std::size_t>(static_cast<std::int64_t>(p_.last) - p_.first + 1);
    try {
        r_.seeds.resize(count);
        r_.wins.resize(count * k);
        r_.droughts.resize(count * k);
        r_.drought_p.resize(count * k);
        r_.memory_p.resize(count * k);
        r_.pooled.resize(k);
    } catch (const std::bad_alloc &) {
        r_ = results{};
        fault = "not enough memory to keep the results of " + std::to_string(count) + " seeds";
        return false;
    }
    r_.lotteries = p_.lotteries;
    r_.tickets = pool_;
    r_.max_lag = p_.lags;
    if (history_.size() > 1)
        r_.pools = history_;
    sized_.store(true, std::memory_order_release);
    return true;
}

void collector::finish()
{
    for (stripe &st : stripes_)
        for (std::size_t i = 0; i < st.pooled.size(); i++) {
            r_.pooled[i].complete.add(st.pooled[i].complete);
            r_.pooled[i].unfinished.add(st.pooled[i].unfinished);
        }
    if (r_.pools.empty())
        return;
    std::vector<run_sums> held(r_.clients());
    for (stripe &st : stripes_)
        for (std::size_t i = 0; i < st.held.size(); i++)
            add_runs(held[i], st.held[i]);
    for (const run_sums &sums : held)
        r_.held.push_back(runs_of(sums));
}

// The seed's waits added to its stripe's; in a changing pool, those in
// the lotteries each client held tickets in, with their trials.
void collector::pool_waits(std::size_t j, const trace::reader &rd)
{
    const std::size_t k = rd.clients().size();
    const bool changed = rd.pools().size() > 1;
    std::vector<std::vector<lottery::held_run>> runs;
    if (changed)
        for (std::size_t i = 0; i < k; i++)
            runs.push_back(rd.held_runs(i));
    stripe &st = stripes_[j % stripes];
    std::lock_guard<std::mutex> lock(st.m);
    if (st.pooled.empty())
        st.pooled.resize(k);
    if (!changed) {
        for (std::size_t i = 0; i < k; i++)
            lottery::add_waits(st.pooled[i], rd.clients()[i], rd.lotteries());
        return;
    }
    st.held.resize(k);
    for (std::size_t i = 0; i < k; i++) {
        const lottery::client_waits w = held_waits(rd, i);
        st.pooled[i].complete.add(w.complete);
        st.pooled[i].unfinished.add(w.unfinished);
        add_runs(st.held[i], runs[i]);
    }
}

void collector::add_lag_tables(const lottery::lag_scan &lags)
{
    std::lock_guard<std::mutex> lock(lags_m_);
    if (lags_apart_)
        return;
    if (lags.tables.max_lag == 0 || !r_.lags_pooled.add(lags.tables)) {
        lags_apart_ = true;
        r_.lags_pooled = {};
    }
}

bool collector::add(std::int32_t seed, const trace::reader &rd, const lottery::samples &sm,
                    const lottery::lag_scan *lags, const trace_hash &hash, std::string &fault)
{
    if (p_.changing_pool && !same_history(seed, rd, fault))
        return false;
    const lottery::stats s = lottery::compute(rd);
    const std::size_t j = static_cast<std::size_t>(static_cast<std::int64_t>(seed) - p_.first), k = rd.clients().size();
    seed_result figures{seed, s.chi_square, s.p_value};
    if (lags != nullptr && !lags->strongest.empty()) {
        const lottery::lag_test &t = lags->strongest.front();
        figures.lag_a = t.a;
        figures.lag_b = t.b;
        figures.lag_p = t.adjusted_p_value;
    }
    figures.trace = hash;
    // The seed's rows for the per-seed file, written out of the lock.
    std::string rows;
    const bool changed = rd.pools().size() > 1;
    if (rows_ != nullptr) {
        std::vector<client_row> clients;
        for (std::size_t i = 0; i < k; i++) {
            const trace::client &c = rd.clients()[i];
            const lottery::client_stats &cs = s.clients[i];
            clients.push_back({rd.first_tickets()[i], c.wins, cs.longest_drought, cs.drought_p_value, cs.memory.chi_square,
                               cs.memory.p_value, lottery::waits_text(c.waits),
                               changed ? trials_text(held_unfinished(rd, i), rd.held_runs(i)) : std::string()});
        }
        // The first seed's rows bring the header, after the pool's history.
        if (p_.changing_pool && seed == p_.first)
            rows = per_seed_header(rd.pools(), p_.lags);
        append_rows(rows, figures, p_.lotteries, p_.lags, clients, changed);
    }
    if (!sized_.load(std::memory_order_acquire)) {
        std::lock_guard<std::mutex> lock(m_);
        if (!sized_.load() && !size_results(k, fault))
            return false;
    }
    // Each seed's figures have places of their own: no lock.
    r_.seeds[j] = figures;
    for (std::size_t i = 0; i < k; i++) {
        r_.wins[j * k + i] = rd.clients()[i].wins;
        r_.droughts[j * k + i] = s.clients[i].longest_drought;
        r_.drought_p[j * k + i] = s.clients[i].drought_p_value;
        r_.memory_p[j * k + i] = s.clients[i].memory.p_value;
    }
    pool_waits(j, rd);
    if (lags != nullptr)
        add_lag_tables(*lags);
    if (chart_ != nullptr) {
        std::lock_guard<std::mutex> lock(m_);
        chart_->add(sm, r_.tickets, p_.changing_pool ? &history_ : nullptr);
    }
    if (rows_ != nullptr)
        rows_->put(seed, std::move(rows));
    return true;
}

}  // namespace study
