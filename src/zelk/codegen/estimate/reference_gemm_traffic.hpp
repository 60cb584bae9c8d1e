/*
 * Finds what each tile must receive because it does not already hold it, and what the buses must
 * send for that. For a GEMM, each output tile's needed box of both operands is set against the box
 * it holds, and the sending side is charged per operand once all tiles are known. A separate
 * function does the same for a tensor moving to another layout, matching whole regions instead of
 * intersecting boxes. Both give no value when a plan, layout or holder cannot be resolved.
 */
#pragma once

// Test support: the output-stationary GEMM operand traffic worked out tile by
// tile through the layout's own queries, which the faster path must reproduce.

#include <algorithm>
#include <cstdint>
#include <optional>
#include <span>

#include "zelk/codegen/estimate/gemm_traffic.hpp"
#include "zelk/codegen/estimate/region_holders.hpp"
#include "zelk/codegen/estimate/shard_measures.hpp"
#include "zelk/support/checked.hpp"
#include "zelk/support/invariant.hpp"

namespace zelk::codegen::estimate::reference {

// A missing range breaks an invariant here and is not reported as an empty result, so callers must
// ask only for tiles the plan's layout covers.
inline AxisRange tile_range(const TileAxisPlan& plan, std::uint16_t tile) {
    const auto range = plan.layout->tile_axis_range(tile, plan.axis);
    if (!range) support::fail_invariant("axis plan was resolved for this tile");
    return *range;
}

inline const TileAxisPlan& axis_plan(std::span<const TileAxisPlan> plans, std::uint64_t axis) {
    if (axis >= plans.size()) support::fail_invariant("axis plan was resolved for this tile");
    return plans[axis];
}

// Needed and held data are both boxes, so their element counts are products of widths over the
// axes. A tile needing 4 x 6 elements and holding 2 x 6 of them lacks 24 - 12 = 12, or 48 bytes at
// 4 bytes each.
inline std::optional<std::uint64_t> remote_bytes(const GemmOperandTrafficPlan& plan,
                                                 std::uint16_t tile,
                                                 std::span<const TileAxisPlan> output_plans) {
    using support::saturating_mul;
    const auto width = [](AxisRange range) -> std::uint64_t {
        return range.end > range.start ? range.end - range.start : 0;
    };
    // Disjoint ranges such as [0, 4) and [6, 8) give start 6 and end 4; the test returns 0 where
    // the unsigned subtraction would wrap.
    const auto overlap = [](AxisRange a, AxisRange b) -> std::uint64_t {
        const std::uint32_t start = std::max(a.start, b.start);
        const std::uint32_t end = std::min(a.end, b.end);
        return end > start ? end - start : 0;
    };
    const TensorShape& shape = plan.operand->shape;
    // The output may span more tiles than the operand. Such a tile holds nothing, and its operand
    // ranges must not be looked up, as that would fail the invariant in tile_range.
    const bool holder = tile < plan.operand->format.layout.tiling.tile_count;
    std::uint64_t needed = 1;
    std::uint64_t held = 1;
    for (std::uint64_t axis = 0; axis < shape.rank(); ++axis) {
        const std::uint32_t extent = shape[axis];
        // The whole extent is the default: it stays for the inner axis, which every output element
        // sums over, and for a broadcast axis of extent 1.
        AxisRange need{.start = 0, .end = extent};
        if (axis == plan.operand_spatial_axis) {
            need = clipped_range(
                tile_range(axis_plan(output_plans, plan.output_spatial_axis), tile), extent);
        } else if (axis != plan.operand_inner_axis && extent != 1) {
            // The remaining axes line up with the output through the rank offset: with an offset
            // of 1, operand axis 0 follows output axis 1.
            const auto output_axis = support::checked_add(axis, plan.rank_offset);
            if (!output_axis) return std::nullopt;
            need = clipped_range(tile_range(axis_plan(output_plans, *output_axis), tile), extent);
        }
        needed = saturating_mul(needed, width(need));
        const std::uint64_t common =
            holder
                ? overlap(need, clipped_range(tile_range(axis_plan(plan.operand_plans, axis), tile),
                                              extent))
                : 0;
        // One axis without overlap makes the held product zero, so the whole needed box is then
        // remote.
        held = saturating_mul(held, common);
    }
    return saturating_mul(support::saturating_sub(needed, held),
                          plan.operand->format.precision.bytes());
}

inline std::optional<ExchangeEndpointTraffic> gemm_exchange_endpoint_traffic(
    const OperatorDispatch& dispatch, std::span<const TensorType> inputs,
    const TensorType& compute_output) {
    const auto* blocked = dispatch.get_if<OperatorDispatch::BlockedGemm>();
    // Any other dispatch yields an empty traffic value, a known zero, which callers can tell apart
    // from the unresolved case.
    if (blocked == nullptr) return ExchangeEndpointTraffic{};
    if (inputs.size() != 2) return std::nullopt;
    const GemmGeometry& geometry = blocked->plan.geometry;
    const bool swapped = geometry.orientation == GemmOrientation::Swapped;
    // Parallel reduction is settled by its compute grid alone and returns before the rank checks
    // and axis plans below. Swapping exchanges the operands, while columns stay with the first and
    // rows with the second.
    if (const auto* parallel =
            geometry.distribution.get_if<GemmDistribution::ParallelReduction>()) {
        const GemmGrid& grid = parallel->plan.compute;
        return parallel_gemm_operand_traffic(swapped ? inputs[1] : inputs[0], grid.columns,
                                             swapped ? inputs[0] : inputs[1], grid.rows);
    }
    const std::uint64_t left_rank = inputs[0].shape.rank();
    const std::uint64_t right_rank = inputs[1].shape.rank();
    const std::uint64_t output_rank = compute_output.shape.rank();
    if (left_rank < 2 || right_rank < 2 || output_rank < 2) return std::nullopt;
    // For rank 2 throughout, the left operand passes axes 0, 1 and 0 and the right one 1, 0 and 1:
    // left rows follow output rows, right columns follow output columns, and the other axis of
    // each is the inner one.
    const auto left = GemmOperandTrafficPlan::create(inputs[0], compute_output, left_rank - 2,
                                                     left_rank - 1, output_rank - 2);
    const auto right = GemmOperandTrafficPlan::create(inputs[1], compute_output, right_rank - 1,
                                                      right_rank - 2, output_rank - 1);
    const auto output_plans = tile_axis_plans(compute_output);
    if (!left || !right || !output_plans) return std::nullopt;
    const GemmOperandTrafficPlan& first = swapped ? *right : *left;
    const GemmOperandTrafficPlan& second = swapped ? *left : *right;

    const std::uint64_t chunk_bytes = transfer_chunk_bytes();
    ExchangeEndpointTraffic traffic;
    bool first_remote = false;
    bool second_remote = false;
    const std::uint16_t tiles = compute_output.format.layout.tiling.tile_count;
    for (std::uint32_t index = 0; index < tiles; ++index) {
        const auto tile = static_cast<std::uint16_t>(index);
        const auto first_bytes = remote_bytes(first, tile, *output_plans);
        const auto second_bytes = remote_bytes(second, tile, *output_plans);
        if (!first_bytes || !second_bytes) return std::nullopt;
        // Remembers whether any tile lacks part of the operand, since the outgoing work is added
        // once per operand after the loop, not per tile.
        first_remote = first_remote || *first_bytes != 0;
        second_remote = second_remote || *second_bytes != 0;
        // Both operands are summed before rounding up to chunks. With 8-byte chunks, 3 and 4
        // missing bytes make one fragment, not two.
        const std::uint64_t bytes = support::saturating_add(*first_bytes, *second_bytes);
        traffic.add_incoming(tile, bytes, support::div_ceil(bytes, chunk_bytes));
    }
    add_operand_outgoing_bus_work(traffic, *first.operand, first_remote);
    add_operand_outgoing_bus_work(traffic, *second.operand, second_remote);
    return traffic;
}

// The shortfall through hashed maps of whole regions.
inline std::optional<ExchangeEndpointTraffic> replica_shortfall_traffic(
    const TensorType& operand, const Layout& consumer_layout) {
    using support::saturating_mul;
    const auto sources = layout_extents(operand.shape, operand.format.layout);
    const auto consumers = layout_extents(operand.shape, consumer_layout);
    if (!sources || !consumers) return std::nullopt;
    const RegionHolders holders(*sources);
    const RegionHolders consumer_groups(*consumers);

    ExchangeEndpointTraffic traffic;
    for (const RegionHolders::Group& consumer : consumer_groups.groups()) {
        // A consumer region must match a source region as a whole. If one has no holder, the
        // entire result is given up, not just that region.
        const RegionHolders::Group* holder = holders.find(*consumer.region);
        if (holder == nullptr) return std::nullopt;
        const std::uint64_t bytes =
            saturating_mul(consumer.region->logical_elements(), operand.format.precision.bytes());
        // Suppose tiles 4 and 5 hold a 64-byte region, 4 listed first, and tiles 5, 8 and 9 want
        // it. Tile 5 is skipped, bus 2 sends 64 bytes once, and tiles 8 and 9 each receive 64.
        bool sent = false;
        for (const std::uint16_t tile : consumer.tiles) {
            if (holder->held_by(tile)) continue;
            // Sent once from the first holder's bus, however many tiles lack it.
            if (!sent) traffic.add_outgoing(holder->tiles.front() >> 1, bytes, 1);
            sent = true;
            // A region counts as one fragment whatever its size, unlike the chunked count used for
            // GEMM operands.
            traffic.add_incoming(tile, bytes, 1);
        }
    }
    return traffic;
}

}  // namespace zelk::codegen::estimate::reference
