#pragma once

// The exchange traffic that brings a blocked GEMM's operands to the tiles that
// read them: for output-stationary GEMMs what each output tile lacks of the
// operand rows and columns its block touches, for parallel-reduction GEMMs the
// copies of an operand missing for the compute grid. Nothing here fails: an
// estimate that cannot be made is absent, or saturated traffic.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "zelk/codegen/estimate/traffic.hpp"
#include "zelk/codegen/layout/format.hpp"
#include "zelk/codegen/layout/resolve.hpp"
#include "zelk/codegen/operator/plan.hpp"

namespace zelk::codegen::estimate {

// [min(start, extent), min(end, extent)).
[[nodiscard]] AxisRange clipped_range(AxisRange range, std::uint32_t extent);

// One axis of a resolved layout.
struct TileAxisPlan {
    // Shared by the plans of every axis of one tensor.
    std::shared_ptr<const ResolvedLayout> layout;
    std::uint64_t axis = 0;
    // The range of every partition of the axis, when worked out ahead
    // (`tile_axis_plans` does): tile t of the layout holds partition
    // (t / partition_stride) mod their count. `range` asks the layout otherwise.
    std::shared_ptr<const std::vector<AxisRange>> partition_ranges;
    std::uint32_t partition_stride = 0;

    // The stored range of the axis on `tile`; a tile outside the layout is a
    // broken invariant.
    [[nodiscard]] AxisRange range(std::uint16_t tile) const;
};

// One plan per axis of the tensor, sharing one resolution; absent when the
// layout does not resolve.
[[nodiscard]] std::optional<std::vector<TileAxisPlan>> tile_axis_plans(const TensorType& tensor);

// What one operand of an output-stationary GEMM needs on each output tile and
// what that tile already holds.
struct GemmOperandTrafficPlan {
    // Borrowed: must outlive the plan.
    const TensorType* operand = nullptr;
    std::vector<TileAxisPlan> operand_plans;
    // Follows the output's tiling: rows of the left operand, columns of the right.
    std::uint64_t operand_spatial_axis = 0;
    // Summed over: needed whole.
    std::uint64_t operand_inner_axis = 0;
    std::uint64_t output_spatial_axis = 0;
    // Output rank minus operand rank: operand axis a is output axis a + rank_offset.
    std::uint64_t rank_offset = 0;

    // Absent when the operand outranks the output or its layout does not resolve.
    [[nodiscard]] static std::optional<GemmOperandTrafficPlan> create(
        const TensorType& operand, const TensorType& output, std::uint64_t operand_spatial_axis,
        std::uint64_t operand_inner_axis, std::uint64_t output_spatial_axis);

    // Bytes of operand data output tile `tile` needs and does not hold.
    [[nodiscard]] std::optional<std::uint64_t> remote_bytes(
        std::uint16_t tile, std::span<const TileAxisPlan> output_plans) const;
};

// Charges every holder tile of `operand` its largest shard on its bus, when
// `remote` says some consumer lacks part of the operand.
void add_operand_outgoing_bus_work(ExchangeEndpointTraffic& traffic, const TensorType& operand,
                                   bool remote);

// Every region of `consumer_layout` that a consumer tile lacks, sent once from
// its first holder's bus; absent when the layouts do not resolve or a consumer
// region has no exact holder.
[[nodiscard]] std::optional<ExchangeEndpointTraffic> replica_shortfall_traffic(
    const TensorType& operand, const Layout& consumer_layout);

// The spreading of operands stored with fewer replicas than the compute grid needs.
[[nodiscard]] ExchangeEndpointTraffic parallel_gemm_operand_traffic(
    const TensorType& left, std::uint16_t left_required_replicas, const TensorType& right,
    std::uint16_t right_required_replicas);

// The operand traffic of a dispatch: empty for dispatches other than blocked
// GEMMs. `compute_output` is the tensor the GEMM computes before any reduction.
[[nodiscard]] std::optional<ExchangeEndpointTraffic> gemm_exchange_endpoint_traffic(
    const OperatorDispatch& dispatch, std::span<const TensorType> inputs,
    const TensorType& compute_output);

// The maxima of `gemm_exchange_endpoint_traffic`, absent where it is: what
// pricing reads, without copying the traffic's lists.
[[nodiscard]] std::optional<ExchangeEndpointMaxima> gemm_exchange_endpoint_maxima(
    const OperatorDispatch& dispatch, std::span<const TensorType> inputs,
    const TensorType& compute_output);

// Drops the maxima kept across the process; they are priced again when next
// asked, to the same figures. For a process that must hold no memory from one
// graph to the next.
void release_shared_gemm_maxima();

}  // namespace zelk::codegen::estimate
