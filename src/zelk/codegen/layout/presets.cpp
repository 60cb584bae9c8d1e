// The named layouts operators build their operands from.

#include <algorithm>
#include <utility>
#include <vector>

#include "zelk/codegen/layout/format.hpp"
#include "zelk/support/checked.hpp"

namespace zelk::codegen {

namespace {

// Block of the head (feature) axis of attention operands and the column block
// of every block-major preset.
constexpr std::uint16_t feature_block = 16;
// Block of the attention key rows and of the output columns of the matrix unit.
constexpr std::uint16_t wide_block = 64;

// Widening before the multiply keeps the product exact, since 65535 x 65535 still fits 32 bits.
// Clamping beats wrapping: 300 x 300 = 90000 would wrap to 24464, a believable count, whereas
// 65535 disagrees with the partitions and resolution reports TileCountMismatch.
std::uint16_t saturating_product(std::uint16_t a, std::uint16_t b) {
    return static_cast<std::uint16_t>(std::min<std::uint32_t>(std::uint32_t{a} * b, 65535));
}

// Axes are counted from the innermost, so 1 is the last axis and 2 the one before it. The tile
// stride stays unset unless the caller adds one; unset strides are derived from the replicas and
// the entries listed earlier, which makes the order of entries matter.
AxisTiling entry(std::uint16_t from_end, std::uint16_t partitions, std::uint32_t block_size,
                 Padding padding) {
    return AxisTiling(TensorAxis::from_end(from_end), partitions, block_size, padding);
}

// Stores the tile count as given. It has to agree with the replicas times the partitions of the
// entries, which is checked when the layout is resolved.
Layout layout(ElementOrder order, MemoryClass memory_class, std::uint16_t tile_count,
              std::uint16_t replicas, std::vector<AxisTiling> axes) {
    return {std::move(order), TensorTiling{tile_count, replicas, std::move(axes)}, memory_class};
}

// The strides that number grid position (row i, column j) of an R x C grid as
// tile i x C + j (ColumnsFast) or j x R + i (RowsFast).
std::uint16_t row_stride(GridOrder order, std::uint16_t column_partitions) {
    // In a 2 x 3 grid, position (1, 0) is tile 3 with ColumnsFast, a full row of three tiles
    // further on, and tile 1 with RowsFast.
    return order == GridOrder::RowsFast ? 1 : column_partitions;
}
std::uint16_t column_stride(GridOrder order, std::uint16_t row_partitions) {
    // In the same 2 x 3 grid, position (0, 1) is tile 1 with ColumnsFast and tile 2 with RowsFast.
    return order == GridOrder::RowsFast ? row_partitions : 1;
}

// column_partitions x inner_partitions x copies, or 0 when a step exceeds 16 bits.
std::uint16_t storage_tile_count(std::uint16_t column_partitions, std::uint16_t inner_partitions,
                                 std::uint16_t copies) {
    const auto weights = support::checked_mul(column_partitions, inner_partitions);
    // Zero marks the overflow and makes resolution fail with EmptyTileGroup. 256 x 256 = 65536
    // already ends here; 256 x 255 = 65280 passes, but two copies of it do not.
    if (!weights) return 0;
    return support::checked_mul(*weights, copies).value_or(0);
}

// Works on its own copy and changes nothing but the element order, so the tiling and the memory
// class of the source layout survive.
Layout with_order(Layout layout, AmpOrder order) {
    layout.order = ElementOrder::amp(order);
    return layout;
}

}  // namespace

Layout Layout::logical_linear(std::uint16_t tile_count, std::uint32_t grain) {
    return {ElementOrder::row_major(), TensorTiling::linear(tile_count, grain),
            MemoryClass::Standard};
}

// Drops the source's tiling entirely, replicas and strides included, and keeps its element order
// and memory class. An Interleaved output grid on 4 tiles can so become an Interleaved linear
// layout on 6.
Layout Layout::with_retained_order_linear_ownership(const Layout& layout, std::uint16_t tile_count,
                                                    std::uint32_t grain) {
    return {layout.order, TensorTiling::linear(tile_count, grain), layout.memory_class};
}

Layout Layout::row_sharded(std::uint16_t tile_count) {
    return layout(ElementOrder::row_major(), MemoryClass::Standard, tile_count, 1,
                  {entry(2, tile_count, 1, Padding::Reject)});
}

// Numbers tiles as query partition x heads + head. With 3 heads and 5 query partitions, head 2 of
// partition 4 sits on tile 4 x 3 + 2 = 14, the last of 15. The feature axis gets no entry here.
TensorTiling Layout::attention_tiling(std::uint16_t heads, std::uint16_t query_partitions) {
    return {saturating_product(heads, query_partitions),
            1,
            {entry(2, query_partitions, 1, Padding::Reject).with_tile_stride(heads),
             entry(3, heads, 1, Padding::Reject).with_tile_stride(1)}};
}

Layout Layout::attention_query(std::uint16_t heads, std::uint16_t query_partitions) {
    TensorTiling tiling = attention_tiling(heads, query_partitions);
    // One partition adds no factor to the tile count, so the count taken from attention_tiling
    // stays right.
    tiling.axes.push_back(entry(1, 1, feature_block, Padding::Zero));
    return {ElementOrder::amp(AmpOrder::Left), std::move(tiling), MemoryClass::Standard};
}

// Uses the same numbering as attention_tiling, key partition x heads + head, so equal head and
// partition numbers of queries and keys land on the same tile. Both strides are explicit, so
// listing the heads first does not alter that.
Layout Layout::attention_key(std::uint16_t heads, std::uint16_t key_partitions) {
    return layout(ElementOrder::amp(AmpOrder::TransposedRight), MemoryClass::Standard,
                  saturating_product(heads, key_partitions), 1,
                  {entry(3, heads, 1, Padding::Reject).with_tile_stride(1),
                   entry(2, key_partitions, wide_block, Padding::Zero).with_tile_stride(heads),
                   entry(1, 1, feature_block, Padding::Zero)});
}

Layout Layout::attention_block_major_key_value(std::uint16_t heads, std::uint16_t key_partitions) {
    Layout key = attention_key(heads, key_partitions);
    // The 64 x 16 blocks match the row and feature blocks of the key tiling. Changing one without
    // the other would make element order and padding disagree.
    key.order = ElementOrder::block_major(BlockMajorOrder::matrix(wide_block, feature_block));
    return key;
}

// Shares the tiling of attention_query, so an output row lives on the tile of its query row; the
// elements are merely ordered row-major.
Layout Layout::attention_output(std::uint16_t heads, std::uint16_t query_partitions) {
    Layout query = attention_query(heads, query_partitions);
    query.order = ElementOrder::row_major();
    return query;
}

Layout Layout::amp_left(std::uint16_t inner, std::uint16_t tile_count) {
    return layout(ElementOrder::amp(AmpOrder::Left), MemoryClass::Standard, tile_count, 1,
                  {entry(2, tile_count, 1, Padding::Reject), entry(1, 1, inner, Padding::Zero)});
}

// One inner partition and one copy make the storage tile count equal to tile_count, with one
// column partition on each tile.
Layout Layout::block_major_matrix(std::uint16_t row_block, std::uint16_t tile_count) {
    return block_major_matrix_storage(row_block, wide_block, tile_count, 1, 1,
                                      MemoryClass::Standard);
}

Layout Layout::amp_output(std::uint16_t tile_count) {
    return layout(
        ElementOrder::amp(AmpOrder::Output), MemoryClass::Interleaved, tile_count, 1,
        {entry(2, tile_count, 1, Padding::Reject), entry(1, 1, wide_block, Padding::Zero)});
}

// Stays in Interleaved memory like the output it is derived from, whereas amp_left uses Standard.
Layout Layout::amp_left_result(std::uint16_t tile_count) {
    return with_order(amp_output(tile_count), AmpOrder::Left);
}

// Splits rows over the grid and repeats each row partition across the grid columns as replicas, so
// tile_count has to be row_partitions x column_partitions. For 4 x 2, row partition 1 is on tiles
// 2 and 3 with ColumnsFast, on 1 and 5 with RowsFast.
Layout Layout::amp_left_grid(std::uint16_t inner, std::uint16_t tile_count,
                             std::uint16_t row_partitions, std::uint16_t column_partitions,
                             GridOrder grid_order) {
    // The general form would carry an explicit stride of 1 where amp_left has none. Returning
    // amp_left makes the two compare equal.
    if (column_partitions == 1 && row_partitions == tile_count) return amp_left(inner, tile_count);
    // The row stride leaves the tile numbers of one grid row to the replicas.
    return layout(ElementOrder::amp(AmpOrder::Left), MemoryClass::Standard, tile_count,
                  column_partitions,
                  {entry(2, row_partitions, 1, Padding::Reject)
                       .with_tile_stride(row_stride(grid_order, column_partitions)),
                   entry(1, 1, inner, Padding::Zero)});
}

// Sets no strides, so the entry order fixes the numbering: column replicas run fastest, then inner
// partitions, then rows. Tile = (row x inner_partitions + inner) x column_partitions + column.
// Swapping the two entries would move data to other tiles.
Layout Layout::amp_left_parallel_grid(std::uint16_t inner, std::uint16_t tile_count,
                                      std::uint16_t row_partitions, std::uint16_t column_partitions,
                                      std::uint16_t inner_partitions) {
    return layout(ElementOrder::amp(AmpOrder::Left), MemoryClass::Standard, tile_count,
                  column_partitions,
                  {entry(1, inner_partitions, inner, Padding::Zero),
                   entry(2, row_partitions, 1, Padding::Reject)});
}

// Mirrors amp_left_parallel_grid with the two axes exchanged; inner still comes first, so a grid
// position keeps its tile number.
Layout Layout::amp_transposed_left_parallel_grid(std::uint16_t inner, std::uint16_t tile_count,
                                                 std::uint16_t row_partitions,
                                                 std::uint16_t column_partitions,
                                                 std::uint16_t inner_partitions) {
    return layout(ElementOrder::amp(AmpOrder::TransposedLeft), MemoryClass::Standard, tile_count,
                  column_partitions,
                  {entry(2, inner_partitions, inner, Padding::Zero),
                   entry(1, row_partitions, 1, Padding::Reject)});
}

// Splits columns over the grid and repeats each column partition for every row partition. In a 2 x
// 3 grid, column partition 1 is on tiles 1 and 4 with ColumnsFast, on 2 and 3 with RowsFast.
Layout Layout::block_major_matrix_grid(std::uint16_t inner, std::uint32_t output_column_block,
                                       std::uint16_t tile_count, std::uint16_t row_partitions,
                                       std::uint16_t column_partitions, GridOrder grid_order) {
    return layout(ElementOrder::block_major(BlockMajorOrder::matrix(inner, feature_block)),
                  MemoryClass::Standard, tile_count, row_partitions,
                  {entry(2, 1, inner, Padding::Zero),
                   entry(1, column_partitions, output_column_block, Padding::Zero)
                       .with_tile_stride(column_stride(grid_order, row_partitions))});
}

// With 4 column partitions, 2 inner partitions and 3 copies there are 24 tiles, and a shard's tile
// is inner x 12 + copy x 4 + column. The inner stride of 12 is derived, not set, so the column
// entry must stay first.
Layout Layout::block_major_matrix_storage(std::uint16_t inner_block,
                                          std::uint32_t output_column_block,
                                          std::uint16_t column_partitions,
                                          std::uint16_t inner_partitions, std::uint16_t copies,
                                          MemoryClass memory_class) {
    // Column stride 1 and inner stride copies x columns: the copies of one
    // weight shard lie `column_partitions` tiles apart.
    return layout(
        ElementOrder::block_major(BlockMajorOrder::matrix(inner_block, feature_block)),
        memory_class, storage_tile_count(column_partitions, inner_partitions, copies), copies,
        {entry(1, column_partitions, output_column_block, Padding::Zero).with_tile_stride(1),
         entry(2, inner_partitions, inner_block, Padding::Zero)});
}

// Same tile numbering as block_major_matrix_storage for a matrix stored with its axes exchanged:
// output columns are the second-last axis, inner the last.
Layout Layout::transposed_block_major_matrix_storage(
    std::uint16_t inner_block, std::uint32_t output_column_block, std::uint16_t column_partitions,
    std::uint16_t inner_partitions, std::uint16_t copies, MemoryClass memory_class) {
    return layout(
        ElementOrder::block_major(BlockMajorOrder::transposed_matrix(inner_block, feature_block)),
        memory_class, storage_tile_count(column_partitions, inner_partitions, copies), copies,
        {entry(2, column_partitions, output_column_block, Padding::Zero).with_tile_stride(1),
         entry(1, inner_partitions, inner_block, Padding::Zero)});
}

Layout Layout::amp_output_grid(std::uint32_t output_column_block, std::uint16_t tile_count,
                               std::uint16_t row_partitions, std::uint16_t column_partitions,
                               GridOrder grid_order) {
    // The block has to be part of this test because amp_output fixes it at 64; any other block
    // would be lost by the shortcut.
    if (output_column_block == wide_block && column_partitions == 1 && row_partitions == tile_count)
        return amp_output(tile_count);
    // No replicas: row and column partitions together give each tile its own grid cell. With 2 x 3
    // and RowsFast the strides are 1 for rows and 2 for columns, so cell (0, 2) is tile 4.
    return layout(ElementOrder::amp(AmpOrder::Output), MemoryClass::Interleaved, tile_count, 1,
                  {entry(1, column_partitions, output_column_block, Padding::Zero)
                       .with_tile_stride(column_stride(grid_order, row_partitions)),
                   entry(2, row_partitions, 1, Padding::Reject)
                       .with_tile_stride(row_stride(grid_order, column_partitions))});
}

Layout Layout::amp_left_result_grid(std::uint32_t output_column_block, std::uint16_t tile_count,
                                    std::uint16_t row_partitions, std::uint16_t column_partitions,
                                    GridOrder grid_order) {
    // The shortcut of amp_output_grid applies here too, giving the same value as amp_left_result.
    return with_order(amp_output_grid(output_column_block, tile_count, row_partitions,
                                      column_partitions, grid_order),
                      AmpOrder::Left);
}

// Has no shortcut for a single column, so both strides stay explicit for any grid.
Layout Layout::amp_transposed_output_grid(std::uint32_t output_column_block,
                                          std::uint16_t tile_count, std::uint16_t row_partitions,
                                          std::uint16_t column_partitions, GridOrder grid_order) {
    return layout(ElementOrder::amp(AmpOrder::TransposedOutput), MemoryClass::Interleaved,
                  tile_count, 1,
                  {entry(2, column_partitions, output_column_block, Padding::Zero)
                       .with_tile_stride(column_stride(grid_order, row_partitions)),
                   entry(1, row_partitions, 1, Padding::Reject)
                       .with_tile_stride(row_stride(grid_order, column_partitions))});
}

Layout Layout::amp_transposed_left_result_grid(std::uint32_t output_column_block,
                                               std::uint16_t tile_count,
                                               std::uint16_t row_partitions,
                                               std::uint16_t column_partitions,
                                               GridOrder grid_order) {
    return with_order(amp_transposed_output_grid(output_column_block, tile_count, row_partitions,
                                                 column_partitions, grid_order),
                      AmpOrder::TransposedLeft);
}

// Repeats each row partition on consecutive tiles, as no stride is set: with 2 row partitions and
// 3 replicas, rows 0 are on tiles 0 to 2 and rows 1 on tiles 3 to 5.
Layout Layout::amp_output_replicated_grid(std::uint16_t tile_count, std::uint16_t row_partitions,
                                          std::uint16_t column_replicas) {
    if (column_replicas == 1 && row_partitions == tile_count) return amp_output(tile_count);
    return layout(
        ElementOrder::amp(AmpOrder::Output), MemoryClass::Interleaved, tile_count, column_replicas,
        {entry(2, row_partitions, 1, Padding::Reject), entry(1, 1, wide_block, Padding::Zero)});
}

}  // namespace zelk::codegen
