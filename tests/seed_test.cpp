// --seed: every draw checked against the generator that a seed starts.

#include "report_support.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

std::string trace_for(const std::string &seed, int lotteries)
{
    run_result t = run(lottery_program, {seed, std::to_string(lotteries)});
    EXPECT_EQ(t.status, 0);
    return t.out;
}

TEST(Seed, TheTraceOfASeedPasses)
{
    // Besides ordinary seeds, these are zero and both ends of the 32-bit signed range.
    for (const char *seed : {"23", "-7", "0", "-2147483648", "2147483647"}) {
        run_result r = report_on(trace_for(seed, 3000), {"--seed", seed});
        EXPECT_EQ(r.status, 0) << seed << ": " << r.err;
    }
}

TEST(Seed, AnotherSeedFailsAtTheFirstDraw)
{
    std::string trace = trace_for("23", 3000);
    run_result r = report_on(trace, {"--seed", "24"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err.rfind("lottery-report: standard input: line 3: the draw ", 0), 0u) << r.err;
    EXPECT_NE(r.err.find(" of lottery 1 differs from the draw "), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(" that seed 24 gives\n"), std::string::npos) << r.err;
}

// A draw moved within its winner's range leaves the trace consistent:
// only the seed tells, at the line of that draw.
TEST(Seed, ADrawMovedWithinItsWinnersRangeFailsAtItsLine)
{
    std::string trace = trace_for("23", 3000);
    std::vector<std::string> lines = split_lines(trace);
    const int lottery_number = 1777;
    const std::size_t at = static_cast<std::size_t>(3 * lottery_number - 1);  // its winner line, from 0
    ASSERT_EQ(lines[at].rfind("winner: ", 0), 0u);
    long long draw = std::stoll(lines[at].substr(8));
    // The clients hold draws 0-24, 25-124 and 125-174. From 25 or 125 a step down would reach the
    // previous client, and 0 has nothing below it, so those go up by one; others go down, as 124
    // to 123.
    long long moved = draw == 25 || draw == 125 ? draw + 1 : (draw == 0 ? 1 : draw - 1);
    ASSERT_EQ(holder({25, 100, 50}, moved), holder({25, 100, 50}, draw));
    // "winner: " is 8 characters long; the text from the next space on, the winner's tickets, is
    // kept as it was.
    lines[at] = "winner: " + std::to_string(moved) + lines[at].substr(lines[at].find(' ', 8));
    std::string edited;
    for (const std::string &line : lines)
        edited += line + "\n";

    // Without a seed the edited trace must pass, or the failure below could come from something
    // other than the comparison with the generator.
    EXPECT_EQ(report_on(edited).status, 0);
    run_result r = report_on(edited, {"--seed", "23"});
    EXPECT_EQ(r.status, 1);
    std::string says = "lottery-report: standard input: line " + std::to_string(at + 1) + ": the draw " +
                       std::to_string(moved) + " of lottery " + std::to_string(lottery_number) +
                       " differs from the draw " + std::to_string(draw) + " that seed 23 gives\n";
    EXPECT_EQ(r.err, says);
}

// The texts cover stray characters, a missing number and values just outside the 32-bit range. The
// trace itself is sound, so status 2 comes from the seed's text, unlike the 1 of a draw that
// differs.
TEST(Seed, BadSeedTextsAreACommandLineError)
{
    for (const char *text : {"12x", "", " 12", "12 ", "+12", "0x10", "1.5", "--", "-", "2147483648", "-2147483649",
                             "99999999999999999999"}) {
        run_result r = report_on(trace_for("12", 3), {"--seed", text});
        EXPECT_EQ(r.status, 2) << "'" << text << "'";
        EXPECT_NE(r.err.find("--seed: '" + std::string(text) + "' is not"), std::string::npos) << r.err;
        EXPECT_EQ(r.out, "");
    }
}

}  // namespace
