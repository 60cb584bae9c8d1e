#include "zelk/codegen/mid/repeat.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>

#include "zelk/codegen/estimate/region_peaks.hpp"
#include "zelk/codegen/mid/beam_search.hpp"
#include "zelk/codegen/mid/records.hpp"
#include "zelk/support/expected.hpp"
#include "zelk/support/invariant.hpp"
#include "zelk/target/hardware.hpp"

namespace zelk::codegen::mid {

namespace {

const ValueSequence& sequence_of(const ComputeGraph& graph, const Operation& operation,
                                 ValueSequenceId id) {
    if (id.index() >= graph.sequences().size() || graph.sequences()[id.index()].values.empty()) {
        support::fail_invariant(
            fmt::format("repeat {} iterates a missing or empty {}", operation.id, id));
    }
    return graph.sequences()[id.index()];
}

}  // namespace

std::expected<RepeatOutcome, LoweringError> lower_repeat(
    const Operation& operation, const Repeat& repeat, std::map<ValueId, MidValueId>& values,
    const ComputeGraph& graph, const config::PipelineConfig& config, const cost::CostModel& costs,
    const SearchPrices& prices, LoweringState& state, std::vector<MidOperation>& operations) {
    const std::size_t n = operation.inputs.size();
    if (repeat.body.yields.size() > n) {
        support::fail_invariant(fmt::format("repeat {} yields more values than it takes", operation.id));
    }
    std::vector<MidValueId> outer;
    std::vector<TensorType> types;
    outer.reserve(n);
    for (const ValueId input : operation.inputs) {
        outer.push_back(ZELK_TRY(lookup(values, input)));
        types.push_back(state.get(outer.back()).tensor_type);
    }

    struct Sequence {
        std::vector<MidValueId> members;
        bool all_parameters = true;
        bool all_automatic = true;
    };
    std::vector<Sequence> sequences;
    for (const ValueSequenceId id : repeat.iterated_inputs) {
        const ValueSequence& sequence = sequence_of(graph, operation, id);
        const MidValueId first = ZELK_TRY(lookup(values, sequence.values.front()));
        types.push_back(state.get(first).tensor_type);
        const MidValueId group = state.get(first).storage_group;
        Sequence planned;
        // The loop reads one member per iteration: members past `count` are
        // never read, and tile lowering takes exactly the first `count`.
        const std::size_t read =
            std::clamp<std::size_t>(repeat.count, 1, sequence.values.size());
        for (const ValueId member : std::span(sequence.values).first(read)) {
            const MidValueId mapped = ZELK_TRY(lookup(values, member));
            planned.members.push_back(mapped);
            (void)state.get(mapped);
            state.values[mapped.index()].storage_group = group;
            planned.all_parameters = planned.all_parameters && state.parameter_values.contains(mapped);
            planned.all_automatic = planned.all_automatic && state.automatic_inputs.contains(mapped);
        }
        sequences.push_back(std::move(planned));
    }

    const std::vector<ValueId>& body_arguments = repeat.body.arguments;
    std::map<ValueId, MidValueId> body_values;
    std::vector<MidValueId> arguments;
    const std::size_t argument_count = std::min(body_arguments.size(), types.size());
    for (std::size_t k = 0; k < argument_count; ++k) {
        const MidValueId source = k < n ? outer[k] : sequences[k - n].members.front();
        const MidValueId id = state.value_in_storage_group(body_arguments[k], types[k],
                                                           state.get(source).storage_group);
        const bool automatic =
            k < n ? state.automatic_inputs.contains(outer[k]) : sequences[k - n].all_automatic;
        const bool parameter =
            k < n ? state.parameter_values.contains(outer[k]) : sequences[k - n].all_parameters;
        if (automatic) state.automatic_inputs.insert(id);
        if (parameter) state.parameter_values.insert(id);
        body_values[body_arguments[k]] = id;
        arguments.push_back(id);
    }

    RegionPlanningConstraints constraints;
    for (std::size_t k = n; k < argument_count; ++k) {
        constraints.allocation_copies[body_arguments[k]] = repeat.count;
    }
    for (std::size_t k = 0; k < repeat.carried_inputs && k < repeat.body.yields.size() &&
                            k < body_arguments.size();
         ++k) {
        constraints.required_equal_formats.emplace_back(repeat.body.yields[k], body_arguments[k]);
    }

    std::vector<MidOperation> body_operations = ZELK_TRY(
        lower_operations(repeat.body.operations, repeat.body.yields, body_values,
                         repeat.body.value_shapes, graph, config, costs, state, constraints,
                         prices));

    // Every automatic outer input, invariant ones included, takes the layout
    // the body chose for its argument: the loop must be fed what it reads.
    for (std::size_t k = 0; k < n && k < arguments.size(); ++k) {
        const Layout layout = state.get(arguments[k]).tensor_type.format.layout;
        state.retarget_automatic_input(outer[k], layout);
    }

    std::vector<std::vector<MidValueId>> iterated;
    for (std::size_t j = 0; j < sequences.size() && n + j < arguments.size(); ++j) {
        const TensorFormat format = state.get(arguments[n + j]).tensor_type.format;
        std::vector<MidValueId> converted;
        for (const MidValueId member : sequences[j].members) {
            const auto value = ensure_format(member, format, OperandMaterialization::Complete,
                                             operation.id, costs, state, operations, prices.rearrangements);
            if (!value.has_value()) return RepeatOutcome(std::unexpected(value.error()));
            converted.push_back(*value);
        }
        iterated.push_back(std::move(converted));
    }

    std::vector<MidValueId> yields;
    for (std::size_t k = 0; k < repeat.body.yields.size(); ++k) {
        const MidValueId planned = ZELK_TRY(lookup(body_values, repeat.body.yields[k]));
        const TensorFormat format = state.get(outer[k]).tensor_type.format;
        const auto value = ensure_format(planned, format, OperandMaterialization::Complete,
                                         operation.id, costs, state, body_operations,
                                         prices.rearrangements);
        if (!value.has_value()) return RepeatOutcome(std::unexpected(value.error()));
        yields.push_back(*value);
    }

    CostEstimate body_cost{};
    for (const MidOperation& body_operation : body_operations) {
        body_cost = body_cost.sequence(body_operation.metrics.cost);
    }
    estimate::AllocationMultiplicity multiplicity;
    for (std::size_t j = 0; j < sequences.size() && n + j < arguments.size(); ++j) {
        multiplicity[arguments[n + j]] = repeat.count;
    }
    const MemoryPeaks body_peaks = estimate::region_peak_memory_with_multiplicity(
        arguments, body_operations, yields, state.values, multiplicity,
        target::HardwareTarget::Tavr.memory_constraints());

    std::vector<MidValueId> results;
    for (std::size_t k = 0; k < operation.results.size() && k < n; ++k) {
        const MidValue& carried = state.get(outer[k]);
        const TensorType type = carried.tensor_type;
        const MidValueId group = carried.storage_group;
        const MidValueId id = state.value_in_storage_group(operation.results[k], type, group);
        values[operation.results[k]] = id;
        results.push_back(id);
    }

    const MemoryUsage usage = body_peaks.conservative_tensor_usage();
    operations.push_back(MidOperation{
        .source = operation.id,
        .inputs = std::move(outer),
        .results = std::move(results),
        .kind = MidRepeat{.count = repeat.count,
                          .carried_inputs = repeat.carried_inputs,
                          .invariant_inputs = repeat.invariant_inputs,
                          .iterated_inputs = std::move(iterated),
                          .body = MidRegion{.arguments = std::move(arguments),
                                            .operations = std::move(body_operations),
                                            .yields = std::move(yields),
                                            .metrics = {.cost = body_cost, .memory = body_peaks}}},
        .conversion_plan = std::nullopt,
        .metrics = {.cost = body_cost.repeated(repeat.count),
                    .memory = MemoryEstimate{.live = usage,
                                             .temporary = {},
                                             .peak = usage,
                                             .maximum_standard_temporary_allocation = 0}},
    });
    return RepeatOutcome{};
}

}  // namespace zelk::codegen::mid
