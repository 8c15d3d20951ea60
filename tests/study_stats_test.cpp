// Tests of lottery-study's statistics, black-box on the built programs:
// its per-seed rows against lottery-report's verdict on each seed's trace,
// its summary against this file's own arithmetic on those rows, the
// summary read back from per-seed files, its verdicts on generators known
// to be sound or unsound, the fan of running shares, and the values it
// leaves undefined.

#include "kit.h"
#include "report_support.h"
#include "run.h"
#include "stand_in.h"
#include "summary.h"

#include <gtest/gtest.h>

#include <boost/math/distributions/chi_squared.hpp>
#include <boost/multiprecision/cpp_int.hpp>
#include <boost/property_tree/ptree.hpp>
#include <boost/property_tree/xml_parser.hpp>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <numeric>
#include <numbers>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

namespace pt = boost::property_tree;
using json = nlohmann::json;

const std::string study_program = STUDY_PROGRAM;

const char per_seed_header[] = "seed,lotteries,client,tickets,wins,observed_share,longest_drought,drought_p_value,"
                               "chi_square,p_value,memory_chi_square,memory_p_value,waits,trace_hash";
// The header of per-seed files written before the waits were kept.
const char per_seed_header_without_waits[] =
    "seed,lotteries,client,tickets,wins,observed_share,longest_drought,drought_p_value,chi_square,p_value";
const char fan_header[] = "lotteries,client,tickets,expected_share,share_q05,share_q50,share_q95,binomial_q05,"
                          "binomial_q95,mean_abs_error,abs_error_q05,abs_error_q95,binomial_abs_error,stride_abs_error,"
                          "stride_max_abs_error,stride_max_exact";

// --- Files and runs --------------------------------------------------------

// A file of this test's own, removed when the test ends; its name holds
// the test's and the process's, so that tests run side by side (and
// build trees tested side by side) never share one.
class scratch {
public:
    explicit scratch(const std::string &leaf)
    {
        const testing::TestInfo *info = testing::UnitTest::GetInstance()->current_test_info();
        std::string name = std::string(info->test_suite_name()) + "-" + info->name();
        std::replace(name.begin(), name.end(), '/', '-');
        path_ = testing::TempDir() + "study-stats-" + std::to_string(getpid()) + "-" + name + "-" + leaf;
        std::remove(path_.c_str());
    }
    ~scratch() { std::remove(path_.c_str()); }
    scratch(const scratch &) = delete;
    scratch &operator=(const scratch &) = delete;
    const std::string &path() const { return path_; }

private:
    std::string path_;
};

// A command that writes a trace for {seed} and {lotteries}, and the pool
// its traces hold.
struct generator {
    const char *name;
    std::vector<std::string> words;
    std::vector<long long> pool;
};

generator lottery_itself()
{
    return {"lottery", {lottery_program, "{seed}", "{lotteries}"}, {25, 100, 50}};
}

// lottery-fair ("fair") or the stand-in scheduler in `mode`.
generator scheduled(const char *name, const std::string &mode, const std::vector<long long> &pool = {})
{
    generator g{name, trace_command(mode, "{seed}", "{lotteries}", pool), pool};
    if (pool.empty())
        g.pool = {25, 100, 50};
    return g;
}

// Fair draws for odd seeds and biased ones for even seeds: the seeds'
// shares spread far wider than the binomial law's.
generator mixed()
{
    return {"fair_and_biased",
            {"/bin/sh", "-c",
             "if [ $(($1 % 2)) -eq 0 ]; then exec \"$0\" biased \"$1\" \"$2\"; else exec \"$3\" \"$1\" \"$2\"; fi",
             scheduler_program, "{seed}", "{lotteries}", fair_program},
            {25, 100, 50}};
}

KIT_PRINTS_NAME(generator);

// The trace of one seed, made as the study makes it.
std::string trace_for(const generator &g, long long seed, long long lotteries)
{
    std::vector<std::string> args;
    for (std::size_t i = 1; i < g.words.size(); i++) {
        std::string w = g.words[i];
        if (w == "{seed}")
            w = std::to_string(seed);
        else if (w == "{lotteries}")
            w = std::to_string(lotteries);
        args.push_back(w);
    }
    run_result r = run(g.words.front(), args);
    EXPECT_EQ(r.status, 0) << g.name << " seed " << seed << ": " << r.err;
    return r.out;
}

// lottery-study over seeds first to last of the generator, with more
// options before the command.
run_result study(const generator &g, long long first, long long last, long long lotteries,
                 const std::vector<std::string> &options)
{
    std::vector<std::string> args = {"--seeds", std::to_string(first) + "-" + std::to_string(last), "--lotteries",
                                     std::to_string(lotteries), "--no-progress", "--jobs", "4"};
    args.insert(args.end(), options.begin(), options.end());
    args.push_back("--");
    args.insert(args.end(), g.words.begin(), g.words.end());
    return run(study_program, args);
}

json study_json(const generator &g, long long first, long long last, long long lotteries,
                const std::vector<std::string> &options = {})
{
    std::vector<std::string> all = options;
    all.push_back("--json");
    run_result r = study(g, first, last, lotteries, all);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    return r.status == 0 ? json::parse(r.out) : json();
}

// The shortest text that reads back as x.
std::string shortest(double x)
{
    char text[64];
    const auto [end, ec] = std::to_chars(text, text + sizeof text, x);
    return std::string(text, end);
}

// A JSON number, NaN for null.
double number(const json &j)
{
    return j.is_null() ? NAN : j.get<double>();
}

// Whether two values agree to within a relative tolerance, or are both
// undefined.
testing::AssertionResult agree(double actual, double expected, double relative, double absolute = 0)
{
    if (std::isnan(actual) && std::isnan(expected))
        return testing::AssertionSuccess();
    if (std::fabs(actual - expected) <= relative * std::fabs(expected) + absolute)
        return testing::AssertionSuccess();
    char text[128];
    std::snprintf(text, sizeof text, "%.17g, expected %.17g", actual, expected);
    return testing::AssertionFailure() << text;
}

// --- The per-seed file -----------------------------------------------------

// A client's complete waits: (wait, count) in increasing order of wait.
using wait_list = std::vector<std::pair<long long, long long>>;

std::string text_of(const wait_list &waits)
{
    std::string text;
    for (const auto &[wait, count] : waits)
        text += (text.empty() ? "" : " ") + std::to_string(wait) + ":" + std::to_string(count);
    return text;
}

// The waits of a row's last field, "wait:count" pairs separated by spaces.
wait_list waits_of(const std::string &text)
{
    wait_list waits;
    if (text.empty())
        return waits;
    for (const std::string &pair : split(text, ' ')) {
        const std::vector<std::string> f = split(pair, ':');
        EXPECT_EQ(f.size(), 2u) << "'" << text << "'";
        if (f.size() == 2)
            waits.emplace_back(whole(f[0]), whole(f[1]));
    }
    // Written as the text it reads back from.
    EXPECT_EQ(text_of(waits), text);
    return waits;
}

struct seed_row {
    long long seed, lotteries, client, tickets, wins;
    double observed_share;
    long long longest_drought;
    double drought_p_value, chi_square, p_value, memory_chi_square, memory_p_value;
    std::string waits_text;
    wait_list waits;
};

std::vector<seed_row> read_rows(const std::string &text)
{
    std::vector<std::string> lines = split_lines(text);
    EXPECT_FALSE(lines.empty());
    if (lines.empty())
        return {};
    EXPECT_EQ(lines.front(), per_seed_header);
    std::vector<seed_row> rows;
    for (std::size_t l = 1; l < lines.size(); l++) {
        if (l + 1 == lines.size() && lines[l].empty())
            break;
        std::vector<std::string> f = split(lines[l], ',');
        EXPECT_EQ(f.size(), 14u) << lines[l];
        if (f.size() != 14)
            continue;
        // Every number in the shortest form that reads back exactly.
        for (std::size_t i : {5u, 7u, 8u, 9u, 10u, 11u})
            if (!f[i].empty()) {
                EXPECT_EQ(shortest(real(f[i])), f[i]) << lines[l];
            }
        rows.push_back({whole(f[0]), whole(f[1]), whole(f[2]), whole(f[3]), whole(f[4]), real(f[5]), whole(f[6]),
                        real(f[7]), real(f[8]), real(f[9]), real(f[10]), real(f[11]), f[12], waits_of(f[12])});
    }
    return rows;
}

// The lines as a per-seed file written before the waits were kept: the
// header of then, and each row's first ten fields.
std::vector<std::string> without_waits(std::vector<std::string> lines)
{
    lines[0] = per_seed_header_without_waits;
    for (std::size_t l = 1; l < lines.size(); l++) {
        std::size_t comma = 0;
        for (int n = 0; n < 10 && comma != std::string::npos; n++)
            comma = lines[l].find(',', n == 0 ? 0 : comma + 1);
        lines[l] = lines[l].substr(0, comma);
    }
    return lines;
}

// The rows by seed, each seed's in client order.
std::map<long long, std::vector<seed_row>> by_seed(const std::vector<seed_row> &rows)
{
    std::map<long long, std::vector<seed_row>> seeds;
    for (const seed_row &r : rows)
        seeds[r.seed].push_back(r);
    return seeds;
}

// --- This file's own statistics ----------------------------------------------

double mean(const std::vector<double> &x)
{
    long double sum = 0;
    for (double v : x)
        sum += v;
    return static_cast<double>(sum / static_cast<long double>(x.size()));
}

double sample_sd(const std::vector<double> &x)
{
    const long double m = mean(x);
    long double squares = 0;
    for (double v : x)
        squares += (v - m) * (v - m);
    return static_cast<double>(std::sqrt(squares / static_cast<long double>(x.size() - 1)));
}

// The q-quantile by linear interpolation between the order statistics at
// (count - 1) q, as numpy's default method.
double linear_quantile(std::vector<double> x, double q)
{
    std::sort(x.begin(), x.end());
    const double h = static_cast<double>(x.size() - 1) * q;
    const std::size_t lo = static_cast<std::size_t>(std::floor(h));
    const std::size_t hi = std::min(lo + 1, x.size() - 1);
    return x[lo] + (x[hi] - x[lo]) * (h - static_cast<double>(lo));
}

// The smallest k with P(X <= k) >= q for X binomial with n trials and
// chance t / total, the probabilities summed term by term.
long long binomial_quantile(long long n, long long t, long long total, double q)
{
    if (t == 0)
        return 0;
    if (t == total)
        return n;
    const long double p = static_cast<long double>(t) / static_cast<long double>(total);
    const long double lp = std::log(p), lq = std::log1p(-p), ln = std::lgamma(static_cast<long double>(n) + 1);
    long double cdf = 0;
    for (long long k = 0; k < n; k++) {
        const long double kk = static_cast<long double>(k), rest = static_cast<long double>(n - k);
        cdf += std::exp(ln - std::lgamma(kk + 1) - std::lgamma(rest + 1) + kk * lp + rest * lq);
        if (cdf >= q)
            return k;
    }
    return n;
}

// E|X - n p| for X binomial with n trials and chance t / total, summed
// term by term over the law.
double own_binomial_abs_error(long long n, long long t, long long total)
{
    if (t == 0 || t == total)
        return 0;
    const long double p = static_cast<long double>(t) / static_cast<long double>(total);
    const long double lp = std::log(p), lq = std::log1p(-p), ln = std::lgamma(static_cast<long double>(n) + 1);
    long double sum = 0;
    for (long long k = 0; k <= n; k++) {
        const long double kk = static_cast<long double>(k), rest = static_cast<long double>(n - k);
        sum += std::fabs(kk - static_cast<long double>(n) * p) *
               std::exp(ln - std::lgamma(kk + 1) - std::lgamma(rest + 1) + kk * lp + rest * lq);
    }
    return static_cast<double>(sum);
}

// Stride scheduling run decision by decision: each goes to the client with
// the smallest pass (w + 1) / t, the first on a tie.  Each client's wins
// after n decisions, at every n up to `decisions`, and the largest
// |W T - n t| over them.
struct own_stride_run {
    std::vector<std::vector<long long>> wins;  // [n][client], from n = 0
    std::vector<long long> largest;
};

own_stride_run own_stride(const std::vector<long long> &pool, long long decisions)
{
    const std::size_t k = pool.size();
    long long total = 0;
    for (long long t : pool)
        total += t;
    own_stride_run out{{std::vector<long long>(k, 0)}, std::vector<long long>(k, 0)};
    std::vector<long long> w(k, 0);
    for (long long n = 1; n <= decisions; n++) {
        std::size_t best = k;
        for (std::size_t i = 0; i < k; i++)
            if (pool[i] > 0 && (best == k || (w[i] + 1) * pool[best] < (w[best] + 1) * pool[i]))
                best = i;
        w[best]++;
        out.wins.push_back(w);
        for (std::size_t i = 0; i < k; i++)
            out.largest[i] = std::max(out.largest[i], std::llabs(w[i] * total - n * pool[i]));
    }
    return out;
}

// P(a, x), the regularized lower incomplete gamma function, from its
// power series x^a e^-x / Gamma(a + 1) * sum x^k / ((a + 1) ... (a + k)).
long double lower_gamma(long double a, long double x)
{
    if (x <= 0)
        return 0;
    long double term = 1, sum = 1;
    for (int k = 1; k < 1000000; k++) {
        term *= x / (a + k);
        sum += term;
        if (term < sum * 1e-22L)
            break;
    }
    return std::exp(a * std::log(x) - x - std::lgamma(a + 1) + std::log(sum));
}

// The two-sided chance of a dispersion over `seeds` seeds of n lotteries
// for a client entitled to p, in the gamma law whose mean and variance are
// those of the sum of the seeds' squared standardized deviations.
double own_dispersion_p_value(double dispersion, long long seeds, long long n, long double p)
{
    const long double s = static_cast<long double>(seeds), lotteries = static_cast<long double>(n);
    const long double variance = s * (2 - 6 / lotteries + 1 / (lotteries * p * (1 - p)));
    const long double shape = s * s / variance, scale = variance / s;
    const long double g = lower_gamma(shape, s * static_cast<long double>(dispersion) / scale);
    return static_cast<double>(std::min(1.0L, 2 * std::min(g, 1 - g)));
}

// Each client's complete waits in a trace, counted from its winner lines,
// the winner being the client whose range of tickets holds the draw: the
// lotteries it lost since its previous win, or since the first lottery.
// `unfinished` gets the lotteries after each client's last win.
std::vector<wait_list> waits_in(const std::string &trace, const std::vector<long long> &pool,
                                std::vector<long long> *unfinished = nullptr)
{
    const std::vector<std::pair<long long, long long>> winners = winner_lines(trace);
    std::vector<std::map<long long, long long>> counts(pool.size());
    std::vector<long long> last(pool.size(), -1);
    for (long long m = 0; m < static_cast<long long>(winners.size()); m++) {
        const std::size_t w = holder(pool, winners[static_cast<std::size_t>(m)].first);
        EXPECT_EQ(winners[static_cast<std::size_t>(m)].second, pool[w]) << "lottery " << m + 1;
        counts[w][m - last[w] - 1]++;
        last[w] = m;
    }
    std::vector<wait_list> waits;
    for (const std::map<long long, long long> &c : counts)
        waits.emplace_back(c.begin(), c.end());
    if (unfinished != nullptr) {
        unfinished->clear();
        for (long long l : last)
            unfinished->push_back(static_cast<long long>(winners.size()) - 1 - l);
    }
    return waits;
}

// The lotteries after a row's last win: those its waits and wins leave.
long long unfinished_of(const seed_row &row)
{
    long long taken = 0;
    for (const auto &[wait, count] : row.waits)
        taken += (wait + 1) * count;
    return row.lotteries - taken;
}

struct own_bin {
    long long from, to, trials, wins;
};

struct own_memory {
    std::vector<own_bin> bins;
    double chi_square = NAN, p_value = NAN;
    bool exact = false;
};

// The memory test of a client entitled to t of `total` tickets, from
// counts of complete waits and of unfinished stretches by length (none of
// length 0).  At wait k the trials are the complete waits of k or more and
// the unfinished ones longer than k, the wins the complete waits of k.
// The bins take consecutive waits from 0, each closed as soon as p R >= 5
// and q R >= 5 for its trials R, and for a thin share once its term's
// variance is at most 2 + 1/32 too (memory_bin_closes); what is left at
// the top joins the last bin, or is the only one.  Then Pearson's sum (W -
// pR)^2 / (pqR) with a degree of freedom a bin, or for a thin share the
// law of its own moments.
own_memory own_memory_test(const std::map<long long, long long> &complete,
                           const std::map<long long, long long> &unfinished, long long t, long long total)
{
    own_memory m;
    if (t == 0 || t == total)
        return m;
    long long top = 0;  // past the last wait with a trial
    if (!complete.empty())
        top = std::max(top, complete.rbegin()->first + 1);
    if (!unfinished.empty())
        top = std::max(top, unfinished.rbegin()->first);
    // Trials at k: the waits (complete, or unfinished and longer) from k on.
    std::vector<long long> ending(static_cast<std::size_t>(top) + 1, 0), wins(static_cast<std::size_t>(top) + 1, 0);
    for (const auto &[wait, count] : complete) {
        ending[static_cast<std::size_t>(wait)] += count;
        wins[static_cast<std::size_t>(wait)] += count;
    }
    for (const auto &[length, count] : unfinished)
        ending[static_cast<std::size_t>(length - 1)] += count;
    long long trials = 0;
    for (long long c : ending)
        trials += c;
    // Exactly: p R >= 5 is t R >= 5 total.
    auto enough = [&](long long r) {
        const long double rr = static_cast<long double>(r), five = 5.0L * static_cast<long double>(total);
        return static_cast<long double>(t) * rr >= five && static_cast<long double>(total - t) * rr >= five;
    };
    own_bin open{0, 0, 0, 0};
    for (long long k = 0; k < top; k++) {
        open.trials += trials;
        open.wins += wins[static_cast<std::size_t>(k)];
        trials -= ending[static_cast<std::size_t>(k)];
        if (memory_bin_closes(open.trials, t, total)) {
            open.to = k;
            m.bins.push_back(open);
            open = {k + 1, 0, 0, 0};
        }
    }
    EXPECT_EQ(trials, 0);
    if (open.trials > 0) {
        if (m.bins.empty()) {
            open.to = top - 1;
            m.bins.push_back(open);
        } else {
            m.bins.back().to = top - 1;
            m.bins.back().trials += open.trials;
            m.bins.back().wins += open.wins;
        }
    }
    const long double p = static_cast<long double>(t) / static_cast<long double>(total);
    long double chi = 0;
    for (const own_bin &b : m.bins) {
        const long double r = static_cast<long double>(b.trials), d = static_cast<long double>(b.wins) - p * r;
        chi += d * d / (p * (1 - p) * r);
    }
    m.chi_square = static_cast<double>(chi);
    const boost::math::chi_squared_distribution<double> law(static_cast<double>(m.bins.size()));
    m.p_value = boost::math::cdf(boost::math::complement(law, m.chi_square));
    if (thin_share(t, total)) {
        std::vector<std::pair<long long, long long>> counts;
        for (const own_bin &b : m.bins)
            counts.emplace_back(b.trials, b.wins);
        m.p_value = thin_memory_p_value(counts, m.chi_square, t, total);
    }
    // A single bin short of 5 expected wins or losses: the binomial law's
    // exact p-value instead.
    if (m.bins.size() == 1 && !enough(m.bins[0].trials)) {
        m.exact = true;
        m.p_value = enumerated_binomial_p(m.bins[0].wins, m.bins[0].trials, t, total);
    }
    return m;
}

// The product-limit estimate of the waits from the same counts: the
// trials at wait k those of own_memory_test(), the wins the complete
// waits of k.  S(k) = prod over j < k of (1 - W_j / R_j); the mean is S(1)
// + ... + S(L), L one past the longest wait with a trial, and the 99th
// percentile the smallest k with S(k + 1) <= 0.01, compared in whole
// numbers, 100 prod (R_j - W_j) <= prod R_j; neither where S(L) > 0.01.
struct own_waits {
    double mean = NAN;
    long long q99 = -1;
};

own_waits own_wait_figures(const std::map<long long, long long> &complete,
                           const std::map<long long, long long> &unfinished)
{
    own_waits f;
    long long top = 0;
    if (!complete.empty())
        top = std::max(top, complete.rbegin()->first + 1);
    if (!unfinished.empty())
        top = std::max(top, unfinished.rbegin()->first);
    std::vector<long long> trials(static_cast<std::size_t>(top), 0), wins(static_cast<std::size_t>(top), 0);
    // A complete wait w is a trial at each wait 0 to w, the last won; an
    // unfinished one of length u at each of 0 to u - 1.
    for (const auto &[wait, count] : complete) {
        for (long long k = 0; k <= wait; k++)
            trials[static_cast<std::size_t>(k)] += count;
        wins[static_cast<std::size_t>(wait)] += count;
    }
    for (const auto &[length, count] : unfinished)
        for (long long k = 0; k < length; k++)
            trials[static_cast<std::size_t>(k)] += count;
    boost::multiprecision::cpp_int kept = 1, all = 1;
    long double s = 1, sum = 0;
    for (long long k = 0; k < top; k++) {
        const long long r = trials[static_cast<std::size_t>(k)], w = wins[static_cast<std::size_t>(k)];
        if (w > 0) {
            s *= static_cast<long double>(r - w) / static_cast<long double>(r);
            if (f.q99 < 0) {
                kept *= r - w;
                all *= r;
                if (100 * kept <= all)
                    f.q99 = k;
            }
        }
        sum += s;
    }
    if (f.q99 >= 0)
        f.mean = static_cast<double>(sum);
    return f;
}

// One seed-client's memory test from its row alone.
own_memory own_memory_test(const seed_row &row, long long total)
{
    std::map<long long, long long> complete(row.waits.begin(), row.waits.end()), unfinished;
    if (const long long u = unfinished_of(row); u > 0)
        unfinished[u] = 1;
    return own_memory_test(complete, unfinished, row.tickets, total);
}

// --- Per-seed rows against lottery-report ------------------------------------

class PerSeed : public testing::TestWithParam<generator> {};

TEST_P(PerSeed, RowsAreWhatTheReportSaysOfEachSeedsTrace)
{
    const generator &g = GetParam();
    const long long first = 3, last = 6, lotteries = 3000;
    scratch rows_file("rows.csv");
    run_result r = study(g, first, last, lotteries, {"--per-seed", rows_file.path()});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string text = slurp(rows_file.path());
    ASSERT_EQ(text.back(), '\n');
    const std::vector<seed_row> rows = read_rows(text);
    const std::size_t k = g.pool.size();
    ASSERT_EQ(rows.size(), static_cast<std::size_t>(last - first + 1) * k);

    long long total = 0;
    int holders = 0;
    for (long long t : g.pool) {
        total += t;
        holders += t > 0 ? 1 : 0;
    }
    for (long long seed = first; seed <= last; seed++) {
        // With three clients holding tickets, the seed's own test in full
        // precision: Pearson's chi-square and its tail exp(-x/2).
        if (holders == 3) {
            double chi = 0;
            for (std::size_t i = 0; i < k; i++) {
                const seed_row &row = rows[static_cast<std::size_t>(seed - first) * k + i];
                if (g.pool[i] == 0)
                    continue;
                const double e = static_cast<double>(lotteries) * static_cast<double>(g.pool[i]) /
                                 static_cast<double>(total);
                chi += (static_cast<double>(row.wins) - e) * (static_cast<double>(row.wins) - e) / e;
            }
            const seed_row &lead = rows[static_cast<std::size_t>(seed - first) * k];
            EXPECT_TRUE(agree(lead.chi_square, chi, 1e-13)) << "seed " << seed;
            EXPECT_TRUE(agree(lead.p_value, std::exp(-chi / 2), 1e-13)) << "seed " << seed;
        }
        const std::string trace = trace_for(g, seed, lotteries);
        std::vector<long long> unfinished;
        const std::vector<wait_list> waits = waits_in(trace, g.pool, &unfinished);
        run_result report = report_on(trace, {"--json"});
        ASSERT_EQ(report.status, 0) << report.err;
        const json tree = json::parse(report.out);
        const json &clients = tree.at("clients");
        ASSERT_EQ(clients.size(), k);
        for (std::size_t i = 0; i < k; i++) {
            // In seed order, then client order.
            const seed_row &row = rows[static_cast<std::size_t>(seed - first) * k + i];
            const json &c = clients[i];
            SCOPED_TRACE("seed " + std::to_string(seed) + " client " + std::to_string(i + 1));
            EXPECT_EQ(row.seed, seed);
            EXPECT_EQ(row.lotteries, lotteries);
            EXPECT_EQ(row.client, static_cast<long long>(i) + 1);
            EXPECT_EQ(row.tickets, c.at("tickets").get<long long>());
            EXPECT_EQ(row.tickets, g.pool[i]);
            EXPECT_EQ(row.wins, c.at("wins").get<long long>());
            // Exactly wins / lotteries; and every number the report's own,
            // to the last bit, both written in the shortest form that reads
            // back exactly.
            EXPECT_EQ(row.observed_share, static_cast<double>(row.wins) / static_cast<double>(lotteries));
            EXPECT_TRUE(agree(row.observed_share, number(c.at("observed_share")), 0));
            EXPECT_EQ(row.longest_drought, c.at("longest_drought").get<long long>());
            EXPECT_TRUE(agree(row.drought_p_value, number(c.at("drought_p_value")), 0));
            EXPECT_TRUE(agree(row.chi_square, number(tree.at("chi_square")), 0));
            EXPECT_TRUE(agree(row.p_value, number(tree.at("p_value")), 0));

            // The waits as counted here from the trace; the stretch after
            // the last win is what they leave of the lotteries.
            EXPECT_EQ(row.waits_text, text_of(waits[i]));
            EXPECT_EQ(unfinished_of(row), unfinished[i]);
            // The seed's own memory test, as the report gives it and as
            // this file works it out from the waits.
            EXPECT_TRUE(agree(row.memory_chi_square, number(c.at("memory_chi_square")), 0));
            EXPECT_TRUE(agree(row.memory_p_value, number(c.at("memory_p_value")), 0));
            const own_memory own = own_memory_test(row, total);
            EXPECT_TRUE(agree(row.memory_chi_square, own.chi_square, 1e-9));
            EXPECT_TRUE(agree(row.memory_p_value, own.p_value, 1e-9, 1e-300));
            EXPECT_EQ(std::isnan(row.memory_chi_square), g.pool[i] == 0 || g.pool[i] == total);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Generators, PerSeed,
                         testing::Values(lottery_itself(), scheduled("client_without_tickets", "fair", {3, 0, 1, 6}),
                                         scheduled("single_client", "fair", {7})),
                         kit::case_name());

// --- The summary against this file's own arithmetic ----------------------------

struct summary_case {
    generator g;
    long long seeds, lotteries;
};

void PrintTo(const summary_case &c, std::ostream *os)
{
    *os << c.g.name;
}

class Summary : public testing::TestWithParam<summary_case> {};

TEST_P(Summary, IsThisArithmeticOnThePerSeedRows)
{
    const summary_case &sc = GetParam();
    const generator &g = sc.g;
    const long long n = sc.lotteries, seeds = sc.seeds;
    scratch rows_file("rows.csv");
    const json s = study_json(g, 1, seeds, n, {"--per-seed", rows_file.path()});
    ASSERT_TRUE(s.is_object());
    const std::map<long long, std::vector<seed_row>> per_seed = by_seed(read_rows(slurp(rows_file.path())));
    ASSERT_EQ(static_cast<long long>(per_seed.size()), seeds);
    const std::size_t k = g.pool.size();
    long long total = 0;
    for (long long t : g.pool)
        total += t;

    std::set<std::string> keys;
    for (const auto &item : s.items())
        keys.insert(item.key());
    EXPECT_EQ(keys, (std::set<std::string>{"seeds", "first_seed", "last_seed", "lotteries", "command", "p_below_0_05",
                                           "pooled_chi_square", "pooled_p_value", "pooled_log10_p_value",
                                           "pooled_p_value_even", "pooled_log10_p_value_even",
                                           "pooled_p_value_even_exact", "clients", "memory_p_value_any",
                                           "memory_log10_p_value_any", "dispersion_p_value_any",
                                           "dispersion_log10_p_value_any", "memory_p_any_below_0_05",
                                           "distinct_traces"}));
    EXPECT_EQ(s.at("seeds").get<long long>(), seeds);
    EXPECT_EQ(s.at("first_seed").get<long long>(), 1);
    EXPECT_EQ(s.at("last_seed").get<long long>(), seeds);
    EXPECT_EQ(s.at("lotteries").get<long long>(), n);
    EXPECT_EQ(s.at("command").get<std::vector<std::string>>(), g.words);
    // There are 20 seeds or more and three clients with tickets: only a
    // client without tickets has values left undefined.
    for (const std::string key : {"p_below_0_05", "pooled_chi_square", "pooled_p_value"})
        EXPECT_TRUE(s.at(key).is_number()) << key;
    for (std::size_t i = 0; i < s.at("clients").size(); i++)
        for (const auto &item : s.at("clients")[i].items())
            if (g.pool[i] != 0) {
                const bool flag = item.key() == "memory_p_exact" || item.key() == "dispersion_p_simulated" ||
                                  item.key() == "stride_max_exact";
                EXPECT_TRUE(flag ? item.value().is_boolean() : item.value().is_number())
                    << "client " << i + 1 << " " << item.key();
            }

    // The seeds' own tests.
    long long below = 0;
    for (const auto &[seed, rows] : per_seed)
        below += rows.front().p_value < 0.05 ? 1 : 0;
    EXPECT_TRUE(agree(number(s.at("p_below_0_05")), static_cast<double>(below) / static_cast<double>(seeds), 1e-15));

    // Pearson's test of the wins summed over the seeds, on the clients that
    // hold tickets; three of them here, so two degrees of freedom, whose
    // tail is exp(-x/2).
    double chi = 0;
    for (std::size_t i = 0; i < k; i++) {
        if (g.pool[i] == 0)
            continue;
        long long sum = 0;
        for (const auto &[seed, rows] : per_seed)
            sum += rows[i].wins;
        const double e = static_cast<double>(seeds * n) * static_cast<double>(g.pool[i]) / static_cast<double>(total);
        chi += (static_cast<double>(sum) - e) * (static_cast<double>(sum) - e) / e;
    }
    EXPECT_TRUE(agree(number(s.at("pooled_chi_square")), chi, 1e-10));
    EXPECT_TRUE(agree(number(s.at("pooled_p_value")), std::exp(-chi / 2), 1e-9));
    EXPECT_TRUE(agree(number(s.at("pooled_log10_p_value")), -chi / 2 / std::log(10.0), 1e-9));
    // The lower tail, 1 - exp(-x/2); where the tables of wins could be
    // listed, exact, which at these 40,000 lotteries and more is near it.
    if (s.at("pooled_p_value_even_exact").get<bool>()) {
        EXPECT_NEAR(number(s.at("pooled_p_value_even")), -std::expm1(-chi / 2), 0.01);
    } else {
        EXPECT_TRUE(agree(number(s.at("pooled_p_value_even")), -std::expm1(-chi / 2), 1e-9));
        EXPECT_TRUE(agree(number(s.at("pooled_log10_p_value_even")), std::log10(-std::expm1(-chi / 2)), 1e-9));
    }

    const json &clients = s.at("clients");
    ASSERT_EQ(clients.size(), k);
    for (std::size_t i = 0; i < k; i++) {
        SCOPED_TRACE("client " + std::to_string(i + 1));
        const json &c = clients[i];
        std::set<std::string> client_keys;
        for (const auto &item : c.items())
            client_keys.insert(item.key());
        EXPECT_EQ(client_keys,
                  (std::set<std::string>{"tickets", "expected_share", "share_mean", "share_sd", "binomial_sd",
                                         "share_q05", "share_q50", "share_q95", "binomial_q05", "binomial_q95",
                                         "outside_band", "dispersion", "dispersion_p_value", "dispersion_log10_p_value",
                                         "dispersion_p_simulated", "drought_mean",
                                         "drought_chance_below_0_05", "wait_mean", "geometric_wait_mean",
                                         "wait_q99", "geometric_wait_q99", "memory_chi_square", "memory_dof",
                                         "memory_p_value", "memory_log10_p_value", "memory_p_exact", "memory_p_below_0_05", "mean_abs_error",
                                         "binomial_abs_error", "stride_abs_error", "stride_max_abs_error",
                                         "stride_max_exact"}));
        const long long t = g.pool[i];
        const double p = static_cast<double>(t) / static_cast<double>(total), dn = static_cast<double>(n);
        std::vector<double> shares;
        std::vector<long long> wins;
        long double squares = 0, droughts = 0;
        long long short_chance = 0;
        for (const auto &[seed, rows] : per_seed) {
            const seed_row &row = rows[i];
            wins.push_back(row.wins);
            shares.push_back(static_cast<double>(row.wins) / dn);
            if (t != 0) {
                const long double d = static_cast<long double>(row.wins) - static_cast<long double>(n) * p;
                squares += d * d / (static_cast<long double>(n) * p * (1 - p));
            }
            droughts += static_cast<long double>(row.longest_drought);
            short_chance += row.drought_p_value < 0.05 ? 1 : 0;
        }
        EXPECT_EQ(c.at("tickets").get<long long>(), t);
        EXPECT_TRUE(agree(number(c.at("expected_share")), p, 1e-15));
        EXPECT_TRUE(agree(number(c.at("share_mean")), mean(shares), 1e-13));
        EXPECT_TRUE(agree(number(c.at("share_sd")), sample_sd(shares), 1e-10));
        EXPECT_TRUE(agree(number(c.at("binomial_sd")), std::sqrt(p * (1 - p) / dn), 1e-14));
        EXPECT_TRUE(agree(number(c.at("share_q05")), linear_quantile(shares, 0.05), 1e-14));
        EXPECT_TRUE(agree(number(c.at("share_q50")), linear_quantile(shares, 0.50), 1e-14));
        EXPECT_TRUE(agree(number(c.at("share_q95")), linear_quantile(shares, 0.95), 1e-14));

        const long long low = binomial_quantile(n, t, total, 0.05), high = binomial_quantile(n, t, total, 0.95);
        EXPECT_EQ(number(c.at("binomial_q05")), static_cast<double>(low) / dn);
        EXPECT_EQ(number(c.at("binomial_q95")), static_cast<double>(high) / dn);
        long long outside = 0;
        for (long long w : wins)
            outside += w < low || w > high ? 1 : 0;
        EXPECT_EQ(number(c.at("outside_band")), static_cast<double>(outside) / static_cast<double>(seeds));

        EXPECT_TRUE(agree(number(c.at("drought_mean")), static_cast<double>(droughts / static_cast<long double>(seeds)),
                          1e-14));

        // How far the wins stray from n p: the seeds' mean, the binomial
        // law's, and stride scheduling's on the same pool, after n and at
        // its worst on the way.
        long double deviation = 0;
        for (long long w : wins)
            deviation += std::fabs(static_cast<long double>(w) - static_cast<long double>(n) * t / total);
        EXPECT_TRUE(agree(number(c.at("mean_abs_error")),
                          static_cast<double>(deviation / static_cast<long double>(seeds)), 1e-12, 1e-15));
        EXPECT_TRUE(agree(number(c.at("binomial_abs_error")), own_binomial_abs_error(n, t, total), 1e-10, 1e-300));
        const own_stride_run stride = own_stride(g.pool, n);
        EXPECT_EQ(number(c.at("stride_abs_error")),
                  static_cast<double>(std::llabs(stride.wins[static_cast<std::size_t>(n)][i] * total - n * t)) /
                      static_cast<double>(total));
        EXPECT_EQ(number(c.at("stride_max_abs_error")),
                  static_cast<double>(stride.largest[i]) / static_cast<double>(total));
        EXPECT_EQ(c.at("stride_max_exact"), true);

        // The waits of all seeds pooled: the complete ones from the rows'
        // own, the unfinished ones what each seed's waits leave.
        std::map<long long, long long> complete, unfinished;
        long long remembered = 0;
        for (const auto &[seed, rows] : per_seed) {
            for (const auto &[wait, count] : rows[i].waits)
                complete[wait] += count;
            if (const long long u = unfinished_of(rows[i]); u > 0)
                unfinished[u]++;
            remembered += rows[i].memory_p_value < 0.05 ? 1 : 0;
        }
        // The unfinished waits count too, as lasting at least as long.
        const own_waits own = own_wait_figures(complete, unfinished);
        if (own.q99 < 0) {
            EXPECT_TRUE(c.at("wait_mean").is_null());
            EXPECT_TRUE(c.at("wait_q99").is_null());
        } else {
            EXPECT_TRUE(agree(number(c.at("wait_mean")), own.mean, 1e-13));
            EXPECT_EQ(c.at("wait_q99"), own.q99);
        }
        if (t == 0 || t == total) {
            for (const char *key : {"geometric_wait_mean", "geometric_wait_q99", "memory_chi_square", "memory_dof",
                                    "memory_p_value", "memory_p_below_0_05"})
                EXPECT_TRUE(c.at(key).is_null()) << key;
        } else {
            EXPECT_TRUE(agree(number(c.at("geometric_wait_mean")),
                              static_cast<double>(total - t) / static_cast<double>(t), 1e-15));
            // The smallest k with 1 - q^(k+1) >= 0.99.
            const long double q = static_cast<long double>(total - t) / static_cast<long double>(total);
            long long geometric_q99 = 0;
            for (long double lost = q; 1 - lost < 0.99L; lost *= q)
                geometric_q99++;
            EXPECT_EQ(c.at("geometric_wait_q99"), geometric_q99);

            const own_memory m = own_memory_test(complete, unfinished, t, total);
            EXPECT_EQ(c.at("memory_dof"), m.bins.size());
            EXPECT_TRUE(agree(number(c.at("memory_chi_square")), m.chi_square, 1e-9));
            EXPECT_TRUE(agree(number(c.at("memory_p_value")), m.p_value, 1e-9, 1e-300));
            EXPECT_EQ(c.at("memory_p_exact"), m.exact);
            EXPECT_EQ(number(c.at("memory_p_below_0_05")),
                      static_cast<double>(remembered) / static_cast<double>(seeds));
        }
        if (t == 0) {
            // Never a win, never a chance of a drought, no spread.
            EXPECT_TRUE(c.at("dispersion").is_null());
            EXPECT_TRUE(c.at("dispersion_p_value").is_null());
            EXPECT_EQ(c.at("dispersion_p_simulated"), false);
            EXPECT_TRUE(c.at("drought_chance_below_0_05").is_null());
            continue;
        }
        const double dispersion = static_cast<double>(squares / static_cast<long double>(seeds));
        EXPECT_TRUE(agree(number(c.at("dispersion")), dispersion, 1e-12));
        // Thousands of expected wins and losses: the gamma law's p-value,
        // or below 0.05 the exact law's of the seeds' wins.
        ASSERT_GE(std::min(t, total - t) * seeds * n, 5 * total);
        EXPECT_EQ(c.at("dispersion_p_simulated"), false);
        const long double exact_p = static_cast<long double>(t) / static_cast<long double>(total);
        const double gamma = own_dispersion_p_value(dispersion, seeds, n, exact_p);
        if (gamma >= study::dispersion_exact_below) {
            EXPECT_TRUE(agree(number(c.at("dispersion_p_value")), gamma, 1e-8));
        } else {
            std::map<std::int64_t, std::int64_t> seeds_at;
            for (long long w : wins)
                seeds_at[w]++;
            double log10_p = 0;
            const double exact = study::exact_dispersion_p_value({seeds_at.begin(), seeds_at.end()}, n, t, total, log10_p);
            EXPECT_EQ(number(c.at("dispersion_p_value")), exact);
            EXPECT_EQ(number(c.at("dispersion_log10_p_value")), log10_p);
        }
        EXPECT_EQ(number(c.at("drought_chance_below_0_05")),
                  static_cast<double>(short_chance) / static_cast<double>(seeds));
    }
}

INSTANTIATE_TEST_SUITE_P(Generators, Summary,
                         testing::Values(summary_case{lottery_itself(), 25, 2000},
                                         summary_case{scheduled("fair", "fair"), 30, 1500},
                                         summary_case{scheduled("stride", "stride"), 24, 2000},
                                         summary_case{scheduled("client_without_tickets", "fair", {3, 0, 1, 6}), 20,
                                                      1200},
                                         // The first client's bins close at 45 trials, where p R is 5
                                         // exactly; one of them takes just that many.
                                         summary_case{scheduled("bin_closed_at_exactly_5", "fair", {1, 4, 4}), 20,
                                                      2000},
                                         // The first client's share, 5/77, is thin: its bins close at
                                         // 336 trials rather than at the 77 of 5 expected wins.
                                         summary_case{scheduled("thin_share", "fair", {5, 36, 36}), 20, 2000},
                                         // The first client's share, 1/17, is thin: its bins close at
                                         // 386 trials, where a term's variance is 2 + 1/32 exactly; one
                                         // of them takes just that many.
                                         summary_case{scheduled("thin_bin_closed_at_its_bound", "fair", {1, 8, 8}),
                                                      20, 2000}),
                         [](const auto &param_info) { return std::string(param_info.param.g.name); });

// --- Summing up per-seed files -----------------------------------------------

std::string join(const std::vector<std::string> &lines)
{
    std::string text;
    for (const std::string &l : lines)
        text += l + "\n";
    return text;
}

// The table without its command line, which a study read back from files
// does not have.
std::string without_command(const std::string &table)
{
    std::vector<std::string> lines = split_lines(table);
    EXPECT_GE(lines.size(), 2u);
    if (lines.size() >= 2) {
        EXPECT_EQ(lines[1].rfind("command: ", 0), 0u) << lines[1];
        lines.erase(lines.begin() + 1);
    }
    return join(lines);
}

class From : public testing::TestWithParam<summary_case> {};

TEST_P(From, ShuffledRowsInTwoFilesGiveTheRunsSummary)
{
    const summary_case &sc = GetParam();
    const generator &g = sc.g;
    scratch rows_file("rows.csv"), file_a("a.csv"), file_b("b.csv");
    scratch run_csv("run-waits.csv"), run_svg("run-waits.svg"), back_csv("back-waits.csv"), back_svg("back-waits.svg");
    const run_result table = study(g, 1, sc.seeds, sc.lotteries,
                                   {"--per-seed", rows_file.path(), "--wait-csv", run_csv.path(), "--wait-svg",
                                    run_svg.path()});
    ASSERT_EQ(table.status, 0) << table.err;
    json whole = study_json(g, 1, sc.seeds, sc.lotteries);
    ASSERT_TRUE(whole.is_object());
    // The clients with tickets expected to win or to lose fewer than 5
    // times in all have their dispersion's p-value simulated, and it is
    // among the numbers compared.
    long long total = 0;
    for (long long t : g.pool)
        total += t;
    for (std::size_t i = 0; i < g.pool.size(); i++) {
        const long long rare = std::min(g.pool[i], total - g.pool[i]);
        EXPECT_EQ(whole.at("clients").at(i).at("dispersion_p_simulated"),
                  rare > 0 && sc.seeds * sc.lotteries * rare < 5 * total)
            << "client " << i + 1;
    }
    // The waits' figures are among the numbers compared.
    for (const json &c : whole.at("clients"))
        for (const char *key : {"wait_mean", "geometric_wait_mean", "wait_q99", "geometric_wait_q99",
                                "memory_chi_square", "memory_dof", "memory_p_value", "memory_p_below_0_05",
                                "mean_abs_error", "binomial_abs_error", "stride_abs_error", "stride_max_abs_error"})
            EXPECT_TRUE(c.contains(key)) << key;

    std::vector<std::string> rows = split_lines(slurp(rows_file.path()));
    ASSERT_EQ(rows.size(), static_cast<std::size_t>(sc.seeds) * g.pool.size() + 1);
    rows.erase(rows.begin());
    std::mt19937 shuffle(20240611);
    std::shuffle(rows.begin(), rows.end(), shuffle);
    std::vector<std::string> first = {per_seed_header}, second = {per_seed_header};
    for (std::size_t j = 0; j < rows.size(); j++)
        (j % 3 == 0 ? first : second).push_back(rows[j]);
    put(file_a.path(), join(first));
    put(file_b.path(), join(second));

    const run_result back = run(study_program, {"--from", file_a.path(), "--from", file_b.path(), "--json",
                                                "--wait-csv", back_csv.path(), "--wait-svg", back_svg.path()});
    ASSERT_EQ(back.status, 0) << back.err;
    EXPECT_EQ(back.err, "");
    const json summed = json::parse(back.out);
    EXPECT_TRUE(summed.at("command").is_null());
    whole["command"] = nullptr;
    // Number for number: every number reads back as the double it was.
    EXPECT_EQ(summed, whole) << summed.dump() << "\n" << whole.dump();
    // The waits pooled from the files are the run's, bin for bin.
    const std::string waits_csv = slurp(run_csv.path());
    EXPECT_NE(waits_csv, "");
    EXPECT_EQ(slurp(back_csv.path()), waits_csv);
    EXPECT_NE(slurp(run_svg.path()), "");
    EXPECT_EQ(slurp(back_svg.path()), slurp(run_svg.path()));

    const run_result back_table = run(study_program, {"--from", file_b.path(), "--from", file_a.path()});
    ASSERT_EQ(back_table.status, 0) << back_table.err;
    EXPECT_EQ(back_table.out, without_command(table.out));
}

// A study split across two runs of its seeds sums up to the study run at
// once.
TEST_P(From, TwoRunsOfHalfTheSeedsSumUpToOneRunOfAll)
{
    const summary_case &sc = GetParam();
    const generator &g = sc.g;
    scratch low("low.csv"), high("high.csv");
    const long long middle = sc.seeds / 2;
    ASSERT_EQ(study(g, 1, middle, sc.lotteries, {"--per-seed", low.path()}).status, 0);
    ASSERT_EQ(study(g, middle + 1, sc.seeds, sc.lotteries, {"--per-seed", high.path()}).status, 0);
    json whole = study_json(g, 1, sc.seeds, sc.lotteries);
    ASSERT_TRUE(whole.is_object());
    const run_result back = run(study_program, {"--from", high.path(), "--from", low.path(), "--json"});
    ASSERT_EQ(back.status, 0) << back.err;
    whole["command"] = nullptr;
    EXPECT_EQ(json::parse(back.out), whole);
}

INSTANTIATE_TEST_SUITE_P(Generators, From,
                         testing::Values(summary_case{lottery_itself(), 25, 1000},
                                         summary_case{scheduled("client_without_tickets", "fair", {3, 0, 1, 6}), 22, 800},
                                         summary_case{scheduled("single_client", "fair", {7}), 4, 300},
                                         // Clients 1 to 5 expected to win fewer than 5 times in all:
                                         // their dispersion's p-value simulated.
                                         summary_case{scheduled("few_expected_wins", "fair",
                                                                {1, 2, 3, 5, 8, 13, 21, 34, 55, 89}),
                                                      100, 1}),
                         [](const auto &param_info) { return std::string(param_info.param.g.name); });

// --- Per-seed files written before the waits were kept --------------------------

struct without_waits_case {
    const char *name;
    std::vector<bool> waits;  // whether each file has them; the seeds are dealt out in turn
    std::size_t named;        // the file the note names, the first without them
};

KIT_PRINTS_NAME(without_waits_case);

// The table's block of waits, and the table without it.
std::pair<std::vector<std::string>, std::vector<std::string>> waits_block(const std::string &table)
{
    std::vector<std::string> block, rest;
    bool inside = false;
    for (const std::string &line : split_lines(table)) {
        if (line == "waits between wins, pooled over the seeds")
            inside = true;
        else if (line.empty())
            inside = false;
        (inside ? block : rest).push_back(line);
    }
    EXPECT_FALSE(block.empty()) << table;
    return {block, rest};
}

std::vector<std::string> words(const std::string &line)
{
    std::istringstream in(line);
    std::vector<std::string> out;
    for (std::string w; in >> w;)
        out.push_back(w);
    return out;
}

class WithoutWaits : public testing::TestWithParam<without_waits_case> {};

// Such files still sum up, to the same figures but for the waits'; the
// geometric law's are the pool's and stay.  One line says so, naming the
// first such file.
TEST_P(WithoutWaits, SumUpWithTheWaitsFiguresNull)
{
    const without_waits_case &c = GetParam();
    const generator g = scheduled("client_without_tickets", "fair", {3, 0, 1, 6});
    const long long seeds = 9, k = 4;
    scratch rows_file("rows.csv"), one("one.csv"), two("two.csv"), three("three.csv");
    const std::string names[] = {one.path(), two.path(), three.path()};
    ASSERT_LE(c.waits.size(), 3u);
    json whole = study_json(g, 1, seeds, 400, {"--per-seed", rows_file.path()});
    ASSERT_TRUE(whole.is_object());
    const std::vector<std::string> rows = split_lines(slurp(rows_file.path()));
    ASSERT_EQ(rows.size(), static_cast<std::size_t>(seeds * k) + 1);

    std::vector<std::vector<std::string>> contents(c.waits.size(), {per_seed_header});
    for (std::size_t r = 1; r < rows.size(); r++)
        contents[(r - 1) / k % c.waits.size()].push_back(rows[r]);
    std::vector<std::string> args;
    for (std::size_t f = 0; f < c.waits.size(); f++) {
        put(names[f], join(c.waits[f] ? contents[f] : without_waits(contents[f])));
        args.insert(args.end(), {"--from", names[f]});
    }
    // Files with the waits have the traces' hashes, which the others lack.
    const bool some_with = std::find(c.waits.begin(), c.waits.end(), true) != c.waits.end();
    const std::string note =
        "lottery-study: " + names[c.named] + ": written without the waits between wins: their figures are null" +
        (some_with ? "; " + names[c.named] + ": written without the traces' hashes: the count of distinct traces is null"
                   : "") +
        "\n";

    std::vector<std::string> json_args = args;
    json_args.push_back("--json");
    const run_result back = run(study_program, json_args);
    ASSERT_EQ(back.status, 0) << back.err;
    EXPECT_EQ(back.err, note);
    whole["command"] = nullptr;
    whole["distinct_traces"] = nullptr;
    whole["memory_p_value_any"] = nullptr;
    whole["memory_log10_p_value_any"] = nullptr;
    whole["memory_p_any_below_0_05"] = nullptr;
    for (std::size_t i = 0; i < static_cast<std::size_t>(k); i++) {
        json &client = whole["clients"][i];
        for (const char *key : {"wait_mean", "wait_q99", "memory_chi_square", "memory_dof", "memory_p_value",
                                "memory_log10_p_value", "memory_p_below_0_05"})
            client[key] = nullptr;
        if (i != 1) {
            EXPECT_TRUE(client.at("geometric_wait_mean").is_number());
            EXPECT_TRUE(client.at("geometric_wait_q99").is_number());
        }
    }
    EXPECT_EQ(json::parse(back.out), whole);

    // The table shows a dash for each figure of the waits, and is the
    // one of files with the waits elsewhere.
    const run_result table = run(study_program, args);
    ASSERT_EQ(table.status, 0) << table.err;
    EXPECT_EQ(table.err, note);
    // The wait chart says why it shows nothing.
    scratch chart("waits.svg");
    std::vector<std::string> chart_args = args;
    chart_args.insert(chart_args.end(), {"--wait-svg", chart.path()});
    const run_result charted = run(study_program, chart_args);
    ASSERT_EQ(charted.status, 0) << charted.err;
    const std::string drawn = slurp(chart.path());
    EXPECT_NE(drawn.find(">no waits to show: the per-seed files were written without them</text>"), std::string::npos)
        << drawn;

    put(names[0], slurp(rows_file.path()));
    const run_result full = run(study_program, {"--from", names[0]});
    ASSERT_EQ(full.status, 0) << full.err;
    const auto [block, rest] = waits_block(table.out);
    const auto [full_block, full_rest] = waits_block(full.out);
    EXPECT_EQ(rest, full_rest);
    ASSERT_EQ(block.size(), full_block.size());
    for (std::size_t l = 0; l < block.size(); l++) {
        const std::vector<std::string> w = words(block[l]), full_w = words(full_block[l]);
        if (block[l].rfind("memory, any client: ", 0) == 0 || block[l].rfind(" seeds whose own, so adjusted", 0) == 0) {
            // The verdict over the clients is a figure of the waits too: a dash.
            EXPECT_TRUE(block[l].find(": p-value - (") != std::string::npos ||
                        block[l].substr(block[l].size() - 3) == ": -")
                << block[l];
            continue;
        }
        if (w.empty() || w[0].find_first_not_of("0123456789") != std::string::npos) {
            EXPECT_EQ(block[l], full_block[l]);
            continue;
        }
        // client, mean, geometric, 99%, geometric, memory chi2, dof, p-value, p<.05
        ASSERT_EQ(w.size(), 9u) << block[l];
        ASSERT_EQ(full_w.size(), 9u) << full_block[l];
        for (std::size_t i : {1u, 3u, 5u, 6u, 7u, 8u})
            EXPECT_EQ(w[i], "-") << block[l];
        for (std::size_t i : {0u, 2u, 4u})
            EXPECT_EQ(w[i], full_w[i]) << block[l];
    }
}

INSTANTIATE_TEST_SUITE_P(Files, WithoutWaits,
                         testing::Values(without_waits_case{"one_file", {false}, 0},
                                         without_waits_case{"two_files", {false, false}, 0},
                                         without_waits_case{"then_one_with_them", {false, true}, 0},
                                         without_waits_case{"after_one_with_them", {true, false}, 1},
                                         without_waits_case{"two_after_one_with_them", {true, false, false}, 1}),
                         kit::case_name());

// --- Faulty per-seed files -----------------------------------------------------

// Well-formed per-seed files to build faulty ones from, each as its lines:
// seeds 1 to 3 of 50 lotteries of lottery's pool (the header on line 1,
// seed 1 on lines 2 to 4, seed 2 on 5 to 7, seed 3 on 8 to 10), and seed
// 4 with 60 lotteries, with a pool of other tickets, and with one client
// fewer.
struct material {
    std::vector<std::string> base, longer, other_pool, fewer_clients;
};

std::vector<std::string> per_seed_lines(const generator &g, long long first, long long last, long long lotteries)
{
    scratch rows("material.csv");
    const run_result r = study(g, first, last, lotteries, {"--per-seed", rows.path()});
    EXPECT_EQ(r.status, 0) << r.err;
    return split_lines(slurp(rows.path()));
}

const material &faulty_material()
{
    static const material m = {per_seed_lines(lottery_itself(), 1, 3, 50), per_seed_lines(lottery_itself(), 4, 4, 60),
                               per_seed_lines(scheduled("", "fair", {25, 100, 51}), 4, 4, 50),
                               per_seed_lines(scheduled("", "fair", {25, 100}), 4, 4, 50)};
    return m;
}

// Line n (from 1) with field f (from 0) set to text.
std::vector<std::string> with_field(std::vector<std::string> lines, std::size_t n, std::size_t f,
                                    const std::string &text)
{
    std::vector<std::string> fields = split(lines[n - 1], ',');
    fields[f] = text;
    std::string line;
    for (std::size_t i = 0; i < fields.size(); i++)
        line += (i == 0 ? "" : ",") + fields[i];
    lines[n - 1] = line;
    return lines;
}

// Line n with `wins` wins and the share that goes with them.
std::vector<std::string> with_wins(const std::vector<std::string> &lines, std::size_t n, long long wins)
{
    const long long lotteries = whole(split(lines[n - 1], ',')[1]);
    return with_field(with_field(lines, n, 4, std::to_string(wins)), n, 5,
                      shortest(static_cast<double>(wins) / static_cast<double>(lotteries)));
}

// Line n with these wins (and their share), longest drought and waits.
std::vector<std::string> with_waits(const std::vector<std::string> &lines, std::size_t n, long long wins,
                                    long long drought, const std::string &waits)
{
    return with_field(with_field(with_wins(lines, n, wins), n, 6, std::to_string(drought)), n, 12, waits);
}

// Line n with one more win, at the end of the stretch after its last win,
// and its waits and longest drought to go with it.
std::vector<std::string> with_one_more_win(const std::vector<std::string> &lines, std::size_t n)
{
    const std::vector<std::string> f = split(lines[n - 1], ',');
    const long long lotteries = whole(f[1]);
    std::map<long long, long long> waits;
    long long taken = 0;
    for (const auto &[wait, count] : waits_of(f[12])) {
        waits[wait] += count;
        taken += (wait + 1) * count;
    }
    EXPECT_LT(taken, lotteries) << lines[n - 1];
    waits[lotteries - taken - 1]++;
    return with_waits(lines, n, whole(f[4]) + 1, waits.rbegin()->first,
                      text_of(wait_list(waits.begin(), waits.end())));
}

// Line n without a win in all its lotteries.
std::vector<std::string> without_wins(const std::vector<std::string> &lines, std::size_t n)
{
    return with_waits(lines, n, 0, whole(split(lines[n - 1], ',')[1]), "");
}

std::vector<std::string> without_line(std::vector<std::string> lines, std::size_t n)
{
    lines.erase(lines.begin() + static_cast<std::ptrdiff_t>(n - 1));
    return lines;
}

std::vector<std::string> with_line(std::vector<std::string> lines, std::size_t n, const std::string &text)
{
    lines[n - 1] = text;
    return lines;
}

// The rows of seed 2 under a header of their own.
std::vector<std::string> seed_two(const material &m)
{
    return {per_seed_header, m.base[4], m.base[5], m.base[6]};
}

struct from_fault {
    const char *name;
    std::function<std::vector<std::vector<std::string>>(const material &)> files;
    std::size_t file;  // the file named, from 0
    int line;
    std::string says;  // {0} and {1} stand for the files' names
};

KIT_PRINTS_NAME(from_fault);

class FromFault : public testing::TestWithParam<from_fault> {};

// Runs --from on the fault's files, made from the material: status 1, no
// summary and no chart, and one line that names the file and the line.
void expect_fault(const from_fault &f, const material &m)
{
    const std::vector<std::vector<std::string>> contents = f.files(m);
    ASSERT_LE(contents.size(), 2u);
    scratch one("one.csv"), two("two.csv"), chart("waits.csv");
    const std::string names[] = {one.path(), two.path()};
    std::vector<std::string> args;
    for (std::size_t i = 0; i < contents.size(); i++) {
        put(names[i], join(contents[i]));
        args.insert(args.end(), {"--from", names[i]});
    }
    args.insert(args.end(), {"--json", "--wait-csv", chart.path()});
    const run_result r = run(study_program, args);
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_EQ(r.out, "");
    struct stat st {};
    EXPECT_NE(stat(chart.path().c_str(), &st), 0) << "a chart of the waits was written";
    const std::string lead = "lottery-study: " + names[f.file] + ": line " + std::to_string(f.line) + ": ";
    EXPECT_EQ(r.err.rfind(lead, 0), 0u) << r.err;
    std::string says = f.says;
    for (std::size_t i = 0; i < 2; i++)
        for (std::size_t at; (at = says.find("{" + std::to_string(i) + "}")) != std::string::npos;)
            says.replace(at, 3, names[i]);
    EXPECT_NE(r.err.find(says), std::string::npos) << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
}

TEST_P(FromFault, IsNamedAtItsFileAndLine)
{
    expect_fault(GetParam(), faulty_material());
}

using files = std::vector<std::vector<std::string>>;

INSTANTIATE_TEST_SUITE_P(
    Files, FromFault,
    testing::Values(
        from_fault{"seed_twice_across_files", [](const material &m) { return files{m.base, seed_two(m)}; }, 1, 2,
                   "seed 2 client 1 is given twice (also at {0}: line 5)"},
        from_fault{"seed_twice_in_one_file",
                   [](const material &m) {
                       std::vector<std::string> lines = m.base;
                       lines.insert(lines.end(), {m.base[4], m.base[5], m.base[6]});
                       return files{lines};
                   },
                   0, 11, "seed 2 client 1 is given twice (also at {0}: line 5)"},
        from_fault{"other_pool", [](const material &m) { return files{m.base, m.other_pool}; }, 1, 2,
                   "seed 4's pool (tickets 25 100 51) differs from seed 1's (tickets 25 100 50)"},
        from_fault{"client_fewer", [](const material &m) { return files{m.fewer_clients, m.base}; }, 0, 3,
                   "seed 4 has no row for client 3 (seed 1 has 3 clients)"},
        from_fault{"other_lotteries", [](const material &m) { return files{m.base, m.longer}; }, 1, 2,
                   "seed 4 has 60 lotteries; seed 1 has 50"},
        from_fault{"other_lotteries_first", [](const material &m) { return files{m.longer, m.base}; }, 0, 2,
                   "seed 4 has 60 lotteries; seed 1 has 50"},
        from_fault{"field_missing",
                   [](const material &m) {
                       const std::string &l = m.base[5];
                       return files{with_line(m.base, 6, l.substr(0, l.rfind(',')))};
                   },
                   0, 6, "13 fields; a row has 14"},
        from_fault{"field_too_many", [](const material &m) { return files{with_line(m.base, 3, m.base[2] + ",0")}; },
                   0, 3, "15 fields; a row has 14"},
        from_fault{"empty_line", [](const material &m) { return files{with_line(m.base, 8, "")}; }, 0, 8,
                   "the row is empty"},
        from_fault{"seed_not_a_number", [](const material &m) { return files{with_field(m.base, 3, 0, "x")}; }, 0, 3,
                   "the seed is not a whole number"},
        from_fault{"client_past_the_most", [](const material &m) { return files{with_field(m.base, 4, 2, "10001")}; },
                   0, 4, "the client is not a whole number from 1 to 10000"},
        from_fault{"seed_beyond_32_bits",
                   [](const material &m) { return files{with_field(m.base, 9, 0, "2147483648")}; }, 0, 9,
                   "the seed is not a whole number in the signed 32-bit range"},
        from_fault{"wins_with_leading_zero", [](const material &m) { return files{with_field(m.base, 4, 4, "0" + split(m.base[3], ',')[4])}; },
                   0, 4, "the wins are not a whole number from 0"},
        from_fault{"share_not_wins_over_lotteries",
                   [](const material &m) { return files{with_field(m.base, 4, 5, "0.5")}; }, 0, 4,
                   "the observed share is not the wins over the lotteries"},
        from_fault{"more_wins_than_lotteries", [](const material &m) { return files{with_wins(m.base, 2, 51)}; }, 0, 2,
                   "more wins or a longer drought than lotteries"},
        from_fault{"p_value_above_one", [](const material &m) { return files{with_field(m.base, 2, 9, "1.5")}; }, 0,
                   2, "the p-value is not a number from 0 to 1"},
        from_fault{"negative_chi_square", [](const material &m) { return files{with_field(m.base, 7, 8, "-1")}; }, 0,
                   7, "the chi-square is not a number from 0"},
        // A number past every double is no chi-square, nor one that reads
        // as an infinity.
        from_fault{"infinite_chi_square", [](const material &m) { return files{with_field(m.base, 7, 8, "inf")}; }, 0,
                   7, "the chi-square is not a number from 0"},
        from_fault{"infinite_memory_chi_square",
                   [](const material &m) { return files{with_field(m.base, 5, 10, "infinity")}; }, 0, 5,
                   "the memory chi-square is not a number from 0"},
        from_fault{"drought_chance_not_a_number",
                   [](const material &m) { return files{with_field(m.base, 10, 7, "nan")}; }, 0, 10,
                   "the drought's p-value is not a number from 0 to 1"},
        from_fault{"client_row_missing", [](const material &m) { return files{without_line(m.base, 6)}; }, 0, 6,
                   "seed 2 has no row for client 2"},
        // A file cut short after a seed's first rows.
        from_fault{"cut_inside_the_last_seed", [](const material &m) { return files{without_line(m.base, 10)}; }, 0,
                   9, "seed 3 has no row for client 3 (seed 1 has 3 clients)"},
        from_fault{"wins_do_not_add_up", [](const material &m) { return files{with_one_more_win(m.base, 5)}; }, 0, 7,
                   "seed 2's wins add up to 51, not to its 50 lotteries"},
        from_fault{"wins_do_not_add_up_without_waits",
                   [](const material &m) {
                       const long long wins = whole(split(m.base[4], ',')[4]);
                       return files{with_wins(without_waits(m.base), 5, wins + 1)};
                   },
                   0, 7, "seed 2's wins add up to 51, not to its 50 lotteries"},
        from_fault{"rows_of_a_seed_disagree",
                   [](const material &m) { return files{with_field(m.base, 6, 8, "1234.5")}; }, 0, 6,
                   "seed 2's rows give different chi-squares or p-values"},
        from_fault{"not_a_header", [](const material &m) { return files{m.base, with_line(m.base, 1, "seed,wins")}; },
                   1, 1, "not the header of a per-seed file"},
        from_fault{"header_with_carriage_return",
                   [](const material &m) { return files{with_line(m.base, 1, m.base[0] + "\r")}; }, 0, 1,
                   "the line ends in a carriage return: the file has CR LF line ends, where its lines end in LF alone"},
        from_fault{"row_with_carriage_return",
                   [](const material &m) { return files{with_line(m.base, 4, m.base[3] + "\r")}; }, 0, 4,
                   "the line ends in a carriage return: the file has CR LF line ends, where its lines end in LF alone"},
        from_fault{"header_after_a_byte_order_mark",
                   [](const material &m) { return files{with_line(m.base, 1, "\xef\xbb\xbf" + m.base[0])}; }, 0, 1,
                   "the file begins with a byte order mark (U+FEFF), where a per-seed file is plain ASCII"},
        from_fault{"tickets_beyond_10_18",
                   [](const material &m) { return files{with_field(m.base, 3, 3, "1000000000000000001")}; }, 0, 3,
                   "the tickets are not a whole number from 0 to 10^18"},
        from_fault{"pool_beyond_10_18",
                   [](const material &m) {
                       std::vector<std::string> lines = m.base;
                       for (std::size_t l : {2u, 3u, 4u})
                           lines = with_field(lines, l, 3, "500000000000000000");
                       return files{lines};
                   },
                   0, 4, "the pool holds more than 10^18 tickets"},
        from_fault{"pool_without_tickets",
                   [](const material &m) {
                       std::vector<std::string> lines = m.base;
                       for (std::size_t l : {2u, 3u, 4u})
                           lines = without_wins(with_field(lines, l, 3, "0"), l);
                       return files{lines};
                   },
                   0, 2, "the pool holds no tickets"},
        from_fault{"pool_without_tickets_without_waits",
                   [](const material &m) {
                       std::vector<std::string> lines = without_waits(m.base);
                       for (std::size_t l : {2u, 3u, 4u})
                           lines = with_wins(with_field(lines, l, 3, "0"), l, 0);
                       return files{lines};
                   },
                   0, 2, "the pool holds no tickets"},
        from_fault{"wins_without_tickets", [](const material &m) { return files{with_field(m.base, 3, 3, "0")}; }, 0,
                   3, "client 2 wins without tickets"}),
    kit::case_name());

// The waits must account for a row's wins, fit in its lotteries and give
// its longest drought; line 3 is seed 1's row for client 2, of 50
// lotteries.
from_fault waits_fault(const char *name, long long wins, long long drought, const std::string &waits,
                       const std::string &says)
{
    return {name, [=](const material &m) { return files{with_waits(m.base, 3, wins, drought, waits)}; }, 0, 3, says};
}

// Waits that are not what the per-seed file writes.
from_fault malformed_waits(const char *name, const std::string &waits)
{
    return {name, [=](const material &m) { return files{with_field(m.base, 3, 12, waits)}; }, 0, 3,
            "the waits are not \"wait:count\" pairs separated by spaces"};
}

INSTANTIATE_TEST_SUITE_P(
    Waits, FromFault,
    testing::Values(
        waits_fault("waits_count_more_wins", 3, 5, "0:1 5:3", "the waits count 4 wins; the row has 3"),
        waits_fault("waits_count_fewer_wins", 3, 40, "4:2", "the waits count 2 wins; the row has 3"),
        waits_fault("waits_without_wins", 0, 50, "7:1", "the waits count 1 wins; the row has 0"),
        waits_fault("counts_past_64_bits", 1, 50, "0:9223372036854775807 1:9223372036854775807 2:3",
                    "the waits count 9223372036854775807 wins; the row has 1"),
        waits_fault("wins_without_waits", 2, 50, "", "the waits count 0 wins; the row has 2"),
        waits_fault("waits_past_the_lotteries", 2, 29, "20:1 29:1",
                    "the waits and their wins take more than the 50 lotteries"),
        waits_fault("many_waits_past_the_lotteries", 26, 13, "0:24 13:2",
                    "the waits and their wins take more than the 50 lotteries"),
        waits_fault("longest_wait_there_is", 1, 50, "9223372036854775807:1",
                    "the waits and their wins take more than the 50 lotteries"),
        waits_fault("drought_longer_than_any_wait", 2, 30, "9:1 19:1",
                    "the waits give a longest drought of 20; the row has 30"),
        waits_fault("drought_shorter_than_a_wait", 2, 20, "9:1 29:1",
                    "the waits give a longest drought of 29; the row has 20"),
        waits_fault("drought_shorter_than_the_stretch_after_the_last_win", 2, 5, "0:1 1:1",
                    "the waits give a longest drought of 47; the row has 5"),
        waits_fault("drought_where_the_waits_fill_the_lotteries", 2, 1, "20:1 28:1",
                    "the waits give a longest drought of 28; the row has 1"),
        malformed_waits("two_spaces", "0:21  1:6 2:3 3:2"),
        malformed_waits("leading_space", " 0:21 1:6 2:3 3:2"),
        malformed_waits("trailing_space", "0:21 1:6 2:3 3:2 "),
        malformed_waits("other_separator", "0:21;1:6 2:3 3:2"),
        malformed_waits("dash_for_colon", "0-21 1:6 2:3 3:2"),
        malformed_waits("count_missing", "0: 1:6 2:3 3:2"),
        malformed_waits("wait_missing", ":21 1:6 2:3 3:2"),
        malformed_waits("colon_twice", "0:21:1 1:6 2:3 3:2"),
        malformed_waits("count_zero", "0:21 1:6 2:3 3:2 4:0"),
        malformed_waits("negative_wait", "-1:1 0:21 1:6 2:3 3:2"),
        malformed_waits("count_with_sign", "0:+21 1:6 2:3 3:2"),
        malformed_waits("wait_with_leading_zero", "00:21 1:6 2:3 3:2"),
        malformed_waits("count_with_leading_zero", "0:021 1:6 2:3 3:2"),
        malformed_waits("wait_beyond_64_bits", "0:21 1:6 2:3 3:2 99999999999999999999:1"),
        malformed_waits("not_numbers", "some waits"),
        from_fault{"waits_decreasing", [](const material &m) { return files{with_field(m.base, 3, 12, "3:2 2:3 1:6 0:21")}; },
                   0, 3, "the waits are not in increasing order"},
        from_fault{"wait_twice", [](const material &m) { return files{with_field(m.base, 3, 12, "0:20 0:1 1:6 2:3 3:2")}; },
                   0, 3, "the waits are not in increasing order"},
        from_fault{"memory_chi_square_negative", [](const material &m) { return files{with_field(m.base, 4, 10, "-1")}; },
                   0, 4, "the memory chi-square is not a number from 0"},
        from_fault{"memory_chi_square_not_a_number",
                   [](const material &m) { return files{with_field(m.base, 4, 10, "x")}; }, 0, 4,
                   "the memory chi-square is not a number from 0"},
        from_fault{"memory_p_value_above_one", [](const material &m) { return files{with_field(m.base, 7, 11, "1.5")}; },
                   0, 7, "the memory p-value is not a number from 0 to 1"},
        from_fault{"memory_p_value_not_a_number",
                   [](const material &m) { return files{with_field(m.base, 7, 11, "nan")}; }, 0, 7,
                   "the memory p-value is not a number from 0 to 1"},
        // A file is read by its header: rows of the other kind do not fit.
        from_fault{"rows_with_waits_under_the_header_without",
                   [](const material &m) { return files{with_line(m.base, 1, per_seed_header_without_waits)}; }, 0, 2,
                   "14 fields; a row has 10"},
        from_fault{"rows_without_waits_under_the_header_with",
                   [](const material &m) { return files{with_line(without_waits(m.base), 1, per_seed_header)}; }, 0,
                   2, "10 fields; a row has 14"},
        // ... each file by its own.
        from_fault{"field_missing_without_waits_after_a_file_with",
                   [](const material &m) {
                       const std::vector<std::string> lines = without_waits(m.base);
                       return files{m.base, with_line(lines, 6, lines[5].substr(0, lines[5].rfind(',')))};
                   },
                   1, 6, "9 fields; a row has 10"},
        from_fault{"field_missing_with_waits_after_a_file_without",
                   [](const material &m) {
                       return files{without_waits(m.base), with_line(m.base, 6, m.base[5].substr(0, m.base[5].rfind(',')))};
                   },
                   1, 6, "13 fields; a row has 14"}),
    kit::case_name());

TEST(FromFaults, EmptyFileIsFaulty)
{
    scratch empty("empty.csv");
    put(empty.path(), "");
    const run_result r = run(study_program, {"--from", empty.path()});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "lottery-study: " + empty.path() + ": the file is empty: no header\n");
}

struct from_trouble {
    const char *name;
    std::vector<std::string> args;  // {good} stands for a good per-seed file
    std::string says;
};

KIT_PRINTS_NAME(from_trouble);

class FromTrouble : public testing::TestWithParam<from_trouble> {};

// A file that cannot be read and a command line that asks --from for what
// only runs give are not the files' fault: status 2.
TEST_P(FromTrouble, FailsWithStatusTwo)
{
    const from_trouble &t = GetParam();
    scratch good("good.csv"), chart("chart");
    put(good.path(), join(faulty_material().base));
    std::vector<std::string> args;
    for (std::string a : t.args) {
        if (a == "{good}")
            a = good.path();
        else if (a == "{chart}")
            a = chart.path();
        args.push_back(a);
    }
    const run_result r = run(study_program, args);
    EXPECT_EQ(r.status, 2) << r.err;
    EXPECT_EQ(r.out, "");
    std::string says = t.says;
    if (const std::size_t at = says.find("{good}"); at != std::string::npos)
        says.replace(at, 6, good.path());
    EXPECT_NE(r.err.find(says), std::string::npos) << r.err;
    struct stat st {};
    EXPECT_NE(stat(chart.path().c_str(), &st), 0) << "a chart was written";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FromTrouble,
    testing::Values(
        from_trouble{"missing_file", {"--from", "/nonexistent/rows.csv"}, "lottery-study: /nonexistent/rows.csv: No such file or directory"},
        from_trouble{"missing_second_file", {"--from", "{good}", "--from", "/nonexistent/rows.csv"},
                     "lottery-study: /nonexistent/rows.csv: No such file or directory"},
        from_trouble{"directory", {"--from", "/"}, "lottery-study: /: Is a directory"},
        from_trouble{"file_given_twice", {"--from", "{good}", "{good}"}, "{good} is given twice"},
        from_trouble{"empty_path", {"--from", ""}, "--from: an empty path names no file"},
        from_trouble{"wait_csv_cannot_be_created", {"--from", "{good}", "--wait-csv", "/nonexistent/waits.csv"},
                     "lottery-study: /nonexistent/waits.csv: No such file or directory"},
        from_trouble{"wait_svg_cannot_be_created",
                     {"--from", "{good}", "--wait-csv", "{chart}", "--wait-svg", "/nonexistent/waits.svg"},
                     "lottery-study: /nonexistent/waits.svg: No such file or directory"},
        from_trouble{"wait_charts_under_one_name", {"--from", "{good}", "--wait-csv", "{chart}", "--wait-svg", "{chart}"},
                     "name the same file"},
        from_trouble{"with_svg", {"--from", "{good}", "--svg", "{chart}"}, "--svg needs the runs"},
        from_trouble{"with_csv", {"--from", "{good}", "--csv", "{chart}"}, "--csv needs the runs"},
        from_trouble{"with_jobs", {"--from", "{good}", "--jobs", "2"}, "--jobs needs the runs"},
        from_trouble{"with_shard", {"--from", "{good}", "--shard", "0/2"}, "--shard needs the runs"},
        from_trouble{"with_timeout", {"--from", "{good}", "--timeout", "5"}, "--timeout needs the runs"},
        from_trouble{"with_command", {"--from", "{good}", "--", "lottery", "{seed}", "5"}, "--from runs nothing"}),
    kit::case_name());

// A device that never ends is no per-seed file: its first line, longer
// than any header, is refused without reading the rest.
TEST(FromFaults, EndlessDeviceIsNoHeader)
{
    const run_result r = run(study_program, {"--from", "/dev/zero"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err.rfind("lottery-study: /dev/zero: line 1: not the header of a per-seed file", 0), 0u) << r.err;
}

// A command word that is not UTF-8 still gives JSON that strict parsers
// read: each byte that is not UTF-8 becomes U+FFFD, the rest is kept.
TEST(Json, CommandWordsThatAreNotUtf8AreMended)
{
    // A byte that starts nothing, a sequence cut short, a surrogate, a code
    // point past U+10FFFF, an overlong form (whose lead byte starts
    // nothing), a stray continuation byte; and good UTF-8 around them.
    const std::string word = "\xff caf\xc3\xa9 \xe2\x82 \xed\xa0\x80 \xf4\x90\x80\x80 \xc0\xaf \x80 \xf0\x9f\x8e\xb2";
    const run_result r = run(study_program, {"--seeds", "1-2", "--lotteries", "20", "--no-progress", "--json", "--",
                                             "/bin/sh", "-c", "exec \"$0\" \"$1\" \"$2\"", lottery_program,
                                             "{seed}", "{lotteries}", word});
    ASSERT_EQ(r.status, 0) << r.err;
    json s;
    ASSERT_NO_THROW(s = json::parse(r.out)) << r.out;
    const std::string fffd = "\xef\xbf\xbd";
    EXPECT_EQ(s.at("command").back().get<std::string>(), fffd + " caf\xc3\xa9 " + fffd + " " + fffd + " " + fffd +
                                                             " " + fffd + fffd + " " + fffd + " \xf0\x9f\x8e\xb2");
}

// --- Shards, and what --from requires of them ------------------------------------

// The seeds of each row of a per-seed file, in the file's order, once each.
std::vector<long long> seeds_of(const std::string &path)
{
    std::vector<long long> seeds;
    const std::vector<std::string> lines = split_lines(slurp(path));
    for (std::size_t l = 1; l < lines.size(); l++) {
        const long long seed = whole(split(lines[l], ',').at(0));
        if (seeds.empty() || seeds.back() != seed)
            seeds.push_back(seed);
    }
    return seeds;
}

struct shard_case {
    const char *name;
    long long first, last, shards;
};

KIT_PRINTS_NAME(shard_case);

class Shards : public testing::TestWithParam<shard_case> {};

// K shards run the K consecutive blocks of the range, in order, each seed
// once, their sizes apart by one seed at most; summed up with one --from
// before all their files and --seeds, they give the whole study's summary.
TEST_P(Shards, AddUpToTheWholeStudy)
{
    const shard_case &c = GetParam();
    const generator g = lottery_itself();
    const long long seeds = c.last - c.first + 1, base = seeds / c.shards;
    std::vector<std::unique_ptr<scratch>> parts;
    std::vector<std::string> args = {"--from"};
    long long next = c.first, larger = seeds % c.shards;
    for (long long i = 0; i < c.shards; i++) {
        SCOPED_TRACE("shard " + std::to_string(i) + "/" + std::to_string(c.shards));
        parts.push_back(std::make_unique<scratch>("part-" + std::to_string(i) + ".csv"));
        const run_result r = study(g, c.first, c.last, 50,
                                   {"--shard", std::to_string(i) + "/" + std::to_string(c.shards), "--per-seed",
                                    parts.back()->path()});
        ASSERT_EQ(r.status, 0) << r.err;
        const long long size = base + (i < larger ? 1 : 0);
        std::vector<long long> block(static_cast<std::size_t>(size));
        std::iota(block.begin(), block.end(), next);
        EXPECT_EQ(seeds_of(parts.back()->path()), block);
        EXPECT_NE(r.out.find(std::to_string(size) + (size == 1 ? " seed (" : " seeds (") + std::to_string(next) +
                             " to " + std::to_string(next + size - 1) + ")"),
                  std::string::npos)
            << r.out;
        next += size;
        args.push_back(parts.back()->path());
    }
    EXPECT_EQ(next, c.last + 1);

    args.insert(args.end(), {"--seeds", std::to_string(c.first) + "-" + std::to_string(c.last), "--json"});
    const run_result summed = run(study_program, args);
    ASSERT_EQ(summed.status, 0) << summed.err;
    json whole_study = study_json(g, c.first, c.last, 50);
    whole_study["command"] = nullptr;
    EXPECT_EQ(json::parse(summed.out), whole_study);
}

INSTANTIATE_TEST_SUITE_P(Ranges, Shards,
                         testing::Values(shard_case{"ten_in_three", 1, 10, 3}, shard_case{"around_zero", -5, 4, 4},
                                         shard_case{"one_seed_each", 1, 7, 7}, shard_case{"one_shard", 3, 6, 1},
                                         shard_case{"even", 11, 22, 4}),
                         kit::case_name());

// The shell hands --from parts/*.csv over as one --from and many files.
TEST(FromManyFiles, AThousandFilesAfterOneFromSumUpToTheStudy)
{
    const generator g = lottery_itself();
    scratch rows_file("rows.csv");
    ASSERT_EQ(study(g, 1, 1000, 20, {"--per-seed", rows_file.path()}).status, 0);
    const std::vector<std::string> rows = split_lines(slurp(rows_file.path()));
    ASSERT_EQ(rows.size(), 3001u);
    std::vector<std::unique_ptr<scratch>> seed_files;
    std::vector<std::string> args = {"--from"};
    for (std::size_t seed = 0; seed < 1000; seed++) {
        seed_files.push_back(std::make_unique<scratch>("seed-" + std::to_string(seed + 1) + ".csv"));
        put(seed_files.back()->path(),
            join({per_seed_header, rows[3 * seed + 1], rows[3 * seed + 2], rows[3 * seed + 3]}));
        args.push_back(seed_files.back()->path());
    }
    args.insert(args.end(), {"--seeds", "1-1000", "--json"});
    const run_result summed = run(study_program, args);
    ASSERT_EQ(summed.status, 0) << summed.err;
    json whole_study = study_json(g, 1, 1000, 20);
    whole_study["command"] = nullptr;
    EXPECT_EQ(json::parse(summed.out), whole_study);
}

// --- Per-seed files of many stretches ---------------------------------------

// The rows of a study of 10,000 seeds of 1,000 lotteries, --builtin,
// under their header: 30,001 lines, about 5.5 MB, which --from reads in
// stretches of about 1 MiB, the rows of a seed now and then cut apart
// between two; the study's summary, and its pooled waits' bins.
struct long_study {
    std::vector<std::string> lines;
    json summary;
    std::string waits_csv;
};

const long_study &long_material()
{
    static const long_study m = [] {
        scratch rows("long.csv"), waits("long-waits.csv");
        const run_result r = run(study_program, {"--builtin", "--seeds", "1-10000", "--lotteries", "1000",
                                                 "--no-progress", "--json", "--per-seed", rows.path(), "--wait-csv",
                                                 waits.path()});
        EXPECT_EQ(r.status, 0) << r.err;
        long_study s{split_lines(slurp(rows.path())), r.status == 0 ? json::parse(r.out) : json(), slurp(waits.path())};
        EXPECT_EQ(s.lines.size(), 30001u);
        s.summary["command"] = nullptr;
        return s;
    }();
    return m;
}

struct stretch_case {
    const char *name;
    // The files, each its rows without the header, made from the rows.
    std::function<std::vector<std::vector<std::string>>(const std::vector<std::string> &)> files;
    bool piped = false;  // the one file through a pipe
};

KIT_PRINTS_NAME(stretch_case);

// Each seed's rows, in seed order.
std::vector<std::vector<std::string>> by_seed(const std::vector<std::string> &rows)
{
    std::vector<std::vector<std::string>> seeds;
    auto seed = [](const std::string &row) { return row.substr(0, row.find(',')); };
    for (const std::string &row : rows) {
        if (seeds.empty() || seed(row) != seed(seeds.back().front()))
            seeds.emplace_back();
        seeds.back().push_back(row);
    }
    return seeds;
}

const stretch_case stretch_cases[] = {
    {"in_order", [](const std::vector<std::string> &rows) { return files{rows}; }},
    {"in_order_through_a_pipe", [](const std::vector<std::string> &rows) { return files{rows}; }, true},
    {"seeds_shuffled_in_three_files",
     [](const std::vector<std::string> &rows) {
         std::vector<std::vector<std::string>> seeds = by_seed(rows);
         std::mt19937 shuffle(20261225);
         std::shuffle(seeds.begin(), seeds.end(), shuffle);
         files parts(3);
         for (std::size_t j = 0; j < seeds.size(); j++)
             parts[j % 3].insert(parts[j % 3].end(), seeds[j].begin(), seeds[j].end());
         return parts;
     }},
    {"rows_shuffled_in_two_files",
     [](std::vector<std::string> rows) {
         std::mt19937 shuffle(20261226);
         std::shuffle(rows.begin(), rows.end(), shuffle);
         files parts(2);
         for (std::size_t j = 0; j < rows.size(); j++)
             parts[j % 2].push_back(rows[j]);
         return parts;
     }},
    {"clients_in_reverse",
     [](const std::vector<std::string> &rows) {
         files one(1);
         for (const std::vector<std::string> &seed : by_seed(rows))
             one[0].insert(one[0].end(), seed.rbegin(), seed.rend());
         return one;
     }},
    {"parts_given_last_first",
     [](const std::vector<std::string> &rows) {
         files parts;
         for (std::size_t at = rows.size(); at > 0;) {
             const std::size_t from = at > 7500 ? at - 7500 : 0;
             parts.emplace_back(rows.begin() + static_cast<std::ptrdiff_t>(from),
                                rows.begin() + static_cast<std::ptrdiff_t>(at));
             at = from;
         }
         return parts;
     }},
};

class FromStretches : public testing::TestWithParam<stretch_case> {};

// However its rows are ordered and split into files, a long study sums up
// to the study's summary number for number, and to its waits bin for bin.
TEST_P(FromStretches, SumUpToTheStudy)
{
    const stretch_case &c = GetParam();
    const long_study &m = long_material();
    ASSERT_TRUE(m.summary.is_object());
    const files contents = c.files(std::vector<std::string>(m.lines.begin() + 1, m.lines.end()));
    std::vector<std::unique_ptr<scratch>> names;
    std::vector<std::string> args = {"--from"};
    std::size_t rows = 0;
    for (std::size_t f = 0; f < contents.size(); f++) {
        names.push_back(std::make_unique<scratch>("part-" + std::to_string(f) + ".csv"));
        std::vector<std::string> lines = {per_seed_header};
        lines.insert(lines.end(), contents[f].begin(), contents[f].end());
        put(names.back()->path(), join(lines));
        args.push_back(c.piped ? "/dev/stdin" : names.back()->path());
        rows += contents[f].size();
    }
    ASSERT_EQ(rows, 30000u);
    scratch waits("waits.csv");
    args.insert(args.end(), {"--seeds", "1-10000", "--json", "--wait-csv", waits.path()});
    run_result r;
    if (c.piped) {
        ASSERT_EQ(names.size(), 1u);
        std::vector<std::string> words = {"-c", "f=$1; shift; cat \"$f\" | \"$0\" \"$@\"", study_program,
                                          names[0]->path()};
        words.insert(words.end(), args.begin(), args.end());
        r = run("/bin/sh", words);
    } else {
        r = run(study_program, args);
    }
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(json::parse(r.out), m.summary);
    EXPECT_TRUE(slurp(waits.path()) == m.waits_csv) << "the pooled waits differ";
}

INSTANTIATE_TEST_SUITE_P(Orders, FromStretches, testing::ValuesIn(stretch_cases),
                         kit::case_name());

// The long study's lines as the material of faults: line n (from 2) is
// seed (n - 2) / 3 + 1's row for client (n - 2) % 3 + 1.
const material &long_faulty_material()
{
    static const material m = {long_material().lines, {}, {}, {}};
    return m;
}

// Seed 17 (lines 50 to 52) given again at the file's end.
std::vector<std::string> seed_17_again(const material &m)
{
    std::vector<std::string> lines = m.base;
    lines.insert(lines.end(), {m.base[49], m.base[50], m.base[51]});
    return lines;
}

class FromFaultFar : public testing::TestWithParam<from_fault> {};

// Faults deep in a long file, or after one, are found at their lines,
// whichever stretches hold them.
TEST_P(FromFaultFar, IsNamedAtItsFileAndLine)
{
    expect_fault(GetParam(), long_faulty_material());
}

INSTANTIATE_TEST_SUITE_P(
    Files, FromFaultFar,
    testing::Values(
        from_fault{"seed_twice_far_apart", [](const material &m) { return files{seed_17_again(m)}; }, 0, 30002,
                   "seed 17 client 1 is given twice (also at {0}: line 50)"},
        from_fault{"field_missing_far",
                   [](const material &m) {
                       const std::string &l = m.base[19999];
                       return files{with_line(m.base, 20000, l.substr(0, l.rfind(',')))};
                   },
                   0, 20000, "13 fields; a row has 14"},
        from_fault{"client_row_missing_far", [](const material &m) { return files{without_line(m.base, 20001)}; }, 0,
                   20001, "seed 6667 has no row for client 2"},
        from_fault{"wins_do_not_add_up_far", [](const material &m) { return files{with_one_more_win(m.base, 27000)}; },
                   0, 27001, "seed 9000's wins add up to 1001, not to its 1000 lotteries"},
        // A malformed row is told before any fault of the seeds, in
        // whichever file it is.
        from_fault{"malformed_row_after_a_seed_twice",
                   [](const material &m) {
                       return files{seed_17_again(m), {per_seed_header, m.base[1], m.base[2] + ",0"}};
                   },
                   1, 3, "15 fields; a row has 14"}),
    kit::case_name());

struct required_case {
    const char *name;
    std::vector<int> parts;  // which of the three parts (seeds 1-4, 5-7, 8-10) are given
    std::vector<std::string> options;
    const char *says;  // empty for a sound summary
};

KIT_PRINTS_NAME(required_case);

class FromRequires : public testing::TestWithParam<required_case> {};

// With --seeds, --from sums up only when every seed of the range is there
// and no other; otherwise it names the first seed missing and how many
// are, or the first seed outside, and prints no summary: status 1.
TEST_P(FromRequires, EverySeedOfTheRangeAndNoOther)
{
    const required_case &c = GetParam();
    const generator g = lottery_itself();
    scratch parts[3] = {scratch("part-0.csv"), scratch("part-1.csv"), scratch("part-2.csv")};
    for (int i = 0; i < 3; i++)
        ASSERT_EQ(study(g, 1, 10, 30, {"--shard", std::to_string(i) + "/3", "--per-seed", parts[i].path()}).status, 0);
    std::vector<std::string> args = {"--from"};
    for (int i : c.parts)
        args.push_back(parts[i].path());
    args.insert(args.end(), c.options.begin(), c.options.end());
    const run_result r = run(study_program, args);
    if (std::string(c.says).empty()) {
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "");
        EXPECT_NE(r.out.find("seeds ("), std::string::npos) << r.out;
        return;
    }
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, std::string("lottery-study: ") + c.says + "\n");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FromRequires,
    testing::Values(
        required_case{"all_there", {0, 1, 2}, {"--seeds", "1-10"}, ""},
        required_case{"all_there_in_any_order", {2, 0, 1}, {"--seeds", "1-10", "--lotteries", "30"}, ""},
        required_case{"middle_shard_missing", {0, 2}, {"--seeds", "1-10"},
                      "--seeds 1-10: 3 seeds are missing, the first of them seed 5"},
        required_case{"first_shard_missing", {1, 2}, {"--seeds", "1-10"},
                      "--seeds 1-10: 4 seeds are missing, the first of them seed 1"},
        required_case{"range_longer", {0, 1, 2}, {"--seeds", "1-11"},
                      "--seeds 1-11: 1 seed is missing, the first of them seed 11"},
        required_case{"seed_below_the_range", {0, 1, 2}, {"--seeds", "2-10"},
                      "--seeds 2-10: seed 1 is outside the range"},
        required_case{"seed_above_the_range", {0, 1, 2}, {"--seeds", "1-9"},
                      "--seeds 1-9: seed 10 is outside the range"},
        required_case{"other_lotteries", {0, 1, 2}, {"--lotteries", "31"},
                      "the per-seed files hold traces of 30 lotteries; --lotteries 31 was asked for"},
        required_case{"without_the_range_fewer_seeds_sum_up", {0, 2}, {}, ""}),
    kit::case_name());

// --- Sound and unsound generators ----------------------------------------------

enum class fault_kind { none, bias, too_regular };

struct verdict_case {
    generator g;
    fault_kind fault;
};

void PrintTo(const verdict_case &v, std::ostream *os)
{
    *os << v.g.name;
}

class Verdict : public testing::TestWithParam<verdict_case> {};

// 50 seeds of 20,000 lotteries each.  The seeds are fixed, so are the
// verdicts: the margins below are wide for these seeds.
TEST_P(Verdict, OnTheGenerator)
{
    const verdict_case &v = GetParam();
    const json s = study_json(v.g, 1, 50, 20000);
    ASSERT_TRUE(s.is_object());
    const double below = number(s.at("p_below_0_05")), pooled = number(s.at("pooled_p_value"));
    ASSERT_FALSE(std::isnan(below));
    ASSERT_FALSE(std::isnan(pooled));
    const json &clients = s.at("clients");
    ASSERT_EQ(clients.size(), 3u);
    switch (v.fault) {
    case fault_kind::bias:
        // Five of the first client's 25 tickets never win: most seeds fail
        // their own test, and the seeds together fail it overwhelmingly.
        EXPECT_GT(below, 0.5);
        EXPECT_LT(pooled, 0.001);
        EXPECT_LT(number(clients[0].at("share_mean")), number(clients[0].at("binomial_q05")));
        break;
    case fault_kind::too_regular:
        // Shares as exact as they can be: no seed fails its test and the
        // mean is right, but the seeds spread far less than chance would.
        EXPECT_LT(below, 0.05);
        EXPECT_GT(pooled, 0.001);
        for (const json &c : clients) {
            EXPECT_LT(number(c.at("dispersion")), 0.1);
            EXPECT_LT(number(c.at("dispersion_p_value")), 0.001);
            EXPECT_EQ(number(c.at("outside_band")), 0);
        }
        break;
    case fault_kind::none:
        EXPECT_LT(below, 0.2);
        EXPECT_GT(pooled, 0.001);
        for (const json &c : clients) {
            EXPECT_GT(number(c.at("dispersion")), 0.5);
            EXPECT_LT(number(c.at("dispersion")), 1.5);
            EXPECT_GT(number(c.at("dispersion_p_value")), 0.001);
        }
        break;
    }
}

INSTANTIATE_TEST_SUITE_P(Generators, Verdict,
                         testing::Values(verdict_case{scheduled("biased", "biased"), fault_kind::bias},
                                         verdict_case{scheduled("stride", "stride"), fault_kind::too_regular},
                                         verdict_case{scheduled("fair", "fair"), fault_kind::none},
                                         verdict_case{lottery_itself(), fault_kind::none}),
                         [](const auto &param_info) { return std::string(param_info.param.g.name); });

// --- The fan of running shares -------------------------------------------------

struct fan_row {
    long long lotteries, client, tickets;
    double expected_share, q05, q50, q95, binomial_q05, binomial_q95, mean_abs_error;
    double error_q05, error_q95, binomial_abs_error, stride_abs_error, stride_max_abs_error;
    std::string stride_max_exact;
};

struct fan_case {
    generator g;
    long long seeds, lotteries;
    // How close the quantiles before the last point are to the exact ones,
    // in binomial standard deviations: a twentieth, the histogram's bins,
    // while the seeds spread as the binomial law says.
    double slack = 0.05;
};

void PrintTo(const fan_case &f, std::ostream *os)
{
    *os << f.g.name;
}

class Fan : public testing::TestWithParam<fan_case> {};

TEST_P(Fan, CsvHoldsTheSeedsRunningSharesAtEachSamplePoint)
{
    const fan_case &fc = GetParam();
    const generator &g = fc.g;
    const long long n = fc.lotteries;
    const std::size_t k = g.pool.size(), seeds = static_cast<std::size_t>(fc.seeds);
    long long total = 0;
    for (long long t : g.pool)
        total += t;
    scratch csv("fan.csv"), svg("fan.svg");
    const json s = study_json(g, 1, fc.seeds, n, {"--csv", csv.path(), "--svg", svg.path()});
    ASSERT_TRUE(s.is_object());

    const std::vector<std::string> lines = split_lines(slurp(csv.path()));
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.front(), fan_header);
    std::vector<fan_row> rows;
    for (std::size_t l = 1; l < lines.size(); l++) {
        const std::vector<std::string> f = split(lines[l], ',');
        ASSERT_EQ(f.size(), 16u) << lines[l];
        rows.push_back({whole(f[0]), whole(f[1]), whole(f[2]), real(f[3]), real(f[4]), real(f[5]), real(f[6]),
                        real(f[7]), real(f[8]), real(f[9]), real(f[10]), real(f[11]), real(f[12]), real(f[13]),
                        real(f[14]), f[15]});
    }
    ASSERT_EQ(rows.size() % k, 0u);

    // The sample points, each with a row per client in list order.
    std::vector<long long> points;
    for (std::size_t r = 0; r < rows.size(); r++) {
        if (r % k == 0)
            points.push_back(rows[r].lotteries);
        EXPECT_EQ(rows[r].lotteries, points.back());
        EXPECT_EQ(rows[r].client, static_cast<long long>(r % k) + 1);
        EXPECT_EQ(rows[r].tickets, g.pool[r % k]);
        EXPECT_EQ(rows[r].expected_share, static_cast<double>(rows[r].tickets) / static_cast<double>(total));
    }
    // Every lottery up to 100, then each point 1.05 times the one before,
    // rounded up (about 47 a decade), and the last lottery, once.
    ASSERT_FALSE(points.empty());
    for (std::size_t j = 0; j < points.size(); j++) {
        if (j < 100)
            EXPECT_EQ(points[j], static_cast<long long>(j) + 1);
        else if (j + 1 < points.size())
            EXPECT_EQ(static_cast<double>(points[j]), std::ceil(static_cast<double>(points[j - 1]) * 1.05));
        else
            EXPECT_GT(points[j], points[j - 1]);
    }
    EXPECT_EQ(points.back(), n);
    EXPECT_EQ(points.size(), static_cast<std::size_t>(std::min<long long>(n, 100)) +
                                 static_cast<std::size_t>(std::count_if(points.begin(), points.end(),
                                                                        [](long long p) { return p > 100; })));
    if (n >= 1000) {
        const auto decade =
            std::count_if(points.begin(), points.end(), [](long long p) { return p > 100 && p <= 1000; });
        EXPECT_GE(decade, 45);
        EXPECT_LE(decade, 49);
    }

    // Each seed's running wins at the points, from its trace.
    std::vector<std::vector<long long>> wins(points.size() * k);  // [point * k + client][seed]
    for (std::size_t seed = 1; seed <= seeds; seed++) {
        const std::vector<std::pair<long long, long long>> draws =
            winner_lines(trace_for(g, static_cast<long long>(seed), n));
        ASSERT_EQ(static_cast<long long>(draws.size()), n);
        std::vector<long long> running(k, 0);
        std::size_t next = 0;
        for (std::size_t l = 0; l < draws.size(); l++) {
            running[holder(g.pool, draws[l].first)]++;
            if (next < points.size() && points[next] == static_cast<long long>(l) + 1) {
                for (std::size_t i = 0; i < k; i++)
                    wins[next * k + i].push_back(running[i]);
                next++;
            }
        }
        ASSERT_EQ(next, points.size());
    }

    const own_stride_run stride = own_stride(g.pool, n);
    for (std::size_t j = 0; j < points.size(); j++) {
        const long long at = points[j];
        const double dn = static_cast<double>(at);
        const bool checked = j < 100 || j % 20 == 0 || j + 1 == points.size();
        for (std::size_t i = 0; i < k; i++) {
            const fan_row &row = rows[j * k + i];
            SCOPED_TRACE("at " + std::to_string(at) + " client " + std::to_string(i + 1));
            const long long t = g.pool[i];
            const double p = static_cast<double>(t) / static_cast<double>(total);
            std::vector<double> shares, errors;
            long double deviation = 0;
            for (long long w : wins[j * k + i]) {
                shares.push_back(static_cast<double>(w) / dn);
                const long double e = std::fabs(static_cast<long double>(w) - static_cast<long double>(at) * t / total);
                errors.push_back(static_cast<double>(e));
                deviation += e;
            }
            EXPECT_TRUE(agree(row.mean_abs_error,
                              static_cast<double>(deviation / static_cast<long double>(seeds)), 1e-12, 1e-15));
            // The errors' quantiles: within a bin of the exact ones, as the
            // shares', and the exact ones at the last point.
            const double sd = std::sqrt(dn * p * (1 - p));
            EXPECT_NEAR(row.error_q05, linear_quantile(errors, 0.05), fc.slack * sd + 1e-9);
            EXPECT_NEAR(row.error_q95, linear_quantile(errors, 0.95), fc.slack * sd + 1e-9);
            if (checked) {
                EXPECT_TRUE(agree(row.binomial_abs_error, own_binomial_abs_error(at, t, total), 1e-10, 1e-300));
            }
            EXPECT_EQ(row.stride_abs_error,
                      static_cast<double>(std::llabs(stride.wins[static_cast<std::size_t>(at)][i] * total - at * t)) /
                          static_cast<double>(total));
            // Stride scheduling's largest error over every decision up to here.
            long long largest = 0;
            for (long long m = 1; m <= at; m++)
                largest = std::max(largest, std::llabs(stride.wins[static_cast<std::size_t>(m)][i] * total - m * t));
            EXPECT_EQ(row.stride_max_abs_error, static_cast<double>(largest) / static_cast<double>(total));
            EXPECT_EQ(row.stride_max_exact, "true");
            // Within a bin of the exact quantiles, and the exact ones at the
            // last point.
            const double slack = fc.slack * std::sqrt(p * (1 - p) / dn) + 1e-12;
            EXPECT_NEAR(row.q05, linear_quantile(shares, 0.05), slack);
            EXPECT_NEAR(row.q50, linear_quantile(shares, 0.50), slack);
            EXPECT_NEAR(row.q95, linear_quantile(shares, 0.95), slack);
            if (checked) {
                EXPECT_EQ(row.binomial_q05, static_cast<double>(binomial_quantile(at, t, total, 0.05)) / dn);
                EXPECT_EQ(row.binomial_q95, static_cast<double>(binomial_quantile(at, t, total, 0.95)) / dn);
            }
            if (j + 1 == points.size()) {
                const json &c = s.at("clients")[i];
                EXPECT_EQ(row.q05, number(c.at("share_q05")));
                EXPECT_EQ(row.q50, number(c.at("share_q50")));
                EXPECT_EQ(row.q95, number(c.at("share_q95")));
                EXPECT_EQ(row.binomial_q05, number(c.at("binomial_q05")));
                EXPECT_EQ(row.binomial_q95, number(c.at("binomial_q95")));
                EXPECT_TRUE(agree(row.error_q05, linear_quantile(errors, 0.05), 1e-12, 1e-12));
                EXPECT_TRUE(agree(row.error_q95, linear_quantile(errors, 0.95), 1e-12, 1e-12));
                EXPECT_EQ(row.mean_abs_error, number(c.at("mean_abs_error")));
                EXPECT_EQ(row.binomial_abs_error, number(c.at("binomial_abs_error")));
                EXPECT_EQ(row.stride_abs_error, number(c.at("stride_abs_error")));
                EXPECT_EQ(row.stride_max_abs_error, number(c.at("stride_max_abs_error")));
            }
        }
    }
}

// With 21 seeds the 5 %, 50 % and 95 % quantiles fall on the 2nd, 11th
// and 20th of the seeds' values, with nothing to interpolate: after one
// lottery every client's are 0 or 1.
TEST(FanStart, QuantilesOf21SeedsAfterOneLotteryAreWinsOrNot)
{
    const generator g = lottery_itself();
    scratch csv("fan.csv");
    const json s = study_json(g, 1, 21, 100, {"--csv", csv.path()});
    ASSERT_TRUE(s.is_object());
    const std::vector<std::string> lines = split_lines(slurp(csv.path()));
    ASSERT_GT(lines.size(), 3u);
    std::vector<long long> first(3);
    for (long long seed = 1; seed <= 21; seed++)
        first[holder(g.pool, winner_lines(trace_for(g, seed, 1)).at(0).first)]++;
    for (std::size_t i = 0; i < 3; i++) {
        const std::vector<std::string> f = split(lines[i + 1], ',');
        ASSERT_EQ(f[0], "1");
        // The seeds that won the first lottery, in the 21 seeds' order.
        std::vector<double> won(21, 0);
        for (long long w = 0; w < first[i]; w++)
            won[20 - static_cast<std::size_t>(w)] = 1;
        const std::size_t ranks[] = {1, 10, 19};
        for (std::size_t q = 0; q < 3; q++) {
            const double v = real(f[4 + q]);
            EXPECT_TRUE(v == 0 || v == 1) << lines[i + 1];
            EXPECT_EQ(v, won[ranks[q]]) << lines[i + 1];
        }
        // Their errors: p for the seeds that lost it, 1 - p for those that
        // won it, ranked apart from the shares.
        const double p = static_cast<double>(g.pool[i]) / 175;
        std::vector<double> errors;
        for (double w : won)
            errors.push_back(w == 1 ? 1 - p : p);
        std::sort(errors.begin(), errors.end());
        EXPECT_TRUE(agree(real(f[10]), errors[1], 1e-15)) << lines[i + 1];
        EXPECT_TRUE(agree(real(f[11]), errors[19], 1e-15)) << lines[i + 1];
        // The binomial band after one lottery is all of it.
        EXPECT_EQ(f[7], "0");
        EXPECT_EQ(f[8], "1");
    }
}

TEST_P(Fan, SvgIsXmlWithOneGroupPerClient)
{
    const fan_case &fc = GetParam();
    scratch svg("fan.svg");
    ASSERT_TRUE(study_json(fc.g, 1, fc.seeds, fc.lotteries, {"--svg", svg.path()}).is_object());
    pt::ptree tree;
    ASSERT_NO_THROW(pt::read_xml(svg.path(), tree));
    const pt::ptree &root = tree.get_child("svg");
    EXPECT_EQ(root.get<std::string>("<xmlattr>.xmlns"), "http://www.w3.org/2000/svg");
    std::string title;
    std::vector<std::string> groups;
    for (const auto &[tag, node] : root) {
        if (tag == "text" && title.empty())
            title = node.data();
        if (tag != "g" || node.get<std::string>("<xmlattr>.class", "") != "client")
            continue;
        groups.push_back(node.get<std::string>("<xmlattr>.data-client", ""));
        int bands = 0, medians = 0, binomial = 0, entitled = 0;
        for (const auto &[inner, item] : node) {
            const std::string cls = item.get<std::string>("<xmlattr>.class", "");
            bands += inner == "polygon" && cls == "seeds";
            medians += inner == "polyline" && cls == "median";
            binomial += inner == "polyline" && cls == "binomial";
            entitled += inner == "line" && cls == "entitled";
            if (inner == "polygon" || inner == "polyline") {
                EXPECT_FALSE(item.get<std::string>("<xmlattr>.points").empty());
            }
        }
        EXPECT_EQ(bands, 1);
        EXPECT_EQ(medians, 1);
        EXPECT_EQ(binomial, 2);
        EXPECT_EQ(entitled, 1);
    }
    std::vector<std::string> expected;
    for (std::size_t i = 1; i <= fc.g.pool.size(); i++)
        expected.push_back(std::to_string(i));
    EXPECT_EQ(groups, expected);
    EXPECT_NE(title.find("seeds 1 to " + std::to_string(fc.seeds)), std::string::npos) << title;
}

INSTANTIATE_TEST_SUITE_P(Generators, Fan,
                         testing::Values(fan_case{lottery_itself(), 21, 20000},
                                         fan_case{scheduled("client_without_tickets", "fair", {3, 0, 1, 6}), 24, 5000},
                                         fan_case{scheduled("ending_on_a_sample_point", "fair"), 6, 105},
                                         fan_case{scheduled("shorter_than_100", "fair", {2, 3}), 7, 37},
                                         // Half the seeds' wins drift out of the histogram's range,
                                         // whose bins then double in width, once here.
                                         fan_case{mixed(), 21, 20000, 0.1}),
                         [](const auto &param_info) { return std::string(param_info.param.g.name); });

// mean_abs_error is counted in wins: it grows like sqrt(m p q) for a
// lottery (sqrt(2 / pi) of it for the binomial law), and stays bounded
// for draws that step through the tickets.
TEST(FanError, GrowsForALotteryAndStaysBoundedForDrawsThatStep)
{
    auto error = [](const generator &g, long long seeds) {
        scratch csv("fan.csv");
        EXPECT_TRUE(study_json(g, 1, seeds, 20000, {"--csv", csv.path()}).is_object());
        std::map<long long, std::vector<double>> by_point;  // client 2's
        for (const std::string &line : split_lines(slurp(csv.path())))
            if (const std::vector<std::string> f = split(line, ','); f[1] == "2")
                by_point[whole(f[0])].push_back(real(f[9]));
        return by_point;
    };
    const double pq = 100.0 / 175 * 75 / 175;
    for (const auto &[m, e] : error(lottery_itself(), 21))
        if (m >= 1000) {
            const double expected = std::sqrt(2 / std::numbers::pi * static_cast<double>(m) * pq);
            EXPECT_GT(e.at(0), 0.5 * expected) << "at " << m;
            EXPECT_LT(e.at(0), 1.5 * expected) << "at " << m;
        }
    for (const auto &[m, e] : error(scheduled("stride", "stride"), 10))
        EXPECT_LE(e.at(0), 100) << "at " << m;
}

// --- Undefined values ----------------------------------------------------------

TEST(Undefined, ClientWithoutTicketsHasNoDispersionNorDroughtChance)
{
    const generator g = scheduled("", "fair", {3, 0, 1, 6});
    const long long n = 2000;
    scratch rows_file("rows.csv");
    const json s = study_json(g, 1, 25, n, {"--per-seed", rows_file.path()});
    ASSERT_TRUE(s.is_object());
    // The other three still make a test of two degrees of freedom.
    EXPECT_TRUE(s.at("p_below_0_05").is_number());
    EXPECT_TRUE(s.at("pooled_chi_square").is_number());
    EXPECT_TRUE(s.at("pooled_p_value").is_number());
    const json &clients = s.at("clients");
    ASSERT_EQ(clients.size(), 4u);
    const json &none = clients[1];
    for (const char *key : {"expected_share", "share_mean", "share_sd", "binomial_sd", "share_q05", "share_q50",
                            "share_q95", "binomial_q05", "binomial_q95", "outside_band"})
        EXPECT_EQ(number(none.at(key)), 0) << key;
    EXPECT_EQ(number(none.at("drought_mean")), static_cast<double>(n));
    // Nor any wait, nor a chance to win after one.
    const char *undefined[] = {"dispersion", "dispersion_p_value", "drought_chance_below_0_05", "wait_mean",
                               "geometric_wait_mean", "wait_q99", "geometric_wait_q99", "memory_chi_square",
                               "memory_dof", "memory_p_value", "memory_p_below_0_05"};
    for (const char *key : undefined)
        EXPECT_TRUE(none.at(key).is_null()) << key;
    for (std::size_t i : {0u, 2u, 3u})
        for (const char *key : undefined)
            EXPECT_TRUE(clients[i].at(key).is_number()) << "client " << i + 1 << " " << key;

    for (const seed_row &row : read_rows(slurp(rows_file.path())))
        if (row.client == 2) {
            EXPECT_EQ(row.wins, 0);
            EXPECT_EQ(row.longest_drought, n);
            EXPECT_TRUE(std::isnan(row.drought_p_value));
            EXPECT_TRUE(std::isnan(row.memory_chi_square));
            EXPECT_TRUE(std::isnan(row.memory_p_value));
            EXPECT_EQ(row.waits_text, "");
        } else {
            EXPECT_FALSE(std::isnan(row.drought_p_value));
            EXPECT_FALSE(std::isnan(row.chi_square));
            EXPECT_FALSE(std::isnan(row.memory_chi_square));
        }
}

TEST(Undefined, SingleClientHasNoTestsAtAll)
{
    const generator g = scheduled("", "fair", {7});
    const long long n = 500;
    scratch rows_file("rows.csv");
    const json s = study_json(g, 1, 25, n, {"--per-seed", rows_file.path()});
    ASSERT_TRUE(s.is_object());
    for (const char *key : {"p_below_0_05", "pooled_chi_square", "pooled_p_value"})
        EXPECT_TRUE(s.at(key).is_null()) << key;
    const json &c = s.at("clients").at(0);
    for (const char *key : {"expected_share", "share_mean", "share_q05", "share_q50", "share_q95", "binomial_q05",
                            "binomial_q95"})
        EXPECT_EQ(number(c.at(key)), 1) << key;
    // It wins every lottery straight away: waits of 0, and nothing to test.
    for (const char *key : {"share_sd", "binomial_sd", "outside_band", "drought_mean", "wait_mean", "wait_q99"})
        EXPECT_EQ(number(c.at(key)), 0) << key;
    for (const char *key : {"dispersion", "dispersion_p_value", "drought_chance_below_0_05", "geometric_wait_mean",
                            "geometric_wait_q99", "memory_chi_square", "memory_dof", "memory_p_value",
                            "memory_p_below_0_05"})
        EXPECT_TRUE(c.at(key).is_null()) << key;

    // The per-seed rows leave the same fields empty ...
    const std::string text = slurp(rows_file.path());
    const std::vector<std::string> lines = split_lines(text);
    ASSERT_EQ(lines.size(), 26u);
    // (a single client wins every lottery: every seed has the same trace,
    // of the same hash)
    const std::string hash = lines[1].substr(lines[1].rfind(','));
    EXPECT_EQ(hash.size(), 33u);
    for (std::size_t l = 1; l < lines.size(); l++)
        EXPECT_EQ(lines[l], std::to_string(l) + ",500,1,7,500,1,0,,,,,,0:500" + hash) << lines[l];
    // ... and the table shows a dash for them.
    scratch copy("copy.csv");
    put(copy.path(), text);
    const run_result table = run(study_program, {"--from", copy.path()});
    ASSERT_EQ(table.status, 0) << table.err;
    EXPECT_NE(table.out.find("pooled chi-square: - with 0 degrees of freedom, p-value -\n"), std::string::npos)
        << table.out;
}

// After one lottery with a share of one half every seed's term is exactly
// 1: the gamma law has no variance and the p-value no meaning.
TEST(Undefined, OneLotteryAtOneHalfHasNoDispersionPValue)
{
    const json s = study_json(scheduled("", "fair", {1, 1}), 1, 25, 1);
    ASSERT_TRUE(s.is_object());
    for (const json &c : s.at("clients")) {
        EXPECT_EQ(number(c.at("dispersion")), 1);
        EXPECT_TRUE(c.at("dispersion_p_value").is_null());
    }
    // With a share other than one half it has one.
    const json other = study_json(scheduled("", "fair", {1, 2}), 1, 25, 1);
    ASSERT_TRUE(other.is_object());
    for (const json &c : other.at("clients"))
        EXPECT_TRUE(c.at("dispersion_p_value").is_number());
}

struct seeds_case {
    const char *name;
    long long seeds;
    bool sd, dispersion_p;  // whether defined
};

KIT_PRINTS_NAME(seeds_case);

class FewSeeds : public testing::TestWithParam<seeds_case> {};

// A dispersion's p-value needs 20 seeds; a standard deviation two.
TEST_P(FewSeeds, LeaveTheirValuesUndefined)
{
    const seeds_case &c = GetParam();
    const json s = study_json(lottery_itself(), 1, c.seeds, 500);
    ASSERT_TRUE(s.is_object());
    for (const json &client : s.at("clients")) {
        EXPECT_TRUE(client.at("dispersion").is_number());
        EXPECT_EQ(client.at("share_sd").is_number(), c.sd);
        EXPECT_EQ(client.at("dispersion_p_value").is_number(), c.dispersion_p);
        EXPECT_TRUE(client.at("drought_chance_below_0_05").is_number());
    }
    EXPECT_TRUE(s.at("pooled_p_value").is_number());
}

INSTANTIATE_TEST_SUITE_P(Seeds, FewSeeds,
                         testing::Values(seeds_case{"one", 1, false, false}, seeds_case{"two", 2, true, false},
                                         seeds_case{"nineteen", 19, true, false},
                                         seeds_case{"twenty", 20, true, true}),
                         kit::case_name());

struct pooled_case {
    const char *name;
    std::vector<long long> pool;
    long long seeds, lotteries;
    bool defined;
};

KIT_PRINTS_NAME(pooled_case);

class Pooled : public testing::TestWithParam<pooled_case> {};

// The pooled test needs every holder expected to win 5 times or more over
// all the seeds.
TEST_P(Pooled, NeedsFiveExpectedWinsForEveryHolder)
{
    const pooled_case &c = GetParam();
    const generator g = scheduled("", "fair", c.pool);
    scratch rows_file("rows.csv");
    const json s = study_json(g, 1, c.seeds, c.lotteries, {"--per-seed", rows_file.path()});
    ASSERT_TRUE(s.is_object());
    EXPECT_EQ(s.at("pooled_chi_square").is_number(), c.defined);
    EXPECT_EQ(s.at("pooled_p_value").is_number(), c.defined);
    if (!c.defined)
        return;
    // Two clients: one degree of freedom, whose tail is erfc(sqrt(x/2)).
    ASSERT_EQ(c.pool.size(), 2u);
    long long first = 0;
    for (const seed_row &row : read_rows(slurp(rows_file.path())))
        first += row.client == 1 ? row.wins : 0;
    const double all = static_cast<double>(c.seeds * c.lotteries), total = static_cast<double>(c.pool[0] + c.pool[1]);
    const double e1 = all * static_cast<double>(c.pool[0]) / total, e2 = all - e1;
    const double d = static_cast<double>(first) - e1, chi = d * d / e1 + d * d / e2;
    EXPECT_TRUE(agree(number(s.at("pooled_chi_square")), chi, 1e-12, 1e-15));
    EXPECT_TRUE(agree(number(s.at("pooled_p_value")), std::erfc(std::sqrt(chi / 2)), 1e-9));
}

INSTANTIATE_TEST_SUITE_P(Pools, Pooled,
                         testing::Values(pooled_case{"four_expected", {1, 9}, 4, 10, false},
                                         pooled_case{"five_expected", {1, 9}, 5, 10, true},
                                         pooled_case{"two_expected_of_many_seeds", {1, 1000}, 20, 100, false},
                                         pooled_case{"six_expected_of_many_seeds", {1, 1000}, 60, 100, true}),
                         kit::case_name());

// --- Stride scheduling's figures on a long schedule ------------------------

struct long_schedule_case {
    const char *name;
    std::vector<long long> pool;
    bool exact;
};

KIT_PRINTS_NAME(long_schedule_case);

// One seed's rows of 2^31 - 1 lotteries, the wins near the entitlement,
// each client's waits all 0 and its drought the rest of the lotteries.
std::string long_seed_rows(const std::vector<long long> &pool, long long n)
{
    long long total = 0;
    for (long long t : pool)
        total += t;
    std::vector<long long> wins;
    long long left = n;
    for (long long t : pool) {
        wins.push_back(n * t / total);  // below 2^63 for these pools
        left -= wins.back();
    }
    wins.front() += left;
    std::string text = std::string(per_seed_header) + "\n";
    for (std::size_t i = 0; i < pool.size(); i++)
        text += "1," + std::to_string(n) + "," + std::to_string(i + 1) + "," + std::to_string(pool[i]) + "," +
                std::to_string(wins[i]) + "," + shortest(static_cast<double>(wins[i]) / static_cast<double>(n)) +
                "," + std::to_string(n - wins[i]) + ",,,,,,0:" + std::to_string(wins[i]) + "," +
                std::string(32, '0') + "\n";
    return text;
}

class LongSchedule : public testing::TestWithParam<long_schedule_case> {};

// Four clients of nearly 10^9 tickets each repeat only after some 4 x 10^9
// decisions, past the work allowed: their largest error is a lower bound,
// said so in the JSON and marked in the table, and still at least the
// largest error over the first decisions and within the bounds that the
// rule keeps, above -1 and at most (k - 1) p.  The pool
// of lottery(1) repeats every 7 decisions and stays exact.
TEST_P(LongSchedule, LargestStrideErrorIsMarkedWhereItIsALowerBound)
{
    const long_schedule_case &c = GetParam();
    const long long n = 2147483647;
    const std::size_t k = c.pool.size();
    long long total = 0;
    for (long long t : c.pool)
        total += t;
    scratch rows("rows.csv");
    put(rows.path(), long_seed_rows(c.pool, n));
    const run_result as_json = run(study_program, {"--from", rows.path(), "--json"});
    ASSERT_EQ(as_json.status, 0) << as_json.err;
    const json s = json::parse(as_json.out);
    const own_stride_run first = own_stride(c.pool, 1000);
    for (std::size_t i = 0; i < k; i++) {
        SCOPED_TRACE("client " + std::to_string(i + 1));
        const json &client = s.at("clients")[i];
        EXPECT_EQ(client.at("stride_max_exact"), c.exact);
        const double largest = number(client.at("stride_max_abs_error"));
        EXPECT_GE(largest, static_cast<double>(first.largest[i]) / static_cast<double>(total));
        EXPECT_LE(largest,
                  std::max(1.0, static_cast<double>(k - 1) * static_cast<double>(c.pool[i]) / static_cast<double>(total)));
    }

    const run_result table = run(study_program, {"--from", rows.path()});
    ASSERT_EQ(table.status, 0) << table.err;
    const std::vector<std::string> lines = split_lines(table.out);
    const auto head = std::find_if(lines.begin(), lines.end(), [](const std::string &l) {
        return l.rfind("client  lottery mean  binomial law", 0) == 0;
    });
    ASSERT_GT(std::distance(head, lines.end()), static_cast<std::ptrdiff_t>(k) + 1);
    for (std::size_t i = 1; i <= k; i++)
        EXPECT_EQ(head[static_cast<std::ptrdiff_t>(i)].back() == '+', !c.exact) << head[static_cast<std::ptrdiff_t>(i)];
    const std::string note = "(+ at least: the schedule is too long to follow to the end; the largest error";
    EXPECT_EQ(head[static_cast<std::ptrdiff_t>(k) + 1] == note, !c.exact) << head[static_cast<std::ptrdiff_t>(k) + 1];
}

INSTANTIATE_TEST_SUITE_P(Pools, LongSchedule,
                         testing::Values(long_schedule_case{"near_equal_four", {1000000000, 999999999, 999999998,
                                                                                999999997},
                                                            false},
                                         long_schedule_case{"pool_25_100_50", {25, 100, 50}, true}),
                         kit::case_name());

}  // namespace

namespace {

// Seeds of many clients in which every client wins exactly its share: the
// pooled chi-square is 0 with thousands of degrees of freedom, where the
// chi-square law's tail is 1, and was an abort in the gamma function.
std::string even_seed_rows(int clients, int seeds)
{
    std::string text = std::string(per_seed_header) + "\n";
    for (int s = 1; s <= seeds; s++)
        for (int i = 1; i <= clients; i++)
            text += std::to_string(s) + "," + std::to_string(clients) + "," + std::to_string(i) + ",1,1," +
                    shortest(1.0 / clients) + "," + std::to_string(std::max(i - 1, clients - i)) + ",,,,,," +
                    std::to_string(i - 1) + ":1," + std::string(32, '0') + "\n";
    return text;
}

TEST(PooledChiSquare, OfManyClientsNearZeroHasTheLawsTail)
{
    scratch rows("rows.csv");
    put(rows.path(), even_seed_rows(4000, 5));
    const run_result r = run(study_program, {"--from", rows.path(), "--json"});
    ASSERT_EQ(r.status, 0) << r.err;
    const json s = json::parse(r.out);
    EXPECT_EQ(number(s.at("pooled_chi_square")), 0);
    EXPECT_EQ(number(s.at("pooled_p_value")), 1);
}

}  // namespace
