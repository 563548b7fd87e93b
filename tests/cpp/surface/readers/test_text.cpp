/*
 * Checks mesh::detail::parse_real on single tokens with both a double and a float output: accepted
 * forms include signs, leading or trailing dots, exponents in either case and infinity words,
 * overflow giving a signed infinity and underflow zero for each type; rejected tokens include
 * empty, sign-only, doubled signs, trailing junk, hex, commas and a bare exponent.
 */
#include <cmath>

#include <gtest/gtest.h>

#include "quorin/surface/readers/text.hpp"

namespace quorin {
namespace {

TEST(ParseReal, NumberTokens) {
    using mesh::detail::parse_real;
    const struct {
        const char* token;
        bool ok;
        double as_double;
        float as_float;
    } cases[] = {
        {"0.1", true, 0.1, 0.1f},
        {"+1.5", true, 1.5, 1.5f},
        {"-2e3", true, -2000, -2000.0f},
        {".5", true, 0.5, 0.5f},
        {"5.", true, 5, 5.0f},
        {"1E2", true, 100, 100.0f},
        {"1e39", true, 1e39, INFINITY},       // beyond the float range
        {"-1e39", true, -1e39, -INFINITY},
        {"1e-50", true, 1e-50, 0.0f},         // below the float range
        {"1e-40", true, 1e-40, 1e-40f},       // a float subnormal
        {"1e400", true, INFINITY, INFINITY},  // beyond the double range
        {"-1e400", true, -INFINITY, -INFINITY},
        {"1e-400", true, 0.0, 0.0f},
        {"1e-99999", true, 0.0, 0.0f},        // beyond any wider type as well
        {"-1e99999", true, -INFINITY, -INFINITY},
        {"INF", true, INFINITY, INFINITY},
        {"-infinity", true, -INFINITY, -INFINITY},
        {"", false, 0, 0},
        {"+", false, 0, 0},
        {"-", false, 0, 0},
        {"++1", false, 0, 0},
        {"+-1", false, 0, 0},
        {".", false, 0, 0},
        {"1.5x", false, 0, 0},
        {"0x10", false, 0, 0},
        {"1,5", false, 0, 0},
        {"e5", false, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.token);
        // Outputs start at 42, so a success that never writes its output fails the value checks.
        double d = 42;
        float f = 42;
        EXPECT_EQ(parse_real(c.token, d), c.ok);
        EXPECT_EQ(parse_real(c.token, f), c.ok);
        if (c.ok) {
            EXPECT_EQ(d, c.as_double);
            EXPECT_EQ(f, c.as_float);
        }
    }
    double d;
    float f;
    // NaN is checked apart, since it never compares equal to the expected value.
    ASSERT_TRUE(parse_real("nan", d) && parse_real("NaN", f));
    EXPECT_TRUE(std::isnan(d) && std::isnan(f));
}

}  // namespace
}  // namespace quorin
