// Checks of micro-panel mappings and head splitting: the pieces that move
// raw F16 panels between shards, and the source rectangle of a head-split
// output rectangle.

#include <cstdint>
#include <vector>

#include "checks/check.hpp"
#include "checks/random.hpp"
#include "zelk/codegen/layout/format.hpp"
#include "zelk/codegen/low/micro_panels.hpp"
#include "zelk/codegen/low/program.hpp"
#include "zelk/codegen/low/split_heads.hpp"
#include "zelk/codegen/storage/view_spans.hpp"

namespace zelk::checks::low {
namespace {

using codegen::AmpOrder;
using codegen::BlockMajorOrder;
using codegen::ElementOrder;
using codegen::Layout;
using codegen::MemoryClass;
using codegen::Precision;
using codegen::ShardExtent;
using codegen::TensorRegion;
using codegen::TensorShape;
using codegen::TensorTiling;
using codegen::TensorType;
using codegen::low::LowShard;
using codegen::low::LowShardId;
using codegen::low::ShardDefinition;
using codegen::low::ShardView;
using codegen::storage::ByteSpan;

// An F16 [rows, 16] exchange-staging shard on one tile, its rows stored to `stored_rows`.
LowShard panel_shard(std::uint32_t id, std::uint32_t rows, std::uint32_t stored_rows,
                     ElementOrder order) {
    // The id also serves as the tile number, so shards 0 and 1 sit on different tiles. Only the
    // row axis can carry padding; the 16 columns are all logical.
    return LowShard{
        .id = LowShardId(id),
        .tile = static_cast<std::uint16_t>(id),
        .tensor_type =
            TensorType(TensorShape{rows, 16}, Precision::f16(),
                       Layout{order, TensorTiling::replicated(1), MemoryClass::Standard}),
        .extents = TensorRegion{ShardExtent{0, 0, rows, stored_rows}, ShardExtent{1, 0, 16, 16}},
        .definition = ShardDefinition::ExchangeStaging{}};
}

// Covers logical rows only, so any row padding in the resulting spans was added by the mapping
// split.
ShardView logical_view(const LowShard& shard) {
    return {shard.id, shard.extents.logical()};
}

}  // namespace

// Splits the copy of one panel between two element orders and compares the bytes that each side
// touches. The rows are widened to whole panels of 16, and both sides must agree on the widened
// size.
void randomized_micro_panel_mappings_carry_word_aligned_row_padding() {
    Random random(seed_word("padded_r"));
    for (std::uint32_t case_index = 0; case_index < 256; ++case_index) {
        const std::uint32_t rows = random.u32(1, 64);
        // Rounds up to a multiple of 16: 17 rows give (17 + 15) / 16 * 16 = 32.
        const std::uint32_t panel_rows = (rows + 15) / 16 * 16;
        // The source is stored either just to the panel end or to 64 rows like the destination.
        // The expected byte count is the same in both cases.
        const std::uint32_t source_rows = random.boolean() ? panel_rows : 64;

        const LowShard source =
            panel_shard(0, rows, source_rows, ElementOrder::amp(AmpOrder::TransposedLeft));
        const LowShard destination =
            panel_shard(1, rows, 64, ElementOrder::block_major(BlockMajorOrder::matrix(64, 16)));
        const auto split = codegen::low::split_mapping_at_panel_boundaries(
            source, logical_view(source), destination, logical_view(destination));
        if (!split.has_value())
            fail(fmt::format("case {}, rows {}: {}", case_index, rows, split.error()));

        std::uint64_t source_bytes = 0;
        for (const auto& mapping : *split) {
            for (const ByteSpan& span :
                 ok(codegen::storage::view_byte_spans(source, mapping.source))) {
                // An F16 element has 2 bytes, so a span with an odd number of elements would break
                // the 4-byte rule.
                ZELK_CHECK_MSG(span.offset % 4 == 0, "case {}, rows {}", case_index, rows);
                ZELK_CHECK_MSG(span.bytes % 4 == 0, "case {}, rows {}", case_index, rows);
                source_bytes += span.bytes;
            }
        }
        std::uint64_t destination_bytes = 0;
        for (const auto& mapping : *split) {
            for (const ByteSpan& span :
                 ok(codegen::storage::view_byte_spans(destination, mapping.destination)))
                destination_bytes += span.bytes;
        }
        // Whole panels move: 17 rows give 32 * 16 * 2 = 1024 bytes, not the 544 bytes of the
        // logical rows.
        ZELK_CHECK_EQ(source_bytes, std::uint64_t{panel_rows} * 16 * 2);
        ZELK_CHECK_EQ(destination_bytes, source_bytes, "case {}, rows {}", case_index, rows);
    }
}

namespace {

// Leaves padding out by using the logical end. A region without axes counts as 1.
std::uint64_t element_count(const TensorRegion& region) {
    std::uint64_t elements = 1;
    for (const ShardExtent& extent : region) elements *= extent.logical_end - extent.start;
    return elements;
}

}  // namespace

void randomized_split_head_mappings_are_bijective_rectangles() {
    Random random(seed_word("mapped_h"));
    for (std::uint32_t case_index = 0; case_index < 256; ++case_index) {
        const std::uint32_t batch = random.u32(1, 8);
        const std::uint32_t heads = random.u32(1, 32);
        const std::uint32_t rows = random.u32(1, 256);
        const std::uint32_t width = random.u32(1, 128);
        // Streams number the heads of all batches in one run. With 4 heads, stream 9 must come
        // from batch 9 / 4 = 2.
        const std::uint32_t stream = random.u32(0, batch * heads - 1);
        const std::uint32_t row_start = random.u32(0, rows - 1);
        // Both bounds of a draw are included, so starting at row_start + 1 keeps the rectangle
        // from being empty.
        const std::uint32_t row_end = random.u32(row_start + 1, rows);
        const std::uint32_t column_start = random.u32(0, width - 1);
        const std::uint32_t column_end = random.u32(column_start + 1, width);

        const TensorRegion output{ShardExtent{0, stream, stream + 1, stream + 1},
                                  ShardExtent{1, row_start, row_end, row_end},
                                  ShardExtent{2, column_start, column_end, column_end}};
        const auto [source, base] =
            ok(codegen::low::split_head_source_extents(output, heads, width));
        ZELK_CHECK_EQ(source[0].start, stream / heads);
        ZELK_CHECK_EQ(source[1], output[1]);
        ZELK_CHECK_EQ(source[2].start, base + column_start);
        ZELK_CHECK_EQ(source[2].logical_end, base + column_end);
        // The end of the batch axis is not compared by itself. Since rows and column width already
        // match, equal counts force that axis to span exactly one batch.
        ZELK_CHECK_EQ(element_count(source), element_count(output));
    }
}

}  // namespace zelk::checks::low
