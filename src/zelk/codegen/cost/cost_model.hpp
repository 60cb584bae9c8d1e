#pragma once

// The one pricing interface. Plan generation and plan search price every
// candidate operator plan, precision cast and layout conversion through it and
// never look inside a model. Every operation is read-only on the model, never
// fails, and combines prices with saturating arithmetic.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>

#include "zelk/codegen/conversion/records.hpp"
#include "zelk/codegen/estimate/conversion_traffic.hpp"
#include "zelk/codegen/graph/shape.hpp"
#include "zelk/codegen/layout/format.hpp"
#include "zelk/codegen/layout/precision.hpp"
#include "zelk/codegen/metrics.hpp"
#include "zelk/codegen/operator/conversion_plan.hpp"
#include "zelk/codegen/operator/deferred.hpp"
#include "zelk/codegen/operator/plan.hpp"
#include "zelk/codegen/operator/requirements.hpp"

namespace zelk::codegen::cost {

// The price of a conversion that cannot be planned: 2^61 - 1 in all four numbers.
inline constexpr std::uint64_t IMPOSSIBLE_COST = 0x1fffffffffffffffULL;

[[nodiscard]] CostEstimate impossible_conversion_cost();

// A model supplies `operator_cycles`, `cast_cycles` and `rearrangement_cost`;
// the other operations have defaults. The defaults call the model's own
// operations, so an override (or a memoizing wrapper's cache) is always reached.
class CostModel {
  public:
    virtual ~CostModel() = default;

    // Compute cycles of the operator planned with `dispatch`, reading `inputs`
    // (in operand order) and writing `output` in their planned types.
    [[nodiscard]] virtual std::uint64_t operator_cycles(const MidOperator& op,
                                                        const OperatorDispatch& dispatch,
                                                        const OperatorRequirements& requirements,
                                                        std::span<const TensorType> inputs,
                                                        const TensorType& output) const = 0;

    // Cycles of casting `input` to the precision `to`.
    [[nodiscard]] virtual std::uint64_t cast_cycles(const TensorType& input,
                                                    Precision to) const = 0;

    // Exchange cycles of the plan. Default: 0.
    [[nodiscard]] virtual std::uint64_t operator_exchange_cycles(
        const MidOperator& op, const OperatorDispatch& dispatch,
        const OperatorRequirements& requirements, std::span<const TensorType> inputs,
        const TensorType& output) const;

    // `operator_cycles` plus the conversion cycles of every input that the
    // dispatch reads slice by slice and that is stored (`source_inputs`) in
    // another layout than planned (`inputs`).
    [[nodiscard]] virtual std::uint64_t operator_transition_cycles(
        const MidOperator& op, const OperatorDispatch& dispatch,
        const OperatorRequirements& requirements, std::span<const TensorType> source_inputs,
        std::span<const TensorType> inputs, const TensorType& output) const;

    // The same walk over `operator_exchange_cycles` and the conversions' exchange cycles.
    [[nodiscard]] virtual std::uint64_t operator_transition_exchange_cycles(
        const MidOperator& op, const OperatorDispatch& dispatch,
        const OperatorRequirements& requirements, std::span<const TensorType> source_inputs,
        std::span<const TensorType> inputs, const TensorType& output) const;

    // Default: the all-zero footprint.
    [[nodiscard]] virtual ExchangeFootprint operator_exchange_footprint(
        const MidOperator& op, const OperatorDispatch& dispatch,
        const OperatorRequirements& requirements, std::span<const TensorType> inputs,
        const TensorType& output) const;

    // Cycles to charge for a producer whose output (`logical_output`, computed
    // from `source`) the consumer reads through `transform` as `consumer_input`
    // instead of a materialised tensor. Default: `producer_cycles`.
    [[nodiscard]] virtual std::uint64_t deferred_input_cycles(
        const DeferredTransform& transform, const TensorType& source,
        const TensorType& logical_output, const TensorType& consumer_input,
        const OperatorDispatch& consumer_dispatch, std::uint64_t producer_cycles) const;

    // Exchange cycles of such a deferred read. Default: 0.
    [[nodiscard]] virtual std::uint64_t deferred_input_exchange_cycles(
        const DeferredTransform& transform, const TensorType& source,
        const TensorType& logical_output, const TensorType& consumer_input,
        const OperatorDispatch& consumer_dispatch, std::uint64_t producer_cycles) const;

    // Moving a tensor between two layouts with the given planned mappings.
    [[nodiscard]] virtual CostEstimate rearrangement_cost(
        const TensorShape& shape, Precision precision, ConversionStrategy strategy,
        const Layout& from, const Layout& to,
        std::span<const ConversionMapping> mappings) const = 0;

    // Whether `rearrangement_cost` reads the mappings only through
    // `estimate::conversion_mapping_traffic`, so that `rearrangement_traffic_cost`
    // gives its price from their traffic alone and pricing need not keep
    // the mappings. Default: false.
    [[nodiscard]] virtual bool prices_rearrangement_traffic() const;

    // `rearrangement_cost` of mappings with this traffic; called only when
    // `prices_rearrangement_traffic`. Default: a broken invariant.
    [[nodiscard]] virtual CostEstimate rearrangement_traffic_cost(
        const TensorShape& shape, Precision precision, ConversionStrategy strategy,
        const Layout& from, const Layout& to, const estimate::ConversionTraffic& traffic) const;

    // An exchange footprint no larger than the one `rearrangement_cost` gives
    // the conversion, whatever its mappings, found without planning it: a
    // search sets aside candidates that exceed memory even with it. An error
    // only where planning the conversion surely fails too. Default: nothing
    // (the empty footprint bounds every other).
    [[nodiscard]] virtual std::expected<ExchangeFootprint, ConversionGeometryError>
    rearrangement_footprint_bound(const TensorShape& shape, Precision precision,
                                  ConversionStrategy strategy, const Layout& from,
                                  const Layout& to) const;

    // The price of a conversion the model has priced before and keeps, without
    // planning it again: such a conversion can be planned, and this is the
    // price `rearrangement_cost` gives it. Default: absent (nothing kept).
    [[nodiscard]] virtual std::optional<CostEstimate> known_rearrangement_cost(
        const TensorShape& shape, Precision precision, ConversionStrategy strategy,
        const Layout& from, const Layout& to) const;

    // Plans the conversion and prices it (`price_rearrangement`); a conversion
    // that cannot be planned costs `impossible_conversion_cost`.
    [[nodiscard]] virtual CostEstimate layout_conversion_cost(const TensorShape& shape,
                                                              Precision precision,
                                                              const Layout& from,
                                                              const Layout& to) const;

  protected:
    CostModel() = default;
    CostModel(const CostModel&) = default;
    CostModel& operator=(const CostModel&) = default;
};

// `rearrangement_cost` of the conversion's planned mappings, priced from their
// traffic when the model prices rearrangement traffic, or why the conversion
// cannot be planned; a price the model already knows is not planned again.
[[nodiscard]] std::expected<CostEstimate, ConversionGeometryError> price_rearrangement(
    const CostModel& costs, const TensorShape& shape, Precision precision, const Layout& from,
    const Layout& to, ConversionStrategy strategy);

}  // namespace zelk::codegen::cost
