/*
 * Judges the wins of many seeds against pools whose tickets change during the run. A pool's
 * history is a list of stretches, each with its first lottery counted from 0, its tickets and
 * their total; the history must not be empty and its starts must increase. Helpers compare, print
 * and parse such histories and gather waits and trials. groups_of() turns a history into trial
 * counts with a fixed chance each, and changing_client() and the tests under it compare each
 * client's wins with the law of those groups. stride_under() plays the same history by a
 * deterministic rule, for comparison.
 */
#include "changing.h"

#include "analysis.h"
#include "format.h"
#include "pool_shares.h"
#include "tail_law.h"

#include <boost/multiprecision/cpp_int.hpp>

#include <algorithm>
#include <cmath>
#include <random>
#include <utility>

namespace study {

// Returns the number, counted from 1, of the first lottery whose tickets differ, or 0 if the pools
// agree throughout. With stretches from 0 and 10 in one and 0 and 12 in the other, equal at first,
// it looks at 0, jumps to 10, finds the difference and returns 11.
std::int64_t first_difference(const std::vector<trace::stretch> &a, const std::vector<trace::stretch> &b,
                              std::int64_t lotteries)
{
    // Both pools stay as they are between their stretches' starts, so
    // the first lottery that differs starts a stretch of one of them.
    std::size_t i = 0, j = 0;
    std::int64_t at = 0;
    while (at < lotteries) {
        // Moves to the last stretch that starts at or before `at`. Both indices go forward and
        // never back, so the cost grows with the number of stretches, not of lotteries.
        while (i + 1 < a.size() && a[i + 1].from <= at)
            i++;
        while (j + 1 < b.size() && b[j + 1].from <= at)
            j++;
        if (a[i].tickets != b[j].tickets)
            return at + 1;
        // The next start is later than `at` after the loops above, so each round makes progress. A
        // history with no stretch left offers `lotteries`, which ends the loop.
        const std::int64_t next_a = i + 1 < a.size() ? a[i + 1].from : lotteries;
        const std::int64_t next_b = j + 1 < b.size() ? b[j + 1].from : lotteries;
        at = std::min(next_a, next_b);
    }
    return 0;
}

// Stretches count lotteries from 0 and the text from 1, so a start of 0 is written as "lottery 1".
// read_history_line() takes the 1 off again.
std::string history_line(std::string_view lead, const trace::stretch &s)
{
    return std::string(lead) + "pool from lottery " + std::to_string(s.from + 1) + ": " + tickets_text(s.tickets);
}

// Parses one line and appends its stretch to the history. On failure it returns false with the
// reason in `what` and leaves the history as it was, since the stretch is pushed after the last
// check. `most` bounds the lottery number; `clients` above 0 fixes the number of tickets to
// expect.
bool read_history_line(std::string_view text, std::string_view lead, std::int64_t most, std::size_t clients,
                       std::vector<trace::stretch> &history, std::string &what)
{
    const std::string form = std::string(lead) + "pool from lottery ";
    const std::size_t colon = text.find(": ");
    std::int64_t from = 0;
    // The order of these tests matters: substr() throws if it starts past the end, so the prefix
    // must be known to match first. The first line must say lottery 1. After a stretch for lottery
    // 10, stored as 9, another 10 is refused since 9 <= 9, and 11 is accepted.
    if (!text.starts_with(form) || colon == std::string_view::npos ||
        !lottery::plain_whole_number(text.substr(form.size(), colon - form.size()), 1, most, from) ||
        (history.empty() ? from != 1 : from - 1 <= history.back().from)) {
        what = "not \"" + form + "L: TICKETS\" from lottery 1 on, each L later than the last";
        return false;
    }
    trace::stretch st{from - 1, 0, {}};
    std::string_view rest = text.substr(colon + 2);
    // Cuts the rest at single spaces. A space at the very end leaves an empty rest and so adds no
    // further ticket count.
    while (!rest.empty()) {
        const std::size_t space = rest.find(' ');
        const std::string_view t = rest.substr(0, space);
        rest = space == std::string_view::npos ? std::string_view() : rest.substr(space + 1);
        std::int64_t tickets = 0;
        // The sum is tested before it is made, because signed overflow is undefined. Nine counts
        // of 10^18 fit in 64 bits; a tenth would pass about 9.22 * 10^18 and is refused.
        if (!lottery::plain_whole_number(t, 0, 1'000'000'000'000'000'000, tickets) || st.total > INT64_MAX - tickets) {
            what = "the tickets are not whole numbers from 0 to 10^18";
            return false;
        }
        st.tickets.push_back(tickets);
        st.total += tickets;
    }
    // Without a given number of clients, the first line sets it and later lines must match the one
    // before.
    const std::size_t want = clients > 0 ? clients : history.empty() ? st.tickets.size() : history.back().tickets.size();
    // A total of 0 is refused because the total is a divisor wherever a share is worked out, as in
    // groups_of().
    if (st.total <= 0 || st.tickets.size() != want) {
        what = "a pool holds no ticket, or another number of clients than " +
               std::string(clients > 0 ? "the pool's" : "the one before");
        return false;
    }
    history.push_back(std::move(st));
    return true;
}

// Here `at` counts from 1 while `from` counts from 0, hence the strict comparison: a stretch with
// from = 10 begins with lottery 11, so 10 still gives the stretch before it.
const trace::stretch &pool_at(const std::vector<trace::stretch> &history, std::int64_t at)
{
    std::size_t j = 0;
    while (j + 1 < history.size() && history[j + 1].from < at)
        j++;
    return history[j];
}

// Length of the client's open wait, counting just lotteries in which it held tickets. With 100
// lotteries, the last win at 60, and 15 idle lotteries of which 5 came before that win, it is 100
// - 60 - (15 - 5) = 30.
std::int64_t held_unfinished(const trace::reader &r, std::size_t i)
{
    const trace::client &c = r.clients()[i];
    // c.idle is taken not to include the pool still in force, so if the client holds nothing now,
    // the lotteries since that pool began are added.
    const std::int64_t idle = c.idle + (c.tickets == 0 ? r.lotteries() - r.pools().back().from : 0);
    return std::max<std::int64_t>(0, r.lotteries() - c.last_win - (idle - c.idle_at_win));
}

// An open wait of 0 is not recorded: right after a win, no trial has been lost yet.
lottery::client_waits held_waits(const trace::reader &r, std::size_t i)
{
    lottery::client_waits w;
    w.complete.add(r.clients()[i].waits);
    const std::int64_t unfinished = held_unfinished(r, i);
    if (unfinished > 0)
        w.unfinished.add(unfinished);
    return w;
}

// Writes the open wait, then a group end:count:tickets:total for each run, such as "7 3:2:50:175".
std::string trials_text(std::int64_t unfinished, const std::vector<lottery::held_run> &runs)
{
    std::string text = std::to_string(unfinished);
    for (const lottery::held_run &u : runs)
        text += ' ' + std::to_string(u.end) + ':' + std::to_string(u.count) + ':' + std::to_string(u.tickets) + ':' +
                std::to_string(u.total);
    return text;
}

// Runs are merged by end, tickets and total as they stand. Equal shares in different numbers, such
// as 1 of 2 and 50 of 100, stay apart.
void add_runs(run_sums &to, const std::vector<lottery::held_run> &runs)
{
    for (const lottery::held_run &u : runs)
        to[{u.end, u.tickets, u.total}] += u.count;
}

// The counts are whole numbers, so the order in which sums are merged does not change the result.
void add_runs(run_sums &to, const run_sums &from)
{
    for (const auto &[key, count] : from)
        to[key] += count;
}

// Undoes add_runs(). The count is the second field of a run but no part of the key, so the key's
// three parts go around it; keys whose count is 0 are dropped.
std::vector<lottery::held_run> runs_of(const run_sums &sums)
{
    std::vector<lottery::held_run> runs;
    for (const auto &[key, count] : sums)
        if (count != 0)
            runs.push_back({key[0], count, key[1], key[2]});
    return runs;
}

// Gives one group per stretch: its number of lotteries and the client's chance in each. With
// starts at 0, 100 and 300 and 250 lotteries, the groups have 100 and 150 trials, and the third
// stretch is skipped. A stretch without tickets for the client stays in, with chance 0.
std::vector<lottery::trial_group> groups_of(const std::vector<trace::stretch> &history, std::int64_t lotteries,
                                            std::size_t i)
{
    std::vector<lottery::trial_group> groups;
    for (std::size_t j = 0; j < history.size(); j++) {
        const std::int64_t end = std::min(j + 1 < history.size() ? history[j + 1].from : lotteries, lotteries);
        if (end > history[j].from)
            groups.push_back({end - history[j].from, static_cast<double>(history[j].tickets[i]) /
                                                         static_cast<double>(history[j].total)});
    }
    return groups;
}

double gamma_dispersion_p_value(double dispersion, std::int64_t seeds, const lottery::law_cumulants &law,
                                double &log10_p)
{
    // Set first, so that the early return leaves both the p-value and its logarithm as NaN.
    log10_p = NAN;
    const double s = static_cast<double>(seeds);
    // A seed's term, its squared deviation over the variance, has mean 1 and variance 2 plus the
    // fourth cumulant over the squared variance. The sum over s independent seeds has s times
    // both.
    const double variance = s * (2 + law.fourth / (law.variance * law.variance));
    if (!(variance > 0) || std::isnan(dispersion))
        return NAN;
    // A gamma law of mean s and this variance, as dispersion_p_value's.
    const double shape = s * s / variance, x = s * dispersion * s / variance;
    // The logarithm is taken from the log tails and not from the p-value, so it can stay finite
    // where the p-value itself underflows to 0. Doubling the smaller tail can pass 1, hence the
    // caps at 0 here and at 1 below.
    log10_p = std::min(0.0, std::log10(2.0) + std::min(lottery::log10_gamma_lower(shape, x),
                                                      lottery::log10_gamma_upper(shape, x)));
    return std::min(1.0, 2 * std::min(lottery::gamma_lower(shape, x), lottery::gamma_upper(shape, x)));
}

// E|X - mean| under the law, from its chances where it is exact, else
// the normal law's sd sqrt(2 / pi).
double law_abs_error(const std::vector<lottery::trial_group> &groups, const lottery::law_cumulants &c,
                     std::int64_t lotteries)
{
    // Past this many trials the exact law is not built. The normal figure is about 0.798 standard
    // deviations: a variance of 100 gives 7.98.
    if (lotteries > lottery::exact_trials)
        return std::sqrt(c.variance * 2 / M_PI);
    const lottery::windowed_law law = lottery::poisson_binomial_law(groups);
    double sum = 0;
    for (std::size_t k = 0; k < law.chance.size(); k++)
        sum += law.chance[k] * std::fabs(static_cast<double>(law.first + static_cast<std::int64_t>(k)) - c.mean);
    return sum;
}

namespace {

// The chances of the law, summed from its first win up.
std::vector<double> cumulative(const lottery::windowed_law &law)
{
    std::vector<double> below(law.chance.size());
    double sum = 0;
    for (std::size_t k = 0; k < below.size(); k++)
        below[k] = sum += law.chance[k];
    // Dividing by the sum that was reached makes the last entry 1, even if the chances add up to
    // slightly less.
    for (double &x : below)
        x /= sum;
    return below;
}

// The dispersion's two-sided p-value by simulation, where the client's
// expected wins or losses over the study are few: simulated_draws studies
// of as many seeds, each seed's wins drawn from the law, counted as
// simulated_dispersion_p_value counts them.
double simulated_p_value(double dispersion, std::int64_t seeds, const lottery::windowed_law &law,
                         const lottery::law_cumulants &c)
{
    const std::vector<double> below = cumulative(law);
    // A fixed seed gives the same p-value each time for the same input.
    std::mt19937_64 g(lottery::simulation_seed);
    std::uniform_real_distribution<double> u(0, 1);
    // Wins are whole numbers, so a simulated study can tie with the observed one, while rounding
    // may separate the two sums. The small margin makes a tie count in both tails.
    const double low = dispersion - 1e-9 * dispersion, high = dispersion + 1e-9 * dispersion;
    std::int64_t at_most = 0, at_least = 0;
    for (int d = 0; d < lottery::simulated_draws; d++) {
        double sum = 0;
        for (std::int64_t j = 0; j < seeds; j++) {
            // Inverts the cumulative chances: with 0.2, 0.7 and 1, a draw of 0.5 picks index 1,
            // the first entry above it. The minimum guards the case of a draw that rounds up to 1,
            // where upper_bound() would give the end.
            const std::size_t k = std::min<std::size_t>(
                static_cast<std::size_t>(std::upper_bound(below.begin(), below.end(), u(g)) - below.begin()),
                below.size() - 1);
            const double e = static_cast<double>(law.first + static_cast<std::int64_t>(k)) - c.mean;
            sum += e * e;
        }
        const double x = sum / c.variance / static_cast<double>(seeds);
        at_most += x <= high ? 1 : 0;
        at_least += x >= low ? 1 : 0;
    }
    // The observed study counts as one more draw, in the divisor and in both tails. The p-value is
    // therefore at least 2 / (draws + 1), and its logarithm stays finite.
    const double draws = lottery::simulated_draws + 1;
    return std::min(1.0, 2 * std::min(static_cast<double>(1 + at_most) / draws,
                                      static_cast<double>(1 + at_least) / draws));
}

// Client i's wins in each seed, as (wins, seeds) pairs in increasing order.
std::vector<std::pair<std::int64_t, std::int64_t>> observed_wins(const results &r, std::size_t i)
{
    const std::size_t k = r.clients();
    // The map merges seeds with equal wins and keeps them in increasing order.
    std::map<std::int64_t, std::int64_t> seeds;
    for (std::size_t j = 0; j < r.seeds.size(); j++)
        seeds[r.wins[j * k + i]]++;
    return {seeds.begin(), seeds.end()};
}

// The dispersion's two-sided p-value from the exact law of the rounded
// sum of the seeds' terms, each seed's wins of the client's
// Poisson-binomial law (lottery::squared_deviation_tails), at any number
// of seeds; below the law's floor the gamma law's `gamma`, no larger than
// the floor, as a fixed pool's.
double exact_p_value(const results &r, std::size_t i, const lottery::law_cumulants &c,
                     const std::vector<lottery::trial_group> &groups, double gamma, double &log10_p)
{
    const lottery::windowed_law law = lottery::poisson_binomial_law(groups);
    const lottery::term_law terms{.copies = static_cast<std::int64_t>(r.seeds.size()),
                                  .low = law.first,
                                  .chances = law.chance,
                                  .mean = c.mean,
                                  .variance = c.variance,
                                  .observed = observed_wins(r, i)};
    const lottery::sum_tails tails = lottery::squared_deviation_tails({terms}, dispersion_grid_steps);
    const double p = std::min(1.0, 2 * std::min(tails.below, tails.above));
    // log10_p comes in holding the gamma law's figure and is left alone here, so that it still
    // belongs to the p-value returned.
    if (std::isnan(p))
        return gamma;
    // A zero means that the tail fell below what the exact law resolves, so the floor caps the
    // result, for the p-value and for its logarithm alike.
    if (p == 0) {
        log10_p = std::min(std::log10(2 * lottery::tail_floor), log10_p);
        return std::min(2 * lottery::tail_floor, gamma);
    }
    log10_p = std::log10(p);
    return p;
}

// The dispersion, the mean over the seeds of (W - sum p)^2 / sum pq, and
// its p-value: the gamma law's where the client's expected wins and
// losses over the study are 5 or more and there are 20 seeds or more,
// the exact law's below 0.05 there, and simulated where they are fewer.
void changing_dispersion(const results &r, std::size_t i, const lottery::law_cumulants &c,
                         const std::vector<lottery::trial_group> &groups, client_summary &out)
{
    const std::size_t k = r.clients(), count = r.seeds.size();
    const std::int64_t seeds = static_cast<std::int64_t>(count);
    // NaN is what remains where no case below applies: a client whose wins cannot vary, or fewer
    // than 20 seeds with enough expected wins and losses. The NaN logarithm also comes before any
    // branch that might set it.
    out.dispersion = out.dispersion_p_value = out.dispersion_log10_p_value = NAN;
    // The variance is 0 if the client holds no ticket, or all of them, in each lottery; the
    // division below would then have no meaning.
    if (!(c.variance > 0))
        return;
    double sum = 0;
    for (std::size_t j = 0; j < count; j++) {
        const double e = static_cast<double>(r.wins[j * k + i]) - c.mean;
        sum += e * e;
    }
    out.dispersion = sum / c.variance / static_cast<double>(count);
    const double n = static_cast<double>(r.lotteries), s = static_cast<double>(count);
    // Both sides are checked, as few losses spoil the law as much as few wins do: 100 seeds at
    // 0.03 expected wins each make 3, so that client is simulated. The flag is set here and not
    // cleared elsewhere in the function, so `out` must come in with it false.
    if (s * c.mean < 5 || s * (n - c.mean) < 5) {
        out.dispersion_p_value = simulated_p_value(out.dispersion, seeds, lottery::poisson_binomial_law(groups), c);
        out.dispersion_p_simulated = true;
        out.dispersion_log10_p_value = std::log10(out.dispersion_p_value);
    } else if (count >= 20) {
        out.dispersion_p_value = gamma_dispersion_p_value(out.dispersion, seeds, c, out.dispersion_log10_p_value);
        // The gamma law's far tail is too thin, where a verdict over many
        // clients reads it.
        if (out.dispersion_p_value < dispersion_exact_below)
            out.dispersion_p_value =
                exact_p_value(r, i, c, groups, out.dispersion_p_value, out.dispersion_log10_p_value);
    }
}

// The pooled memory test: the seeds' waits and their trials added up,
// against a fixed pool's law where the client's share never changed.
void changing_memory(const results &r, std::size_t i, client_summary &c)
{
    // These starting values also serve a client that holds no ticket in any stretch: it counts as
    // unchanged, with a share of 0 over 1.
    std::int64_t tickets = 0, total = 1;
    bool unchanged = true;
    for (std::size_t j = 0; j < r.pools.size(); j++) {
        const std::int64_t end = j + 1 < r.pools.size() ? r.pools[j + 1].from : r.lotteries;
        const std::int64_t t = r.pools[j].tickets[i];
        // Empty stretches, and those without tickets for the client, hold no trials, so they
        // cannot make its share count as changed.
        if (end == r.pools[j].from || t == 0)
            continue;
        // The first share found is the reference. Later ones are compared by cross products, so 50
        // of 100 and 1 of 2 agree since 50 * 2 = 1 * 100. The products can exceed 64-bit integers,
        // hence the long doubles.
        if (tickets == 0) {
            tickets = t;
            total = r.pools[j].total;
        } else if (static_cast<long double>(t) * static_cast<long double>(total) !=
                   static_cast<long double>(tickets) * static_cast<long double>(r.pools[j].total)) {
            unchanged = false;
        }
    }
    // Without recorded waits the figures are made from an empty set. `none` is a named object so
    // that the reference below has something to refer to.
    const lottery::client_waits none;
    const lottery::client_waits &w = r.waits_known ? r.pooled[i] : none;
    if (unchanged) {
        c.wait = lottery::figures(w, tickets, total);
        if (r.waits_known)
            c.memory = lottery::test_memory(w, tickets, total);
    } else {
        c.wait = lottery::figures(w, 0, 1);  // a share of 0 has no geometric figures
        // Without the client's trials there is nothing to test the waits against, and c.memory is
        // left as it came in.
        if (r.waits_known && i < r.held.size())
            c.memory = lottery::test_changing_memory(w, r.held[i]);
    }
}

}  // namespace

// Fills one client's summary. `shares` is a work area that the caller must size to exactly the
// number of seeds: the first loop writes one entry per seed, and the spread is then summed over
// the whole vector.
void changing_client(const results &r, std::size_t i, const changing_stride &stride, std::vector<double> &shares,
                     client_summary &c)
{
    const std::size_t k = r.clients(), count = r.seeds.size();
    const double n = static_cast<double>(r.lotteries), seeds = static_cast<double>(count);
    const std::vector<lottery::trial_group> groups = groups_of(r.pools, r.lotteries, i);
    const lottery::law_cumulants law = lottery::cumulants_of(groups);
    c.expected_share = law.mean / n;
    std::int64_t wins = 0, low_count = 0;
    double deviation = 0;
    const std::int64_t low = lottery::poisson_binomial_quantile(groups, 0.05);
    const std::int64_t high = lottery::poisson_binomial_quantile(groups, 0.95);
    for (std::size_t j = 0; j < count; j++) {
        const std::int64_t w = r.wins[j * k + i];
        wins += w;
        deviation += std::fabs(static_cast<double>(w) - law.mean);
        // Counts both sides despite its name. The band includes its ends: with 40 to 60, wins of
        // 39 and 61 are counted and 40 and 60 are not.
        low_count += w < low || w > high ? 1 : 0;
        shares[j] = static_cast<double>(w) / n;
    }
    c.share_mean = static_cast<double>(wins) / (n * seeds);
    double squares = 0;
    for (double x : shares)
        squares += (x - c.share_mean) * (x - c.share_mean);
    // The divisor is seeds - 1, so a single seed has no spread to estimate and gives NaN.
    c.share_sd = count > 1 ? std::sqrt(squares / (seeds - 1)) : NAN;
    c.binomial_sd = std::sqrt(law.variance) / n;
    c.share_q05 = select_quantile(shares, 0.05);
    c.share_q50 = select_quantile(shares, 0.50);
    c.share_q95 = select_quantile(shares, 0.95);
    c.binomial_q05 = static_cast<double>(low) / n;
    c.binomial_q95 = static_cast<double>(high) / n;
    c.outside_band = static_cast<double>(low_count) / seeds;
    changing_dispersion(r, i, law, groups, c);
    changing_memory(r, i, c);
    c.mean_abs_error = deviation / seeds;
    c.binomial_abs_error = law_abs_error(groups, law, r.lotteries);
    // The last entry belongs to the last point, the end of the run. stride_under() returns empty
    // lists where the run was too long to play, which become NaN here.
    c.stride_abs_error = stride.error.empty() ? NAN : stride.error.back()[i];
    c.stride_max_abs_error = stride.max_error.empty() ? NAN : stride.max_error.back()[i];
    c.stride_max_exact = true;
}

// Tests the seeds' added wins together, for shares too far from the expected ones and for shares
// too close to them. The results are set to NaN first, so the early return leaves no stale
// figures.
void changing_pooled_test(const results &r, summary &s)
{
    const std::size_t k = r.clients(), count = r.seeds.size();
    lottery::pool_sums sums = lottery::sums_of(r.pools, r.lotteries);
    const double seeds = static_cast<double>(count);
    s.pooled_chi_square = s.pooled_p_value = s.pooled_log10_p_value = NAN;
    s.pooled_p_value_even = s.pooled_log10_p_value_even = NAN;
    s.pooled_even_exact = false;
    s.pooled_dof = 0;
    // The wins summed over the seeds have the mean and covariance of one
    // seed's times the seeds.
    for (double &x : sums.expected)
        x *= seeds;
    // The seeds are independent, so their covariances add just as their means do.
    for (double &x : sums.covariance)
        x *= seeds;
    bool enough = true;
    std::vector<double> deviation(k, 0);
    for (std::size_t i = 0; i < k; i++) {
        std::int64_t won = 0;
        for (std::size_t j = 0; j < count; j++)
            won += r.wins[j * k + i];
        deviation[i] = static_cast<double>(won) - sums.expected[i];
        // Each client that held tickets needs 5 expected wins for the chi-square law to be used;
        // one that never held any is passed over.
        enough = enough && (!sums.held[i] || sums.expected[i] >= 5);
    }
    const lottery::quadratic q = lottery::quadratic_form(sums, deviation);
    // The wins of a lottery add up to one, so the clients' deviations are tied together and the
    // rank is below the number of clients. It is stored even where the test is then given up.
    s.pooled_dof = q.rank;
    if (!enough || q.rank == 0)
        return;
    s.pooled_chi_square = q.value;
    s.pooled_p_value = lottery::chi_square_p_value(q.value, q.rank);
    s.pooled_log10_p_value = lottery::log10_chi_square_p_value(q.value, q.rank);
    // The chi-square law with r degrees of freedom is the gamma law of shape r / 2 at half the
    // value. With rank 2 and a value of 0.02, the lower tail is 1 - e^-0.01, about 0.00995, which
    // marks the shares as unusually even.
    const double half = static_cast<double>(q.rank) / 2;
    s.pooled_p_value_even = lottery::gamma_lower(half, q.value / 2);
    s.pooled_log10_p_value_even = lottery::log10_gamma_lower(half, q.value / 2);
}

namespace {

using boost::multiprecision::cpp_int;
using boost::multiprecision::cpp_rational;

// The least common multiple of the denominators, and of the tickets.
cpp_int common_denominator(const std::vector<cpp_rational> &remain, const std::vector<std::int64_t> &tickets)
{
    cpp_int d = 1;
    // Dividing by the gcd before multiplying keeps the numbers small: 6 and 4 give 6 / 2 * 4 = 12.
    auto take = [&](const cpp_int &x) { d = d / boost::multiprecision::gcd(d, x) * x; };
    for (const cpp_rational &r : remain)
        take(boost::multiprecision::denominator(r));
    // The tickets are taken in so that d / tickets is whole for each client in play. A 0 must be
    // left out, as it would turn the multiple itself into 0.
    for (std::int64_t t : tickets)
        if (t > 0)
            take(cpp_int(t));
    return d;
}

}  // namespace

// Plays stride scheduling: the client with the lowest pass wins and its pass grows by 1 / tickets.
// At each point it records how far the clients' wins are from their expected wins, and the largest
// such distance so far. The points must be 1 or more and strictly increasing, since one that is
// never met blocks those after it; the last sets the length of the run.
changing_stride stride_under(const std::vector<trace::stretch> &history, const std::vector<std::int64_t> &points)
{
    changing_stride out;
    const std::size_t k = history.front().tickets.size();
    const std::int64_t lotteries = points.empty() ? 0 : points.back();
    // The limit is divided by the clients instead of multiplying the lotteries, which could
    // overflow; the 1 avoids a division by 0.
    if (lotteries <= 0 || lotteries > most_stride_steps / static_cast<std::int64_t>(std::max<std::size_t>(k, 1)))
        return out;
    std::vector<cpp_rational> remain(k);  // each pass less the global pass
    std::vector<std::int64_t> held(k, 0), wins(k, 0), tickets(k, 0);
    std::vector<double> before(k, 0), most(k, 0);  // sum p before the stretch
    std::size_t next = 0;
    std::int64_t m = 0;  // the lotteries decided
    for (std::size_t j = 0; j < history.size() && m < lotteries; j++) {
        const trace::stretch &pool = history[j];
        const std::int64_t end = std::min(j + 1 < history.size() ? history[j + 1].from : lotteries, lotteries);
        for (std::size_t i = 0; i < k; i++) {
            const std::int64_t t = pool.tickets[i];
            if (t != tickets[i] && t > 0) {
                // A newcomer starts one full stride behind the global pass. Otherwise what remains
                // is rescaled by old over new tickets: 1/50 held at 50 tickets becomes 1/100 at
                // 100. `held` keeps the last count above 0, so a client that left and comes back
                // is scaled from what it had then.
                remain[i] = held[i] == 0 ? cpp_rational(1, t) : remain[i] * held[i] / t;
                held[i] = t;
            }
            tickets[i] = t;
        }
        // Placed after the ticket update on purpose: a stretch without lotteries still rescales,
        // and successive rescalings combine to the right one, as 50 to 100 to 25 is the same as 50
        // to 25.
        if (end <= pool.from)
            continue;
        // The stretch in whole numbers over one denominator.
        const cpp_int d = common_denominator(remain, tickets);
        // Over one denominator the passes and strides are integers, so the comparisons below are
        // exact and ties are real ties.
        std::vector<cpp_int> key(k), step(k);
        for (std::size_t i = 0; i < k; i++)
            if (tickets[i] > 0) {
                key[i] = boost::multiprecision::numerator(remain[i]) * (d / boost::multiprecision::denominator(remain[i]));
                step[i] = d / tickets[i];
            }
        for (; m < end; m++) {
            std::size_t best = k;
            // The strict comparison gives a tie to the lower index. At the start, 100, 50 and 25
            // tickets have keys and steps 1, 2 and 4 over 100: client 0 wins, ties with client 1
            // at 2, wins again, and then client 1 wins. The pool must hold a ticket, or `best`
            // would stay at k, past the end.
            for (std::size_t i = 0; i < k; i++)
                if (tickets[i] > 0 && (best == k || key[i] < key[best]))
                    best = i;
            key[best] += step[best];
            wins[best]++;
            // sum p as cumulants_of() adds it up: a stretch's lotteries times p.
            auto error_of = [&](std::size_t i) {
                const double p = static_cast<double>(tickets[i]) / static_cast<double>(pool.total);
                return std::fabs(static_cast<double>(wins[i]) -
                                 (before[i] + static_cast<double>(m + 1 - pool.from) * p));
            };
            // Clients without tickets are included, as their earlier error still stands.
            for (std::size_t i = 0; i < k; i++)
                most[i] = std::max(most[i], error_of(i));
            if (next < points.size() && points[next] == m + 1) {
                std::vector<double> error(k);
                for (std::size_t i = 0; i < k; i++)
                    error[i] = error_of(i);
                out.error.push_back(error);
                out.max_error.push_back(most);
                next++;
            }
        }
        // The global pass advances by 1 / total each lottery, so 100 lotteries at a total of 175
        // move it by 4/7.
        const cpp_rational global(cpp_int(end - pool.from), cpp_int(pool.total));
        for (std::size_t i = 0; i < k; i++) {
            // Takes the passes back to distances from the global pass, ready for the next stretch.
            // A client without tickets is skipped, so its distance stays frozen until it returns.
            if (tickets[i] > 0)
                remain[i] = cpp_rational(key[i], d) - global;
            before[i] += static_cast<double>(end - pool.from) *
                         (static_cast<double>(tickets[i]) / static_cast<double>(pool.total));
        }
    }
    return out;
}

}  // namespace study
