/*
 * Checks the layout presets from two sides. The first tests compare presets with layouts written
 * out by hand, which fixes the order of entries, the strides and the memory class. The later ones
 * resolve presets against concrete shapes and ask which index range a tile owns, so they test the
 * resulting tile numbering rather than its description. In between, oversized partition counts are
 * followed until resolution rejects them.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "zelk/codegen/layout/format.hpp"
#include "zelk/codegen/layout/resolve.hpp"

namespace zelk::codegen {
namespace {

// Lets a test run once for each tile numbering order.
constexpr GridOrder grid_orders[] = {GridOrder::ColumnsFast, GridOrder::RowsFast};

// Without a stride argument the entry's stride stays unset, which is a different expectation from
// an explicit stride of 1.
AxisTiling entry(std::uint16_t from_end, std::uint16_t partitions, std::uint32_t block,
                 Padding padding, std::optional<std::uint16_t> stride = std::nullopt) {
    AxisTiling tiling(TensorAxis::from_end(from_end), partitions, block, padding);
    if (stride) tiling = tiling.with_tile_stride(*stride);
    return tiling;
}

Layout layout(ElementOrder order, MemoryClass memory_class, std::uint16_t tile_count,
              std::uint16_t replicas, std::vector<AxisTiling> axes) {
    return {order, {tile_count, replicas, std::move(axes)}, memory_class};
}

ElementOrder amp(AmpOrder order) {
    return ElementOrder::amp(order);
}
ElementOrder matrix(std::uint16_t row_block) {
    // The column block is written as a literal, so changing the block used by the presets shows up
    // as a failure here.
    return ElementOrder::block_major(BlockMajorOrder::matrix(row_block, 16));
}

constexpr auto Reject = Padding::Reject;
constexpr auto Zero = Padding::Zero;
constexpr auto Standard = MemoryClass::Standard;
constexpr auto Interleaved = MemoryClass::Interleaved;
constexpr auto ColumnsFast = GridOrder::ColumnsFast;
constexpr auto RowsFast = GridOrder::RowsFast;

// Compares whole layouts, so a reordered entry fails even where the tile numbering would come out
// the same.
TEST(LayoutPresets, EntriesAndStridesAreExactlyTheNamedOnes) {
    struct Case {
        std::string name;
        Layout actual;
        Layout expected;
    };
    const ElementOrder row_major = ElementOrder::row_major();
    // The arguments mostly differ from one another so that exchanged factors are noticed: with 3
    // heads and 5 partitions, a stride taken from the wrong one would be 5 instead of 3.
    const std::vector<Case> cases = {
        {"logical_linear",
         Layout::logical_linear(4, 32),
         {row_major, TensorTiling::linear(4, 32), Standard}},
        {"with_retained_order_linear_ownership",
         Layout::with_retained_order_linear_ownership(
             Layout::amp_output_grid(32, 4, 2, 2, RowsFast), 6, 16),
         {amp(AmpOrder::Output), TensorTiling::linear(6, 16), Interleaved}},
        {"row_sharded", Layout::row_sharded(4),
         layout(row_major, Standard, 4, 1, {entry(2, 4, 1, Reject)})},
        {"attention_query", Layout::attention_query(3, 5),
         layout(amp(AmpOrder::Left), Standard, 15, 1,
                {entry(2, 5, 1, Reject, 3), entry(3, 3, 1, Reject, 1), entry(1, 1, 16, Zero)})},
        {"attention_output", Layout::attention_output(3, 5),
         layout(row_major, Standard, 15, 1,
                {entry(2, 5, 1, Reject, 3), entry(3, 3, 1, Reject, 1), entry(1, 1, 16, Zero)})},
        {"attention_key", Layout::attention_key(3, 5),
         layout(amp(AmpOrder::TransposedRight), Standard, 15, 1,
                {entry(3, 3, 1, Reject, 1), entry(2, 5, 64, Zero, 3), entry(1, 1, 16, Zero)})},
        {"attention_block_major_key_value", Layout::attention_block_major_key_value(3, 5),
         layout(matrix(64), Standard, 15, 1,
                {entry(3, 3, 1, Reject, 1), entry(2, 5, 64, Zero, 3), entry(1, 1, 16, Zero)})},
        {"amp_left", Layout::amp_left(32, 4),
         layout(amp(AmpOrder::Left), Standard, 4, 1,
                {entry(2, 4, 1, Reject), entry(1, 1, 32, Zero)})},
        {"block_major_matrix", Layout::block_major_matrix(32, 4),
         layout(matrix(32), Standard, 4, 1, {entry(1, 4, 64, Zero, 1), entry(2, 1, 32, Zero)})},
        {"amp_output", Layout::amp_output(4),
         layout(amp(AmpOrder::Output), Interleaved, 4, 1,
                {entry(2, 4, 1, Reject), entry(1, 1, 64, Zero)})},
        {"amp_left_result", Layout::amp_left_result(4),
         layout(amp(AmpOrder::Left), Interleaved, 4, 1,
                {entry(2, 4, 1, Reject), entry(1, 1, 64, Zero)})},
        {"amp_left_grid ColumnsFast", Layout::amp_left_grid(64, 8, 4, 2, ColumnsFast),
         layout(amp(AmpOrder::Left), Standard, 8, 2,
                {entry(2, 4, 1, Reject, 2), entry(1, 1, 64, Zero)})},
        {"amp_left_grid RowsFast", Layout::amp_left_grid(64, 8, 4, 2, RowsFast),
         layout(amp(AmpOrder::Left), Standard, 8, 2,
                {entry(2, 4, 1, Reject, 1), entry(1, 1, 64, Zero)})},
        {"amp_left_parallel_grid", Layout::amp_left_parallel_grid(32, 12, 2, 3, 2),
         layout(amp(AmpOrder::Left), Standard, 12, 3,
                {entry(1, 2, 32, Zero), entry(2, 2, 1, Reject)})},
        {"amp_transposed_left_parallel_grid",
         Layout::amp_transposed_left_parallel_grid(32, 12, 2, 3, 2),
         layout(amp(AmpOrder::TransposedLeft), Standard, 12, 3,
                {entry(2, 2, 32, Zero), entry(1, 2, 1, Reject)})},
        {"block_major_matrix_grid ColumnsFast",
         Layout::block_major_matrix_grid(32, 48, 6, 2, 3, ColumnsFast),
         layout(matrix(32), Standard, 6, 2, {entry(2, 1, 32, Zero), entry(1, 3, 48, Zero, 1)})},
        {"block_major_matrix_grid RowsFast",
         Layout::block_major_matrix_grid(32, 48, 6, 2, 3, RowsFast),
         layout(matrix(32), Standard, 6, 2, {entry(2, 1, 32, Zero), entry(1, 3, 48, Zero, 2)})},
        {"block_major_matrix_storage",
         Layout::block_major_matrix_storage(16, 64, 4, 2, 3, Interleaved),
         layout(matrix(16), Interleaved, 24, 3, {entry(1, 4, 64, Zero, 1), entry(2, 2, 16, Zero)})},
        {"transposed_block_major_matrix_storage",
         Layout::transposed_block_major_matrix_storage(16, 64, 4, 2, 3, Standard),
         layout(ElementOrder::block_major(BlockMajorOrder::transposed_matrix(16, 16)), Standard, 24,
                3, {entry(2, 4, 64, Zero, 1), entry(1, 2, 16, Zero)})},
        {"amp_output_grid ColumnsFast", Layout::amp_output_grid(32, 6, 2, 3, ColumnsFast),
         layout(amp(AmpOrder::Output), Interleaved, 6, 1,
                {entry(1, 3, 32, Zero, 1), entry(2, 2, 1, Reject, 3)})},
        {"amp_output_grid RowsFast", Layout::amp_output_grid(32, 6, 2, 3, RowsFast),
         layout(amp(AmpOrder::Output), Interleaved, 6, 1,
                {entry(1, 3, 32, Zero, 2), entry(2, 2, 1, Reject, 1)})},
        {"amp_left_result_grid", Layout::amp_left_result_grid(32, 6, 2, 3, RowsFast),
         layout(amp(AmpOrder::Left), Interleaved, 6, 1,
                {entry(1, 3, 32, Zero, 2), entry(2, 2, 1, Reject, 1)})},
        {"amp_transposed_output_grid ColumnsFast",
         Layout::amp_transposed_output_grid(32, 6, 2, 3, ColumnsFast),
         layout(amp(AmpOrder::TransposedOutput), Interleaved, 6, 1,
                {entry(2, 3, 32, Zero, 1), entry(1, 2, 1, Reject, 3)})},
        {"amp_transposed_left_result_grid RowsFast",
         Layout::amp_transposed_left_result_grid(32, 6, 2, 3, RowsFast),
         layout(amp(AmpOrder::TransposedLeft), Interleaved, 6, 1,
                {entry(2, 3, 32, Zero, 2), entry(1, 2, 1, Reject, 1)})},
        {"amp_output_replicated_grid", Layout::amp_output_replicated_grid(6, 2, 3),
         layout(amp(AmpOrder::Output), Interleaved, 6, 3,
                {entry(2, 2, 1, Reject), entry(1, 1, 64, Zero)})},
    };
    // EXPECT instead of ASSERT lets the remaining cases run after a mismatch, and the name tells
    // which preset failed.
    for (const Case& c : cases) EXPECT_EQ(c.actual, c.expected) << c.name;

    // Returns a bare tiling, without the feature entry that attention_query appends, so it is
    // checked outside the table.
    EXPECT_EQ(Layout::attention_tiling(3, 5),
              (TensorTiling{15, 1, {entry(2, 5, 1, Reject, 3), entry(3, 3, 1, Reject, 1)}}));
}

// With one column, the row stride is 1 in both orders, so the grid order makes no difference to
// the tile numbers.
TEST(LayoutPresets, GridsWithOneColumnAndOneRowPerTileAreThePlainLayouts) {
    for (GridOrder order : grid_orders) {
        SCOPED_TRACE(fmt::format("{}", order));
        EXPECT_EQ(Layout::amp_left_grid(64, 8, 8, 1, order), Layout::amp_left(64, 8));
        EXPECT_EQ(Layout::amp_output_grid(64, 8, 8, 1, order), Layout::amp_output(8));
        // Reaches the plain form indirectly: the output grid takes its shortcut first, then the
        // element order is replaced.
        EXPECT_EQ(Layout::amp_left_result_grid(64, 8, 8, 1, order), Layout::amp_left_result(8));
        // Another block keeps the grid form, column entry first.
        EXPECT_NE(Layout::amp_output_grid(32, 8, 8, 1, order).tiling.axes,
                  Layout::amp_output(8).tiling.axes);
        // The transposed grids never take the shortcut: their strides stay explicit.
        for (const AxisTiling& axis :
             Layout::amp_transposed_output_grid(64, 8, 8, 1, order).tiling.axes)
            EXPECT_TRUE(axis.tile_stride.has_value());
    }
    // Repeats the block check on whole layouts, not just on their axis entries.
    EXPECT_NE(Layout::amp_output_grid(32, 8, 8, 1, ColumnsFast), Layout::amp_output(8));
    // One replica leaves a single owner for each row partition, which is what the plain output
    // layout describes.
    EXPECT_EQ(Layout::amp_output_replicated_grid(8, 8, 1), Layout::amp_output(8));
    // The same 8 tiles as a 4 x 2 grid hold 4 row partitions in 2 replicas instead of 8 partitions
    // in one.
    EXPECT_NE(Layout::amp_left_grid(64, 8, 4, 2, ColumnsFast), Layout::amp_left(64, 8));
}

// The two kinds of preset signal a count beyond 16 bits differently: attention layouts clamp it to
// 65535, storage layouts set it to 0. Either way the layout is still built and the error appears
// on resolve.
TEST(LayoutPresets, OversizedTileCountsFailResolution) {
    const Layout key = Layout::attention_key(300, 300);
    EXPECT_EQ(key.tiling.tile_count, 65535);
    // The implied count is the true 300 x 300 = 90000, held in 32 bits, so it cannot match the
    // clamped 65535.
    EXPECT_EQ(key.resolve({1, 1, 1}).error(),
              (LayoutError{LayoutError::TileCountMismatch{65535, 90000}}));
    EXPECT_EQ(Layout::attention_tiling(300, 300).tile_count, 65535);

    // 256 x 256 = 65536 is one more than a 16-bit count can hold.
    const Layout storage = Layout::block_major_matrix_storage(16, 64, 256, 256, 1, Standard);
    EXPECT_EQ(storage.tiling.tile_count, 0);
    EXPECT_EQ(storage.resolve({64, 64}).error(), LayoutError{LayoutError::EmptyTileGroup{}});
    // 256 x 255 fits 16 bits; the copies then overflow it.
    EXPECT_EQ(Layout::block_major_matrix_storage(16, 64, 256, 255, 1, Standard).tiling.tile_count,
              65280);
    // The first product, 65280, still fits; doubling it for two copies gives 130560 and turns the
    // count into 0.
    EXPECT_EQ(Layout::transposed_block_major_matrix_storage(16, 64, 256, 255, 2, Standard)
                  .tiling.tile_count,
              0);
}

// Row partition i and column partition j of every operand of an R x C grid
// meet on tile i x C + j (ColumnsFast) or j x R + i (RowsFast).
TEST(LayoutPresets, GridOperandsMeetOnTheTileOfTheirGridPosition) {
    constexpr std::uint32_t rows = 4;      // output rows per row partition
    constexpr std::uint32_t columns = 32;  // output columns per column partition
    constexpr std::uint16_t inner = 64;
    // Neither grid is square, so mixing up R and C changes the strides and fails. Both have 6
    // tiles.
    for (const auto& [r, c] : {std::pair<std::uint16_t, std::uint16_t>{2, 3}, {3, 2}}) {
        const auto tiles = static_cast<std::uint16_t>(r * c);
        for (GridOrder order : grid_orders) {
            SCOPED_TRACE(fmt::format("{} x {} {}", r, c, order));
            // The extents are exact multiples of the partition sizes, so no range is shortened or
            // padded: a 2 x 3 grid resolves an 8 x 96 output.
            const auto output = Layout::amp_output_grid(columns, tiles, r, c, order)
                                    .resolve({r * rows, c * columns});
            // Same grid with the shape turned round: output columns are axis 0 and rows axis 1.
            const auto transposed = Layout::amp_transposed_output_grid(columns, tiles, r, c, order)
                                        .resolve({c * columns, r * rows});
            const auto left =
                Layout::amp_left_grid(inner, tiles, r, c, order).resolve({r * rows, inner});
            const auto weights = Layout::block_major_matrix_grid(inner, columns, tiles, r, c, order)
                                     .resolve({inner, c * columns});
            // The results are dereferenced below, so a failed resolve has to end the test here.
            ASSERT_TRUE(output && transposed && left && weights);
            for (std::uint16_t i = 0; i < r; ++i) {
                for (std::uint16_t j = 0; j < c; ++j) {
                    // In the 2 x 3 grid, row 1 and column 0 meet on tile 3 with ColumnsFast and on
                    // tile 1 with RowsFast.
                    const auto tile =
                        static_cast<std::uint16_t>(order == ColumnsFast ? i * c + j : j * r + i);
                    // Ranges run from the first index to one past the last: row partition 1 covers
                    // 4 up to 8.
                    const AxisRange row_range{i * rows, (i + 1) * rows};
                    const AxisRange column_range{j * columns, (j + 1) * columns};
                    EXPECT_EQ(output->tile_axis_range(tile, 0), row_range) << tile;
                    EXPECT_EQ(output->tile_axis_range(tile, 1), column_range) << tile;
                    EXPECT_EQ(transposed->tile_axis_range(tile, 0), column_range) << tile;
                    EXPECT_EQ(transposed->tile_axis_range(tile, 1), row_range) << tile;
                    // Rows are the split axis of the left operand; the grid columns hold replicas
                    // of it. The weights are the reverse, so just their column range depends on
                    // the grid position.
                    EXPECT_EQ(left->tile_axis_range(tile, 0), row_range) << tile;
                    EXPECT_EQ(weights->tile_axis_range(tile, 1), column_range) << tile;
                }
            }
        }
    }
}

// Without explicit strides the replicas take the fastest tile numbers.
TEST(LayoutPresets, ParallelGridsAndStorageNumberTilesAsDocumented) {
    // The inner count differs from the other two, so a stride built from the wrong factor is
    // noticed.
    constexpr std::uint16_t r = 2, k = 3, c = 2;
    // 12 tiles over an 8 x 48 operand: 4 rows per row partition and 16 inner elements per inner
    // partition.
    const auto left =
        Layout::amp_left_parallel_grid(16, r * k * c, r, c, k).resolve({r * 4, k * 16});
    ASSERT_TRUE(left);
    for (std::uint16_t tile = 0; tile < r * k * c; ++tile) {
        // Undoes the numbering from the slowest part to the fastest. Tile 9 gives row 9 / 6 = 1
        // and inner 9 / 2 % 3 = 1, hence rows 4 to 8 and inner 16 to 32. The remainder 9 % 2 is
        // the replica, which does not affect the ranges.
        const std::uint32_t row = tile / (k * c);
        const std::uint32_t inner = tile / c % k;
        EXPECT_EQ(left->tile_axis_range(tile, 0), (AxisRange{row * 4, row * 4 + 4})) << tile;
        EXPECT_EQ(left->tile_axis_range(tile, 1), (AxisRange{inner * 16, inner * 16 + 16})) << tile;
    }

    constexpr std::uint16_t copies = 2;
    // 2 columns x 3 inner partitions x 2 copies make 12 tiles over a 48 x 128 matrix.
    const auto storage = Layout::block_major_matrix_storage(16, 64, c, k, copies, Standard)
                             .resolve({k * 16, c * 64});
    ASSERT_TRUE(storage);
    for (std::uint16_t tile = 0; tile < c * k * copies; ++tile) {
        // The copy number drops out of both formulas. Tiles 5 and 7 both give inner 1 and column
        // 1, so they hold the same shard, two tiles (one set of columns) apart.
        const std::uint32_t inner = tile / (copies * c);
        const std::uint32_t column = tile % c;
        EXPECT_EQ(storage->tile_axis_range(tile, 0), (AxisRange{inner * 16, inner * 16 + 16}))
            << tile;
        EXPECT_EQ(storage->tile_axis_range(tile, 1), (AxisRange{column * 64, column * 64 + 64}))
            << tile;
    }
}

}  // namespace
}  // namespace zelk::codegen
