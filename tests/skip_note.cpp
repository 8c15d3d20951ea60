// Linked into every test program: the reason of each skipped test is
// written to a file of its own in SKIPPED_DIR, which ctest prints after
// a run (it says only "Skipped" itself).
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

namespace {

class skip_note : public testing::EmptyTestEventListener {
    void OnTestEnd(const testing::TestInfo &test) override
    {
        const testing::TestResult &result = *test.result();
        if (!result.Skipped())
            return;
        std::string reason;
        for (int i = 0; i < result.total_part_count(); i++)
            if (result.GetTestPartResult(i).skipped())
                reason = result.GetTestPartResult(i).message();
        const std::string name = std::string(test.test_suite_name()) + "." + test.name();
        std::string file = name;
        for (char &c : file)
            c = c == '/' ? '_' : c;
        if (std::FILE *f = std::fopen((std::string(SKIPPED_DIR) + "/" + file).c_str(), "w")) {
            std::fprintf(f, "%s: %s\n", name.c_str(), reason.c_str());
            std::fclose(f);
        }
    }
};

const bool noted = [] {
    testing::UnitTest::GetInstance()->listeners().Append(new skip_note);
    return true;
}();

}  // namespace
