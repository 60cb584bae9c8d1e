/*
 * Supplies plan-search tests with costs and layouts they can predict by hand. `FixedPrices` stands
 * in for a real cost model and answers almost every question with a constant, so a plan's total
 * depends on which steps it contains rather than on shapes or layouts. The layout helpers and the
 * small GELU plans provide the candidates to be priced, and a plan can carry a deferred output
 * offer, whose price is the one that builds on its producer's.
 */
#pragma once

// A cost model with fixed, pairwise distinct prices and small pointwise plans,
// for the plan-search unit tests.

#include <fmt/format.h>

#include <cstdint>
#include <optional>
#include <ostream>
#include <span>
#include <utility>
#include <vector>

#include "zelk/codegen/cost/cost_model.hpp"
#include "zelk/codegen/ir.hpp"
#include "zelk/codegen/operator/plan.hpp"
#include "zelk/support/debug.hpp"

namespace zelk::codegen::mid {

// GoogleTest prints planner records and errors in their debug forms.
template <class T>
requires fmt::is_formattable<T>::value void PrintTo(const T& value, std::ostream* out) {
    *out << support::debug_form(value);
}

}  // namespace zelk::codegen::mid

namespace zelk::codegen::mid::testing {

// The constants are public so that tests can write expected totals in terms of them. One operator,
// one rearrangement and one cast, for example, come to 1000 + 50 + 7 = 1057 cycles.
class FixedPrices : public cost::CostModel {
  public:
    static constexpr std::uint64_t OPERATOR = 1000;
    static constexpr std::uint64_t OPERATOR_EXCHANGE = 100;
    static constexpr std::uint64_t CAST = 7;
    // Large enough to outweigh ordinary steps: a producer of 1000 cycles read through a deferred
    // transform costs 21000, against 1050 for an operator and a rearrangement.
    static constexpr std::uint64_t DEFERRED_EXTRA = 20000;
    static constexpr std::uint64_t DEFERRED_EXCHANGE = 300;
    static constexpr CostEstimate REARRANGEMENT{
        .cycles = 50,
        .exchange_cycles = 5,
        .exchange_footprint = {.phases = 1, .maximum_transfer_chunks_per_tile = 2}};
    static constexpr ExchangeFootprint FOOTPRINT{.phases = 3, .maximum_transfer_chunks_per_tile = 4};

    std::uint64_t operator_cycles(const MidOperator&, const OperatorDispatch&,
                                  const OperatorRequirements&, std::span<const TensorType>,
                                  const TensorType&) const override {
        return OPERATOR;
    }
    std::uint64_t cast_cycles(const TensorType&, Precision) const override { return CAST; }
    std::uint64_t operator_exchange_cycles(const MidOperator&, const OperatorDispatch&,
                                           const OperatorRequirements&,
                                           std::span<const TensorType>,
                                           const TensorType&) const override {
        return OPERATOR_EXCHANGE;
    }
    ExchangeFootprint operator_exchange_footprint(const MidOperator&, const OperatorDispatch&,
                                                  const OperatorRequirements&,
                                                  std::span<const TensorType>,
                                                  const TensorType&) const override {
        return FOOTPRINT;
    }
    std::uint64_t deferred_input_cycles(const DeferredTransform&, const TensorType&,
                                        const TensorType&, const TensorType&,
                                        const OperatorDispatch&,
                                        std::uint64_t producer_cycles) const override {
        // The one price that depends on an argument: the surcharge goes on top of the producer's
        // cycles, so the result already includes them and they must not be added again.
        return producer_cycles + DEFERRED_EXTRA;
    }
    std::uint64_t deferred_input_exchange_cycles(const DeferredTransform&, const TensorType&,
                                                 const TensorType&, const TensorType&,
                                                 const OperatorDispatch&,
                                                 std::uint64_t) const override {
        return DEFERRED_EXCHANGE;
    }
    CostEstimate rearrangement_cost(const TensorShape&, Precision, ConversionStrategy,
                                    const Layout&, const Layout&,
                                    std::span<const ConversionMapping>) const override {
        return REARRANGEMENT;
    }
};

inline Layout replicated(std::uint16_t tiles) {
    return Layout::row_major(TensorTiling::replicated(tiles));
}

// The axis is counted from the end, so the rows are split whatever the rank: axis 0 of a [16, 32]
// tensor, axis 1 of a [1, 16, 32] one.
inline Layout row_split(std::uint16_t tiles) {
    return Layout::row_major(TensorTiling::sharded(TensorAxis::from_end(2), tiles));
}

// Row shards in 16 x 16 blocks: narrower shards have no block storage, so no
// conversion from or into this layout can be planned at any precision.
inline Layout unblockable(std::uint16_t tiles) {
    // Only the element order differs from `row_split`; the tiling is the same. A [2, 8] tensor,
    // for instance, has shards of at most 8 columns, narrower than the 16 of a block.
    Layout layout = row_split(tiles);
    layout.order = ElementOrder::block_major(BlockMajorOrder::matrix(16, 16));
    return layout;
}

// A GELU over `inputs` operands, each required in `input` with `materialization`.
inline OperatorPlan pointwise_plan(
    const TensorFormat& input, const TensorFormat& output, std::size_t inputs = 1,
    OperandMaterialization materialization = OperandMaterialization::Complete,
    std::optional<DeferredOutputPlan> offer = std::nullopt) {
    // Every operand gets a copy of the same requirement, so a plan whose operands differ cannot be
    // built with this helper.
    std::vector<OperandRequirement> requirements(
        inputs, OperandRequirement(input, 8).with_materialization(materialization));
    // Fresh aliasing means the result takes storage of its own instead of reusing an operand's.
    // Without an `offer` the plan has no deferred output.
    return OperatorPlan::candidate(
        MidOperator::Gelu{},
        OperatorDispatch::Pointwise{TileKernelSpec::Gelu{}, PointwiseInputMapping::TileLocal},
        OperatorRequirements{std::move(requirements), OperandRequirement(output, 8),
                             OutputAliasing::Fresh{}, {}},
        std::move(offer));
}

// `source_input` is the index of the operand the offer refers to, the first by default. The
// transform splits the last axis in two, so 32 columns become 2 times 16, and the unfused cost is
// left at its default.
inline DeferredOutputPlan split_offer(std::uint64_t source_input = 0) {
    return DeferredOutputPlan{.source_input = source_input,
                              .transform = DeferredTransform::SplitLastAxisIntoLeading{2},
                              .unfused_cost = {}};
}

}  // namespace zelk::codegen::mid::testing
