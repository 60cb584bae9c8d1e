/*
 * Checks how layouts resolve against concrete tensor shapes into per-tile shards, and the counts,
 * ranges and row pieces derived from them. Each test builds a Layout, passes it through `resolve`
 * and inspects the result, often against a list written out through `shards`. An entry of a region
 * reads axis, start, logical end, padded end, so {0, 16, 20, 24} is 4 real elements followed by 4
 * of padding. Linear layouts get a second check: `listed_pieces` derives from the shard listing
 * what `linear_row_pieces` must return. The tests share no state.
 */
#include <gtest/gtest.h>

#include <limits>
#include <vector>

#include "zelk/codegen/layout/resolve.hpp"

namespace zelk::codegen {
namespace {

ResolvedLayout resolve(const Layout& layout, const TensorShape& shape) {
    auto resolved = layout.resolve(shape);
    // ADD_FAILURE does not leave the function, so the error text is recorded before value() is
    // called on a result that has none.
    if (!resolved) ADD_FAILURE() << fmt::format("{}", resolved.error());
    return std::move(resolved).value();
}

std::vector<ResolvedShard> shards(std::vector<std::pair<std::uint16_t, TensorRegion>> pieces) {
    std::vector<ResolvedShard> result;
    for (auto& [tile, region] : pieces) result.push_back({tile, std::move(region)});
    return result;
}

// 20 rows over 4 tiles give 5 rows each; 5 x 16 columns is the 80 elements per tile, and 4 x 80
// the total of 320.
TEST(ResolvedLayout, RowShardingGivesOneRowRangePerTile) {
    const ResolvedLayout resolved =
        resolve(Layout::row_major(TensorTiling::sharded(TensorAxis::from_end(2), 4)), {20, 16});
    EXPECT_EQ(resolved.shard_extents(), shards({{0, {{0, 0, 5, 5}, {1, 0, 16, 16}}},
                                                {1, {{0, 5, 10, 10}, {1, 0, 16, 16}}},
                                                {2, {{0, 10, 15, 15}, {1, 0, 16, 16}}},
                                                {3, {{0, 15, 20, 20}, {1, 0, 16, 16}}}}));
    EXPECT_EQ(resolved.total_elements(), 320u);
    EXPECT_EQ(resolved.maximum_tile_elements(), 80u);
}

// 20 elements in units of 8 need three units, so they pad to 24 and the fourth tile gets the empty
// range 24 to 24, which is still listed.
TEST(ResolvedLayout, PaddedLayoutListsItsEmptyShard) {
    const Layout layout =
        Layout::row_major({4, 1, {AxisTiling(TensorAxis::from_end(1), 4, 8, Padding::Zero)}});
    const ResolvedLayout resolved = resolve(layout, {20});
    EXPECT_EQ(resolved.shard_extents(), shards({{0, {{0, 0, 8, 8}}},
                                                {1, {{0, 8, 16, 16}}},
                                                {2, {{0, 16, 20, 24}}},
                                                {3, {{0, 24, 24, 24}}}}));
    // Tile 3 has a shard of no elements and answers 0; tile 4 is outside the layout and answers
    // nullopt. Callers can tell the two apart.
    const std::vector<std::optional<std::uint64_t>> per_tile = {8, 8, 8, 0, std::nullopt};
    for (std::uint16_t tile = 0; tile < per_tile.size(); ++tile) {
        EXPECT_EQ(resolved.tile_elements(tile), per_tile[tile]) << "tile " << tile;
    }
    // Counts include padding: 24 here, although the tensor has 20 elements.
    EXPECT_EQ(resolved.total_elements(), 24u);
    EXPECT_EQ(resolved.maximum_tile_elements(), 8u);
    EXPECT_TRUE(resolved.has_empty_shards());
    // The range runs to the padded end, 24, not to the logical end, 20.
    EXPECT_EQ(resolved.tile_axis_range(2, 0), (AxisRange{16, 24}));
    EXPECT_EQ(resolved.tile_axis_range(4, 0), std::nullopt);
    // The shape has rank 1, so axis 1 does not exist and yields nullopt rather than an empty
    // range.
    EXPECT_EQ(resolved.tile_axis_range(0, 1), std::nullopt);
    EXPECT_EQ(resolved.maximum_axis_extent(0), 8u);
    EXPECT_EQ(resolved.maximum_axis_extent(1), std::nullopt);
}

TEST(ResolvedLayout, PaddingGroupsLeaveNoShardEmpty) {
    const Layout layout = Layout::row_major(
        {4, 1, {AxisTiling(TensorAxis::from_end(1), 4, 4, Padding::Zero).with_padding_groups(2)}});
    const ResolvedLayout resolved = resolve(layout, {10});
    EXPECT_FALSE(resolved.has_empty_shards());
    // The last tile holds element 9 and three of padding, a full unit of 4; four such units make
    // the total of 16.
    EXPECT_EQ(resolved.shard_extents().back(), (ResolvedShard{3, {{0, 9, 10, 13}}}));
    EXPECT_EQ(resolved.total_elements(), 16u);
}

// The total counts every copy: 2 x 5 is 10 elements per tile, and three replicas make 30.
TEST(ResolvedLayout, ReplicasHoldEqualShards) {
    const ResolvedLayout resolved = resolve(Layout::row_major(TensorTiling::replicated(3)), {2, 5});
    const TensorRegion whole{{0, 0, 2, 2}, {1, 0, 5, 5}};
    EXPECT_EQ(resolved.shard_extents(), shards({{0, whole}, {1, whole}, {2, whole}}));
    EXPECT_EQ(resolved.total_elements(), 30u);
    EXPECT_EQ(resolved.maximum_tile_elements(), 10u);
    for (std::uint16_t tile = 0; tile < 3; ++tile) EXPECT_EQ(resolved.tile_elements(tile), 10u);
    EXPECT_EQ(resolved.tile_axis_range(1, 1), (AxisRange{0, 5}));
    EXPECT_FALSE(resolved.has_empty_shards());
}

TEST(ResolvedLayout, GridTileNumbering) {
    // Rows over 2 grid rows, replicated over 2 grid columns; the row stride
    // decides which grid dimension advances fastest.
    const auto rows_of = [](std::uint16_t row_stride) {
        // Four tiles with 2 row parts and 1 column part leave 2 replicas of each part, the second
        // number of the tiling.
        const Layout layout{ElementOrder::amp(AmpOrder::Left),
                            {4,
                             2,
                             {AxisTiling(TensorAxis::from_end(2), 2, 1, Padding::Reject)
                                  .with_tile_stride(row_stride),
                              AxisTiling(TensorAxis::from_end(1), 1, 16, Padding::Zero)}},
                            MemoryClass::Standard};
        std::vector<std::uint32_t> starts;
        for (const ResolvedShard& shard : resolve(layout, {4, 16}).shard_extents()) {
            starts.push_back(shard.extents[0].start);
        }
        return starts;
    };
    // Four rows in two parts start at 0 and 2, and a tile takes part (tile / stride) % 2. With
    // stride 2, tiles 0 and 1 share part 0; with stride 1, neighbouring tiles alternate.
    EXPECT_EQ(rows_of(2), (std::vector<std::uint32_t>{0, 0, 2, 2}));  // columns fast
    EXPECT_EQ(rows_of(1), (std::vector<std::uint32_t>{0, 2, 0, 2}));  // rows fast
}

// An axis of extent 0 is not an error: the shards on it all collapse to start 0 and end 0, and the
// total is 0 whatever the other axis holds.
TEST(ResolvedLayout, ZeroExtentResolvesToEmptyPartitions) {
    const ResolvedLayout resolved =
        resolve(Layout::row_major(TensorTiling::sharded(TensorAxis::from_start(0), 3)), {0, 4});
    for (const ResolvedShard& shard : resolved.shard_extents()) {
        EXPECT_EQ(shard.extents[0], (ShardExtent{0, 0, 0, 0}));
    }
    EXPECT_EQ(resolved.total_elements(), 0u);
    EXPECT_TRUE(resolved.has_empty_shards());
}

TEST(ResolvedLayout, LinearShardsAreCutAtRowBoundaries) {
    // 12 elements in grains of 2 are 6 grains; over 4 tiles the first two take 2 grains and the
    // others 1, hence 4, 4, 2 and 2 elements.
    const ResolvedLayout resolved = resolve(Layout::row_major(TensorTiling::linear(4, 2)), {3, 4});
    // Row 2 is split between tiles 2 and 3, which meet at column 2.
    EXPECT_EQ(resolved.shard_extents(), shards({{0, {{0, 0, 1, 1}, {1, 0, 4, 4}}},
                                                {1, {{0, 1, 2, 2}, {1, 0, 4, 4}}},
                                                {2, {{0, 2, 3, 3}, {1, 0, 2, 2}}},
                                                {3, {{0, 2, 3, 3}, {1, 2, 4, 4}}}}));
    const std::vector<std::uint64_t> per_tile = {4, 4, 2, 2};
    for (std::uint16_t tile = 0; tile < 4; ++tile)
        EXPECT_EQ(resolved.tile_elements(tile), per_tile[tile]);
    EXPECT_EQ(resolved.maximum_tile_elements(), 4u);
    EXPECT_EQ(resolved.total_elements(), 12u);
    // A linear tiling cuts the flattened element order, so there is no tiling of axis 0 to return.
    EXPECT_EQ(resolved.axis(0), nullptr);
    // Tile 3 holds only columns 2 to 4, yet the answer is the whole axis: for a linear layout the
    // exact columns come from the shard list.
    EXPECT_EQ(resolved.tile_axis_range(3, 1), (AxisRange{0, 4}));
    EXPECT_FALSE(resolved.has_empty_shards());

    // 24 elements in grains of 6 give each tile 12, one full index of axis 0. They are still
    // listed as three rows of 4, not merged into one box.
    const ResolvedLayout deep = resolve(Layout::row_major(TensorTiling::linear(2, 6)), {2, 3, 4});
    std::vector<std::pair<std::uint16_t, TensorRegion>> expected;
    for (std::uint16_t tile = 0; tile < 2; ++tile) {
        for (std::uint32_t row = 0; row < 3; ++row) {
            // The `u` matters: a 16-bit tile plus a plain 1 is an int, and braces refuse to narrow
            // that to an unsigned extent.
            expected.push_back(
                {tile,
                 {{0, tile, tile + 1u, tile + 1u}, {1, row, row + 1, row + 1}, {2, 0, 4, 4}}});
        }
    }
    EXPECT_EQ(deep.shard_extents(), shards(std::move(expected)));
}

// The pieces `linear_shard_extents` lists for `tile`, counted.
LinearRowPieces listed_pieces(const ResolvedLayout& resolved, std::uint16_t tile) {
    std::vector<std::uint64_t> lengths;
    for (const ResolvedShard& shard : resolved.shard_extents()) {
        if (shard.tile == tile) lengths.push_back(shard.extents.logical_elements());
    }
    // A tile without shards compares equal to default-constructed pieces.
    if (lengths.empty()) return {};
    // A single piece counts as the first, with nothing in the middle and no last one, so its
    // length is not counted twice.
    if (lengths.size() == 1) return {lengths.front(), 0, 0};
    // The middle field is a number of pieces, not of elements. For shape {2, 9, 4} over 7 tiles in
    // grains of 2, tile 0 holds 6 grains, 12 elements, in rows of 4, 4 and 4: {4, 1, 4}.
    return {lengths.front(), lengths.size() - 2, lengths.back()};
}

TEST(ResolvedLayout, LinearRowPiecesCountWhatTheShardsList) {
    struct Case {
        TensorShape shape;
        std::uint16_t tiles;
        std::uint32_t grain;
    };
    // Grains inside one row, across rows, starting and ending mid-row or on
    // rows, spread unevenly, over ranks 1 to 4.
    const std::vector<Case> cases = {
        {{12}, 3, 2},      {{3, 4}, 4, 2},    {{2, 3, 4}, 2, 6},     {{6, 5}, 4, 2},
        {{6, 5}, 3, 10},   {{7, 8}, 5, 4},    {{8, 3, 1}, 2, 4},     {{5, 7}, 1, 35},
        {{2, 9, 4}, 7, 2}, {{4, 1, 6}, 3, 4}, {{3, 2, 2, 10}, 6, 4}, {{40, 3}, 4, 6},
    };
    for (const Case& c : cases) {
        const ResolvedLayout resolved =
            resolve(Layout::row_major(TensorTiling::linear(c.tiles, c.grain)), c.shape);
        for (std::uint16_t tile = 0; tile < c.tiles; ++tile) {
            // The count must match the listing on every tile. For {8, 3, 1} over 2 tiles each tile
            // holds 12 rows of one element, so both sides give {1, 10, 1}.
            EXPECT_EQ(resolved.linear_row_pieces(tile), listed_pieces(resolved, tile))
                << fmt::format("{} over {} tiles in grains of {}, tile {}", c.shape, c.tiles,
                               c.grain, tile);
        }
        // Tiles count from 0, so the tile count itself is the first number out of range.
        EXPECT_EQ(resolved.linear_row_pieces(c.tiles), std::nullopt);
    }
    const ResolvedLayout rows =
        resolve(Layout::row_major(TensorTiling::sharded(TensorAxis::from_end(2), 2)), {4, 4});
    // Tile 0 does hold a shard here, but a layout sharded by axis has no linear pieces to report.
    EXPECT_EQ(rows.linear_row_pieces(0), std::nullopt);
}

TEST(ResolvedLayout, LinearRowPiecesOfAHugeTensorAreCountedNotListed) {
    // 830,472,192 elements in grains of 4 over 5 tiles: 41,523,610 grains on
    // each of the first three, one fewer on the others. Tile 0 holds
    // 2,516,582 whole rows of 66 and 28 elements of the next, where tile 1 starts.
    const ResolvedLayout resolved =
        resolve(Layout::row_major(TensorTiling::linear(5, 4)), {128, 384, 256, 66});
    EXPECT_EQ(resolved.linear_row_pieces(0), (LinearRowPieces{66, 2516581, 28}));
    // Each first piece completes the row the previous tile left open: 28 + 38, 56 + 10, 18 + 48
    // and 42 + 24 all make 66.
    EXPECT_EQ(resolved.linear_row_pieces(1), (LinearRowPieces{38, 2516581, 56}));
    EXPECT_EQ(resolved.linear_row_pieces(2), (LinearRowPieces{10, 2516582, 18}));
    EXPECT_EQ(resolved.linear_row_pieces(3), (LinearRowPieces{48, 2516581, 42}));
    // The tensor ends on a row boundary, so the last piece is a full row of 66. It is reported as
    // the last piece and left out of the middle count.
    EXPECT_EQ(resolved.linear_row_pieces(4), (LinearRowPieces{24, 2516581, 66}));
}

TEST(ResolvedLayout, ElementCountsSaturateInsteadOfWrapping) {
    constexpr std::uint32_t wide = std::numeric_limits<std::uint32_t>::max();
    constexpr std::uint64_t saturated = std::numeric_limits<std::uint64_t>::max();
    const ResolvedLayout replicated =
        resolve(Layout::row_major(TensorTiling::replicated(2)), {wide, wide});
    // wide x wide is 2^64 - 2^33 + 1, which just fits in 64 bits; the second replica pushes the
    // total past the limit. Widening one factor first keeps the expected product from wrapping at
    // 32 bits.
    EXPECT_EQ(replicated.tile_elements(0), std::uint64_t{wide} * wide);
    EXPECT_EQ(replicated.total_elements(), saturated);

    const ResolvedLayout huge =
        resolve(Layout::row_major(TensorTiling::replicated(1)), {wide, wide, 2});
    // With a further factor of 2 a single tile overflows. The per-tile count then answers nullopt,
    // as it does for a tile without a shard, while the maximum and the total saturate.
    EXPECT_EQ(huge.tile_elements(0), std::nullopt);
    EXPECT_EQ(huge.maximum_tile_elements(), saturated);
    EXPECT_EQ(huge.total_elements(), saturated);
    EXPECT_EQ(huge.shard_extents().size(), 1u);
}

}  // namespace
}  // namespace zelk::codegen
