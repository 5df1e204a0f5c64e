/*
 * Checks lookups between sampled points and the helpers that build, scale and add number series.
 * An interpolator takes its points at construction and is then called with a query; unusable
 * samples and queries outside the points both end in a ValueError. The series helpers return new
 * values, which are compared exactly where the arithmetic allows it.
 */
#include "quellis/platform/interpolation.hpp"

#include "quellis/errors.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace {
namespace interpolation_test {

using namespace quellis;

TEST(Interpolation, QueriesOverPointsInAnyOrder) {
    // Same points, listed out of order: (0, 0), (10, 100), (20, 50).
    const Interpolator1D linear({10, 0, 20}, {100, 0, 50}, InterpolationKind::Linear);
    const Interpolator1D previous({10, 0, 20}, {100, 0, 50}, InterpolationKind::Previous);
    struct Case {
        double q;
        double linear;
        double previous;
    };
    // At 15, halfway from (10, 100) to (20, 50), linear gives 75 and previous keeps 100. At 10
    // itself previous gives that point's own 100, not the 0 before it.
    for (const auto &c : std::vector<Case>{{0, 0, 0}, {2.5, 25, 0}, {10, 100, 100}, {15, 75, 100}, {20, 50, 50}}) {
        EXPECT_DOUBLE_EQ(linear(c.q), c.linear) << c.q;
        EXPECT_DOUBLE_EQ(previous(c.q), c.previous) << c.q;
    }
    // NaN compares false with both ends, so a plain below-or-above range test would let it
    // through.
    for (double out : {-0.001, 20.001, std::nan("")}) {
        EXPECT_THROW(linear(out), ValueError) << out;
        EXPECT_THROW(previous(out), ValueError) << out;
    }
    // One point leaves no interval to interpolate in; only its own position is answered.
    const Interpolator1D single({5}, {7}, InterpolationKind::Linear);
    EXPECT_EQ(single(5), 7);
    EXPECT_THROW(single(5.5), ValueError);
}

TEST(Interpolation, RefusesUnusableSamples) {
    EXPECT_THROW(Interpolator1D({}, {}, InterpolationKind::Previous), ValueError);
    EXPECT_THROW(Interpolator1D({1, 2}, {1}, InterpolationKind::Linear), ValueError);
    EXPECT_THROW(Interpolator1D({1, NAN}, {1, 2}, InterpolationKind::Linear), ValueError);
}

TEST(Interpolation, LinspaceIncludesBothEnds) {
    EXPECT_EQ(linspace(0, 1, 5), (std::vector<double>{0, 0.25, 0.5, 0.75, 1}));
    EXPECT_EQ(linspace(3, 3, 1), (std::vector<double>{3}));
    EXPECT_TRUE(linspace(0, 1, 0).empty());
    auto v = linspace(0.1, 0.7, 7);
    ASSERT_EQ(v.size(), 7u);
    // Adding up steps of 0.1 can miss 0.7 by a rounding error, hence the exact comparison.
    EXPECT_EQ(v.back(), 0.7); // exactly the end
    EXPECT_EQ(linspace(10, 0, 3), (std::vector<double>{10, 5, 0}));
}

TEST(Interpolation, SeriesArithmetic) {
    EXPECT_EQ(scale({1, -2, 0.5}, 1000), (std::vector<double>{1000, -2000, 500}));
    // The shortest series sets the length: 1+10+100 and 2+20+200, and the rest is dropped.
    EXPECT_EQ(sum_by_position({{1, 2, 3}, {10, 20}, {100, 200, 300, 400}}), (std::vector<double>{111, 222}));
    EXPECT_TRUE(sum_by_position({}).empty());
    // The first series sets the keys and their order; a missing key counts as 0, extra keys are dropped.
    const KeyedSeries pv{{900, 1}, {0, 2}, {1800, 3}};
    const KeyedSeries demand{{0, 10}, {1800, 30}, {2700, 40}};
    EXPECT_EQ(sum_by_key({pv, demand}), (KeyedSeries{{900, 1}, {0, 12}, {1800, 33}}));
    EXPECT_TRUE(sum_by_key({}).empty());
}

} // namespace interpolation_test
} // namespace
