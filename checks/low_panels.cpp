// Checks of micro-panel mappings: the pieces that move raw F16 panels
// between shards.

#include <cstdint>
#include <vector>

#include "checks/check.hpp"
#include "checks/random.hpp"
#include "zelk/codegen/layout/format.hpp"
#include "zelk/codegen/low/micro_panels.hpp"
#include "zelk/codegen/low/program.hpp"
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
    return LowShard{
        .id = LowShardId(id),
        .tile = static_cast<std::uint16_t>(id),
        .tensor_type = TensorType(TensorShape{rows, 16}, Precision::f16(),
                                  Layout{order, TensorTiling::replicated(1), MemoryClass::Standard}),
        .extents = TensorRegion{ShardExtent{0, 0, rows, stored_rows}, ShardExtent{1, 0, 16, 16}},
        .definition = ShardDefinition::ExchangeStaging{}};
}

ShardView logical_view(const LowShard& shard) {
    return {shard.id, shard.extents.logical()};
}

}  // namespace

void randomized_micro_panel_mappings_carry_word_aligned_row_padding() {
    Random random(seed_word("padded_r"));
    for (std::uint32_t case_index = 0; case_index < 256; ++case_index) {
        const std::uint32_t rows = random.u32(1, 64);
        const std::uint32_t panel_rows = (rows + 15) / 16 * 16;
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
        ZELK_CHECK_EQ(source_bytes, std::uint64_t{panel_rows} * 16 * 2);
        ZELK_CHECK_EQ(destination_bytes, source_bytes, "case {}, rows {}", case_index, rows);
    }
}

}  // namespace zelk::checks::low
