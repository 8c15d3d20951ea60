// A folder of the test's own, made before it and emptied and removed after.
#pragma once

#include "run.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <unistd.h>

class Scratch : public testing::Test {
protected:
    void SetUp() override
    {
        std::string pattern = testing::TempDir() + "/lottery-scratch-XXXXXX";
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        dir = pattern;
    }
    void TearDown() override
    {
        for (const std::string &name : entries(dir))
            unlink((dir + "/" + name).c_str());
        rmdir(dir.c_str());
    }
    std::string in(const std::string &name) const { return dir + "/" + name; }

    std::string dir;
};
