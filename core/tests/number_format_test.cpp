// Number text forms, checked against values whose correct forms are known.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "common/number_format.hpp"

using namespace orvanta;

namespace {
// Pins the exact text of four ways to print a double, each through a table of values and expected
// strings. The tables sit on the points where a form changes: the switch to an exponent, rounding
// midpoints, signed zero, and the non-finite values these constants supply.
const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();
}  // namespace

TEST(NumberFormat, PlainDecimal) {
    const std::pair<double, const char*> cases[] = {{2.0, "2"},
                                                    {0.5, "0.5"},
                                                    {-1.0, "-1"},
                                                    {-3.0, "-3"},
                                                    {1e-7, "0.0000001"},
                                                    {1e20, "100000000000000000000"},
                                                    {1.0000000000000004, "1.0000000000000004"},
                                                    {0.3, "0.3"},
                                                    {123.456, "123.456"},
                                                    {0.0, "0"},
                                                    {kNaN, "NaN"},
                                                    {kInf, "inf"},
                                                    {-kInf, "-inf"},
                                                    {0.25, "0.25"}};
    for (const auto& [v, want] : cases) EXPECT_EQ(plain_decimal(v), want) << v;
    EXPECT_EQ(plain_decimal(5e-324), "0." + std::string(323, '0') + "5");
}

TEST(NumberFormat, FixedFourDecimalsRoundCorrectly) {
    // 2.00005 is stored just below the midpoint, 1.00005 just above it.
    const std::pair<double, const char*> cases[] = {{2.00005, "2.0000"},
                                                    {1.00005, "1.0001"},
                                                    {0.123456, "0.1235"},
                                                    {-2.5, "-2.5000"},
                                                    {0.0, "0.0000"},
                                                    {-0.0, "-0.0000"},
                                                    {1e10, "10000000000.0000"},
                                                    {0.00005, "0.0001"},
                                                    {0.00004999, "0.0000"},
                                                    {kNaN, "NaN"},
                                                    {kInf, "inf"},
                                                    {-kInf, "-inf"},
                                                    {0.05, "0.0500"}};
    for (const auto& [v, want] : cases) EXPECT_EQ(fixed4(v), want) << v;
}

TEST(NumberFormat, DebugNotation) {
    const std::pair<double, const char*> cases[] = {
        {2.0, "2.0"},       {0.5, "0.5"},       {1e-7, "1e-7"},
        {1e16, "1e16"},     {1.5e16, "1.5e16"}, {1e15, "1000000000000000.0"},
        {0.0001, "0.0001"}, {0.00009, "9e-5"},  {0.0, "0.0"},
        {-3.0, "-3.0"},     {kNaN, "NaN"},      {-kInf, "-inf"}};
    for (const auto& [v, want] : cases) EXPECT_EQ(debug_double(v), want) << v;
}

TEST(NumberFormat, JsonForm) {
    const std::pair<double, const char*> cases[] = {{3.0, "3.0"},
                                                    {120.0, "120.0"},
                                                    {0.00012, "0.00012"},
                                                    {0.00001, "0.00001"},
                                                    {123456789012345.6, "123456789012345.6"},
                                                    {1e16, "1e+16"},
                                                    {1.5e-7, "1.5e-7"},
                                                    {2.5e100, "2.5e+100"},
                                                    {0.0, "0.0"},
                                                    {-0.0, "-0.0"},
                                                    {1234567890123456.8, "1234567890123456.8"},
                                                    {9.99e-6, "9.99e-6"},
                                                    {-2.5, "-2.5"},
                                                    {5e-324, "5e-324"}};
    for (const auto& [v, want] : cases) EXPECT_EQ(json_double(v), want) << v;
}
