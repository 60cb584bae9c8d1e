#pragma once

// The cost model of the Tavr processor generation, and the kernel, pack and
// copy rates its prices are built from.
//
// Work is measured on the most loaded tile: prices start from the largest
// shard. Every figure is a field of the target's cost table or a literal of
// this model; all arithmetic saturates at 2^64 - 1 and nothing fails. A layout
// that does not resolve enters through the shard measures as 2^64 - 1 bytes and
// drives the price towards saturation.

#include <cstdint>
#include <optional>
#include <span>

#include "zelk/codegen/cost/cost_model.hpp"
#include "zelk/codegen/layout/format.hpp"
#include "zelk/codegen/layout/precision.hpp"
#include "zelk/codegen/operator/plan.hpp"

namespace zelk::codegen::cost {

// The work of one tensor per tile, in elements.
struct SpatialOccupancy {
    std::uint64_t average_work = 0;   // the average shard's bytes over the element size
    std::uint64_t critical_work = 0;  // the largest shard's bytes over the element size

    [[nodiscard]] static SpatialOccupancy for_output(const TensorType& tensor);

    // The work of the busiest tile; stops on average_work > critical_work.
    [[nodiscard]] std::uint64_t latency_work() const;

    friend bool operator==(const SpatialOccupancy&, const SpatialOccupancy&) = default;
};

// Elements of the largest shard, padding included.
[[nodiscard]] std::uint64_t maximum_shard_elements(const TensorType& tensor);

// Copying `bytes` from standard into interleaved memory, one kernel launch included.
[[nodiscard]] std::uint64_t standard_to_interleaved_copy_cycles(std::uint64_t bytes);

// Packing `elements` row-major elements into the tensor's element order;
// 0 for a row-major tensor. Tile lowering prices its packing with it too.
[[nodiscard]] std::uint64_t row_major_pack_cycles(const TensorType& tensor, std::uint64_t elements);

// Unpacking the largest shard of a matrix-unit TransposedLeft or Output
// tensor to row-major order; 0 for every other order.
[[nodiscard]] std::uint64_t amp_unpack_cycles(const TensorType& tensor);

// The matrix-unit kernel computing one output matrix of a tile: `k` inner
// elements into `output_elements_per_tile` elements over
// `output_columns_per_tile` columns. Absent where the unit does not apply (not
// a blocked GEMM, F8 operands, a block the unit cannot run, no columns); the
// caller then prices the arithmetic instead.
[[nodiscard]] std::optional<std::uint64_t> amp_kernel_cycles(
    Precision multiply, const OperatorDispatch& dispatch, const TensorType* right,
    bool staged_local_weights, std::uint64_t output_elements_per_tile,
    std::uint64_t output_columns_per_tile, std::uint64_t k);

// The processor's cost model. It has no state: every price is a pure function
// of its arguments and the target's constant tables, so one value may serve
// any number of threads.
class TavrCostModel final : public CostModel {
  public:
    // operator_cycles.cpp
    [[nodiscard]] std::uint64_t operator_cycles(const MidOperator& op,
                                                const OperatorDispatch& dispatch,
                                                const OperatorRequirements& requirements,
                                                std::span<const TensorType> inputs,
                                                const TensorType& output) const override;

    // The largest shard's bytes plus its elements at the new width, moved at
    // the local copy rate.
    [[nodiscard]] std::uint64_t cast_cycles(const TensorType& input, Precision to) const override;

    // exchange_costs.cpp
    [[nodiscard]] std::uint64_t operator_exchange_cycles(const MidOperator& op,
                                                         const OperatorDispatch& dispatch,
                                                         const OperatorRequirements& requirements,
                                                         std::span<const TensorType> inputs,
                                                         const TensorType& output) const override;
    [[nodiscard]] ExchangeFootprint operator_exchange_footprint(
        const MidOperator& op, const OperatorDispatch& dispatch,
        const OperatorRequirements& requirements, std::span<const TensorType> inputs,
        const TensorType& output) const override;
    // The price of the mappings' traffic (`rearrangement_traffic_cost`).
    [[nodiscard]] CostEstimate rearrangement_cost(
        const TensorShape& shape, Precision precision, ConversionStrategy strategy,
        const Layout& from, const Layout& to,
        std::span<const ConversionMapping> mappings) const override;
    // True.
    [[nodiscard]] bool prices_rearrangement_traffic() const override;
    [[nodiscard]] CostEstimate rearrangement_traffic_cost(
        const TensorShape& shape, Precision precision, ConversionStrategy strategy,
        const Layout& from, const Layout& to,
        const estimate::ConversionTraffic& traffic) const override;
    // One phase and the chunks some destination tiles receive and their
    // source buses send, planned for those tiles alone, when the tiling
    // changes and a piece travels; the error when planning those tiles fails.
    [[nodiscard]] std::expected<ExchangeFootprint, ConversionGeometryError>
    rearrangement_footprint_bound(const TensorShape& shape, Precision precision,
                                  ConversionStrategy strategy, const Layout& from,
                                  const Layout& to) const override;

    // split_heads.cpp
    [[nodiscard]] std::uint64_t deferred_input_cycles(const DeferredTransform& transform,
                                                      const TensorType& source,
                                                      const TensorType& logical_output,
                                                      const TensorType& consumer_input,
                                                      const OperatorDispatch& consumer_dispatch,
                                                      std::uint64_t producer_cycles) const override;
    [[nodiscard]] std::uint64_t deferred_input_exchange_cycles(
        const DeferredTransform& transform, const TensorType& source,
        const TensorType& logical_output, const TensorType& consumer_input,
        const OperatorDispatch& consumer_dispatch, std::uint64_t producer_cycles) const override;
};

}  // namespace zelk::codegen::cost
