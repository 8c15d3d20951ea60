// The GNU conventions of the programs that take options: --help says what
// each option does, --version names the program and the project's
// version, both on standard output with status 0; and the outputs that
// are renamed into place may not share one name.

#include "run.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

struct program {
    const char *name;
    std::string path;
    std::vector<std::string> options;  // every option the program takes
};

void PrintTo(const program &p, std::ostream *os)
{
    *os << p.name;
}

const program programs[] = {
    {"lottery-report",
     REPORT_PROGRAM,
     {"--json", "--svg FILE", "--csv FILE", "--seed N", "--no-progress", "--help", "--version"}},
    {"lottery-study",
     STUDY_PROGRAM,
     {"--seeds FIRST-LAST", "--shard I/K", "--lotteries N", "--jobs J", "--timeout SECONDS", "--json", "--svg FILE",
      "--csv FILE", "--per-seed FILE", "--wait-svg FILE", "--wait-csv FILE", "--from FILE...", "--no-progress",
      "--help", "--version"}},
};

class Conventions : public testing::TestWithParam<program> {};

TEST_P(Conventions, HelpSaysWhatEachOptionDoes)
{
    const program &p = GetParam();
    const run_result r = run(p.path, {"--help"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out.rfind(std::string("usage: ") + p.name + " ", 0), 0U) << r.out;
    const std::vector<std::string> lines = split_lines(r.out);
    for (const std::string &option : p.options) {
        // "  --option ARG   what it does": the option, then an explanation.
        bool found = false;
        for (const std::string &line : lines)
            if (line.rfind("  " + option + " ", 0) == 0 && line.find_first_not_of(' ', 2 + option.size()) != std::string::npos)
                found = true;
        EXPECT_TRUE(found) << option << " has no line of its own in:\n" << r.out;
    }
    for (const std::string &line : lines)
        EXPECT_LE(line.size(), 80U) << line;
}

TEST_P(Conventions, VersionIsTheProjects)
{
    const program &p = GetParam();
    const run_result r = run(p.path, {"--version"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(split_lines(r.out).at(0), std::string(p.name) + " " + PROJECT_VERSION);
}

TEST_P(Conventions, HelpThatCannotBeWrittenFails)
{
    const program &p = GetParam();
    for (const char *option : {"--help", "--version"}) {
        run_options options;
        options.stdout_path = "/dev/full";
        const run_result r = run(p.path, {option}, options);
        EXPECT_EQ(r.status, 2) << option;
        EXPECT_NE(r.err.find("No space left on device"), std::string::npos) << r.err;
    }
}

INSTANTIATE_TEST_SUITE_P(Programs, Conventions, testing::ValuesIn(programs), [](const auto &param_info) {
    return std::string(param_info.param.name).substr(std::string("lottery-").size());
});

// Two outputs under one name: refused before the trace is opened or a
// command runs, and no file is made.
class SameFile : public testing::Test {
protected:
    void SetUp() override
    {
        char dir[] = "/tmp/lottery-same-XXXXXX";
        ASSERT_NE(mkdtemp(dir), nullptr);
        dir_ = dir;
    }
    void TearDown() override { (void)!std::system(("rm -rf " + dir_).c_str()); }

    std::string in(const std::string &name) const { return dir_ + "/" + name; }

    std::string dir_;
};

TEST_F(SameFile, IsRefusedBeforeAnythingIsRead)
{
    std::ofstream(in("old")) << "kept\n";
    ASSERT_EQ(link(in("old").c_str(), in("hard").c_str()), 0);
    ASSERT_EQ(symlink(in("old").c_str(), in("soft").c_str()), 0);
    const std::string marker = in("ran");
    struct pair {
        std::string a, b;
    };
    const pair pairs[] = {
        {in("new"), in("new")},              // one path twice
        {in("new"), dir_ + "/./new"},        // two spellings of a path not made yet
        {in("old"), in("hard")},             // a file and a hard link to it
        {in("soft"), in("old")},             // a symbolic link and its target
    };
    for (const pair &p : pairs) {
        // The report would fail on the missing trace if it got as far as opening it.
        run_result r = run(REPORT_PROGRAM, {"--svg", p.a, "--csv", p.b, in("no-such-trace")});
        EXPECT_EQ(r.status, 2) << p.a << " " << p.b;
        EXPECT_NE(r.err.find("name the same file"), std::string::npos) << r.err;
        EXPECT_EQ(r.out, "");

        // The study would leave the marker if it ran a command.
        for (const char *second : {"--csv", "--per-seed", "--wait-svg", "--wait-csv"}) {
            r = run(STUDY_PROGRAM, {"--svg", p.a, second, p.b, "--seeds", "1-2", "--lotteries", "10", "--", "sh", "-c",
                                    "touch " + marker + "; exec " + std::string(LOTTERY_PROGRAM) + " {seed} {lotteries}"});
            EXPECT_EQ(r.status, 2) << p.a << " " << second << " " << p.b;
            EXPECT_NE(r.err.find("name the same file"), std::string::npos) << r.err;
            EXPECT_EQ(access(marker.c_str(), F_OK), -1) << "a command ran";
        }
        EXPECT_EQ(access(in("new").c_str(), F_OK), -1) << "an output was made";
    }
    std::ifstream old(in("old"));
    std::string text;
    std::getline(old, text);
    EXPECT_EQ(text, "kept");
}

TEST_F(SameFile, DifferentFilesAreTaken)
{
    const std::string trace = in("trace");
    ASSERT_EQ(std::system((std::string(LOTTERY_PROGRAM) + " 3 50 > " + trace).c_str()), 0);
    const run_result r = run(REPORT_PROGRAM, {"--svg", in("a"), "--csv", in("b"), trace});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(access(in("a").c_str(), F_OK), 0);
    EXPECT_EQ(access(in("b").c_str(), F_OK), 0);
}

}  // namespace
