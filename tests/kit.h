// What the tables of cases share: the name a case's tests are called by,
// and gtest's printing of a case by that name.
#pragma once

#include <ostream>
#include <string>

namespace kit {

// The name of a case's tests: its name field, for INSTANTIATE_TEST_SUITE_P.
struct case_name {
    template <class Info>
    std::string operator()(const Info &param_info) const
    {
        return std::string(param_info.param.name);
    }
};

}  // namespace kit

// gtest prints a case by a PrintTo that it finds in the case's own
// namespace; this one, declared there, prints the case's name.
#define KIT_PRINTS_NAME(Case)                     \
    void PrintTo(const Case &c, std::ostream *os) \
    {                                             \
        *os << c.name;                            \
    }
