/*
 * Turns shapes and layouts into cycle counts for splitting a last axis into heads, as an exchange
 * of its own or a read inside the consumer. The exchange path prices the destination in words and
 * scales that by the pieces the heads are cut into. The deferred path reuses that price when the
 * formats permit a direct panel exchange, and otherwise charges unpacking, gathering and packing.
 * A price that cannot be formed is an empty optional, which the two model methods replace with the
 * producer's cycles or zero. Cycle totals saturate, so huge shapes price high instead of wrapping.
 */
#include "zelk/codegen/cost/split_heads.hpp"

#include <algorithm>
#include <array>
#include <limits>
#include <variant>

#include "zelk/codegen/cost/tavr_model.hpp"
#include "zelk/codegen/estimate/shard_measures.hpp"
#include "zelk/codegen/layout/resolve.hpp"
#include "zelk/support/checked.hpp"
#include "zelk/target/hardware.hpp"

namespace zelk::codegen::cost {
namespace {

using support::div_ceil;
using support::saturating_add;
using support::saturating_mul;
using support::saturating_sub;

const target::HardwareCosts& costs() {
    return target::HardwareTarget::Tavr.costs();
}

// Also the number of residue classes in unaligned_segments, since head starts repeat modulo this
// width.
constexpr std::uint32_t panel_columns = 16;
constexpr std::uint64_t word_elements = 16;
// Padding is cleared at 8 x 6 bytes per cycle.
constexpr std::uint64_t clear_bytes_per_cycle = 48;
// Key rows per block that blocked attention and other consumers read.
constexpr std::uint64_t default_key_block_rows = 64;

std::optional<std::uint32_t> last_extent(const TensorShape& shape) {
    if (shape.rank() == 0) return std::nullopt;
    return shape[shape.rank() - 1];
}

// The extent at index rank - 2, the index floored at 0; absent for rank 0.
std::optional<std::uint32_t> row_extent(const TensorShape& shape) {
    if (shape.rank() == 0) return std::nullopt;
    // A rank 1 shape gives its single extent; [2, 8, 24] gives 8.
    return shape[shape.rank() < 2 ? 0 : shape.rank() - 2];
}

bool has_even_last_extent(const TensorShape& shape) {
    const auto extent = last_extent(shape);
    // Zero counts as even, so callers that divide by the width must reject zero themselves.
    return extent.has_value() && *extent % 2 == 0;
}

// Whether the first tiling of the source's last axis splits it into one
// padding group per head.
bool grouped_by_heads(const TensorType& source, std::uint32_t groups) {
    const std::uint64_t rank = source.shape.rank();
    for (const AxisTiling& tiling : source.format.layout.tiling.axes) {
        const auto axis = tiling.axis.resolve(rank);
        // Adding 1 to the axis avoids subtracting from a rank that may be 0. An axis that does not
        // resolve is skipped, not treated as a failure.
        if (!axis.has_value() || *axis + 1 != rank) continue;
        return tiling.padding_groups == groups;
    }
    // An untiled last axis counts as ungrouped. A single head loses nothing by that, as it starts
    // at column 0 and is aligned anyway.
    return false;
}

// Pieces one head of `head_columns` starting at source column `base` is cut
// into by the panel boundaries of the destination and of the source.
std::uint32_t head_pieces(std::uint32_t base, std::uint32_t head_columns) {
    // Cuts strictly inside the head at multiples of 16: 40 columns give 39 / 16 = 2. The width
    // must be at least 1, or the subtraction wraps.
    const std::uint32_t destination_boundaries = (head_columns - 1) / panel_columns;
    // Distance from the head's start to the next source boundary. The outer modulo turns a full 16
    // into 0 when the start is already on one; base 40 gives 8.
    const std::uint32_t first_source_boundary =
        (panel_columns - base % panel_columns) % panel_columns;
    std::uint32_t source_boundaries = 0;
    if (first_source_boundary == 0) {
        source_boundaries = destination_boundaries;
    } else if (first_source_boundary < head_columns) {
        // Counts the first boundary and those every 16 columns after it that fall before the
        // head's end. Base 40 and width 40 give (39 - 8) / 16 + 1 = 2. A first boundary at or past
        // the end leaves the count at 0.
        source_boundaries = (head_columns - 1 - first_source_boundary) / panel_columns + 1;
    }
    // Both grids repeat every 16 columns, so they coincide at every cut or at none. Shared cuts
    // are subtracted once because both counts include them.
    const std::uint32_t shared_boundaries = base % panel_columns == 0 ? destination_boundaries : 0;
    return destination_boundaries + 1 + source_boundaries - shared_boundaries;
}

// The pieces of every head summed. A head's count depends only on its start
// modulo the panel width, so heads are counted by residue class rather than
// one by one (a direct call may name billions of heads).
std::uint64_t unaligned_segments(std::uint32_t groups, std::uint32_t head_columns) {
    std::uint64_t segments = 0;
    // Heads g and g + 16 start a multiple of 16 columns apart, so they are cut alike. With fewer
    // than 16 heads, each is its own class.
    const std::uint32_t classes = std::min(groups, panel_columns);
    for (std::uint32_t g = 0; g < classes; ++g) {
        // g x head_columns < groups x head_columns = source columns, so it fits.
        const std::uint32_t pieces = head_pieces(g * head_columns, head_columns);
        // Heads whose index is g modulo 16, rounded up. For 20 heads, classes 0 to 3 hold two and
        // the other twelve hold one. Widening first keeps the added 15 from wrapping near the
        // 32-bit limit.
        const std::uint64_t heads_in_class =
            (std::uint64_t{groups} - g + panel_columns - 1) / panel_columns;
        segments = saturating_add(segments, saturating_mul(pieces, heads_in_class));
    }
    return segments;
}

}  // namespace

bool split_heads_uses_micro_panel_exchange(const TensorType& source, const TensorType& output) {
    // deferred_split_input_cycles applies the same two conditions, but takes the format from the
    // consumer's input and the width from the logical output.
    return source.format.supports_f16_micro_panel_exchange(output.format) &&
           has_even_last_extent(output.shape);
}

std::optional<std::uint64_t> split_heads_word_fragment_cycles(const TensorType& output) {
    const target::HardwareCosts& c = costs();
    if (output.format.precision != Precision::f16() || !has_even_last_extent(output.shape))
        return std::nullopt;
    const auto amp = output.format.layout.order.amp_order();
    // A layout without a matrix-unit order leaves the optional empty, which differs from both
    // values and so returns here too.
    if (amp != AmpOrder::Left && amp != AmpOrder::TransposedRight) return std::nullopt;

    const std::uint64_t fragments = div_ceil(maximum_shard_elements(output), word_elements);
    std::uint64_t clear_cycles = 0;
    const auto resolved = output.format.layout.resolve(output.shape);
    // Padding shows as a physical shape that differs from the logical one. A layout that does not
    // resolve is priced without clearing rather than made absent.
    if (resolved.has_value() && resolved->padded_shape() != output.shape) {
        clear_cycles =
            saturating_add(div_ceil(estimate::maximum_shard_bytes(output), clear_bytes_per_cycle),
                           c.kernel_launch_cycles);
    }
    return saturating_add(saturating_mul(fragments, c.logical_fragment_cycles), clear_cycles);
}

std::optional<std::uint64_t> split_head_panel_exchange_cycles(const TensorType& source,
                                                              const TensorType& logical_output,
                                                              const TensorType& destination) {
    const auto source_columns = last_extent(source.shape);
    const auto head_columns = last_extent(logical_output.shape);
    if (!source_columns || !head_columns) return std::nullopt;
    // The zero test must come first, as it guards the modulo.
    if (*head_columns == 0 || *source_columns % *head_columns != 0) return std::nullopt;
    const std::uint32_t groups = *source_columns / *head_columns;

    const std::uint64_t panels_per_group = div_ceil(*head_columns, panel_columns);
    // Pieces if each head started on a panel boundary. Two heads of 24 give 2 x 2 = 4, while
    // unaligned_segments finds 2 + 3 = 5.
    const std::uint64_t baseline_segments = saturating_mul(groups, panels_per_group);
    const std::uint64_t segments = grouped_by_heads(source, groups)
                                       ? baseline_segments
                                       : unaligned_segments(groups, *head_columns);
    const auto baseline_cycles = split_heads_word_fragment_cycles(destination);
    if (!baseline_cycles) return std::nullopt;
    // Multiplying before dividing keeps the fraction: 2582 x 5 / 4 rounds up to 3228. The floor of
    // 1 covers a source of width 0, which has no heads and no segments.
    return div_ceil(saturating_mul(*baseline_cycles, segments),
                    std::max<std::uint64_t>(baseline_segments, 1));
}

std::optional<DeferredInputPrice> deferred_split_input_cycles(
    const TensorType& source, const TensorType& logical_output, const TensorType& consumer_input,
    const OperatorDispatch& consumer_dispatch) {
    const target::HardwareCosts& c = costs();
    if (source.shape.rank() != 3 || logical_output.shape.rank() != 3) return std::nullopt;
    // A precision reporting 0 bytes would otherwise make gathering and exchange free.
    const std::uint64_t bytes = std::max<std::uint64_t>(consumer_input.format.precision.bytes(), 1);
    const bool direct_panel_exchange =
        source.format.supports_f16_micro_panel_exchange(consumer_input.format) &&
        has_even_last_extent(logical_output.shape);
    // Charged once per read, not per panel, and 0 when the source order needs no unpacking.
    const std::uint64_t source_unpack = direct_panel_exchange ? 0 : amp_unpack_cycles(source);
    const std::uint64_t rows = row_extent(consumer_input.shape).value_or(1);

    if (consumer_input.format.layout.order.amp_order() == AmpOrder::Left) {
        if (direct_panel_exchange) {
            const auto exchange =
                split_head_panel_exchange_cycles(source, logical_output, consumer_input);
            if (!exchange) return std::nullopt;
            return DeferredInputPrice{*exchange, *exchange};
        }
        const std::uint64_t local_elements = maximum_shard_elements(consumer_input);
        // Without a direct exchange the whole cost is local work on the largest shard, so the
        // exchange part below is 0.
        const std::uint64_t gather = saturating_add(
            div_ceil(saturating_mul(local_elements, bytes), c.local_copy_bytes_per_cycle),
            source_unpack);
        return DeferredInputPrice{
            saturating_add(gather, row_major_pack_cycles(consumer_input, local_elements)), 0};
    }

    // Without attention blocking, the query block spans all rows, which yields a single owner.
    // Materialized blocking replaces just this value and keeps the default key rows.
    std::uint64_t query_block_rows = rows;
    std::uint64_t key_block_rows = default_key_block_rows;
    if (const auto* attention = consumer_dispatch.get_if<OperatorDispatch::Attention>()) {
        const AttentionBlocking& blocking = attention->plan.blocking;
        if (const auto* flash = blocking.get_if<AttentionBlocking::Flash>()) {
            query_block_rows = flash->query_rows;
            key_block_rows = flash->key_rows;
        } else if (const auto* materialized = blocking.get_if<AttentionBlocking::Materialized>()) {
            query_block_rows = materialized->query_rows;
        }
    }
    const std::uint64_t block_rows = std::max<std::uint64_t>(key_block_rows, 1);
    // Flash blocking with 4 key rows splits 8 rows into 2 blocks; the default of 64 gives 1.
    const std::uint64_t blocks = div_ceil(rows, block_rows);

    const auto resolved = consumer_input.format.layout.resolve(consumer_input.shape);
    if (!resolved.has_value()) return std::nullopt;
    const auto physical_columns = last_extent(resolved->padded_shape());
    if (!physical_columns) return std::nullopt;
    // Counted on the padded width, since padding columns occupy panels too.
    const std::uint64_t panels_per_block = div_ceil(*physical_columns, panel_columns);

    // Query blocks that share the panels. The outer floor of 1 keeps the next division valid when
    // there are no rows.
    const std::uint64_t owners =
        std::max<std::uint64_t>(div_ceil(rows, std::max<std::uint64_t>(query_block_rows, 1)), 1);
    const std::uint64_t panels_per_owner =
        div_ceil(saturating_mul(blocks, panels_per_block), owners);
    // A panel spans the full block height even if the block is partly filled, so 8 rows in a
    // 64-row block still price 1024 elements.
    const std::uint64_t panel_elements = saturating_mul(block_rows, panel_columns);
    const std::uint64_t panel_bytes = saturating_mul(panel_elements, bytes);

    const std::uint64_t gather =
        direct_panel_exchange ? 0 : div_ceil(panel_bytes, c.local_copy_bytes_per_cycle);
    const std::uint64_t pack =
        direct_panel_exchange ? 0 : row_major_pack_cycles(consumer_input, panel_elements);
    // One panel per block is left out of this charge. Two blocks of two 128-byte panels move 256
    // bytes; the saturating subtraction keeps a block without panels at 0.
    const std::uint64_t fragmented_exchange = div_ceil(
        saturating_mul(saturating_mul(blocks, saturating_sub(panels_per_block, 1)), panel_bytes),
        c.exchange_bytes_per_cycle);
    const std::uint64_t panel_exchange =
        direct_panel_exchange
            ? split_head_panel_exchange_cycles(source, logical_output, consumer_input).value_or(0)
            : 0;

    const std::uint64_t exchange = saturating_add(panel_exchange, fragmented_exchange);
    // The exchange is part of the total as well as reported apart. With two panels per owner: 64 +
    // 2 x (16 + 203) + 3851 = 4353.
    const std::uint64_t cycles = saturating_add(
        saturating_add(exchange, saturating_mul(panels_per_owner, saturating_add(gather, pack))),
        source_unpack);
    return DeferredInputPrice{cycles, exchange};
}

std::uint64_t TavrCostModel::deferred_input_cycles(const DeferredTransform& transform,
                                                   const TensorType& source,
                                                   const TensorType& logical_output,
                                                   const TensorType& consumer_input,
                                                   const OperatorDispatch& consumer_dispatch,
                                                   std::uint64_t producer_cycles) const {
    // std::get throws if the transform holds another alternative, so callers must pass a last-axis
    // split.
    const auto& split = std::get<DeferredTransform::SplitLastAxisIntoLeading>(transform.value);
    // The part count is used for this test alone; the head count comes from the shapes.
    if (split.parts == 0) return producer_cycles;
    const auto price =
        deferred_split_input_cycles(source, logical_output, consumer_input, consumer_dispatch);
    // Tests presence, not value: a price of 0 cycles is still returned.
    return price ? price->cycles : producer_cycles;
}

std::uint64_t TavrCostModel::deferred_input_exchange_cycles(
    const DeferredTransform& transform, const TensorType& source, const TensorType& logical_output,
    const TensorType& consumer_input, const OperatorDispatch& consumer_dispatch,
    std::uint64_t /*producer_cycles*/) const {
    const auto& split = std::get<DeferredTransform::SplitLastAxisIntoLeading>(transform.value);
    if (split.parts == 0) return 0;
    // Same arguments as in deferred_input_cycles, so the exchange share belongs to the total
    // reported there.
    const auto price =
        deferred_split_input_cycles(source, logical_output, consumer_input, consumer_dispatch);
    return price ? price->exchange_cycles : 0;
}

}  // namespace zelk::codegen::cost
