#include "zelk/codegen/mid/beam_search.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <set>

#include "zelk/codegen/estimate/region_peaks.hpp"
#include "zelk/codegen/mid/layout_hints.hpp"
#include "zelk/support/invariant.hpp"

namespace zelk::codegen::mid {

bool distributed_result_is_useful(std::span<const Operation> source, std::size_t index,
                                  std::span<const ValueId> required_outputs,
                                  const std::map<ValueId, std::size_t>& value_uses,
                                  const config::PipelineConfig& config) {
    const Operation& operation = source[index];
    if (operation.results.empty()) return false;
    const ValueId result = operation.results.front();
    if (std::ranges::find(required_outputs, result) != required_outputs.end()) return true;
    const auto uses = value_uses.find(result);
    if (uses == value_uses.end() || uses->second != 1) return false;
    for (std::size_t j = index + 1; j < source.size(); ++j) {
        const std::vector<ValueId>& inputs = source[j].inputs;
        if (std::ranges::find(inputs, result) == inputs.end()) continue;
        for (std::size_t p = 0; p < inputs.size(); ++p) {
            if (inputs[p] == result && operator_accepts_input_layout(source[j].kind, p, config)) {
                return true;
            }
        }
        return false;
    }
    return false;
}

bool admits_current_orders(const LoweringState& state, std::span<const MidValueId> inputs,
                           std::span<const TensorType> types, const OperatorPlan& plan) {
    const std::size_t paired = std::min(inputs.size(), plan.requirements.inputs.size());
    for (std::size_t i = 0; i < paired; ++i) {
        if (state.automatic_inputs.contains(inputs[i])) continue;
        const ElementOrder& current = types[i].format.layout.order;
        const ElementOrder& required = plan.requirements.inputs[i].format.layout.order;
        if (current == required || !required.requires_direct_population()) continue;
        if (current.is_row_major() && required.supports_row_major_population()) continue;
        return false;
    }
    return true;
}

std::vector<OperatorPlan> streaming_candidates(const OperatorPlan& plan,
                                               config::ConversionStreamingPolicy policy) {
    if (policy == config::ConversionStreamingPolicy::Always) return {plan};
    OperatorPlan complete = plan;
    for (OperandRequirement& input : complete.requirements.inputs) {
        input.materialization = OperandMaterialization::Complete;
    }
    if (policy == config::ConversionStreamingPolicy::Never || complete == plan) return {complete};
    return {complete, plan};
}

MemoryPeaks beam_memory_peak(const BeamBranch& branch, std::span<const MidValueId> initial_values,
                             std::span<const Operation> source, std::size_t operation_index,
                             std::span<const ValueId> required_outputs, const ComputeGraph& graph,
                             const std::map<ValueId, std::uint32_t>& allocation_multiplicity,
                             const target::HardwareMemoryConstraints& constraints) {
    std::set<ValueId> needed(required_outputs.begin(), required_outputs.end());
    for (std::size_t j = operation_index + 1; j < source.size(); ++j) {
        for (const ValueId value : operation_graph_inputs(source[j], graph)) needed.insert(value);
    }
    std::vector<MidValueId> outputs;
    for (const ValueId value : needed) {
        if (const auto found = branch.values.find(value); found != branch.values.end()) {
            outputs.push_back(found->second);
        }
    }
    estimate::AllocationMultiplicity multiplicity;
    if (!allocation_multiplicity.empty()) {
        for (const MidValue& value : branch.state.values) {
            const auto copies = allocation_multiplicity.find(value.origin);
            if (copies != allocation_multiplicity.end()) multiplicity[value.id] = copies->second;
        }
    }
    return estimate::region_peak_memory_with_multiplicity(initial_values, branch.operations,
                                                          outputs, branch.state.values,
                                                          multiplicity, constraints);
}

bool branch_contains_gemm_constraint(const BeamBranch& branch,
                                     const config::PipelineConfig& config) {
    const auto& constraints = config.search_domain.gemm_plan_constraints;
    if (constraints.empty()) return false;
    return std::ranges::any_of(branch.operations, [&](const MidOperation& operation) {
        return operation.source.has_value() &&
               std::ranges::any_of(constraints, [&](const GemmPlanConstraint& constraint) {
                   return constraint.source_operation == operation.source->index();
               });
    });
}

std::vector<ValueId> operation_graph_inputs(const Operation& operation, const ComputeGraph& graph) {
    std::vector<ValueId> inputs = operation.inputs;
    const auto* repeat = operation.kind.get_if<OperationKind::Repeat>();
    if (repeat == nullptr) return inputs;
    for (const ValueSequenceId sequence : repeat->iterated_inputs) {
        if (sequence.index() >= graph.sequences().size()) {
            support::fail_invariant(fmt::format("repeat {} iterates unknown {}", operation.id, sequence));
        }
        const auto& members = graph.sequences()[sequence.index()].values;
        inputs.insert(inputs.end(), members.begin(), members.end());
    }
    return inputs;
}

}  // namespace zelk::codegen::mid
