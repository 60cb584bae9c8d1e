/*
 * Prices layout conversions and the operators that need them. price_rearrangement takes a cost the
 * model already knows, else prices the planned traffic if the model asks for that, else plans full
 * mappings and prices those. layout_conversion_cost chooses the strategy and turns a failure into
 * an impossible cost, and the transition methods add such conversion costs to an operator's own
 * cycles. The remaining CostModel methods here give neutral answers such as zero cycles, an empty
 * footprint or no known cost.
 */
#include "zelk/codegen/cost/cost_model.hpp"

#include <algorithm>
#include <vector>

#include "zelk/codegen/conversion/mapping_planner.hpp"
#include "zelk/support/checked.hpp"
#include "zelk/support/expected.hpp"
#include "zelk/support/invariant.hpp"

namespace zelk::codegen::cost {
namespace {

// Adds `field` of the conversion cost of every input that the dispatch reads
// slice by slice from a layout other than the planned one. Only positions
// present in all three lists take part; precision and shape are not compared.
std::uint64_t add_transition_conversions(const CostModel& model, std::uint64_t total,
                                         const OperatorRequirements& requirements,
                                         std::span<const TensorType> source_inputs,
                                         std::span<const TensorType> inputs,
                                         std::uint64_t CostEstimate::*field) {
    // The shortest list sets the bound, so no index below can run past any of the three.
    const std::size_t positions =
        std::min({source_inputs.size(), inputs.size(), requirements.inputs.size()});
    for (std::size_t position = 0; position < positions; ++position) {
        if (requirements.inputs[position].materialization != OperandMaterialization::DispatchSlices)
            continue;
        const TensorType& source = source_inputs[position];
        const TensorType& planned = inputs[position];
        // An input already stored in the planned layout needs no conversion and adds nothing.
        if (source.format.layout == planned.format.layout) continue;
        // Shape and precision come from the planned type, and the source contributes only its
        // layout.
        const CostEstimate conversion = model.layout_conversion_cost(
            planned.shape, planned.format.precision, source.format.layout, planned.format.layout);
        // Saturation keeps a very large cost large. A total of 2^64 - 10 plus 100 would otherwise
        // wrap to 90 and make a hopeless choice look cheap.
        total = support::saturating_add(total, conversion.*field);
    }
    return total;
}

}  // namespace

// Expresses failure as an ordinary estimate, so code that adds or compares costs needs no separate
// error path. Cycles, exchange cycles and both footprint figures are set, so whichever of them is
// read shows the conversion as impossible.
CostEstimate impossible_conversion_cost() {
    return CostEstimate{
        .cycles = IMPOSSIBLE_COST,
        .exchange_cycles = IMPOSSIBLE_COST,
        .exchange_footprint = {.phases = IMPOSSIBLE_COST,
                               .maximum_transfer_chunks_per_tile = IMPOSSIBLE_COST},
    };
}

// With zero here, operator_transition_exchange_cycles consists of the exchange cycles of the input
// conversions alone.
std::uint64_t CostModel::operator_exchange_cycles(const MidOperator&, const OperatorDispatch&,
                                                  const OperatorRequirements&,
                                                  std::span<const TensorType>,
                                                  const TensorType&) const {
    return 0;
}

std::uint64_t CostModel::operator_transition_cycles(const MidOperator& op,
                                                    const OperatorDispatch& dispatch,
                                                    const OperatorRequirements& requirements,
                                                    std::span<const TensorType> source_inputs,
                                                    std::span<const TensorType> inputs,
                                                    const TensorType& output) const {
    // The operator runs on the planned inputs, not on the stored ones.
    const std::uint64_t cycles = operator_cycles(op, dispatch, requirements, inputs, output);
    // Conversions are priced through this same model, and the member pointer selects total cycles.
    // An operator of 1000 cycles with one sliced input whose conversion costs 200 comes to 1200.
    return add_transition_conversions(*this, cycles, requirements, source_inputs, inputs,
                                      &CostEstimate::cycles);
}

std::uint64_t CostModel::operator_transition_exchange_cycles(
    const MidOperator& op, const OperatorDispatch& dispatch,
    const OperatorRequirements& requirements, std::span<const TensorType> source_inputs,
    std::span<const TensorType> inputs, const TensorType& output) const {
    // Mirrors operator_transition_cycles but adds up exchange_cycles. The base amount and the
    // conversions must use the same measure, so the method called here and the member pointer
    // below belong together.
    const std::uint64_t cycles =
        operator_exchange_cycles(op, dispatch, requirements, inputs, output);
    return add_transition_conversions(*this, cycles, requirements, source_inputs, inputs,
                                      &CostEstimate::exchange_cycles);
}

ExchangeFootprint CostModel::operator_exchange_footprint(const MidOperator&,
                                                         const OperatorDispatch&,
                                                         const OperatorRequirements&,
                                                         std::span<const TensorType>,
                                                         const TensorType&) const {
    return ExchangeFootprint{};
}

// Hands the producer's cycles back unchanged, so deferring a transform neither adds to nor lowers
// the estimate.
std::uint64_t CostModel::deferred_input_cycles(const DeferredTransform&, const TensorType&,
                                               const TensorType&, const TensorType&,
                                               const OperatorDispatch&,
                                               std::uint64_t producer_cycles) const {
    return producer_cycles;
}

std::uint64_t CostModel::deferred_input_exchange_cycles(const DeferredTransform&, const TensorType&,
                                                        const TensorType&, const TensorType&,
                                                        const OperatorDispatch&,
                                                        std::uint64_t) const {
    return 0;
}

// Sends price_rearrangement down the mapping path. A model that answers true must also provide a
// working rearrangement_traffic_cost, because that is what gets called next.
bool CostModel::prices_rearrangement_traffic() const {
    return false;
}

CostEstimate CostModel::rearrangement_traffic_cost(const TensorShape&, Precision,
                                                   ConversionStrategy, const Layout&, const Layout&,
                                                   const estimate::ConversionTraffic&) const {
    // price_rearrangement gets here only after prices_rearrangement_traffic() has returned true,
    // so arriving with the answer above means the two methods disagree. It fails loudly instead of
    // returning an invented cost.
    support::fail_invariant("the cost model prices rearrangements by their mappings");
}

// Succeeds with an empty footprint for every input, so it looks at no layout and reports no
// geometry error.
std::expected<ExchangeFootprint, ConversionGeometryError> CostModel::rearrangement_footprint_bound(
    const TensorShape&, Precision, ConversionStrategy, const Layout&, const Layout&) const {
    return ExchangeFootprint{};
}

// An empty result means "not known", not "free": price_rearrangement then goes on to work out the
// cost.
std::optional<CostEstimate> CostModel::known_rearrangement_cost(const TensorShape&, Precision,
                                                                ConversionStrategy, const Layout&,
                                                                const Layout&) const {
    return std::nullopt;
}

CostEstimate CostModel::layout_conversion_cost(const TensorShape& shape, Precision precision,
                                               const Layout& from, const Layout& to) const {
    const ConversionStrategy strategy = layout_conversion_strategy(precision, from, to);
    const auto price = price_rearrangement(*this, shape, precision, from, to, strategy);
    // The reason for a failure is dropped here. Callers that need to tell an unsupported geometry
    // from an overflow have to call price_rearrangement themselves.
    return price ? *price : impossible_conversion_cost();
}

std::expected<CostEstimate, ConversionGeometryError> price_rearrangement(
    const CostModel& costs, const TensorShape& shape, Precision precision, const Layout& from,
    const Layout& to, ConversionStrategy strategy) {
    // Asked first because a known cost spares all planning. No geometry is checked on this path,
    // so it cannot return a geometry error.
    if (auto known = costs.known_rearrangement_cost(shape, precision, strategy, from, to)) {
        return *known;
    }
    // Traffic figures take the place of the mapping list, so a model on this path never has its
    // rearrangement_cost called from here. A planning error is passed to the caller unchanged.
    if (costs.prices_rearrangement_traffic()) {
        const estimate::ConversionTraffic traffic =
            ZELK_TRY(estimate::planned_conversion_traffic(shape, precision, from, to, strategy));
        return costs.rearrangement_traffic_cost(shape, precision, strategy, from, to, traffic);
    }
    const std::vector<ConversionMapping> mappings =
        ZELK_TRY(plan_conversion_mappings(shape, precision, from, to, strategy));
    return costs.rearrangement_cost(shape, precision, strategy, from, to, mappings);
}

}  // namespace zelk::codegen::cost
