/*
 * Thins out candidate GEMM plans by price without losing the variety that neighbouring operations
 * may need. Each candidate is priced for cycles and memory and tagged with a compatibility key
 * made of its orientation, staging, element orders and memory classes. Plans compete only within
 * the same key, and the survivors are sorted by cost before the final choice. A separate check
 * tells whether a dispatch fulfils a given plan constraint.
 */
#include "zelk/codegen/mid/gemm_retention.hpp"

#include <algorithm>
#include <map>
#include <set>
#include <tuple>
#include <utility>

#include "zelk/codegen/estimate/operator_memory.hpp"
#include "zelk/codegen/metrics.hpp"

namespace zelk::codegen::mid {

namespace {

// Keeps a plan together with its price and key, so that neither is computed again while the
// frontier is compared and sorted.
struct PricedPlan {
    OperatorPlan plan;
    PlanMetrics<MemoryPeaks> metrics;
    GemmPlanCompatibility compatibility;
};

// Prices the plan as if every operand already had the format the plan requires: shapes come from
// the actual inputs, formats from the requirements.
PricedPlan price(OperatorPlan plan, std::span<const TensorType> inputs, const TensorShape& output,
                 const cost::CostModel& costs) {
    const std::vector<OperandRequirement>& requirements = plan.requirements.inputs;
    std::vector<TensorType> input_types;
    // Pairs operands by position and stops at the shorter list, so neither span is read past its
    // end.
    const std::size_t paired = std::min(inputs.size(), requirements.size());
    input_types.reserve(paired);
    for (std::size_t i = 0; i < paired; ++i) {
        input_types.emplace_back(inputs[i].shape, requirements[i].format);
    }
    const TensorType output_type(output, plan.requirements.output.format);
    const MemoryEstimate memory = estimate::operator_memory_estimate(
        plan.dispatch, plan.requirements, input_types, output_type);
    const ExchangeFootprint footprint = costs.operator_exchange_footprint(
        plan.op, plan.dispatch, plan.requirements, input_types, output_type);
    const std::uint64_t cycles =
        costs.operator_cycles(plan.op, plan.dispatch, plan.requirements, input_types, output_type);
    // The footprint feeds both parts of the metrics: it is stored in the cost, and its estimated
    // row bytes go into the memory peaks.
    PlanMetrics<MemoryPeaks> metrics{
        .cost = {.cycles = cycles, .exchange_cycles = 0, .exchange_footprint = footprint},
        .memory = memory.peaks(footprint.estimated_row_bytes())};
    // Has to run before the plan is moved into the result, because it reads the plan's dispatch
    // and requirements.
    GemmPlanCompatibility compatibility = gemm_plan_compatibility(plan);
    return {std::move(plan), metrics, std::move(compatibility)};
}

}  // namespace

ElementOrderCompatibility element_order_compatibility(const ElementOrder& order) {
    if (const auto amp = order.amp_order()) return {*amp};
    if (const auto blocks = order.block_major_order()) {
        if (blocks->kind == BlockMajorOrder::Kind::Matrix) {
            return {ElementOrderCompatibility::BlockMajorMatrix{}};
        }
        return {ElementOrderCompatibility::BlockMajorTransposedMatrix{}};
    }
    // Row-major is what remains when the order is neither AMP nor block-major.
    return {ElementOrderCompatibility::RowMajor{}};
}

// Records just the axis and its padding rules, so tilings that differ in other respects can still
// share a key.
AxisStructure axis_structure(const TensorTiling& tiling) {
    AxisStructure structure;
    structure.reserve(tiling.axes.size());
    for (const AxisTiling& axis : tiling.axes) {
        structure.emplace_back(axis.axis, axis.padding_groups, axis.shard_padding_multiple);
    }
    return structure;
}

GemmPlanCompatibility gemm_plan_compatibility(const OperatorPlan& candidate) {
    GemmPlanCompatibility compatibility;
    // For any other dispatch, orientation and reduction staging keep their default values.
    if (const auto* gemm = candidate.dispatch.get_if<OperatorDispatch::BlockedGemm>()) {
        const GemmGeometry& geometry = gemm->plan.geometry;
        compatibility.orientation = geometry.orientation;
        if (const auto* reduction =
                geometry.distribution.get_if<GemmDistribution::ParallelReduction>()) {
            compatibility.reduction_staging = reduction->plan.staging;
        }
    }
    compatibility.inputs.reserve(candidate.requirements.inputs.size());
    for (const OperandRequirement& input : candidate.requirements.inputs) {
        const Layout& layout = input.format.layout;
        compatibility.inputs.emplace_back(element_order_compatibility(layout.order),
                                          layout.memory_class, input.local_staging);
    }
    const Layout& output = candidate.requirements.output.format.layout;
    // Only the output's key includes the axis structure; the inputs are compared by order, memory
    // class and staging.
    compatibility.output = {element_order_compatibility(output.order), output.memory_class,
                            axis_structure(output.tiling)};
    return compatibility;
}

bool gemm_plan_matches(const GemmPlanConstraint& constraint, const OperatorDispatch& dispatch,
                       std::span<const OperandRequirement> inputs) {
    const auto* gemm = dispatch.get_if<OperatorDispatch::BlockedGemm>();
    if (gemm == nullptr) return false;
    const GemmGeometry& geometry = gemm->plan.geometry;
    if (geometry.distribution.get_if<GemmDistribution::ParallelReduction>() == nullptr) {
        return false;
    }
    // Position of the operand checked against the weight constraint: 1 in normal orientation, 0
    // otherwise. The bounds test below must come before `inputs[stored]` is read.
    const std::size_t stored = geometry.orientation == GemmOrientation::Normal ? 1 : 0;
    if (stored >= inputs.size() || geometry != constraint.geometry) return false;
    return inputs[stored].format.layout.memory_class == constraint.weight_memory_class &&
           inputs[stored].local_staging == constraint.local_weight_staging;
}

std::vector<OperatorPlan> retain_precise_gemm_plans(std::vector<OperatorPlan> candidates,
                                                    std::span<const TensorType> inputs,
                                                    const TensorShape& output,
                                                    const cost::CostModel& costs,
                                                    std::size_t width) {
    std::vector<PricedPlan> frontier;
    for (OperatorPlan& candidate : candidates) {
        PricedPlan priced = price(std::move(candidate), inputs, output, costs);
        // A plan with another key never beats this one, however cheap it is, since a neighbour may
        // need exactly that format.
        const auto beats = [](const PricedPlan& a, const PricedPlan& b) {
            return a.compatibility == b.compatibility && a.metrics.dominates(b.metrics);
        };
        if (std::ranges::any_of(frontier,
                                [&](const PricedPlan& kept) { return beats(kept, priced); })) {
            continue;
        }
        // The newcomer may in turn beat plans kept earlier, so these are dropped before it joins.
        std::erase_if(frontier, [&](const PricedPlan& kept) { return beats(priced, kept); });
        frontier.push_back(std::move(priced));
    }

    // Compares cycles first and uses memory only to break ties: at 100 cycles each, a total of 40
    // goes before a total of 50. Full ties keep the candidates' order.
    std::ranges::stable_sort(frontier, {}, [](const PricedPlan& priced) {
        const MemoryPeaks& memory = priced.metrics.memory;
        return std::tuple(priced.metrics.cost.cycles, memory.total, memory.interleaved,
                          memory.exchange_rows);
    });

    std::set<std::size_t> selected;
    std::set<GemmPlanCompatibility> represented;
    for (std::size_t i = 0; i < frontier.size(); ++i) {
        // After the sort, the first plan seen with a key is its cheapest. Keys A, A, B select
        // indices 0 and 2.
        if (represented.insert(frontier[i].compatibility).second) selected.insert(i);
    }
    for (std::size_t i = 0; i < frontier.size() && selected.size() != width; ++i) {
        selected.insert(i);
    }

    std::vector<OperatorPlan> retained;
    retained.reserve(selected.size());
    // The set yields indices in ascending order, so the result stays sorted by cost, and no plan
    // is moved twice.
    for (const std::size_t i : selected) retained.push_back(std::move(frontier[i].plan));
    return retained;
}

}  // namespace zelk::codegen::mid

fmt::format_context::iterator fmt::formatter<zelk::codegen::mid::ElementOrderCompatibility>::format(
    const zelk::codegen::mid::ElementOrderCompatibility& value, fmt::format_context& ctx) const {
    using C = zelk::codegen::mid::ElementOrderCompatibility;
    if (std::holds_alternative<C::RowMajor>(value.value)) return fmt::format_to(ctx.out(), "RowMajor");
    if (std::holds_alternative<C::BlockMajorMatrix>(value.value)) {
        return fmt::format_to(ctx.out(), "BlockMajorMatrix");
    }
    if (std::holds_alternative<C::BlockMajorTransposedMatrix>(value.value)) {
        return fmt::format_to(ctx.out(), "BlockMajorTransposedMatrix");
    }
    // Only the AMP alternative is left here; `std::get` would throw for any other.
    return fmt::format_to(ctx.out(), "Amp({})",
                          zelk::codegen::name(std::get<zelk::codegen::AmpOrder>(value.value)));
}
