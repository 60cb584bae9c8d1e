/*
 * Runs the panel splitter and the whole-word filter on small hand-built F16 shards and compares
 * the pieces they give back. The splitter tests pass shards and views in directly, with no
 * lowering state, and read the result through `cuts`, which flattens one axis of the piece list
 * into start and end pairs. The filter test needs a `LoweringState`, because its mappings name
 * shards only by id. Both functions report bad input through `std::expected`, so each test looks
 * at `has_value` before it opens a result.
 */
#include "zelk/codegen/low/micro_panels.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <utility>
#include <vector>

#include "zelk/codegen/low/lowering_state.hpp"
#include "zelk/codegen/low/test_graph.hpp"

namespace zelk::codegen::low {
namespace {

using Bounds = std::vector<std::pair<std::uint32_t, std::uint32_t>>;

// Both ends are exclusive. Data fills [start, logical_end) and padding fills [logical_end,
// physical_end), so `extent(1, 16, 16, 32)` is sixteen stored rows without any data.
ShardExtent extent(std::uint16_t axis, std::uint32_t start, std::uint32_t logical_end,
                   std::uint32_t physical_end) {
    return {axis, start, logical_end, physical_end};
}

// An F16 shard of a tensor of `shape` holding `region`.
LowShard shard(std::uint32_t id, TensorShape shape, TensorRegion region) {
    return LowShard{.id = LowShardId(id),
                    .tile = 0,
                    .tensor_type = TensorType(std::move(shape), Precision::f16(),
                                              Layout::row_major(TensorTiling::replicated(1))),
                    .extents = std::move(region),
                    .definition = ShardDefinition::Staging{}};
}

// The id has to be that of the shard passed beside the view, since the splitter receives the two
// separately.
ShardView view(std::uint32_t id, TensorRegion region) {
    return {LowShardId(id), std::move(region)};
}

// The (start, physical end) of every piece's source and destination on one axis.
struct AxisCuts {
    // Logical ends are not kept here, so a test that cares where data stops and padding begins
    // checks `logical_end` on the piece itself.
    Bounds source;
    Bounds destination;
};

// `position` indexes the extents of both sides alike, so this suits views of equal rank; the rank
// 3 against rank 2 test reads its pieces directly. There is one entry per piece, in piece order,
// so a row range shows up once for every column piece beside it.
AxisCuts cuts(const std::vector<ViewMapping>& pieces, std::size_t position) {
    AxisCuts result;
    for (const ViewMapping& piece : pieces) {
        const ShardExtent& s = piece.source.extents[position];
        const ShardExtent& d = piece.destination.extents[position];
        result.source.emplace_back(s.start, s.physical_end);
        result.destination.emplace_back(d.start, d.physical_end);
    }
    return result;
}

TEST(SplitMappingAtPanelBoundaries, AlignedViewsCutIntoWholePanelsRowsOuter) {
    const LowShard a = shard(0, {32, 32}, {extent(0, 0, 32, 32), extent(1, 0, 32, 32)});
    const LowShard b = shard(1, {32, 32}, {extent(0, 0, 32, 32), extent(1, 0, 32, 32)});
    const auto pieces =
        split_mapping_at_panel_boundaries(a, view(0, a.extents), b, view(1, b.extents));
    ASSERT_TRUE(pieces.has_value());
    ASSERT_EQ(pieces->size(), 4u);
    // Two row ranges times two column ranges give four pieces. With rows outer, the row range
    // repeats before it advances while the column range alternates.
    EXPECT_EQ(cuts(*pieces, 0).source, (Bounds{{0, 16}, {0, 16}, {16, 32}, {16, 32}}));
    EXPECT_EQ(cuts(*pieces, 1).destination, (Bounds{{0, 16}, {16, 32}, {0, 16}, {16, 32}}));
    EXPECT_EQ((*pieces)[3].source.shard, LowShardId(0));
    EXPECT_EQ((*pieces)[3].destination.shard, LowShardId(1));
}

TEST(SplitMappingAtPanelBoundaries, PanelsCountFromEachShardsOwnStart) {
    // 20 rows from shard-local row 8 on both sides: 8 to the boundary, then 12.
    const LowShard a = shard(0, {64, 16}, {extent(0, 8, 48, 48), extent(1, 0, 16, 16)});
    // The shard starts at tensor row 8, so its first inner boundary is tensor row 8 + 16 = 24.
    // Counting from the tensor's row 0 would cut at 32 instead and leave pieces that straddle two
    // stored panels.
    const auto same = split_mapping_at_panel_boundaries(
        a, view(0, {extent(0, 16, 36, 36), extent(1, 0, 16, 16)}), a,
        view(0, {extent(0, 16, 36, 36), extent(1, 0, 16, 16)}));
    ASSERT_TRUE(same.has_value());
    EXPECT_EQ(cuts(*same, 0).source, (Bounds{{16, 24}, {24, 36}}));

    // Source at shard-local 0, destination at shard-local 8: pieces of 8 end
    // alternately at a destination and a source boundary.
    const LowShard source = shard(0, {64, 16}, {extent(0, 0, 64, 64), extent(1, 0, 16, 16)});
    const LowShard destination = shard(1, {64, 16}, {extent(0, 0, 64, 64), extent(1, 0, 16, 16)});
    // Measured from the start of the views, the source has boundaries at 16 and 32 and the
    // destination at 8 and 24. The union 8, 16, 24, 32 gives four pieces of 8 rows, each inside
    // one panel on both sides.
    const auto shifted = split_mapping_at_panel_boundaries(
        source, view(0, {extent(0, 0, 32, 32), extent(1, 0, 16, 16)}), destination,
        view(1, {extent(0, 8, 40, 40), extent(1, 0, 16, 16)}));
    ASSERT_TRUE(shifted.has_value());
    EXPECT_EQ(cuts(*shifted, 0).source, (Bounds{{0, 8}, {8, 16}, {16, 24}, {24, 32}}));
    EXPECT_EQ(cuts(*shifted, 0).destination, (Bounds{{8, 16}, {16, 24}, {24, 32}, {32, 40}}));
}

TEST(SplitMappingAtPanelBoundaries, LastRowsCarryThePaddingBothShardsStore) {
    // A 20-row tensor; shards store rows [0, 32) (or 24 on the destination).
    const TensorRegion rows_16_to_20{extent(0, 16, 20, 20), extent(1, 0, 16, 16)};
    struct Case {
        // The physical end of the destination's row axis; the source stores 32 rows in every case.
        std::uint32_t destination_rows;
        TensorRegion source_view;
        TensorRegion destination_view;
        Bounds expected;  // (start, physical end) of each row piece
        // Growing over padding moves only the physical end, so the last piece still ends its data
        // at row 20 in the first two cases.
        std::uint32_t last_logical_end;
    };
    // In the first case both shards store up to the boundary at 32, so rows 16 to 20 grow to 32.
    // In the second the destination stops at 24, which caps the growth for both sides. In the last
    // case the source's rows from 8 on hold data, so growing there would carry real rows into the
    // destination's padding.
    const std::vector<Case> cases = {
        {32, rows_16_to_20, rows_16_to_20, {{16, 32}}, 20},
        {24, rows_16_to_20, rows_16_to_20, {{16, 24}}, 20},
        // Ending before the tensor's last row: no padding.
        {32,
         {extent(0, 0, 12, 12), extent(1, 0, 16, 16)},
         {extent(0, 0, 12, 12), extent(1, 0, 16, 16)},
         {{0, 12}},
         12},
        // Only the destination ends at its last row: no padding either.
        {32, {extent(0, 4, 8, 8), extent(1, 0, 16, 16)}, rows_16_to_20, {{4, 8}}, 8},
    };
    for (const Case& test : cases) {
        const LowShard source = shard(0, {20, 16}, {extent(0, 0, 20, 32), extent(1, 0, 16, 16)});
        const LowShard destination =
            shard(1, {20, 16}, {extent(0, 0, 20, test.destination_rows), extent(1, 0, 16, 16)});
        const auto pieces = split_mapping_at_panel_boundaries(
            source, view(0, test.source_view), destination, view(1, test.destination_view));
        ASSERT_TRUE(pieces.has_value());
        EXPECT_EQ(cuts(*pieces, 0).source, test.expected) << test.destination_rows;
        EXPECT_EQ(pieces->back().source.extents[0].logical_end, test.last_logical_end);
    }
}

TEST(SplitMappingAtPanelBoundaries, LeadingAxesAndPiecesInsidePadding) {
    // Rank 3 against rank 2: each side cuts its own last two axes, and the
    // leading axis is copied. A piece wholly in padding has no logical rows.
    const LowShard source =
        shard(0, {2, 8, 16}, {extent(0, 0, 2, 2), extent(1, 0, 8, 32), extent(2, 0, 16, 16)});
    const LowShard destination = shard(1, {40, 16}, {extent(0, 0, 40, 40), extent(1, 0, 16, 16)});
    const auto pieces = split_mapping_at_panel_boundaries(
        source, view(0, {extent(0, 1, 2, 2), extent(1, 0, 8, 32), extent(2, 0, 16, 16)}),
        destination, view(1, {extent(0, 0, 8, 32), extent(1, 0, 16, 16)}));
    ASSERT_TRUE(pieces.has_value());
    ASSERT_EQ(pieces->size(), 2u);
    EXPECT_EQ((*pieces)[1].source.extents[0], extent(0, 1, 2, 2));
    // The view holds data up to row 8 and storage up to row 32. The second piece starts at 16,
    // past the data, so its logical end is raised to its start rather than left at 8, below it.
    EXPECT_EQ((*pieces)[1].source.extents[1], extent(1, 16, 16, 32));
    // The destination's row axis is its axis 0, matched with the source's axis 1 because rows and
    // columns are counted from the last axis.
    EXPECT_EQ((*pieces)[1].destination.extents[0], extent(0, 16, 16, 32));
}

TEST(SplitMappingAtPanelBoundaries, RejectsViewsThatAreNotOneMatrixOfEqualWidths) {
    const LowShard flat = shard(0, {32, 32}, {extent(0, 0, 32, 32), extent(1, 0, 32, 32)});
    const LowShard batched =
        shard(1, {2, 32, 32}, {extent(0, 0, 2, 2), extent(1, 0, 32, 32), extent(2, 0, 32, 32)});
    struct Case {
        const char* name;
        const LowShard* source_shard;
        TensorRegion source;
        // Always a view of `flat`, so a case varies the source shard but not the destination
        // shard.
        TensorRegion destination;
    };
    const TensorRegion whole{extent(0, 0, 32, 32), extent(1, 0, 32, 32)};
    // The first two cases fail on the logical width of the leading axis, which must be exactly
    // one: [0, 2) holds two indexes, and (1, 1, 2) stores one but holds none. The unequal rows
    // agree in physical size and the unequal columns in logical size, so both measures have to be
    // compared.
    const std::vector<Case> cases = {
        {"two leading indexes",
         &batched,
         {extent(0, 0, 2, 2), extent(1, 0, 32, 32), extent(2, 0, 32, 32)},
         whole},
        {"no leading index",
         &batched,
         {extent(0, 1, 1, 2), extent(1, 0, 32, 32), extent(2, 0, 32, 32)},
         whole},
        {"unequal logical rows", &flat, {extent(0, 0, 16, 32), extent(1, 0, 32, 32)}, whole},
        {"unequal physical columns", &flat, whole, {extent(0, 0, 32, 32), extent(1, 0, 32, 16)}},
        {"rank 1", &flat, {extent(0, 0, 32, 32)}, whole},
        {"rank differs from its shard", &batched, whole, whole},
    };
    for (const Case& test : cases) {
        const auto pieces = split_mapping_at_panel_boundaries(
            *test.source_shard, view(test.source_shard->id.index(), test.source), flat,
            view(0, test.destination));
        ASSERT_FALSE(pieces.has_value()) << test.name;
        EXPECT_EQ(pieces.error(), LowLoweringError::InvalidOperatorPlan{}) << test.name;
    }
}

// The source view starts at row 8 and its shard at row 16, so the shard-local start would be below
// zero and there is no panel to count from. The destination view is in range, which leaves the
// source as the reason for the error.
TEST(SplitMappingAtPanelBoundaries, ViewStartingBeforeItsShardIsRejected) {
    const LowShard a = shard(0, {64, 16}, {extent(0, 16, 48, 48), extent(1, 0, 16, 16)});
    const auto pieces = split_mapping_at_panel_boundaries(
        a, view(0, {extent(0, 8, 24, 24), extent(1, 0, 16, 16)}), a,
        view(0, {extent(0, 16, 32, 32), extent(1, 0, 16, 16)}));
    ASSERT_FALSE(pieces.has_value());
    EXPECT_EQ(pieces.error(), LowLoweringError::InvalidOperatorPlan{});
}

TEST(F16MicroPanelMappings, AcceptsOnlyWholeWordPiecesOfEqualSize) {
    LoweringState state;
    const auto add = [&](TensorShape shape, TensorRegion region) {
        // The id 0 given to `shard` is a placeholder; the tests go on with the id that
        // `push_shard` returns.
        return *state.push_shard(shard(0, std::move(shape), std::move(region)));
    };
    const LowShardId a = add({16, 16}, {extent(0, 0, 16, 16), extent(1, 0, 16, 16)});
    const LowShardId b = add({16, 16}, {extent(0, 0, 16, 16), extent(1, 0, 16, 16)});
    const LowShardId rows_of_three = add({2, 3}, {extent(0, 0, 2, 2), extent(1, 0, 3, 3)});
    const ViewMapping whole{state.full_view(a), state.full_view(b)};
    const ShardView one_row = view(rows_of_three.index(), {extent(0, 0, 1, 1), extent(1, 0, 3, 3)});

    const auto empty = f16_micro_panel_mappings(state, {});
    ASSERT_TRUE(empty.has_value());
    // No mappings means an empty list, not an absent one: nothing was refused.
    EXPECT_EQ(*empty, std::optional(std::vector<ViewMapping>{}));

    const auto accepted = f16_micro_panel_mappings(state, std::vector{whole, whole});
    ASSERT_TRUE(accepted.has_value());
    // A 16 x 16 F16 panel is 512 bytes, or 128 words, and is already a single piece, so each
    // mapping comes back unchanged. The repeated one is kept twice, as the list is not
    // deduplicated.
    EXPECT_EQ(*accepted, std::optional(std::vector{whole, whole}));

    // One row of three F16 elements is 6 bytes: the whole list is refused.
    const auto refused =
        f16_micro_panel_mappings(state, std::vector{whole, ViewMapping{one_row, one_row}});
    // A refusal is a successful call holding no list, which a caller can tell apart from the error
    // tested below. One unfit piece drops the good mapping in front of it too.
    ASSERT_TRUE(refused.has_value());
    EXPECT_EQ(*refused, std::nullopt);

    // A piece past its shard's stored columns is a storage error.
    ShardView wide = state.full_view(a);
    // The shard stores 16 columns, so the second column panel, [16, 32), has no bytes behind it.
    wide.extents[1] = extent(1, 0, 32, 32);
    const auto outside = f16_micro_panel_mappings(state, std::vector{ViewMapping{wide, wide}});
    ASSERT_FALSE(outside.has_value());
    EXPECT_NE(outside.error().get_if<storage::StorageError>(), nullptr);
}

}  // namespace
}  // namespace zelk::codegen::low
