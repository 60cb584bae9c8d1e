// Checks of the cost model: the two exchange directions overlap, grouping a
// head-split source's padding by heads never adds panel boundaries, and
// pointwise prices follow the busiest tile.

#include <algorithm>
#include <cstdint>
#include <optional>
#include <vector>

#include "checks/check.hpp"
#include "checks/random.hpp"
#include "zelk/codegen/cost/exchange_costs.hpp"
#include "zelk/codegen/cost/split_heads.hpp"
#include "zelk/codegen/cost/tavr_model.hpp"
#include "zelk/support/checked.hpp"
#include "zelk/target/hardware.hpp"

namespace zelk::checks::cost {

using codegen::Layout;
using codegen::MidOperator;
using codegen::OperatorDispatch;
using codegen::OperatorRequirements;
using codegen::Precision;
using codegen::TensorFormat;
using codegen::TensorShape;
using codegen::TensorType;
using codegen::estimate::ExchangeEndpointTraffic;

namespace {

// Unwraps the result of overflow-checked arithmetic. An empty value stops the check with the name
// of the quantity that overflowed; fail does not return, so the dereference is reached only when a
// value is present.
template <class T>
T checked(std::optional<T> value, const char* what) {
    if (!value) fail(fmt::format("{} overflowed", what));
    return *value;
}

}  // namespace

// The dispatch of both pointwise operators of the pointwise check.
OperatorDispatch pointwise_dispatch() {
    return OperatorDispatch::Pointwise{codegen::TileKernelSpec::Gelu{},
                                       codegen::PointwiseInputMapping::TileLocal};
}

// One input and the output in `format`, aligned to 8 bytes.
OperatorRequirements pointwise_requirements(const TensorFormat& format) {
    return OperatorRequirements{.inputs = {codegen::OperandRequirement(format, 8)},
                                .output = codegen::OperandRequirement(format, 8),
                                .output_aliasing = codegen::OutputAliasing::Fresh{},
                                .memory_space = codegen::MemorySpaceRequirements{}};
}

// Builds random traffic in both directions and requires the price to be 600 cycles a phase plus
// the busier direction at 4 bytes a cycle. With 2 phases, 1000 bytes out and 4000 in, that is 1200
// + 1000 = 2200 cycles; adding the directions up would give 2450.
void randomized_exchange_endpoint_costs_overlap_opposite_directions() {
    Random random(seed_word("fulldupl"));
    // Transfer words are 4 bytes each, so this is the largest payload of one chunk. The footprint
    // bound at the end of each case divides by it.
    const std::uint64_t chunk_bytes =
        checked(support::checked_mul<std::uint64_t>(
                    target::HardwareTarget::Tavr.exchange().maximum_transfer_words, 4),
                "chunk bytes");
    for (std::size_t case_index = 0; case_index < 32; ++case_index) {
        ExchangeEndpointTraffic traffic;
        const std::uint16_t buses = random.u16(1, 32);
        // Each index is used once, so no two calls add to the same outgoing endpoint. At least one
        // bus is drawn, with at least one byte, so this direction is not left empty.
        for (std::uint16_t bus = 0; bus < buses; ++bus) {
            const std::uint64_t bytes = random.u64(1, 1048576);
            const std::uint64_t fragments = random.u64(1, 256);
            traffic.add_outgoing(bus, bytes, fragments);
        }
        // The number of receivers is drawn independently of the number of buses, so either
        // direction can turn out to be the busier one.
        const std::uint16_t tiles = random.u16(1, 64);
        for (std::uint16_t tile = 0; tile < tiles; ++tile) {
            const std::uint64_t bytes = random.u64(1, 1048576);
            const std::uint64_t fragments = random.u64(1, 256);
            traffic.add_incoming(tile, bytes, fragments);
        }
        const std::uint64_t outgoing = traffic.maximum_outgoing_bytes();
        const std::uint64_t incoming = traffic.maximum_incoming_bytes();
        const std::uint64_t phases = random.u64(1, 32);

        const std::uint64_t cycles = codegen::cost::exchange_endpoint_cycles(traffic, phases);
        const codegen::ExchangeFootprint footprint =
            codegen::cost::exchange_endpoint_footprint(traffic, phases);
        const std::uint64_t busiest = std::max(outgoing, incoming);

        // The phase charge is taken off with a saturating subtraction, so a price below 600 cycles
        // a phase becomes 0 and fails the comparison instead of wrapping to a huge number.
        ZELK_CHECK_EQ(support::saturating_sub(cycles, support::saturating_mul(phases, 600)),
                      support::div_ceil<std::uint64_t>(busiest, 4), "case {}", case_index);
        // Bytes and fragments are both exchanged between the directions. The price must stay the
        // same, because it may depend on the larger load but not on which way that load travels.
        const ExchangeEndpointTraffic swapped = ExchangeEndpointTraffic::from_maxima(
            incoming, outgoing, traffic.maximum_incoming_fragments(),
            traffic.maximum_outgoing_fragments());
        ZELK_CHECK_EQ(cycles, codegen::cost::exchange_endpoint_cycles(swapped, phases), "case {}",
                      case_index);
        ZELK_CHECK_EQ(footprint.phases, phases, "case {}", case_index);
        // The chunks of the busiest tile must be enough to carry the busier direction's bytes,
        // with a partly filled last chunk counted whole.
        ZELK_CHECK_MSG(
            footprint.maximum_transfer_chunks_per_tile >= support::div_ceil(busiest, chunk_bytes),
            "case {}", case_index);
        // Bytes alone are not a sufficient bound: 256 fragments totalling 1000 bytes still need at
        // least 256 chunks, however few chunks the bytes would fill.
        ZELK_CHECK_MSG(footprint.maximum_transfer_chunks_per_tile >= traffic.maximum_fragments(),
                       "case {}", case_index);
    }
}

// Prices the same head split from two sources that differ only in how their padding is grouped.
// With 4 groups of 20 columns the source is 80 wide, and panels of 16 end at 16, 32, 48 and 64
// while heads end at 20, 40 and 60, so panels straddle heads. Grouping the padding by head must
// never make the exchange dearer.
void randomized_group_padding_never_adds_split_panel_boundaries() {
    Random random(seed_word("head_grd"));
    const std::uint64_t cases = checked(support::checked_mul<std::uint64_t>(32, 8), "case count");
    std::uint64_t improvements = 0;
    for (std::uint64_t case_index = 0; case_index < cases; ++case_index) {
        const std::uint16_t groups = random.u16(2, 16);
        std::uint32_t columns = 0;
        // Widths that are multiples of 16 are drawn again, since they fill their panels and leave
        // nothing to pad. A draw of 24 gives 48 and is rejected; a draw of 10 gives 20 and is
        // kept.
        do {
            columns = 2 * random.u32(1, 64);
        } while (columns % 16 == 0);
        const auto panels =
            static_cast<std::uint16_t>(support::div_ceil<std::uint32_t>(columns, 16));
        // There are at most as many partitions as panels, so there is a panel for each partition.
        // The width stays below 128, which makes 8 panels the upper limit.
        const std::uint16_t column_partitions = random.u16(1, panels);
        const std::uint32_t rows = random.u32(1, 128);
        const std::uint32_t batch = random.u32(1, 4);

        const std::uint16_t tile_count =
            checked(support::checked_mul(groups, column_partitions), "tile count");
        const std::uint32_t source_columns =
            checked(support::checked_mul<std::uint32_t>(groups, columns), "source columns");
        // The split moves the groups from the columns into the leading dimension. For batch 2, 4
        // groups and 20 columns, [2, rows, 80] becomes [8, rows, 20], with the same number of
        // elements.
        const std::uint32_t heads =
            checked(support::checked_mul<std::uint32_t>(batch, groups), "head count");
        const TensorShape source_shape{batch, rows, source_columns};
        const TensorShape output_shape{heads, rows, columns};

        const Layout layout = Layout::amp_left_result_grid(16, tile_count, 1, tile_count,
                                                           codegen::GridOrder::ColumnsFast);
        Layout grouped_layout = layout;
        // This is the only field in which the two layouts differ, so any gap between the two
        // prices comes from it.
        grouped_layout.tiling.axes.front().padding_groups = groups;
        const TensorType ordinary_source(source_shape, Precision::f16(), layout);
        const TensorType grouped_source(source_shape, Precision::f16(), grouped_layout);
        const TensorType destination(
            output_shape, Precision::f16(),
            Layout::attention_query(
                checked(support::checked_narrow<std::uint16_t>(heads), "head count"), 1));

        const auto ordinary = codegen::cost::split_head_panel_exchange_cycles(
            ordinary_source, destination, destination);
        const auto grouped = codegen::cost::split_head_panel_exchange_cycles(
            grouped_source, destination, destination);
        // Both prices must exist before the comparison dereferences them.
        ZELK_CHECK_MSG(ordinary.has_value(), "random case {}: no price for the ordinary source",
                       case_index);
        ZELK_CHECK_MSG(grouped.has_value(), "random case {}: no price for the grouped source",
                       case_index);
        if (*grouped < *ordinary) ++improvements;
        ZELK_CHECK_MSG(*grouped <= *ordinary,
                       "random case {}: groups={} columns={} ordinary={} grouped={}", case_index,
                       groups, columns, *ordinary, *grouped);
    }
    // A model that ignored the padding groups would give equal prices and pass all 256 comparisons
    // above. At least one strict improvement is therefore required.
    ZELK_CHECK(improvements > 0);
}

// Prices the same tensor spread over 2 to 64 tiles and held on a single tile, for GELU and for
// addition. Spreading the rows must not raise the price, though equal prices are accepted.
void randomized_pointwise_costs_track_spatial_work_per_tile() {
    Random random(seed_word("pointwis"));
    const codegen::cost::TavrCostModel model;
    for (std::size_t case_index = 0; case_index < 32; ++case_index) {
        const std::uint32_t shift = random.u32(1, 6);
        // The draw stops at 6, so this guard matters only if the range is widened: a shift of 16
        // would narrow to 0 tiles in the cast below.
        if (shift >= 16) fail(fmt::format("tile count shift {} leaves 16 bits", shift));
        const auto tiles = static_cast<std::uint16_t>(1u << shift);
        // Rows are a multiple of the tile count, so they divide evenly: 8 tiles with a factor of 3
        // give 24 rows, 3 for each tile.
        const std::uint32_t rows =
            checked(support::checked_mul<std::uint32_t>(tiles, random.u32(1, 8)), "rows");
        const std::uint32_t columns =
            checked(support::checked_mul<std::uint32_t>(16, random.u32(1, 16)), "columns");

        const TensorType distributed(TensorShape{rows, columns}, Precision::f16(),
                                     Layout::row_sharded(tiles));
        const TensorType single(TensorShape{rows, columns}, Precision::f16(),
                                Layout::row_sharded(1));
        for (const MidOperator& op : {MidOperator(MidOperator::Gelu{}),
                                      MidOperator(MidOperator::Add{codegen::AddOptions{}})}) {
            const std::vector<TensorType> distributed_inputs = {distributed};
            const std::vector<TensorType> single_inputs = {single};
            const std::uint64_t distributed_cycles = model.operator_cycles(
                op, pointwise_dispatch(), pointwise_requirements(distributed.format),
                distributed_inputs, distributed);
            const std::uint64_t single_cycles =
                model.operator_cycles(op, pointwise_dispatch(),
                                      pointwise_requirements(single.format), single_inputs, single);
            ZELK_CHECK_MSG(distributed_cycles <= single_cycles, "case {}", case_index);
        }
    }
}

}  // namespace zelk::checks::cost
