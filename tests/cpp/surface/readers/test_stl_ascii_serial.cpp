/*
 * Checks mesh::vertices_to_f64, which turns float triples into double Vec3 values: special floats
 * (negative zero, subnormals, the largest finite, infinity, NaN, the smallest normal) must widen
 * exactly, and a large array must come out element by element the same with the default thread
 * count as under one thread.
 */
#include <array>
#include <cmath>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

#include "quorin/runtime/parallel.hpp"
#include "quorin/surface/readers/stl_ascii_serial.hpp"

namespace quorin {
namespace {

TEST(VerticesToF64, WidensExactlyInOrder) {
    using L = std::numeric_limits<float>;
    const std::vector<std::array<float, 3>> special = {
        {0.1f, -0.0f, L::denorm_min()},
        {L::max(), -L::infinity(), L::quiet_NaN()},
        {16777217.0f, -3.5f, L::min()},
    };
    const auto out = mesh::vertices_to_f64(special);
    ASSERT_EQ(out.size(), 3u);
    // 0.1f is not 0.1: widening must give the float's exact value, 0.10000000149011612.
    EXPECT_EQ(out[0][0], 0.10000000149011612);
    EXPECT_TRUE(std::signbit(out[0][1]));
    // denorm_min is 2^-149 and min is 2^-126.
    EXPECT_EQ(out[0][2], std::ldexp(1.0, -149));
    EXPECT_EQ(out[1][0], 3.4028234663852886e38);
    EXPECT_EQ(out[1][1], -INFINITY);
    EXPECT_TRUE(std::isnan(out[1][2]));
    EXPECT_EQ(out[2][0], 16777216.0);  // the float nearest to 16777217
    EXPECT_EQ(out[2][1], -3.5);
    EXPECT_EQ(out[2][2], std::ldexp(1.0, -126));

    // Many vertices: every one in its place, for any thread count.
    std::vector<std::array<float, 3>> many(100003);
    for (std::size_t i = 0; i < many.size(); ++i) {
        many[i] = {float(i) * 0.25f, -float(i), float(i % 7) / 3.0f};
    }
    const auto all = mesh::vertices_to_f64(many);
    const auto one = parallel::with_threads(1, [&] { return mesh::vertices_to_f64(many); });
    ASSERT_EQ(all.size(), many.size());
    for (std::size_t i = 0; i < many.size(); ++i) {
        ASSERT_EQ(all[i], (Vec3{double(many[i][0]), double(many[i][1]), double(many[i][2])})) << i;
    }
    EXPECT_EQ(one, all);
}

}  // namespace
}  // namespace quorin
