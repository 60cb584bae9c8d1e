#include "zelk/codegen/estimate/shard_measures.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <vector>

#include "zelk/codegen/layout/resolve.hpp"

namespace zelk::codegen::estimate {
namespace {

constexpr std::uint64_t max = std::numeric_limits<std::uint64_t>::max();

// Extent 20 in blocks of 8 over 4 tiles, padded to 24: the last tile holds only padding.
Layout padded_blocks() {
    return Layout::row_major(
        TensorTiling{.tile_count = 4,
                     .replicas = 1,
                     .axes = {AxisTiling(TensorAxis::from_end(1), 4, 8, Padding::Zero)}});
}

// Tiles the second-last axis, which a rank-1 shape lacks.
Layout rows_over_three_replicas() {
    return Layout::row_major(
        TensorTiling{.tile_count = 3,
                     .replicas = 3,
                     .axes = {AxisTiling(TensorAxis::from_end(2), 1, 1, Padding::Reject)}});
}

TEST(ShardMeasures, ResolvedLayout) {
    const TensorType tensor({20}, Precision::f16(), padded_blocks());
    EXPECT_EQ(physical_elements(tensor.shape, tensor.format.layout), 24u);
    EXPECT_EQ(maximum_shard_bytes(tensor), 16u);
    EXPECT_EQ(average_shard_bytes(tensor), 12u);
    EXPECT_EQ(maximum_axis_shard_extent(tensor, 0), 8u);
    EXPECT_EQ(maximum_axis_shard_extent(tensor, 1), max);

    const auto extents = layout_extents(tensor.shape, tensor.format.layout);
    ASSERT_TRUE(extents.has_value());
    const std::vector<TileRegion> expected = {
        {0, TensorRegion{{0, 0, 8, 8}}},
        {1, TensorRegion{{0, 8, 16, 16}}},
        {2, TensorRegion{{0, 16, 20, 20}}},
        {3, TensorRegion{{0, 24, 24, 24}}},
    };
    EXPECT_EQ(*extents, expected);
}

TEST(ShardMeasures, AverageRoundsUpAndStaysBelowTheLargest) {
    // 20 elements over 3 tiles: 7, 7 and 6, so 80 bytes average 26.67.
    const TensorType tensor({20}, Precision::f32(),
                            Layout::row_major(TensorTiling::sharded(TensorAxis::from_end(1), 3)));
    EXPECT_EQ(average_shard_bytes(tensor), 27u);
    EXPECT_EQ(maximum_shard_bytes(tensor), 28u);
}

TEST(ShardMeasures, UnresolvedLayoutGivesSentinels) {
    const TensorType tensor({5}, Precision::f16(), rows_over_three_replicas());
    ASSERT_FALSE(tensor.format.layout.resolve(tensor.shape).has_value());
    EXPECT_EQ(maximum_shard_bytes(tensor), max);
    EXPECT_EQ(average_shard_bytes(tensor), max);
    EXPECT_EQ(maximum_axis_shard_extent(tensor, 0), max);
    EXPECT_FALSE(layout_extents(tensor.shape, tensor.format.layout).has_value());
    EXPECT_EQ(physical_elements(tensor.shape, tensor.format.layout), 15u);

    const TensorShape huge{0xffffffffu, 0xffffffffu, 0xffffffffu};
    EXPECT_EQ(physical_elements(huge, rows_over_three_replicas()), max);
}

OperatorDispatch blocked_gemm(GemmOrientation orientation, GemmDistribution distribution) {
    return OperatorDispatch::BlockedGemm{BlockedGemmPlan{
        .kernel = {Precision::f16(), AccumulationPrecision::F16, GemmWeightLoad::Standard},
        .geometry = {.block = {.inner = 64, .output_columns = 32},
                     .orientation = orientation,
                     .result = {.rows = 4, .columns = 6},
                     .order = GridOrder::RowsFast,
                     .distribution = std::move(distribution)}}};
}

GemmDistribution parallel(std::uint16_t rows, std::uint16_t columns) {
    return GemmDistribution::ParallelReduction{
        {.compute = {.rows = rows, .columns = columns, .inner = 4},
         .staging = ReductionStaging::Streamed}};
}

// The largest-shard answers each thread keeps, against resolving the layout.
std::uint64_t resolved_maximum_shard_bytes(const TensorType& tensor) {
    const auto resolved = tensor.format.layout.resolve(tensor.shape);
    return resolved ? resolved->maximum_tile_elements() * tensor.format.precision.bytes() : max;
}

TEST(ShardMeasures, KeptLargestShardsAnswerForTheWholeKey) {
    // Alike but for their padding rule, which the kept answers do not hash.
    Layout rejecting = padded_blocks();
    rejecting.tiling.axes.front().padding = Padding::Reject;
    const TensorType padded({20}, Precision::f16(), padded_blocks());
    const TensorType rejected({20}, Precision::f16(), rejecting);
    ASSERT_NE(resolved_maximum_shard_bytes(padded), resolved_maximum_shard_bytes(rejected));
    for (const TensorType& tensor : {padded, rejected, padded}) {
        EXPECT_EQ(maximum_shard_bytes(tensor), resolved_maximum_shard_bytes(tensor));
    }

    // Twice past the number of answers kept, which then start over.
    const Layout rows = Layout::row_major(TensorTiling::sharded(TensorAxis::from_end(1), 3));
    std::uint32_t wrong = 0;
    for (int round = 0; round < 2; ++round) {
        for (std::uint32_t extent = 1; extent <= 9000; ++extent) {
            const TensorType tensor({extent}, Precision::f32(), rows);
            if (maximum_shard_bytes(tensor) != resolved_maximum_shard_bytes(tensor)) ++wrong;
        }
    }
    EXPECT_EQ(wrong, 0u);
}

// Placement word-aligns every shard: a linear layout that cuts a tile into
// part-word shards holds more than its elements.
TEST(ShardMeasures, LinearTilesCountEveryShardWordRounded) {
    struct Row {
        TensorShape shape;
        Precision precision;
        std::uint64_t bytes;
    };
    // 24 elements in grains of 4 over 2 tiles: 12 on each, cut by [.., 3, 1]
    // into single elements, by [.., 4] into whole grains.
    const std::vector<Row> rows = {
        {{8, 3, 1}, Precision::f16(), 12 * 4},
        {{8, 3, 1}, Precision::f8f143(0), 12 * 4},
        {{8, 3, 1}, Precision::f32(), 12 * 4},
        {{6, 4}, Precision::f16(), 12 * 2},
        {{6, 4}, Precision::f8f143(0), 12},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(fmt::format("{} {}", row.shape, row.precision));
        const TensorType tensor(row.shape, row.precision, Layout::logical_linear(2, 4));
        EXPECT_EQ(maximum_shard_bytes(tensor), row.bytes);
        // Asked again, from the kept answer.
        EXPECT_EQ(maximum_shard_bytes(tensor), row.bytes);
    }
}

// The largest tile of a linear layout as placement lays it out: every shard
// it lists word-rounded, or its elements where they take more.
std::uint64_t listed_linear_tile_bytes(const TensorType& tensor) {
    const auto resolved = tensor.format.layout.resolve(tensor.shape);
    if (!resolved) return max;
    const std::uint64_t element = tensor.format.precision.bytes();
    std::vector<std::uint64_t> tiles(resolved->tile_count(), 0);
    for (const ResolvedShard& shard : resolved->shard_extents())
        tiles.at(shard.tile) += (shard.extents.logical_elements() * element + 3) / 4 * 4;
    return std::max(*std::ranges::max_element(tiles), resolved->maximum_tile_elements() * element);
}

TEST(ShardMeasures, LinearTilesCountedFromTheirRowPiecesAsTheShardsList) {
    const std::vector<TensorShape> shapes = {{24},      {8, 3, 1}, {6, 4},    {7, 8},
                                             {5, 7, 4}, {2, 9, 4}, {40, 3},   {3, 2, 2, 10},
                                             {16, 6},   {4, 1, 6}, {9, 5, 8}, {3, 11, 16}};
    std::size_t compared = 0;
    for (const Precision precision : {Precision::f8f143(0), Precision::f16(), Precision::f32()}) {
        const auto grain = static_cast<std::uint32_t>(8 / precision.bytes());
        for (const TensorShape& shape : shapes) {
            for (const std::uint16_t tiles : {1, 2, 3, 4, 5, 7}) {
                const TensorType tensor(shape, precision, Layout::logical_linear(tiles, grain));
                if (!tensor.format.layout.resolve(shape)) continue;
                EXPECT_EQ(maximum_shard_bytes(tensor), listed_linear_tile_bytes(tensor))
                    << fmt::format("{} {} over {} tiles", shape, precision, tiles);
                ++compared;
            }
        }
    }
    EXPECT_GT(compared, 100u);
}

TEST(ShardMeasures, LinearTilesOfAHugeTensorAreCountedWithoutListingTheirShards) {
    // 817,889,280 F16 elements in grains of 4 over 5 tiles, 163,577,856 on
    // each: tile 2 starts at column 52 of row 5,033,164, holds 13 elements
    // there, 2,516,582 whole rows of 65 and 13 elements of the next row, each
    // piece word-rounded (28, 132 and 28 bytes); every other tile has one
    // piece of an odd length, not two.
    const TensorType tensor({128, 384, 256, 65}, Precision::f16(), Layout::logical_linear(5, 4));
    EXPECT_EQ(maximum_shard_bytes(tensor), 28 + 2516582u * 132 + 28);
}

// `order` with axis `from_end` cut into equal shards over `tiles` tiles.
Layout cut(ElementOrder order, std::uint16_t from_end, std::uint16_t tiles,
           MemoryClass memory_class = MemoryClass::Standard) {
    return Layout{std::move(order), TensorTiling::sharded(TensorAxis::from_end(from_end), tiles),
                  memory_class};
}

ElementOrder blocks_64x16() {
    return ElementOrder::block_major(BlockMajorOrder::matrix(64, 16));
}

ElementOrder transposed_blocks_64x16() {
    return ElementOrder::block_major(BlockMajorOrder::transposed_matrix(64, 16));
}

// The heads over as many tiles in `order`, head columns padded to blocks of `column_block`.
Layout heads_over_tiles(ElementOrder order, std::uint16_t heads, std::uint32_t column_block) {
    std::vector<AxisTiling> axes = {
        AxisTiling(TensorAxis::from_end(3), heads, 1, Padding::Reject),
        AxisTiling(TensorAxis::from_end(1), 1, column_block, Padding::Zero)};
    return Layout{std::move(order), TensorTiling{heads, 1, std::move(axes)}, MemoryClass::Standard};
}

Layout in_class(Layout layout, MemoryClass memory_class) {
    layout.memory_class = memory_class;
    return layout;
}

// A tile's own input and output shards plus the whole input shards landing
// on it, beyond the largest input and output shards. Unless said otherwise
// x is F32 cut by rows into two shards on tiles 0 and 1, and head h of the
// result lies on tile h; the landing tile is the only one needing more.
TEST(SplitLandingBytes, CountsWhatTheLandingTileHoldsBeyondTheLargestShards) {
    const Precision f32 = Precision::f32();
    struct Case {
        const char* name;
        TensorType input;
        TensorType output;
        std::uint64_t bytes;
    };
    const std::vector<Case> cases = {
        // x on tile 0 alone, padded to 256 x 256 (262144 bytes); head 1
        // (256 x 112, 114688 bytes) on tile 1 receives all of x: exactly the
        // two largest shards.
        {"whole input landing where only a head lies",
         TensorType({1, 208, 208}, f32, Layout::block_major_matrix(64, 1)),
         TensorType({2, 208, 104}, f32, Layout::attention_key(2, 1)), 0},
        // Shards of x 64 x 48 (12288 bytes), heads 128 x 32 padded (16384).
        // Two orders: each tile holds a shard of both and receives the
        // other's input shard, 12288 more.
        {"two orders", TensorType({1, 128, 48}, f32, cut(blocks_64x16(), 2, 2)),
         TensorType({2, 128, 24}, f32, Layout::attention_key(2, 1)), 12288},
        // One order: head 1 starts at column 24, 8 into a 16-column block of
        // x's shard on tile 0 but at a block's edge of its own, so that
        // shard lands on tile 1. Head 0's rows 64.. start at a row block of both.
        {"one order, head inside a column block",
         TensorType({1, 128, 48}, f32, cut(blocks_64x16(), 2, 2)),
         TensorType({2, 128, 24}, f32, Layout::attention_block_major_key_value(2, 1)), 12288},
        // Head 1 at column 32: every piece is paired as stored.
        {"one order, heads at block edges",
         TensorType({1, 128, 64}, f32, cut(blocks_64x16(), 2, 2)),
         TensorType({2, 128, 32}, f32, Layout::attention_block_major_key_value(2, 1)), 0},
        // Transposed blocks repeat every 64 columns and 16 rows: head 1 at
        // column 96 is 32 into a block. Shards 64 x 192 (49152), heads 128 x
        // 128 padded (65536).
        {"one transposed order, head inside a block of 64 columns",
         TensorType({1, 128, 192}, f32, cut(transposed_blocks_64x16(), 2, 2)),
         TensorType({2, 128, 96}, f32, heads_over_tiles(transposed_blocks_64x16(), 2, 64)), 49152},
        // The matrix unit's right operand order repeats every 8 F32 columns:
        // head 1 at column 20 lies 4 into one; at column 24 at an edge.
        // Shards 32 x 40 (5120), heads 64 x 32 padded (8192).
        {"one matrix-unit order, head inside a panel",
         TensorType({1, 64, 40}, f32, cut(ElementOrder::amp(AmpOrder::TransposedRight), 2, 2)),
         TensorType({2, 64, 20}, f32, Layout::attention_key(2, 1)), 5120},
        {"one matrix-unit order, heads at panel edges",
         TensorType({1, 64, 48}, f32, cut(ElementOrder::amp(AmpOrder::TransposedRight), 2, 2)),
         TensorType({2, 64, 24}, f32, Layout::attention_key(2, 1)), 0},
        // Part-word elements: every remote piece may land. Shards 64 x 64
        // (8192), heads 128 x 32 (8192).
        {"one order, part-word elements",
         TensorType({1, 128, 64}, Precision::f16(), cut(blocks_64x16(), 2, 2)),
         TensorType({2, 128, 32}, Precision::f16(), Layout::attention_block_major_key_value(2, 1)),
         8192},
        // x cut by columns: head 0 on tile 0, head 1 on tile 1 (8192 bytes
        // each). The result in 16-element grains over 3 tiles: 86, 85 and 85
        // grains (5504, 5440, 5440 bytes). Tile 1 holds head 0's rows 43..
        // and head 1's rows ..22 and receives tile 0's shard: 8192 + 5440 +
        // 8192 against 8192 + 5504. Tile 2 receives tile 1's shard, 64 short.
        {"one memory class", TensorType({1, 64, 64}, f32, cut(blocks_64x16(), 1, 2)),
         TensorType({2, 64, 32}, f32, Layout::logical_linear(3, 16)), 8128},
        // Copies in another class than the output's count beside the input alone.
        {"two memory classes", TensorType({1, 64, 64}, f32, cut(blocks_64x16(), 1, 2)),
         TensorType({2, 64, 32}, f32,
                    in_class(Layout::logical_linear(3, 16), MemoryClass::Interleaved)),
         8192},
        {"not a split", TensorType({1, 128, 48}, f32, cut(blocks_64x16(), 2, 2)),
         TensorType({2, 128, 20}, f32, Layout::attention_key(2, 1)), max},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(split_landing_bytes(c.input, c.output), c.bytes);
        // Asked again, from the kept answer.
        EXPECT_EQ(split_landing_bytes(c.input, c.output), c.bytes);
    }
}

// F16 micro panels hold two elements of a word along the columns in the
// matrix unit's Left and TransposedRight orders: x [1, 1568, 120] cut by rows
// over 11 tiles moves to heads of even widths as panels, and to heads of 15
// columns, which cut words, by landing whole x shards.
TEST(SplitMovesMicroPanels, OnlyWherePiecesAreWholeWords) {
    const Precision f16 = Precision::f16();
    const TensorType x({1, 1568, 120}, f16, Layout::amp_left_result(11));
    const ElementOrder right = ElementOrder::amp(AmpOrder::TransposedRight);
    struct Case {
        const char* name;
        TensorType input;
        TensorType output;
        bool moves;
    };
    const std::vector<Case> cases = {
        {"heads of 20 columns", x, TensorType({6, 1568, 20}, f16, heads_over_tiles(right, 6, 16)),
         true},
        {"heads of 15 columns", x, TensorType({8, 1568, 15}, f16, heads_over_tiles(right, 8, 16)),
         false},
        {"panels stored unlike", x,
         TensorType({6, 1568, 20}, f16, heads_over_tiles(blocks_64x16(), 6, 16)), false},
        {"F32", TensorType({1, 1568, 120}, Precision::f32(), Layout::amp_left_result(11)),
         TensorType({6, 1568, 20}, Precision::f32(), heads_over_tiles(right, 6, 16)), false},
        {"not a split", x, TensorType({8, 1568, 16}, f16, heads_over_tiles(right, 8, 16)), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(split_moves_micro_panels(c.input, c.output), c.moves);
        // Asked again, from the kept answer.
        EXPECT_EQ(split_moves_micro_panels(c.input, c.output), c.moves);
    }
}

// A row-major source lands only pieces whose runs are not whole words: each
// widened along its rows by less than a word where that makes them whole
// words, else its whole shard. F16 x is cut by rows, the result by heads.
TEST(SplitLandingBytes, RowMajorSourcesLandPiecesThatAreNotWholeWords) {
    const Precision f16 = Precision::f16();
    const Layout by_rows = cut(ElementOrder::row_major(), 2, 4);
    const Layout by_batch = cut(ElementOrder::row_major(), 3, 4);
    struct Case {
        const char* name;
        TensorType input;
        TensorType output;
        std::uint64_t bytes;
    };
    const std::vector<Case> cases = {
        // Tile t holds row t of each matrix (4 x 127, 1016 bytes) and the
        // result of matrix t (1016 bytes). A row of 127 elements cannot widen
        // to whole words inside itself: each tile receives three whole shards.
        {"rows ending inside words", TensorType({4, 4, 127}, f16, by_rows),
         TensorType({4, 4, 127}, f16, by_batch), 3 * 1016},
        {"rows of whole words", TensorType({4, 4, 128}, f16, by_rows),
         TensorType({4, 4, 128}, f16, by_batch), 0},
        // Two heads of 65 columns; x's rows 0..4 on tile 0 (4 x 130, 1040
        // bytes), each head on a tile of its own (8 x 65, 1040 bytes). Head 1
        // reads its 65 columns from column 65 of tile 0, 130 bytes into a
        // row: widened by a column before, 4 x 66 (528 bytes) land. Head 0's
        // rows on tile 1 widen by a column after.
        {"pieces widened inside their rows",
         TensorType({1, 8, 130}, f16, cut(ElementOrder::row_major(), 2, 2)),
         TensorType({2, 8, 65}, f16, cut(ElementOrder::row_major(), 3, 2)), 528},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(split_landing_bytes(c.input, c.output), c.bytes);
    }
}

TEST(GemmPartialTensor, ParallelReductionLaysTheOutputOverTheComputeGrid) {
    const TensorShape shape{64, 96};
    const Layout left = Layout::amp_left(64, 6);
    const Layout transposed_left =
        Layout::amp_transposed_left_result_grid(64, 6, 2, 3, GridOrder::RowsFast);
    const Layout row_major = Layout::row_sharded(6);
    struct Case {
        GemmOrientation orientation;
        Layout output;
        Layout expected;
    };
    const Case cases[] = {
        {GemmOrientation::Normal, left,
         Layout::amp_left_result_grid(32, 6, 2, 3, GridOrder::ColumnsFast)},
        {GemmOrientation::Normal, row_major,
         Layout::amp_output_grid(32, 6, 2, 3, GridOrder::ColumnsFast)},
        {GemmOrientation::Swapped, transposed_left,
         Layout::amp_transposed_left_result_grid(32, 6, 2, 3, GridOrder::ColumnsFast)},
        {GemmOrientation::Swapped, left,
         Layout::amp_transposed_output_grid(32, 6, 2, 3, GridOrder::ColumnsFast)},
    };
    for (const Case& c : cases) {
        const TensorType output(shape, Precision::f32(), c.output);
        const TensorType partial =
            gemm_partial_tensor(blocked_gemm(c.orientation, parallel(2, 3)), output);
        EXPECT_EQ(partial, TensorType(shape, Precision::f32(), c.expected))
            << name(c.orientation) << " " << fmt::format("{}", c.output);
    }

    const TensorType output(shape, Precision::f16(), left);
    EXPECT_EQ(gemm_partial_tensor(blocked_gemm(GemmOrientation::Normal, parallel(300, 300)), output)
                  .format.layout.tiling.tile_count,
              65535);
}

TEST(GemmPartialTensor, OtherDispatchesKeepTheOutput) {
    const TensorType output({64, 96}, Precision::f16(), Layout::amp_left(64, 6));
    EXPECT_EQ(
        gemm_partial_tensor(
            blocked_gemm(GemmOrientation::Swapped, GemmDistribution::OutputStationary{}), output),
        output);
    EXPECT_EQ(gemm_partial_tensor(OperatorDispatch::Pointwise{TileKernelSpec::Gelu{}}, output),
              output);
    EXPECT_EQ(gemm_partial_tensor(OperatorDispatch::SplitHeads{}, output), output);
}

}  // namespace
}  // namespace zelk::codegen::estimate
