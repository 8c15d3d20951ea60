// lottery-study --changing-pool: traces whose pool changes the same way in
// every seed, their figures against the Poisson-binomial law of each
// lottery's own pool (constants from R), a seed whose history differs, and
// a fixed pool read with the option as without it.

#include "report_support.h"
#include "run.h"
#include "scratch.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

namespace {

using json = nlohmann::json;

const std::string study_program = STUDY_PROGRAM;
const std::string fair_program = FAIR_PROGRAM;

using StudyPool = Scratch;

// Lotteries 1 and 2 draw from the pool 1 1, 3 and 4 from 1 3.
const std::vector<std::vector<long long>> history{{1, 1}, {1, 1}, {1, 3}, {1, 3}};

// Each seed's winners, "1" where client 1 wins: 24 seeds, client 1's wins
// 43 in all.
const std::vector<std::string> seeds_winners{
    "1010", "0110", "1100", "0001", "1111", "0000", "1001", "0101", "1000", "0100", "0010", "1110",
    "0011", "1011", "0111", "1101", "1000", "0100", "1100", "0000", "1010", "0001", "1001", "0110"};

// The trace of a seed's winners over the pools given, a file each in the
// scratch folder, and the study's command that prints the seed's.
std::vector<std::string> traces(const Scratch &, const std::string &dir,
                                const std::vector<std::vector<long long>> &pools,
                                const std::vector<std::string> &winners, int odd_seed = 0,
                                const std::vector<std::vector<long long>> &odd_pools = {})
{
    for (std::size_t j = 0; j < winners.size(); j++) {
        const int seed = static_cast<int>(j) + 1;
        const std::vector<std::vector<long long>> &p = seed == odd_seed ? odd_pools : pools;
        std::vector<long long> draws;
        for (char c : winners[j])
            draws.push_back(c == '1' ? 0 : 1);  // client 1 holds draw 0 in every pool
        put(dir + "/" + std::to_string(seed) + ".trace", changing_trace(p.front(), p, draws));
    }
    return {"--", "sh", "-c", "cat " + dir + "/{seed}.trace", "{lotteries}"};
}

run_result study(const std::vector<std::string> &options, const std::vector<std::string> &command)
{
    std::vector<std::string> args{"--no-progress", "--jobs", "4"};
    args.insert(args.end(), options.begin(), options.end());
    args.insert(args.end(), command.begin(), command.end());
    return run(study_program, args);
}

TEST_F(StudyPool, FiguresFollowThePoissonBinomialLawOfEachLotterysPool)
{
    const std::vector<std::string> command = traces(*this, dir, history, seeds_winners);
    const run_result r = study({"--seeds", "1-24", "--lotteries", "4", "--json", "--changing-pool"}, command);
    ASSERT_EQ(r.status, 0) << r.err;
    const json s = json::parse(r.out);
    EXPECT_EQ(s.at("pool_changes"), 1);
    // Client 1's chances 1/2, 1/2, 1/4, 1/4: in R,
    //   p <- c(.5, .5, .25, .25); pmf <- 1
    //   for (x in p) pmf <- Re(convolve(pmf, rev(c(1 - x, x)), type = "open"))
    //   W <- c(2, 2, 2, 1, 4, 0, 2, 2, 1, 1, 1, 3, 2, 3, 3, 3, 1, 1, 2, 0, 2, 1, 2, 2)
    // and the figures below from them.
    const json &c = s.at("clients")[0];
    EXPECT_EQ(c.at("tickets"), 1);
    EXPECT_DOUBLE_EQ(c.at("expected_share").get<double>(), 0.375);  // sum(p) / 4
    EXPECT_DOUBLE_EQ(c.at("binomial_sd").get<double>(), 0.23385358667337133);  // sqrt(sum(p * (1 - p))) / 4
    EXPECT_DOUBLE_EQ(c.at("share_mean").get<double>(), 0.44791666666666669);  // mean(W / 4)
    EXPECT_DOUBLE_EQ(c.at("share_sd").get<double>(), 0.24427317506834642);  // sd(W / 4)
    // k[which(cumsum(pmf) >= .05)[1]] / 4 and the same at .95
    EXPECT_DOUBLE_EQ(c.at("binomial_q05").get<double>(), 0.0);
    EXPECT_DOUBLE_EQ(c.at("binomial_q95").get<double>(), 0.75);
    EXPECT_NEAR(c.at("outside_band").get<double>(), 1.0 / 24, 1e-15);  // the seed of 4 wins
    // mean((W - mu)^2 / v); each term's variance m4 / v^2 - 1 =
    // 1.6122448979591861, and pgamma(D, shape = 24 / vt, scale = vt / 24)
    // in both tails.
    EXPECT_NEAR(c.at("dispersion").get<double>(), 1.142857142857143, 1e-13);
    EXPECT_NEAR(c.at("dispersion_p_value").get<double>(), 0.54022384202583873, 1e-12);
    EXPECT_FALSE(c.at("dispersion_p_simulated").get<bool>());
    // The summed wins 43 against 24 x 1.5, variance 24 x 0.875, one
    // degree of freedom: pchisq(chi, 1) in both tails.
    EXPECT_NEAR(s.at("pooled_chi_square").get<double>(), 2.3333333333333335, 1e-12);
    EXPECT_NEAR(s.at("pooled_p_value").get<double>(), 0.12663045794761732, 1e-12);
    EXPECT_NEAR(s.at("pooled_p_value_even").get<double>(), 0.87336954205238271, 1e-12);
    // sum(pmf * abs(k - 1.5)), and mean(abs(W - 1.5))
    EXPECT_NEAR(c.at("binomial_abs_error").get<double>(), 0.796875, 1e-14);
    EXPECT_NEAR(c.at("mean_abs_error").get<double>(), 0.83333333333333337, 1e-14);
    // The second client's deviations are the first's, mirrored.
    EXPECT_NEAR(s.at("clients")[1].at("dispersion").get<double>(), 1.142857142857143, 1e-13);
    EXPECT_DOUBLE_EQ(s.at("clients")[1].at("expected_share").get<double>(), 0.625);
}

// Each client's |wins - sum p| after each lottery of lottery-fair --stride
// over the changes, the pool of lottery t being pools[t - 1], and the
// largest so far: [lottery - 1][client].
struct stride_errors {
    std::vector<std::vector<double>> error, most;
};
stride_errors stride_of(const std::vector<std::vector<long long>> &pools, const std::string &changes)
{
    const std::vector<long long> &first = pools.front();
    std::string tickets;
    for (long long t : first) {
        if (!tickets.empty())
            tickets += ',';
        tickets += std::to_string(t);
    }
    run_options o;
    o.input = changes;
    const run_result trace = run(fair_program, {"--stride", "--tickets", tickets, "--changes", "-", "0",
                                                std::to_string(pools.size())},
                                 o);
    EXPECT_EQ(trace.status, 0) << trace.err;
    const std::vector<std::pair<long long, long long>> winners = winner_lines(trace.out);
    EXPECT_EQ(winners.size(), pools.size());
    stride_errors out;
    const std::size_t k = first.size();
    std::vector<double> wins(k), expected(k), most(k);
    for (std::size_t t = 0; t < winners.size(); t++) {
        long long total = 0;
        for (long long x : pools[t])
            total += x;
        wins[holder(pools[t], winners[t].first)]++;
        std::vector<double> error;
        for (std::size_t i = 0; i < k; i++) {
            expected[i] += static_cast<double>(pools[t][i]) / static_cast<double>(total);
            error.push_back(std::fabs(wins[i] - expected[i]));
            most[i] = std::max(most[i], error.back());
        }
        out.error.push_back(error);
        out.most.push_back(most);
    }
    return out;
}

TEST_F(StudyPool, StrideColumnsFollowLotteryFairsStrideUnderTheChanges)
{
    // 25 100 50, client 1 at 10 from lottery 100, client 2 without tickets
    // from 200 and back at 40 from 250.
    const std::string changes = "100 1 10\n200 2 0\n250 2 40\n";
    std::vector<std::vector<long long>> pools;
    for (int t = 1; t <= 300; t++)
        pools.push_back({t < 100 ? 25 : 10, t < 200 ? 100 : t < 250 ? 0 : 40, 50});
    put(in("changes"), changes);
    const run_result r = study({"--seeds", "1-5", "--lotteries", "300", "--changing-pool", "--json", "--csv",
                                in("fan.csv"), "--", fair_program, "--changes", in("changes"), "{seed}", "{lotteries}"},
                               {});
    ASSERT_EQ(r.status, 0) << r.err;
    const stride_errors want = stride_of(pools, changes);
    ASSERT_EQ(want.error.size(), 300u);
    const json s = json::parse(r.out);
    for (std::size_t i = 0; i < 3; i++) {
        EXPECT_NEAR(s.at("clients")[i].at("stride_abs_error").get<double>(), want.error.back()[i], 1e-9) << i;
        EXPECT_NEAR(s.at("clients")[i].at("stride_max_abs_error").get<double>(), want.most.back()[i], 1e-9) << i;
    }
    // And the fan's at each of its points.
    const std::vector<std::string> lines = split_lines(slurp(in("fan.csv")));
    for (std::size_t l = 1; l < lines.size(); l++) {
        const std::vector<std::string> f = split(lines[l], ',');
        const std::size_t at = static_cast<std::size_t>(whole(f[0])) - 1, i = static_cast<std::size_t>(whole(f[1])) - 1;
        EXPECT_NEAR(real(f[13]), want.error[at][i], 1e-9) << lines[l];
        EXPECT_NEAR(real(f[14]), want.most[at][i], 1e-9) << lines[l];
    }
}

TEST_F(StudyPool, TheDispersionsFarTailIsTheExactLaws)
{
    // Every seed wins twice: each term (2 - 1.5)^2 / 0.875, the smallest
    // but for one win.  Only seeds of 1 or 2 wins make a sum as small, so
    // the lower tail is 0.71875^24 exactly and the two-sided p-value
    // 2 * 0.71875^24 = 7.226e-4; the gamma law's, 2 * pgamma(D, shape =
    // 24 / vt, scale = vt / 24) in R, is 9.206e-5, eight times too small.
    const std::vector<std::string> command =
        traces(*this, dir, history, std::vector<std::string>(24, "1100"));
    const run_result r = study({"--seeds", "1-24", "--lotteries", "4", "--json", "--changing-pool"}, command);
    ASSERT_EQ(r.status, 0) << r.err;
    const json s = json::parse(r.out);
    const json &c = s.at("clients")[0];
    EXPECT_NEAR(c.at("dispersion").get<double>(), 0.25 / 0.875, 1e-15);
    const double p = c.at("dispersion_p_value").get<double>();
    EXPECT_NEAR(p, 7.226010368716489e-4, 1e-3 * 7.226010368716489e-4);
    EXPECT_NEAR(c.at("dispersion_log10_p_value").get<double>(), std::log10(p), 1e-12);
}

// "binomial" alone, not as the end of "Poisson-binomial".
bool names_binomial(const std::string &text)
{
    for (std::size_t at = text.find("binomial"); at != std::string::npos; at = text.find("binomial", at + 1))
        if (at == 0 || text[at - 1] != '-')
            return true;
    return false;
}

TEST_F(StudyPool, HeadingsNameThePoissonBinomialLaw)
{
    const std::vector<std::string> command = traces(*this, dir, history, seeds_winners);
    const run_result r =
        study({"--seeds", "1-24", "--lotteries", "4", "--changing-pool", "--html", in("page.html")}, command);
    ASSERT_EQ(r.status, 0) << r.err;
    for (const char *words :
         {"the pool changed 1 time, the same in every seed; the tickets are the first\n"
          " pool's, and the law is the Poisson-binomial law of each lottery's own pool\n",
          "client    tickets  entitled      mean        sd       law sd\n",
          "quantiles of the share over the seeds, and the Poisson-binomial law's\n",
          "client        5%       50%       95%       law 5%      law 95%  outside\n",
          "spread against the Poisson-binomial law, and the longest droughts\n",
          "client  lottery mean      law mean      stride  stride max\n",
          "(outside: the seeds whose wins lie outside the law's 5%-95% range)\n"})
        EXPECT_NE(r.out.find(words), std::string::npos) << words << "\n" << r.out;
    EXPECT_FALSE(names_binomial(r.out)) << r.out;
    const std::string page = slurp(in("page.html"));
    for (const char *words : {">law sd</th>", ">law 5%</th>", ">law 95%</th>", ">law mean</th>",
                              "Spread against the Poisson-binomial law, and the longest droughts"})
        EXPECT_NE(page.find(words), std::string::npos) << words;
    // The charts are drawn by the fan's and the waits' own code.
    std::string words;
    for (std::size_t at = 0, svg; at < page.size(); at = page.find("</svg>", svg) + 6) {
        svg = std::min(page.find("<svg", at), page.size());
        words += page.substr(at, svg - at);
        if (svg == page.size())
            break;
    }
    EXPECT_FALSE(names_binomial(words)) << words;
}

TEST_F(StudyPool, TheFansLawFollowsThePoolUpToEachPoint)
{
    const std::vector<std::string> command = traces(*this, dir, history, seeds_winners);
    const run_result r =
        study({"--seeds", "1-24", "--lotteries", "4", "--changing-pool", "--csv", in("fan.csv"), "--svg", in("fan.svg")},
              command);
    ASSERT_EQ(r.status, 0) << r.err;
    // Client 1 after m lotteries, from the chances p[1:m] in R as above:
    // sum(p) / m, the law's quantiles at .05 and .95 over m, and
    // sum(pmf * abs(k - sum(p))).
    const struct {
        long long lotteries;
        double expected, q05, q95, abs_error;
    } points[] = {{1, 0.5, 0, 1, 0.5}, {2, 0.5, 0, 1, 0.5}, {3, 5.0 / 12, 0, 1, 0.6875}, {4, 0.375, 0, 0.75, 0.796875}};
    const std::vector<std::string> lines = split_lines(slurp(in("fan.csv")));
    ASSERT_EQ(lines.size(), 1u + 4 * 2);
    for (const auto &p : points) {
        const std::vector<std::string> f = split(lines[static_cast<std::size_t>(2 * p.lotteries - 1)], ',');
        ASSERT_EQ(f.size(), 16u);
        EXPECT_EQ(whole(f[0]), p.lotteries);
        EXPECT_EQ(f[1], "1");
        EXPECT_NEAR(real(f[3]), p.expected, 1e-15) << p.lotteries;
        EXPECT_NEAR(real(f[7]), p.q05, 1e-15) << p.lotteries;
        EXPECT_NEAR(real(f[8]), p.q95, 1e-15) << p.lotteries;
        EXPECT_NEAR(real(f[12]), p.abs_error, 1e-14) << p.lotteries;
    }
    // The entitled share moves with the pool: a line of points, not a level one.
    const std::string svg = slurp(in("fan.svg"));
    EXPECT_NE(svg.find("<polyline class=\"entitled\""), std::string::npos);
    // The legends name the law the bands are drawn from.
    std::string legends;
    for (std::size_t at = svg.find("<text"); at != std::string::npos; at = svg.find("<text", at + 1)) {
        const std::size_t from = svg.find('>', at) + 1;
        legends += svg.substr(from, svg.find("</text>", from) - from) + "\n";
    }
    EXPECT_FALSE(names_binomial(legends)) << legends;
    for (const char *words : {"Poisson-binomial 5%-95%\n", "fair lottery, Poisson-binomial\n"})
        EXPECT_NE(legends.find(words), std::string::npos) << words << legends;
}

TEST_F(StudyPool, ASeedWhoseHistoryDiffersIsAFaultNamingTheLottery)
{
    // Seed 3's pool changes to 1 2 at lottery 3, not to 1 3.
    const std::vector<std::vector<long long>> odd{{1, 1}, {1, 1}, {1, 2}, {1, 2}};
    const std::vector<std::string> command = traces(*this, dir, history, seeds_winners, 3, odd);
    const run_result r = study({"--seeds", "1-24", "--lotteries", "4", "--changing-pool", "--jobs", "1"}, command);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("lottery-study: seed 3: its pool at lottery 3 (tickets 1 2) differs from seed 1's "
                         "(tickets 1 3): every seed's pool must change the same way\n"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(r.out, "");
}

TEST_F(StudyPool, APoolThatChangesNeedsTheOptionAndBuiltinRefusesIt)
{
    const std::vector<std::string> command = traces(*this, dir, history, seeds_winners);
    const run_result r = study({"--seeds", "1-2", "--lotteries", "4", "--jobs", "1"}, command);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("(lottery-study --changing-pool reads a pool that changes)"), std::string::npos) << r.err;
    const run_result b = run(study_program, {"--builtin", "--changing-pool", "--seeds", "1-2", "--no-progress"});
    EXPECT_EQ(b.status, 2);
    EXPECT_NE(b.err.find("lottery-study: --builtin holds lottery's own lotteries, whose pool never changes: it "
                         "takes no --changing-pool\n"),
              std::string::npos)
        << b.err;
}

TEST_F(StudyPool, AFixedPoolReadWithTheOptionGivesTodaysFiguresAndFile)
{
    const std::vector<std::string> command{"--", fair_program, "--tickets", "3,1,2", "{seed}", "{lotteries}"};
    const std::vector<std::string> plain{"--seeds", "1-30", "--lotteries", "500", "--json"};
    std::vector<std::string> with = plain;
    with.push_back("--changing-pool");
    std::vector<std::string> a = plain, b = with;
    a.insert(a.end(), {"--per-seed", in("a.csv"), "--csv", in("a.fan.csv")});
    b.insert(b.end(), {"--per-seed", in("b.csv"), "--csv", in("b.fan.csv")});
    const run_result without = study(a, command), option = study(b, command);
    ASSERT_EQ(without.status, 0) << without.err;
    ASSERT_EQ(option.status, 0) << option.err;
    EXPECT_EQ(option.out, without.out);
    EXPECT_EQ(slurp(in("b.csv")), slurp(in("a.csv")));
    EXPECT_EQ(slurp(in("b.fan.csv")), slurp(in("a.fan.csv")));
}

json without_command(json j)
{
    j.erase("command");
    return j;
}

const std::string rows_header = "seed,lotteries,client,tickets,wins,observed_share,longest_drought,drought_p_value,"
                                "chi_square,p_value,memory_chi_square,memory_p_value,waits,trace_hash";

const std::string history_title =
    "# pool history: a line for each lottery whose pool differs from the one before\n";

TEST_F(StudyPool, PerSeedFilesHoldTheHistoryAndSumUpAsOneRun)
{
    const std::vector<std::string> command = traces(*this, dir, history, seeds_winners);
    const std::vector<std::string> seeds{"--seeds", "1-24", "--lotteries", "4", "--json", "--changing-pool"};
    std::vector<std::string> whole = seeds, first = seeds, second = seeds;
    whole.insert(whole.end(), {"--per-seed", in("all.csv")});
    first.insert(first.end(), {"--shard", "0/2", "--per-seed", in("0.csv")});
    second.insert(second.end(), {"--shard", "1/2", "--per-seed", in("1.csv")});
    const run_result all = study(whole, command);
    ASSERT_EQ(all.status, 0) << all.err;
    ASSERT_EQ(study(first, command).status, 0);
    ASSERT_EQ(study(second, command).status, 0);
    const std::vector<std::string> lines = split_lines(slurp(in("all.csv")));
    ASSERT_GE(lines.size(), 4u);
    EXPECT_EQ(lines[0] + "\n", history_title);
    EXPECT_EQ(lines[1], "# pool from lottery 1: 1 1");
    EXPECT_EQ(lines[2], "# pool from lottery 3: 1 3");
    EXPECT_EQ(lines[3], rows_header + ",held_trials");
    // Seed 1 ("1010"): the first pool's tickets, and the trials of each
    // client's waits, held_runs of the reader: client 1 won lotteries 1
    // and 3 (waits 0 and 1), then lost 4, so it ends on a wait of 1;
    // client 2 won 2 and 4.
    const std::vector<std::string> first_row = split(lines[4], ','), second_row = split(lines[5], ',');
    EXPECT_EQ(first_row[3], "1");
    EXPECT_EQ(second_row[3], "1");
    EXPECT_EQ(first_row[12], "0:1 1:1");
    EXPECT_EQ(first_row[14].substr(0, 2), "1 ");
    EXPECT_EQ(second_row[14].substr(0, 2), "0 ");
    const run_result from = run(study_program, {"--from", in("1.csv"), in("0.csv"), "--json"});
    ASSERT_EQ(from.status, 0) << from.err;
    EXPECT_EQ(from.err, "");
    EXPECT_EQ(without_command(json::parse(from.out)), without_command(json::parse(all.out)));
    EXPECT_FALSE(json::parse(from.out).at("clients")[0].at("memory_p_value").is_null());

    // A row whose trials are not runs of whole numbers is a fault.
    std::string text = slurp(in("all.csv"));
    const std::size_t at = text.find(lines[4]) + lines[4].size();
    text.replace(at - first_row[14].size(), first_row[14].size(), "1 0:1:1");
    put(in("bad.csv"), text);
    const run_result bad = run(study_program, {"--from", in("bad.csv")});
    EXPECT_EQ(bad.status, 1);
    EXPECT_EQ(bad.err, "lottery-study: " + in("bad.csv") +
                           ": line 5: the held trials are not \"UNFINISHED END:COUNT:TICKETS:TOTAL ...\" in whole "
                           "numbers\n");
}

TEST_F(StudyPool, FromRefusesFilesWhoseHistoriesDiffer)
{
    const std::string rows = rows_header + ",held_trials\n", fixed = rows_header + "\n";
    put(in("a.csv"), history_title + "# pool from lottery 1: 1 1\n# pool from lottery 3: 1 3\n" + rows);
    put(in("b.csv"), history_title + "# pool from lottery 1: 1 1\n# pool from lottery 4: 1 3\n" + rows);
    put(in("c.csv"), fixed);
    put(in("d.csv"), history_title + "# pool from lottery 3: 1 1\n" + rows);
    put(in("e.csv"), history_title + "# pool from lottery 1: 1 1\n# pool from lottery 3: 1 3\n" + fixed);
    put(in("f.csv"), rows);
    const struct {
        std::vector<std::string> files;
        std::string said;
    } cases[] = {
        {{"a.csv", "b.csv"}, "b.csv: its pool's history differs from " + in("a.csv") + "'s from lottery 3"},
        {{"a.csv", "c.csv"}, "c.csv: its pool's history differs from " + in("a.csv") + "'s (one has none)"},
        {{"d.csv"}, "d.csv: line 2: not \"# pool from lottery L: TICKETS\" from lottery 1 on, each L later than "
                    "the last"},
        {{"e.csv"}, "e.csv: line 4: the held trials' column goes with a pool's history, and only with one"},
        {{"f.csv"}, "f.csv: line 1: the held trials' column goes with a pool's history, and only with one"},
    };
    for (const auto &c : cases) {
        std::vector<std::string> args;
        for (const std::string &f : c.files)
            args.insert(args.end(), {"--from", in(f)});
        const run_result r = run(study_program, args);
        EXPECT_EQ(r.status, 1) << c.said;
        EXPECT_NE(r.err.find(c.said + "\n"), std::string::npos) << r.err;
    }
}

}  // namespace
