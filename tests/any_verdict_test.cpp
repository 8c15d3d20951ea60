// One verdict over all clients for the tests lottery-report gives per
// client, the memory test and the droughts' chance: the smallest p-value
// times the number of clients with one, at most 1; and on lottery-fair's
// fair lottery, a verdict below 0.05 in no more traces than its level
// says, for few and many clients, short and long traces.

#include "kit.h"
#include "report_support.h"
#include "run.h"
#include "scratch.h"
#include "stand_in.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdlib>
#include <unistd.h>
#include <cmath>
#include <string>
#include <vector>

namespace {

using json = nlohmann::json;

json report_of(const std::string &trace)
{
    const run_result r = report_on(trace, {"--json"});
    EXPECT_EQ(r.status, 0) << r.err;
    return json::parse(r.out);
}

// The adjustment restated: the smallest of the clients' defined p-values
// times how many there are, at most 1.
double adjusted(const json &j, const char *key)
{
    double smallest = 1;
    int defined = 0;
    for (const json &c : j.at("clients"))
        if (!c.at(key).is_null()) {
            smallest = std::min(smallest, c.at(key).get<double>());
            defined++;
        }
    return std::min(1.0, smallest * defined);
}

TEST(AnyClient, IsTheSmallestPValueTimesTheClientsWithOne)
{
    // A client without tickets has no drought's chance nor memory test:
    // it is not counted.
    for (const std::vector<long long> &pool : std::vector<std::vector<long long>>{{25, 100, 50}, {1, 0, 3, 5}}) {
        std::vector<long long> wins;
        const json j = report_of(synthetic_trace(pool, 3000, wins));
        EXPECT_EQ(j.at("memory_p_value_any").get<double>(), adjusted(j, "memory_p_value"));
        EXPECT_EQ(j.at("drought_p_value_any").get<double>(), adjusted(j, "drought_p_value"));
    }
    // A strong memory in one client is a verdict for all: lottery's own
    // draws over a million lotteries.
    const run_result trace = run(lottery_program, {"1", "1000000"});
    const json j = report_of(trace.out);
    EXPECT_LT(j.at("memory_p_value_any").get<double>(), 1e-3);
    // Without lotteries nothing is defined.
    EXPECT_TRUE(report_of(trace_of({25, 100, 50}, {})).at("memory_p_value_any").is_null());
}

struct calibration_case {
    const char *name;
    std::vector<long long> pool;
    int traces, lotteries;
};

KIT_PRINTS_NAME(calibration_case);

class AnyClientLevel : public testing::TestWithParam<calibration_case> {};

// The seeds are fixed, so the counts are the same on every run.
TEST_P(AnyClientLevel, RejectsFairTracesAtMostAsOftenAsItsLevel)
{
    const calibration_case &c = GetParam();
    int memory = 0, drought = 0;
    for (int seed = 1; seed <= c.traces; seed++) {
        const run_result trace = trace_run("fair", seed, c.lotteries, c.pool);
        ASSERT_EQ(trace.status, 0) << trace.err;
        const json j = report_of(trace.out);
        memory += j.at("memory_p_value_any").get<double>() < 0.05 ? 1 : 0;
        drought += j.at("drought_p_value_any").get<double>() < 0.05 ? 1 : 0;
    }
    EXPECT_LE(memory, c.traces * 6 / 100) << memory << " of " << c.traces;
    RecordProperty("memory_below_0_05", memory);
    RecordProperty("drought_below_0_05", drought);
    EXPECT_LE(drought, c.traces * 6 / 100) << drought << " of " << c.traces;
}

INSTANTIATE_TEST_SUITE_P(
    Pools, AnyClientLevel,
    testing::Values(calibration_case{"three_clients_short", {}, 400, 200},
                    calibration_case{"three_clients_long", {}, 200, 20000},
                    calibration_case{"ten_clients_short", {1, 2, 3, 5, 8, 13, 21, 34, 55, 89}, 400, 500},
                    calibration_case{"ten_clients_long", {1, 2, 3, 5, 8, 13, 21, 34, 55, 89}, 200, 20000}),
    kit::case_name());

}  // namespace

namespace {

// The study's verdicts over all clients, restated from its own per-client
// figures and from the per-seed rows' memory p-values.
TEST(AnyClient, StudysVerdictsAreItsClientsAdjusted)
{
    const scratch_folder folder;
    const std::string rows = folder.in("seeds.csv");
    const run_result r = run(STUDY_PROGRAM, {"--seeds", "1-200", "--lotteries", "500", "--json", "--no-progress",
                                             "--per-seed", rows});
    ASSERT_EQ(r.status, 0) << r.err;
    const json j = json::parse(r.out);
    EXPECT_EQ(j.at("memory_p_value_any").get<double>(), adjusted(j, "memory_p_value"));
    EXPECT_EQ(j.at("dispersion_p_value_any").get<double>(), adjusted(j, "dispersion_p_value"));
    // Each seed's rows, three clients a seed: its memory p-values adjusted.
    const std::vector<std::string> lines = split_lines(slurp(rows));
    ASSERT_EQ(lines.size(), 1u + 200 * 3);
    int below = 0;
    for (std::size_t seed = 0; seed < 200; seed++) {
        double smallest = 1;
        for (std::size_t i = 0; i < 3; i++)
            smallest = std::min(smallest, real(split(lines[1 + 3 * seed + i], ',')[11]));
        below += std::min(1.0, 3 * smallest) < 0.05 ? 1 : 0;
    }
    EXPECT_EQ(j.at("memory_p_any_below_0_05").get<double>(), below / 200.0);
}

}  // namespace
