/*
 * Checks the slice arithmetic of the last-axis split, the requests it must refuse, and the
 * ordering and printed form of the types around it. One source and view shape pair serves most
 * cases, so a refused row can be compared with the slice the first test maps successfully.
 */
#include "zelk/codegen/operator/deferred.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace zelk::codegen {
namespace {

DeferredTransform split(std::uint32_t parts) {
    return {DeferredTransform::SplitLastAxisIntoLeading{parts}};
}

// A [2, 128, 256] source split into 4 parts, viewed as [8, 128, 64].
const TensorShape source_shape{2, 128, 256};
// Consistent with the source: 2 x 4 = 8 leading indices and 256 / 4 = 64 channels.
const TensorShape view_shape{8, 128, 64};

TEST(DeferredTransform, MapsOneLeadingIndexToItsChannelSlice) {
    // View index 5 is 1 x 4 + 1, so it reads source index 1 at channel offset 1 x 64. Channels 16
    // to 48 move to 80 to 112, and the padded end of 64 is replaced by the logical end.
    const TensorRegion view_slice{{0, 5, 6, 6}, {1, 0, 64, 64}, {2, 16, 48, 64}};
    const DeferredSliceMapping expected{
        .source = {{0, 1, 2, 2}, {1, 0, 64, 64}, {2, 80, 112, 112}},
        .destination_source_axes = {1, 2},
    };
    EXPECT_EQ(split(4).map_slice(source_shape, view_shape, view_slice), expected);

    // Row padding is the source's own and carries over; channel padding does not.
    const TensorRegion padded_rows{{0, 0, 1, 1}, {1, 8, 60, 64}, {2, 0, 60, 64}};
    // Index 0 has offset 0, so the channel numbers stay and only the padded end drops, from 64 to
    // 60.
    const TensorRegion padded_source{{0, 0, 1, 1}, {1, 8, 60, 64}, {2, 0, 60, 60}};
    EXPECT_EQ(split(4).map_slice(source_shape, view_shape, padded_rows)->source, padded_source);
}

TEST(DeferredTransform, MapsNothingItCannotMap) {
    struct Case {
        std::string name;
        std::uint32_t parts;
        TensorShape view;
        TensorRegion region;
    };
    // The same slice maps in the first test, so in the rows that reuse it the refusal comes from
    // the altered parts or view.
    const TensorRegion slice{{0, 5, 6, 6}, {1, 0, 64, 64}, {2, 16, 48, 64}};
    const std::vector<Case> cases = {
        {"zero parts", 0, view_shape, slice},
        {"two axes", 4, view_shape, {{0, 5, 6, 6}, {1, 0, 64, 64}}},
        {"axes out of order", 4, view_shape, {{1, 0, 64, 64}, {0, 5, 6, 6}, {2, 16, 48, 64}}},
        {"two leading indices", 4, view_shape, {{0, 4, 6, 6}, {1, 0, 64, 64}, {2, 16, 48, 64}}},
        {"empty leading extent", 4, view_shape, {{0, 5, 5, 6}, {1, 0, 64, 64}, {2, 0, 1, 1}}},
        {"leading extent not source x parts", 4, {4, 128, 64}, slice},
        {"channels not source / parts", 4, {8, 128, 32}, slice},
        {"rows differ", 4, {8, 64, 64}, slice},
        {"rank-2 view", 4, {8, 128}, slice},
        {"channels past the view", 4, view_shape, {{0, 5, 6, 6}, {1, 0, 64, 64}, {2, 16, 65, 65}}},
        {"leading index past the view",
         4,
         view_shape,
         {{0, 8, 9, 9}, {1, 0, 64, 64}, {2, 0, 1, 1}}},
        {"leading end overflows",
         4,
         view_shape,
         {{0, 0xffffffffu, 0, 0}, {1, 0, 64, 64}, {2, 0, 1, 1}}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(split(c.parts).map_slice(source_shape, c.view, c.region), std::nullopt) << c.name;
    }
    // Kept out of the table, whose rows all share the three-axis source.
    EXPECT_EQ(split(4).map_slice({2, 128}, view_shape, slice), std::nullopt);
}

TEST(DeferredTransform, MapsNothingWhenTheSourceChannelsOverflow) {
    // Slice 1 starts at channel 4; an inverted channel extent would start past 2^32.
    const TensorRegion inverted{{0, 1, 2, 2}, {1, 0, 1, 1}, {2, 0xfffffffeu, 1, 1}};
    // The inverted extent ends at 1, within the 4 view channels, so it passes every shape and
    // bounds check. Only the checked sum 0xfffffffe + 4 stops it.
    EXPECT_EQ(split(2).map_slice({1, 1, 8}, {2, 1, 4}, inverted), std::nullopt);
}

TEST(DeferredTransform, OrdersByParts) {
    // Goes through the defaulted comparisons of the transform, its variant and the split, down to
    // `parts`.
    EXPECT_LT(split(2), split(4));
    EXPECT_EQ(split(4), split(4));
    EXPECT_EQ(fmt::format("{}", split(4)), "SplitLastAxisIntoLeading { parts: 4 }");
}

TEST(MidValueId, IsItsPositionAndPrintsItsDebugForm) {
    const MidValueId id = MidValueId::from_index(7);
    EXPECT_EQ(id.index(), 7u);
    EXPECT_LT(MidValueId::from_index(2), id);
    // Nests two ids and a transform, so the expected text also fixes how each of them prints
    // inside a plan.
    const DeferredInputPlan input{id, MidValueId::from_index(3), split(4)};
    EXPECT_EQ(fmt::format("{}", input),
              "DeferredInputPlan { producer: MidValueId(7), source: MidValueId(3), transform: "
              "SplitLastAxisIntoLeading { parts: 4 } }");
}

}  // namespace
}  // namespace zelk::codegen
