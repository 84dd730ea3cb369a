// The shared precondition helpers carry the system's index message, and numbers in messages
// read as Python prints them.
#include <gtest/gtest.h>

#include <limits>
#include <vector>

#include "lacc/check.hpp"

TEST(Check, IndexMessage) {
    std::vector<int> v{1, 2, 3};
    EXPECT_EQ(kv::checked_at(v, 2), 3);
    try {
        kv::checked_at(v, 3);
        FAIL() << "expected a fatal error";
    } catch (const kv::Fatal& e) {
        EXPECT_STREQ(e.what(), "index out of bounds: the len is 3 but the index is 3");
    }
}

TEST(Check, NumbersInMessagesReadAsPythonPrintsThem) {
    // Python's repr: positional from 1e-4 up to below 1e16, scientific outside, shortest digits.
    const struct {
        double v;
        const char* text;
    } cases[] = {
        {1.0, "1.0"},          {-0.0, "-0.0"},
        {0.5, "0.5"},          {100000.0, "100000.0"},
        {1e15, "1000000000000000.0"}, {1e16, "1e+16"},
        {1.5e300, "1.5e+300"}, {0.0001, "0.0001"},
        {1e-05, "1e-05"},      {-1.25e-7, "-1.25e-07"},
        {1.000000000000001, "1.000000000000001"}, {0.1 + 0.2, "0.30000000000000004"},
        {5e-324, "5e-324"},    {-std::numeric_limits<double>::infinity(), "-inf"},
        {std::numeric_limits<double>::infinity(), "inf"},
        {std::numeric_limits<double>::quiet_NaN(), "nan"}, {-std::numeric_limits<double>::quiet_NaN(), "nan"},
    };
    for (const auto& c : cases) EXPECT_EQ(kv::f64_text(c.v), c.text) << c.text;
}

TEST(Check, ShortNumbersReadAsPythonFormatsThem) {
    // format(v, ".3g") and format(v, ".6g"): C's %g for finite values, Python's words otherwise.
    const double inf = std::numeric_limits<double>::infinity(), nan = std::numeric_limits<double>::quiet_NaN();
    const struct {
        double v;
        int digits;
        const char* text;
    } cases[] = {
        {9.0, 3, "9"},        {3.7e-9, 3, "3.7e-09"},  {5.2704627669473e-09, 3, "5.27e-09"},
        {1e15, 3, "1e+15"},   {1234567.0, 6, "1.23457e+06"}, {-0.0, 3, "-0"},
        {inf, 3, "inf"},      {-inf, 6, "-inf"},     {nan, 3, "nan"},  {-nan, 6, "nan"},
    };
    for (const auto& c : cases) EXPECT_EQ(kv::f64_text(c.v, c.digits), c.text) << c.text;
}
