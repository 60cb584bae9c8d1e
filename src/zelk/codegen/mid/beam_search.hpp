#pragma once

// The region beam search: plans an ordered list of graph operations (the whole
// graph, or a repeat body) by expanding a bounded beam of partial plans with
// every admissible candidate plan of each operation in turn.

#include <compare>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <span>
#include <utility>
#include <vector>

#include "zelk/codegen/config.hpp"
#include "zelk/codegen/cost/cost_model.hpp"
#include "zelk/codegen/graph/compute_graph.hpp"
#include "zelk/codegen/graph/operation.hpp"
#include "zelk/codegen/graph/shape.hpp"
#include "zelk/codegen/ids.hpp"
#include "zelk/codegen/ir.hpp"
#include "zelk/codegen/layout/format.hpp"
#include "zelk/codegen/metrics.hpp"
#include "zelk/codegen/mid/apply_plan.hpp"
#include "zelk/codegen/mid/error.hpp"
#include "zelk/codegen/mid/lowering_state.hpp"
#include "zelk/codegen/mid/records.hpp"
#include "zelk/codegen/operator/plan.hpp"
#include "zelk/target/hardware.hpp"

namespace zelk::codegen::mid {

// Branches that agree on it share one list of candidate plans for an operation.
struct PlanCacheKey {
    std::vector<TensorShape> input_shapes;
    std::vector<bool> parameter_inputs;
    // (input position, current format) where the operation takes any layout.
    std::vector<std::pair<std::size_t, TensorFormat>> format_sensitive_inputs;

    friend auto operator<=>(const PlanCacheKey&, const PlanCacheKey&) = default;
    friend bool operator==(const PlanCacheKey&, const PlanCacheKey&) = default;
};

// The surviving partial plans of the region, best first (never empty).
// `values` and `state` are the enclosing context's; they are copied, not changed.
// Rearrangements are priced but carry no mappings
// (`plan_rearrangement_mappings` plans them for the branch that is kept).
// `prices`, when given, are the enclosing search's caches over `costs`.
[[nodiscard]] std::expected<std::vector<BeamBranch>, LoweringError> plan_region_frontier(
    std::span<const Operation> source, std::span<const ValueId> required_outputs,
    const std::map<ValueId, MidValueId>& values, const std::map<ValueId, TensorShape>& shapes,
    const ComputeGraph& graph, const config::PipelineConfig& config, const cost::CostModel& costs,
    const LoweringState& state, const RegionPlanningConstraints& constraints,
    const SearchPrices& prices = {});

// Plans the region and keeps its best branch: its map and registry replace
// `values` and `state`, and its operations (without rearrangement mappings)
// are returned.
[[nodiscard]] std::expected<std::vector<MidOperation>, LoweringError> lower_operations(
    std::span<const Operation> source, std::span<const ValueId> required_outputs,
    std::map<ValueId, MidValueId>& values, const std::map<ValueId, TensorShape>& shapes,
    const ComputeGraph& graph, const config::PipelineConfig& config, const cost::CostModel& costs,
    LoweringState& state, const RegionPlanningConstraints& constraints,
    const SearchPrices& prices = {});

// Whether spreading the first result of `source[index]` over the tiles can
// help: it is a required output, or its only use (`value_uses` counts the
// region's reads) is a later operation that takes it in any layout.
[[nodiscard]] bool distributed_result_is_useful(std::span<const Operation> source,
                                                std::size_t index,
                                                std::span<const ValueId> required_outputs,
                                                const std::map<ValueId, std::size_t>& value_uses,
                                                const config::PipelineConfig& config);

// Whether inputs held as `types` (`inputs` their values in `state`) can reach
// the element order of every input requirement of `plan`: an automatic input
// reaches any; otherwise the same order, an order that needs no direct
// population, or a row-major input to an order populated from row-major.
[[nodiscard]] bool admits_current_orders(const LoweringState& state,
                                         std::span<const MidValueId> inputs,
                                         std::span<const TensorType> types,
                                         const OperatorPlan& plan);

// The candidates `plan` yields under the streaming policy: its copy with
// every input read whole (Never), that copy and then the plan when they differ
// (WhenRequired), or the plan itself (Always).
[[nodiscard]] std::vector<OperatorPlan> streaming_candidates(
    const OperatorPlan& plan, config::ConversionStreamingPolicy policy);

// The branch's peaks once operation `operation_index` of `source` is planned:
// `initial_values` live from the start; a value stays live to the end only
// when a later operation or the caller still needs its graph value.
[[nodiscard]] MemoryPeaks beam_memory_peak(
    const BeamBranch& branch, std::span<const MidValueId> initial_values,
    std::span<const Operation> source, std::size_t operation_index,
    std::span<const ValueId> required_outputs, const ComputeGraph& graph,
    const std::map<ValueId, std::uint32_t>& allocation_multiplicity,
    const target::HardwareMemoryConstraints& constraints);

// Whether the branch planned a GEMM that a configured plan constraint pins.
[[nodiscard]] bool branch_contains_gemm_constraint(const BeamBranch& branch,
                                                   const config::PipelineConfig& config);

// The graph values an operation reads: its inputs, then for a repeat the
// values of every iterated sequence in order.
[[nodiscard]] std::vector<ValueId> operation_graph_inputs(const Operation& operation,
                                                          const ComputeGraph& graph);

}  // namespace zelk::codegen::mid
