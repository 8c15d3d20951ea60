// --csv: the running shares as data.

#include "report_support.h"
#include "scratch.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

using json = nlohmann::json;

// These tests run the report on made-up lottery traces with `--csv` and check the file it writes.
// Two of them read the file back through `read_csv` into `row` values, so that each column can be
// checked as a number, against the JSON of the same run where there are lotteries. The other two
// compare whole files as text, one with rows worked out by hand and one with the output of a
// second run. The rows come in blocks, one row per client in pool order for each sampled lottery
// count.
struct row {
    long long lotteries, client, tickets, wins;
    double observed, expected;
};

// Hands back the first line through `header` and parses the rest. A file that can't be opened
// gives no rows and leaves `header` as it was, so callers check the header too.
std::vector<row> read_csv(const std::string &path, std::string &header)
{
    std::ifstream in(path);
    std::getline(in, header);
    std::vector<row> rows;
    std::string line;
    while (std::getline(in, line)) {
        row r{};
        char c1, c2, c3, c4, c5;
        std::istringstream s(line);
        s >> r.lotteries >> c1 >> r.client >> c2 >> r.tickets >> c3 >> r.wins >> c4 >> r.observed >> c5 >> r.expected;
        // The order matters: `s` is tested first, as `peek` at the end of the stream sets its fail
        // bit, and a failed read stops the test before separators that were not filled in are
        // looked at. The `peek` rejects text after the last number.
        EXPECT_TRUE(s && s.peek() == EOF && c1 == ',' && c2 == ',' && c3 == ',' && c4 == ',' && c5 == ',') << line;
        rows.push_back(r);
    }
    return rows;
}

TEST(Csv, AgreesWithTheJsonAndEndsAtTheFinalCounts)
{
    std::vector<long long> pool = {3, 0, 1, 6}, wins;
    std::string trace = synthetic_trace(pool, 20000, wins);
    std::string csv = testing::TempDir() + "/report.csv", svg = testing::TempDir() + "/report-csv.svg";
    run_result r = report_on(trace, {"--json", "--csv", csv, "--svg", svg});
    ASSERT_EQ(r.status, 0) << r.err;
    json parsed = json::parse(r.out);
    std::string header;
    std::vector<row> rows = read_csv(csv, header);
    EXPECT_EQ(header, "lotteries,client,tickets,wins,observed_share,expected_share");
    // The division into blocks and the indexing below need whole blocks of four rows.
    ASSERT_EQ(rows.size() % pool.size(), 0u);
    // Every lottery up to 100, then about 47 a decade, then the last.
    const std::size_t samples = rows.size() / pool.size();
    // From 100 to 20,000 is about 2.3 decades, so some 108 samples follow the first hundred,
    // within the 80 to 110 allowed here.
    EXPECT_GT(samples, 100u + 2 * 40);
    EXPECT_LT(samples, 100u + 2 * 55);
    for (std::size_t j = 0; j < samples; j++)
        for (std::size_t i = 0; i < pool.size(); i++) {
            // Block j starts at row j * 4: the second client of the third sample is rows[9].
            const row &x = rows[j * pool.size() + i];
            EXPECT_EQ(x.client, static_cast<long long>(i + 1));
            EXPECT_EQ(x.tickets, pool[i]);
            EXPECT_EQ(x.lotteries, rows[j * pool.size()].lotteries);
            if (j < 100) {
                EXPECT_EQ(x.lotteries, static_cast<long long>(j + 1));
            }
            // The shares are printed to ten significant digits, so rounding stays well inside
            // 1e-9.
            EXPECT_NEAR(x.observed, static_cast<double>(x.wins) / static_cast<double>(x.lotteries), 1e-9);
            EXPECT_NEAR(x.expected, parsed.at("clients").at(i).at("expected_share").get<double>(), 1e-9);
        }
    for (std::size_t i = 0; i < pool.size(); i++) {
        const row &last = rows[rows.size() - pool.size() + i];
        const json &client = parsed.at("clients").at(i);
        EXPECT_EQ(last.lotteries, 20000);
        EXPECT_EQ(last.wins, client.at("wins").get<long long>());
        // `wins` was filled in by the trace's generator, so this check doesn't rest on the
        // report's own counting.
        EXPECT_EQ(last.wins, wins[i]);
        EXPECT_NEAR(last.observed, client.at("observed_share").get<double>(), 1e-9);
    }
    std::ifstream chart(svg);
    EXPECT_TRUE(chart.good());
    std::remove(csv.c_str());
    std::remove(svg.c_str());
}

TEST(Csv, TraceWithoutLotteriesHasOnlyTheHeader)
{
    std::string csv = testing::TempDir() + "/report-empty.csv";
    run_result r = report_on("List: [25:0] [100:0] [50:0] \n", {"--csv", csv});
    ASSERT_EQ(r.status, 0) << r.err;
    std::string header;
    // A missing file would also give no rows; the header check below tells the two apart.
    EXPECT_TRUE(read_csv(csv, header).empty());
    EXPECT_EQ(header, "lotteries,client,tickets,wins,observed_share,expected_share");
    std::remove(csv.c_str());
}

// A pool that changes: eight lotteries of [1, 1, 2] for 1 to 3 and
// [0, 3, 1] for 4 to 8, after a start-up listing of [1, 1, 0].  Each row's
// tickets are its lottery's, and its expected share the running sum of
// tickets over total divided by the lotteries; by hand in exact fractions
// (sum p after 4 lotteries: 3/4, 3/2, 7/4), printed by /usr/bin/python3
// as "%.10g" of each fraction.
TEST(Csv, ChangingPoolGivesEachLotterysTicketsAndTheRunningShare)
{
    const std::vector<std::vector<long long>> pools = {{1, 1, 2}, {1, 1, 2}, {1, 1, 2}, {0, 3, 1},
                                                       {0, 3, 1}, {0, 3, 1}, {0, 3, 1}, {0, 3, 1}};
    const scratch_folder dir;
    // The last list holds winning draws, not clients: draw 3 in [1, 1, 2] falls to client 3, and
    // draw 0 in [0, 3, 1] to client 2, as client 1 has no tickets.
    const run_result r = report_on(changing_trace({1, 1, 0}, pools, {0, 3, 1, 0, 3, 2, 1, 3}),
                                   {"--changing-pool", "--csv", dir.in("s.csv")});
    ASSERT_EQ(r.status, 0) << r.err;
    // For lottery 5, client 2's expected share is (3/2 + 3/4) / 5 = 0.45. Client 1 keeps its one
    // win after its tickets drop to 0, while both its shares shrink.
    EXPECT_EQ(slurp(dir.in("s.csv")), "lotteries,client,tickets,wins,observed_share,expected_share\n"
                                      "1,1,1,1,1,0.25\n1,2,1,0,0,0.25\n1,3,2,0,0,0.5\n"
                                      "2,1,1,1,0.5,0.25\n2,2,1,0,0,0.25\n2,3,2,1,0.5,0.5\n"
                                      "3,1,1,1,0.3333333333,0.25\n3,2,1,1,0.3333333333,0.25\n3,3,2,1,0.3333333333,0.5\n"
                                      "4,1,0,1,0.25,0.1875\n4,2,3,2,0.5,0.375\n4,3,1,1,0.25,0.4375\n"
                                      "5,1,0,1,0.2,0.15\n5,2,3,2,0.4,0.45\n5,3,1,2,0.4,0.4\n"
                                      "6,1,0,1,0.1666666667,0.125\n6,2,3,3,0.5,0.5\n6,3,1,2,0.3333333333,0.375\n"
                                      "7,1,0,1,0.1428571429,0.1071428571\n7,2,3,4,0.5714285714,0.5357142857\n"
                                      "7,3,1,2,0.2857142857,0.3571428571\n"
                                      "8,1,0,1,0.125,0.09375\n8,2,3,4,0.5,0.5625\n8,3,1,3,0.375,0.34375\n");
}

// A fixed pool read as one that may change writes the same files.
TEST(Csv, FixedPoolReadAsChangingWritesTheSameFiles)
{
    std::vector<long long> wins;
    // Shares such as 25/178 have no exact binary form, so a running sum of them must still print
    // the same digits as the fixed share.
    const std::string trace = synthetic_trace({25, 100, 50, 0, 3}, 3000, wins);
    const scratch_folder dir;
    run_result r = report_on(trace, {"--csv", dir.in("fixed.csv"), "--svg", dir.in("fixed.svg")});
    ASSERT_EQ(r.status, 0) << r.err;
    r = report_on(trace, {"--changing-pool", "--csv", dir.in("read.csv"), "--svg", dir.in("read.svg")});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(slurp(dir.in("read.csv")), slurp(dir.in("fixed.csv")));
    EXPECT_EQ(slurp(dir.in("read.svg")), slurp(dir.in("fixed.svg")));
}

}  // namespace
