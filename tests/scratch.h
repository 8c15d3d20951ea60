// A folder of the test's own, made before it and removed after with
// everything in it.
#pragma once

#include "run.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>
#include <unistd.h>

// The folder itself, for a test that is not a Scratch's or that wants a
// new one for each of its steps; gtest reports a folder it cannot make
// as the test's failure.
class scratch_folder {
public:
    scratch_folder() : dir(make()) {}
    ~scratch_folder()
    {
        std::error_code ignored;
        std::filesystem::remove_all(dir, ignored);
    }
    scratch_folder(const scratch_folder &) = delete;
    scratch_folder &operator=(const scratch_folder &) = delete;

    std::string in(const std::string &name) const { return dir + "/" + name; }

    const std::string dir;

private:
    static std::string make()
    {
        std::string pattern = testing::TempDir();
        if (pattern.empty() || pattern.back() != '/')
            pattern += '/';
        pattern += "lottery-scratch-XXXXXX";
        if (mkdtemp(pattern.data()) == nullptr)
            throw std::system_error(errno, std::generic_category(), "mkdtemp " + pattern);
        return pattern;
    }
};

class Scratch : public testing::Test {
protected:
    std::string in(const std::string &name) const { return folder_.in(name); }

private:
    const scratch_folder folder_;

protected:
    const std::string dir = folder_.dir;
};
