/*
 * Checks the region operations on small literal boxes, written as axis, start, logical end and
 * physical end. The cases centre on the edges: touching and empty ranges, padding, mismatched
 * axes, saturation and the 16-bit axis limit. Intersection runs from a table, the other operations
 * from direct expectations.
 */
#include "zelk/codegen/layout/region.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <utility>
#include <vector>

namespace zelk::codegen {
namespace {

TEST(TensorRegion, IntersectionComparesDataRangesOnly) {
    struct Case {
        TensorRegion a;
        TensorRegion b;
        std::optional<TensorRegion> expected;
    };
    const std::vector<Case> cases = {
        // Touching ranges do not overlap.
        {{{0, 0, 8, 8}}, {{0, 8, 16, 16}}, std::nullopt},
        {{{0, 0, 8, 8}}, {{0, 4, 12, 16}}, TensorRegion{{0, 4, 8, 8}}},
        // Padding does not count: [6, 8) is padding of the first region.
        {{{0, 0, 6, 8}}, {{0, 6, 7, 8}}, std::nullopt},
        // The result carries no padding.
        {{{0, 0, 6, 8}, {1, 2, 5, 9}},
         {{0, 2, 10, 12}, {1, 0, 4, 4}},
         TensorRegion{{0, 2, 6, 6}, {1, 2, 4, 4}}},
        // Axes are paired by position.
        {{{1, 0, 4, 4}, {0, 0, 4, 4}}, {{0, 0, 4, 4}, {1, 0, 4, 4}}, std::nullopt},
        {{{0, 0, 4, 4}}, {{0, 0, 4, 4}, {1, 0, 1, 1}}, std::nullopt},
        // An empty range overlaps nothing.
        {{{0, 3, 3, 3}}, {{0, 0, 8, 8}}, std::nullopt},
        {{}, {}, TensorRegion{}},
    };
    for (std::size_t index = 0; index < cases.size(); ++index) {
        // Comparing whole optionals checks absence and contents at once, and the streamed index
        // tells which row failed.
        EXPECT_EQ(cases[index].a.intersection(cases[index].b), cases[index].expected)
            << "case " << index;
    }
}

TEST(TensorRegion, LogicalElementsCountDataAndSaturate) {
    // The second axis holds [2, 2), so its zero width makes the product 0 although two elements
    // are stored.
    EXPECT_EQ((TensorRegion{{0, 0, 3, 4}, {1, 2, 2, 4}}).logical_elements(), 0u);
    EXPECT_EQ((TensorRegion{{0, 0, 4, 4}, {1, 0, 5, 8}}).logical_elements(), 20u);
    EXPECT_EQ(TensorRegion{}.logical_elements(), 1u);
    // An inverted range has to count as empty instead of wrapping.
    EXPECT_EQ((TensorRegion{{0, 5, 2, 9}}).logical_elements(), 0u);
    constexpr std::uint32_t wide = std::numeric_limits<std::uint32_t>::max();
    // The first two widths multiply to 2^64 - 2^33 + 1, which still fits; only the third factor of
    // 2 forces saturation.
    EXPECT_EQ(
        (TensorRegion{{0, 0, wide, wide}, {1, 0, wide, wide}, {2, 0, 2, 2}}).logical_elements(),
        std::numeric_limits<std::uint64_t>::max());
}

TEST(TensorRegion, LogicalAndPhysicalBoxes) {
    const TensorRegion region{{2, 16, 20, 32}};
    EXPECT_EQ(region.logical(), (TensorRegion{{2, 16, 20, 20}}));
    EXPECT_EQ(region.physical(), (TensorRegion{{2, 16, 32, 32}}));

    EXPECT_EQ(TensorRegion::logical_bounds({{0, 2}, {1, 3}, {0, 5}}),
              (TensorRegion{{0, 0, 2, 2}, {1, 1, 3, 3}, {2, 0, 5, 5}}));
    // Parentheses select the count constructor: 65,537 copies of the pair {0, 1}, one more than is
    // accepted.
    const std::vector<std::pair<std::uint32_t, std::uint32_t>> too_many(65537, {0, 1});
    EXPECT_EQ(TensorRegion::logical_bounds(too_many), std::nullopt);
    EXPECT_EQ(TensorRegion::logical_bounds(std::span(too_many).first(65536))->extents.back().axis,
              65535u);
}

TEST(TensorRegion, OrdersLexicographicallyAndHashesWithEquality) {
    const TensorRegion short_region{{0, 0, 4, 4}};
    EXPECT_LT(short_region, (TensorRegion{{0, 0, 4, 8}}));
    EXPECT_LT(short_region, (TensorRegion{{0, 0, 4, 4}, {1, 0, 1, 1}}));
    // The axis is compared before the ranges, so a larger start on axis 0 still sorts first.
    EXPECT_LT((ShardExtent{0, 9, 9, 9}), (ShardExtent{1, 0, 0, 0}));
    EXPECT_EQ(short_region.hash(), TensorRegion(short_region).hash());
    EXPECT_NE(short_region.hash(), (TensorRegion{{0, 0, 4, 8}}).hash());
}

}  // namespace
}  // namespace zelk::codegen
