#include "zelk/codegen/mid/beam_search.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <utility>

#include "zelk/codegen/estimate/region_peaks.hpp"
#include "zelk/codegen/mid/apply_plan.hpp"
#include "zelk/codegen/mid/beam_retention.hpp"
#include "zelk/codegen/mid/candidates.hpp"
#include "zelk/codegen/mid/deferred_accounting.hpp"
#include "zelk/codegen/mid/layout_hints.hpp"
#include "zelk/codegen/mid/repeat.hpp"
#include "zelk/support/checked.hpp"
#include "zelk/support/expected.hpp"
#include "zelk/support/invariant.hpp"
#include "zelk/support/log.hpp"
#include "zelk/support/parallel.hpp"

namespace zelk::codegen::mid {

namespace {

namespace log = support::log;

// What stays fixed for the whole region.
struct Region {
    std::span<const Operation> source;
    std::span<const ValueId> required_outputs;
    const std::map<ValueId, TensorShape>& shapes;
    const ComputeGraph& graph;
    const config::PipelineConfig& config;
    const cost::CostModel& costs;
    const RegionPlanningConstraints& constraints;
    // Over `costs`, shared by every expansion of the region.
    const RearrangementPriceCache& prices;
    const OperatorPriceCache& operator_prices;
    target::HardwareMemoryConstraints memory;
    std::vector<MidValueId> initial_values;
    std::map<ValueId, std::size_t> value_uses;
};

bool fits(const Region& region, const MemoryPeaks& peaks) {
    return estimate::interleaved_boundary_fits(peaks, region.memory) &&
           peaks.fits_with_budget(region.memory, region.config.standard_memory_reservation_bytes,
                                  region.config.tile_memory_budget_bytes);
}

std::uint64_t contiguous_overflow(const Region& region, const MemoryPeaks& peaks) {
    return peaks.standard_contiguous_overflow_with_reservation(
        region.memory, region.config.standard_memory_reservation_bytes);
}

// The graph values still needed once `source[operation_index]` is planned,
// ascending: found once per operation, not once per child.
std::vector<ValueId> values_needed_after(std::span<const Operation> source,
                                         std::size_t operation_index,
                                         std::span<const ValueId> required_outputs,
                                         const ComputeGraph& graph) {
    std::set<ValueId> needed(required_outputs.begin(), required_outputs.end());
    for (std::size_t j = operation_index + 1; j < source.size(); ++j) {
        for (const ValueId value : operation_graph_inputs(source[j], graph)) needed.insert(value);
    }
    return {needed.begin(), needed.end()};
}

MemoryPeaks peak_of_needed(const BeamBranch& branch, std::span<const MidValueId> initial_values,
                           std::span<const ValueId> needed,
                           const std::map<ValueId, std::uint32_t>& allocation_multiplicity,
                           const target::HardwareMemoryConstraints& constraints) {
    // Asked for every child the search expands: the list is kept per thread.
    thread_local std::vector<MidValueId> outputs;
    outputs.clear();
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
    return estimate::region_peak_memory_with_multiplicity(
        initial_values, branch.operations, outputs, branch.state.values, multiplicity, constraints);
}

// `needed`: `values_needed_after` the operation just planned.
MemoryPeaks peak_after(const Region& region, const BeamBranch& branch,
                       std::span<const ValueId> needed) {
    return peak_of_needed(branch, region.initial_values, needed,
                          region.constraints.allocation_copies, region.memory);
}

std::size_t uses_of(const Region& region, ValueId value) {
    const auto found = region.value_uses.find(value);
    return found == region.value_uses.end() ? 0 : found->second;
}

// The graph values the region's operations after `index`, its outputs and
// its constraints may still need.
std::set<ValueId> future_origins(const Region& region, std::size_t index) {
    std::set<ValueId> origins;
    for (std::size_t j = index + 1; j < region.source.size(); ++j) {
        for (const ValueId value : operation_graph_inputs(region.source[j], region.graph)) {
            origins.insert(value);
        }
    }
    origins.insert(region.required_outputs.begin(), region.required_outputs.end());
    for (const auto& [first, second] : region.constraints.required_equal_formats) {
        origins.insert(first);
        origins.insert(second);
    }
    for (const auto& [value, copies] : region.constraints.allocation_copies) origins.insert(value);
    return origins;
}

Region region_of(std::span<const Operation> source, std::span<const ValueId> required_outputs,
                 const std::map<ValueId, MidValueId>& values,
                 const std::map<ValueId, TensorShape>& shapes, const ComputeGraph& graph,
                 const config::PipelineConfig& config, const cost::CostModel& costs,
                 const RegionPlanningConstraints& constraints,
                 const RearrangementPriceCache& prices,
                 const OperatorPriceCache& operator_prices) {
    Region region{source,
                  required_outputs,
                  shapes,
                  graph,
                  config,
                  costs,
                  constraints,
                  prices,
                  operator_prices,
                  config.target.memory_constraints(),
                  {},
                  {}};
    std::set<ValueId> origins = future_origins(region, 0);
    for (const Operation& operation : source) {
        for (const ValueId value : operation_graph_inputs(operation, graph)) {
            origins.insert(value);
            ++region.value_uses[value];
        }
    }
    for (const ValueId output : required_outputs) ++region.value_uses[output];
    for (const ValueId origin : origins) {
        if (const auto found = values.find(origin); found != values.end()) {
            region.initial_values.push_back(found->second);
        }
    }
    return region;
}

bool gemm_has_batched_weights(const Operation& operation, std::span<const TensorType> inputs) {
    if (operation.kind.get_if<OperationKind::Gemm>() == nullptr || inputs.size() < 2) return false;
    const auto extents = inputs[1].shape.extents();
    if (extents.size() < 3) return false;
    return std::ranges::any_of(extents.first(extents.size() - 2),
                               [](std::uint32_t extent) { return extent != 1; });
}

// The per-operation working data.
struct Step {
    Step(std::size_t index, const std::set<ValueId>& future_origins,
         const RegionPlanningConstraints& constraints, const cost::CostModel& costs)
        : index(index), expanded(future_origins, constraints, costs) {}

    std::size_t index = 0;
    // `values_needed_after` the operation.
    std::vector<ValueId> needed;
    // The children that fit, as retention's Pareto fronts of their sources:
    // every child is freed once filed.
    ParetoBeam expanded;
    std::vector<MemoryPeaks> rejected;
    // The errors of repeat bodies that found no plan for their parent: by
    // their figures' position in `rejected`, and the first without figures.
    std::map<std::size_t, LoweringError> body_failures;
    std::optional<LoweringError> unmeasured_body_failure;
    bool had_candidates = false;
    // A generated plan and the candidates it yields under the streaming
    // policy, made once a step for every parent presenting the same key.
    struct CachedPlan {
        OperatorPlan plan;
        std::vector<OperatorPlan> candidates;
    };
    std::map<PlanCacheKey, std::vector<CachedPlan>> plan_cache;
    // Keys generated ahead of the parents that present them, not yet looked
    // up: the first lookup counts as the generation.
    std::set<PlanCacheKey> generated_ahead;
    std::uint64_t generated_plan_sets = 0;
    std::uint64_t plan_cache_hits = 0;
    // Whether candidates that cannot fit whatever their conversions cost may
    // be set aside unpriced; those set aside so far. They matter only when no
    // child fits, and then the step is expanded again without setting aside.
    bool bound_memory = true;
    std::size_t set_aside = 0;
    // The consumers' hints depend on the operation alone: found at the first miss.
    struct Hints {
        std::optional<GroupedOutputLayout> grouped;
        std::vector<Layout> consumer_layouts;
    };
    std::optional<Hints> hints;
};

// The child's last operator plan as the rejection trace shows it.
std::optional<std::string> last_plan_text(const BeamBranch& child) {
    if (child.operations.empty()) return std::nullopt;
    const OperatorPlan* last = child.operations.back().operator_plan();
    if (last == nullptr) return std::nullopt;
    return fmt::format("{}", *last);
}

void log_rejection(const Region& region, const Operation& operation, const MemoryPeaks& peak,
                   const std::optional<std::string>& plan) {
    if (!log::enabled(log::Level::Trace, "zelk_codegen::mid")) return;
    const std::uint32_t id = operation.id.index();
    const std::uint64_t overflow = contiguous_overflow(region, peak);
    log::event(log::Level::Trace, "zelk_codegen::mid", "rejected planning branch for memory",
               log::field("operation", id), log::field("standard", peak.standard),
               log::field("interleaved", peak.interleaved), log::field("total", peak.total),
               log::field("contiguous_overflow", overflow), log::field("plan", plan));
}

void log_constrained_gemm(const Operation& operation, const MemoryPeaks& peak) {
    if (!log::enabled(log::Level::Debug, "zelk_codegen::mid")) return;
    const std::uint32_t id = operation.id.index();
    log::event(log::Level::Debug, "zelk_codegen::mid",
               "retained constrained GEMM past conservative memory estimate",
               log::field("operation", id), log::field("standard", peak.standard),
               log::field("interleaved", peak.interleaved), log::field("total", peak.total));
}

void log_dropped(const Operation& operation, const ConversionGeometryError& error) {
    if (!log::enabled(log::Level::Debug, "zelk_codegen::mid")) return;
    const std::uint32_t id = operation.id.index();
    log::event(log::Level::Debug, "zelk_codegen::mid",
               "dropped planning candidate with unplannable conversion",
               log::field("operation", id), log::field("error", error));
}

// Files a repeat child, held in `source`, under the memory rule.
void settle(const Region& region, const Operation& operation, const MemoryPeaks& peak,
            ChildSource source, Step& step) {
    const BeamBranch& child = *source.branch;
    if (fits(region, peak)) {
        // Ranked while `source` still holds the child.
        ChildRank rank = step.expanded.rank(child);
        source.peak_memory = peak;
        step.expanded.file(std::move(rank), std::move(source));
        return;
    }
    const std::optional<std::string> plan =
        log::enabled(log::Level::Trace, "zelk_codegen::mid") ? last_plan_text(child) : std::nullopt;
    log_rejection(region, operation, peak, plan);
    step.rejected.push_back(peak);
}

// Whether a body's error says only that the body found no plan for the
// parent it was planned on, so that another parent may still plan it.
bool parent_local(const LoweringError& error) {
    return error.get_if<LoweringError::NoCandidate>() != nullptr ||
           error.get_if<LoweringError::InsufficientMemory>() != nullptr;
}

// Records a body that found no plan for its parent, like a rejected child:
// its figures compete with the rejected peaks for the error of the step.
void note_body_failure(LoweringError error, Step& step) {
    if (const auto* memory = error.get_if<LoweringError::InsufficientMemory>()) {
        const std::size_t position = step.rejected.size();
        step.rejected.push_back(MemoryPeaks{.standard = memory->standard,
                                            .interleaved = memory->interleaved,
                                            .total = memory->total});
        step.body_failures.emplace(position, std::move(error));
        return;
    }
    if (!step.unmeasured_body_failure.has_value()) step.unmeasured_body_failure = std::move(error);
}

// A parent whose body finds no plan is dropped, not the search: a wider beam
// holds more parents, and one of them failing must not refuse a graph that
// another plans.
std::expected<void, LoweringError> expand_repeat(const Region& region, const Operation& operation,
                                                 const Repeat& repeat, const BeamBranch& branch,
                                                 std::size_t parent, RepeatBodyPlans& bodies,
                                                 Step& step) {
    // Rebuilding a repeat child would plan its body again: the source holds it.
    ChildSource source{.parent = parent, .plan = nullptr, .branch = branch, .peak_memory = {}};
    BeamBranch& child = *source.branch;
    auto lowered = lower_repeat(
        operation, repeat, child.values, region.graph, region.config, region.costs,
        SearchPrices{.rearrangements = &region.prices, .operators = &region.operator_prices},
        child.state, child.operations, &bodies, step.needed);
    if (!lowered.has_value() && !parent_local(lowered.error()))
        return std::unexpected(std::move(lowered.error()));
    step.had_candidates = true;
    if (!lowered.has_value()) {
        note_body_failure(std::move(lowered.error()), step);
        return {};
    }
    const RepeatOutcome& outcome = *lowered;
    if (!outcome.has_value()) {
        log_dropped(operation, outcome.error());
        return {};
    }
    const MemoryPeaks peak = peak_after(region, child, step.needed);
    settle(region, operation, peak, std::move(source), step);
    return {};
}

// The mask of `operation`'s inputs read by it alone in the region.
std::vector<bool> single_use_inputs(const Region& region, const Operation& operation) {
    std::vector<bool> single_use;
    single_use.reserve(operation.inputs.size());
    for (const ValueId input : operation.inputs) single_use.push_back(uses_of(region, input) == 1);
    return single_use;
}

// Candidates one task expands on its working copy of the parent: the copy is
// made once per task, so a few candidates share it, and enough tasks remain
// to keep the workers busy.
std::size_t candidates_per_task(std::size_t candidates) {
    const std::size_t tasks = 4 * std::max<std::size_t>(support::worker_count(), 1);
    return std::clamp<std::size_t>((candidates + tasks - 1) / tasks, 1, 32);
}

// One candidate applied to the parent, as retention and the memory rule need it.
struct Expansion {
    std::optional<ConversionGeometryError> dropped;
    MemoryPeaks peak{};
    bool fits = false;
    // Out of memory but holding a configured GEMM constraint.
    bool constrained = false;
    // Ranked when kept.
    std::optional<ChildRank> rank;
    // The child's last plan, for the rejection trace.
    std::optional<std::string> rejected_plan;
    // Out of memory whatever its conversions cost, so never priced.
    bool set_aside = false;
};

// Whether the unpriced children of `plan` (every route its rearrangements may
// take) all exceed the memory budget, so that the priced child would too: their
// exchange rows bound the priced child's from below, and rows only add to the
// peaks. With `prices`, its bounds give the rearrangements' rows; without, they
// take none.
bool exceeds_memory_unpriced(const Region& region, const Operation& operation,
                             const TensorShape& output, const OperatorPlan& plan,
                             const std::vector<bool>& single_use, const Step& step,
                             const RearrangementPriceCache* prices, BeamBranch& working) {
    std::uint32_t wide = 0;
    std::optional<std::uint32_t> open;
    while (true) {
        const AppliedPlanUndo undo(operation, working.values, working.state, working.operations);
        const std::optional<std::uint32_t> routes = apply_unpriced_plan(
            operation, output, plan, single_use, region.costs, working.values, working.state,
            working.operations, wide, prices, &region.operator_prices);
        const bool fitted = fits(region, peak_after(region, working, step.needed));
        undo.restore(working.values, working.state, working.operations);
        if (fitted || !routes.has_value()) return false;
        if (!open.has_value()) open = routes;
        // The next subset of the open routes, down to none.
        if (wide == *open) return true;
        wide = (wide - *open) & *open;
    }
}

// Whether applying `plan` to `branch` may price a rearrangement the search
// has not priced yet: bounding the child's memory first saves nothing else.
bool may_price_anew(const Region& region, const Operation& operation, const OperatorPlan& plan,
                    const BeamBranch& branch) {
    const std::vector<OperandRequirement>& requirements = plan.requirements.inputs;
    const std::size_t paired = std::min(operation.inputs.size(), requirements.size());
    for (std::size_t i = 0; i < paired; ++i) {
        const auto found = branch.values.find(operation.inputs[i]);
        if (found == branch.values.end()) return true;
        // Taking its consumer's layout, an automatic input is not rearranged.
        if (branch.state.automatic_inputs.contains(found->second)) continue;
        const TensorType& current = branch.state.get(found->second).tensor_type;
        const TensorFormat& target = requirements[i].format;
        if (current.format.layout == target.layout) continue;
        const auto known = [&](Precision precision) {
            return region.prices.known(
                current.shape, precision, current.format.layout, target.layout,
                layout_conversion_strategy(precision, current.format.layout, target.layout));
        };
        const auto price = known(target.precision);
        if (!price.has_value()) return true;
        if (!price->has_value() && target.precision.bytes() < 4 &&
            !known(Precision::f32()).has_value()) {
            return true;
        }
    }
    return false;
}

Expansion expand_candidate(const Region& region, const Operation& operation,
                           const TensorShape& output, const OperatorPlan& plan,
                           const std::vector<bool>& single_use, const Step& step,
                           bool may_set_aside, BeamBranch& working) {
    Expansion expansion;
    // Bounding the rearrangements' rows plans samples of them: a child that
    // exceeds memory with free rearrangements needs none.
    if (may_set_aside && may_price_anew(region, operation, plan, working) &&
        (exceeds_memory_unpriced(region, operation, output, plan, single_use, step, nullptr,
                                 working) ||
         exceeds_memory_unpriced(region, operation, output, plan, single_use, step, &region.prices,
                                 working))) {
        expansion.set_aside = true;
        return expansion;
    }
    const AppliedPlanUndo undo(operation, working.values, working.state, working.operations);
    const auto applied =
        apply_selected_plan(operation, output, plan, single_use, region.costs, working.values,
                            working.state, working.operations, &region.prices,
                            /*log_costs=*/true, &region.operator_prices);
    if (!applied.has_value()) {
        expansion.dropped = applied.error();
    } else {
        expansion.peak = peak_after(region, working, step.needed);
        expansion.fits = fits(region, expansion.peak);
        expansion.constrained =
            !expansion.fits && branch_contains_gemm_constraint(working, region.config);
        if (expansion.fits || expansion.constrained) {
            expansion.rank = step.expanded.rank(working);
        } else if (log::enabled(log::Level::Trace, "zelk_codegen::mid")) {
            expansion.rejected_plan = last_plan_text(working);
        }
    }
    undo.restore(working.values, working.state, working.operations);
    return expansion;
}

// Files an expanded candidate under the memory rule, in candidate order.
void file(const Region& region, const Operation& operation, std::size_t parent,
          const OperatorPlan& plan, Expansion& expansion, Step& step) {
    if (expansion.set_aside) {
        ++step.set_aside;
        return;
    }
    if (expansion.dropped.has_value()) {
        log_dropped(operation, *expansion.dropped);
        return;
    }
    const MemoryPeaks& peak = expansion.peak;
    if (!expansion.rank.has_value()) {
        log_rejection(region, operation, peak, expansion.rejected_plan);
        step.rejected.push_back(peak);
        return;
    }
    if (!expansion.fits) log_constrained_gemm(operation, peak);
    step.expanded.file(std::move(*expansion.rank), ChildSource{.parent = parent,
                                                               .plan = &plan,
                                                               .branch = std::nullopt,
                                                               .peak_memory = peak});
}

// A parent's candidates, ready to expand on any thread.
struct ParentCandidates {
    std::size_t parent = 0;
    const TensorShape* output = nullptr;
    // Held by the step's plan cache.
    std::vector<const OperatorPlan*> plans;
    std::vector<bool> single_use;
    bool may_set_aside = false;
};

// What a parent presents to the step's plan cache.
struct KeyedInputs {
    std::vector<MidValueId> inputs;
    std::vector<TensorType> types;
    std::vector<bool> parameters;
    const TensorShape* output = nullptr;
    PlanCacheKey key;
};

// The plan cache key of `operation` on `branch`, or why its candidates cannot form.
std::expected<KeyedInputs, LoweringError> keyed_inputs(
    const Region& region, const Operation& operation, const BeamBranch& branch,
    const std::set<std::size_t>& format_sensitive) {
    KeyedInputs keyed;
    keyed.inputs.reserve(operation.inputs.size());
    keyed.types.reserve(operation.inputs.size());
    for (const ValueId input : operation.inputs) {
        const MidValueId mapped = ZELK_TRY(lookup(branch.values, input));
        keyed.inputs.push_back(mapped);
        keyed.types.push_back(branch.state.get(mapped).tensor_type);
    }
    if (gemm_has_batched_weights(operation, keyed.types)) {
        return std::unexpected(LoweringError::UnsupportedGemmBatching{operation.id});
    }
    if (operation.results.empty()) {
        support::fail_invariant(fmt::format("operation {} has no result to plan", operation.id));
    }
    const auto shape = region.shapes.find(operation.results.front());
    if (shape == region.shapes.end()) {
        return std::unexpected(LoweringError::MissingShape{operation.results.front()});
    }
    keyed.output = &shape->second;

    keyed.key.input_shapes.reserve(keyed.types.size());
    for (const TensorType& type : keyed.types) keyed.key.input_shapes.push_back(type.shape);
    keyed.parameters.reserve(keyed.inputs.size());
    for (const MidValueId input : keyed.inputs) {
        keyed.parameters.push_back(branch.state.parameter_values.contains(input));
    }
    keyed.key.parameter_inputs = keyed.parameters;
    for (const std::size_t p : format_sensitive) {
        if (p < keyed.types.size())
            keyed.key.format_sensitive_inputs.emplace_back(p, keyed.types[p].format);
    }
    return keyed;
}

// The consumers' hints of the step's operation, found once.
const Step::Hints& step_hints(const Region& region, const Operation& operation,
                              const TensorShape& output, Step& step) {
    if (!step.hints.has_value()) {
        step.hints = Step::Hints{
            grouped_output_layout(region.source, step.index, operation, output, region.value_uses),
            direct_consumer_layouts(region.source, step.index, operation.results.front(), output,
                                    region.config)};
    }
    return *step.hints;
}

// The plans of `operation` for the inputs `keyed` presents, each with its candidates.
std::vector<Step::CachedPlan> generate_plans(const Region& region, const Operation& operation,
                                             const KeyedInputs& keyed, bool distributed_result,
                                             const Step::Hints& hints) {
    std::vector<Step::CachedPlan> generated;
    for (OperatorPlan& plan :
         plans_for_operation(operation, keyed.types, keyed.parameters, *keyed.output,
                             region.config, region.costs, distributed_result, hints.grouped,
                             hints.consumer_layouts)) {
        std::vector<OperatorPlan> streamed =
            streaming_candidates(plan, region.config.conversion_streaming);
        generated.push_back({std::move(plan), std::move(streamed)});
    }
    return generated;
}

// Generates in one parallel map the plan sets the parents will ask the step's
// cache for and it lacks, each from the first parent presenting its key, up
// to the first parent whose candidates cannot form (the expansion ends
// there). Generating under a GEMM plan constraint logs events, whose order
// this would change: those steps generate as their parents ask.
void generate_ahead(const Region& region, const Operation& operation,
                    std::span<const BeamBranch> beam, const std::set<std::size_t>& format_sensitive,
                    bool distributed_result, Step& step) {
    if (!region.config.search_domain.gemm_plan_constraints.empty()) return;
    std::vector<KeyedInputs> missing;
    for (const BeamBranch& branch : beam) {
        auto keyed = keyed_inputs(region, operation, branch, format_sensitive);
        if (!keyed.has_value()) break;
        if (step.plan_cache.contains(keyed->key) ||
            std::ranges::any_of(missing,
                                [&](const KeyedInputs& other) { return other.key == keyed->key; }))
            continue;
        missing.push_back(std::move(*keyed));
    }
    if (missing.size() < 2) return;
    const Step::Hints& hints = step_hints(region, operation, *missing.front().output, step);
    std::vector<std::vector<Step::CachedPlan>> generated =
        support::parallel_map_range(missing.size(), [&](std::size_t index) {
            return generate_plans(region, operation, missing[index], distributed_result, hints);
        });
    for (std::size_t index = 0; index < missing.size(); ++index) {
        step.generated_ahead.insert(missing[index].key);
        step.plan_cache.emplace(std::move(missing[index].key), std::move(generated[index]));
    }
}

// The candidates of `operation` on `branch`, through the step's plan cache.
std::expected<ParentCandidates, LoweringError> operator_candidates(
    const Region& region, const Operation& operation, const BeamBranch& branch, std::size_t parent,
    const std::set<std::size_t>& format_sensitive, bool distributed_result, Step& step) {
    KeyedInputs keyed = ZELK_TRY(keyed_inputs(region, operation, branch, format_sensitive));
    const std::vector<MidValueId>& inputs = keyed.inputs;
    const std::vector<TensorType>& types = keyed.types;
    const TensorShape& output = *keyed.output;
    auto cached = step.plan_cache.find(keyed.key);
    if (cached != step.plan_cache.end()) {
        if (step.generated_ahead.erase(keyed.key) != 0) {
            ++step.generated_plan_sets;
        } else {
            ++step.plan_cache_hits;
        }
    } else {
        ++step.generated_plan_sets;
        std::vector<Step::CachedPlan> generated = generate_plans(
            region, operation, keyed, distributed_result, step_hints(region, operation, output, step));
        cached = step.plan_cache.emplace(std::move(keyed.key), std::move(generated)).first;
    }

    ParentCandidates candidates{
        .parent = parent, .output = &output, .plans = {}, .single_use = {}, .may_set_aside = false};
    for (const Step::CachedPlan& cached_plan : cached->second) {
        if (!admits_current_orders(branch.state, inputs, types, cached_plan.plan)) continue;
        for (const OperatorPlan& candidate : cached_plan.candidates)
            candidates.plans.push_back(&candidate);
    }
    if (candidates.plans.empty()) return candidates;
    step.had_candidates = true;

    candidates.single_use = single_use_inputs(region, operation);
    // A child holding a configured GEMM constraint is kept past the budget, and
    // the traces name every child left out.
    candidates.may_set_aside =
        step.bound_memory && !log::enabled(log::Level::Debug, "zelk_codegen::mid") &&
        !log::enabled(log::Level::Trace, "zelk_codegen::mid") &&
        !branch_contains_gemm_constraint(branch, region.config) &&
        std::ranges::none_of(region.config.search_domain.gemm_plan_constraints,
                             [&](const GemmPlanConstraint& constraint) {
                                 return constraint.source_operation == operation.id.index();
                             });
    return candidates;
}

// Expands the candidates of `parents` in one parallel map, so no parent waits
// for the slowest task of the one before, and files the children in parent,
// then candidate order.
void expand_parents(const Region& region, const Operation& operation,
                    std::span<const BeamBranch> beam, std::span<const ParentCandidates> parents,
                    Step& step) {
    // Each task expands a run of one parent's candidates on its own copy of the parent.
    struct Task {
        std::size_t parent = 0;
        std::size_t first = 0;
        std::size_t last = 0;
    };
    std::size_t total = 0;
    for (const ParentCandidates& candidates : parents) total += candidates.plans.size();
    const std::size_t per_task = candidates_per_task(total);
    std::vector<Task> tasks;
    for (std::size_t p = 0; p < parents.size(); ++p) {
        const std::size_t count = parents[p].plans.size();
        for (std::size_t first = 0; first < count; first += per_task)
            tasks.push_back({p, first, std::min(first + per_task, count)});
    }
    std::vector<std::vector<Expansion>> expanded =
        support::parallel_map_range(tasks.size(), [&](std::size_t index) {
            const Task& task = tasks[index];
            const ParentCandidates& candidates = parents[task.parent];
            BeamBranch working = beam[candidates.parent];
            std::vector<Expansion> expansions;
            expansions.reserve(task.last - task.first);
            for (std::size_t i = task.first; i < task.last; ++i) {
                expansions.push_back(expand_candidate(
                    region, operation, *candidates.output, *candidates.plans[i],
                    candidates.single_use, step, candidates.may_set_aside, working));
            }
            return expansions;
        });
    for (std::size_t index = 0; index < tasks.size(); ++index) {
        const Task& task = tasks[index];
        const ParentCandidates& candidates = parents[task.parent];
        for (std::size_t k = 0; k < expanded[index].size(); ++k) {
            file(region, operation, candidates.parent, *candidates.plans[task.first + k],
                 expanded[index][k], step);
        }
    }
}

// Candidates expanded in one map before their children are filed. Every
// expanded child is ranked, and a rank is far larger than what its Pareto
// front keeps of it: a wide beam times hundreds of candidates must not be
// held ranked all at once.
constexpr std::size_t EXPANSION_BATCH = 4096;

// Expands every parent of the beam. Without logs the parents go in maps of
// about EXPANSION_BATCH candidates; a logged search takes them one by one, so
// its events keep their order. A parent whose candidates fail to form ends
// the expansion once the parents before it are filed.
std::expected<void, LoweringError> expand_operator(const Region& region,
                                                   const Operation& operation,
                                                   std::span<const BeamBranch> beam,
                                                   const std::set<std::size_t>& format_sensitive,
                                                   bool distributed_result, Step& step) {
    const bool one_by_one = log::enabled(log::Level::Debug, "zelk_codegen::mid") ||
                            log::enabled(log::Level::Trace, "zelk_codegen::mid");
    if (!one_by_one)
        generate_ahead(region, operation, beam, format_sensitive, distributed_result, step);
    std::vector<ParentCandidates> parents;
    std::size_t pending = 0;
    std::optional<LoweringError> failure;
    for (std::size_t parent = 0; parent < beam.size(); ++parent) {
        auto candidates = operator_candidates(region, operation, beam[parent], parent,
                                              format_sensitive, distributed_result, step);
        if (!candidates.has_value()) {
            failure = std::move(candidates.error());
            break;
        }
        if (candidates->plans.empty()) continue;
        pending += candidates->plans.size();
        parents.push_back(std::move(*candidates));
        if (one_by_one || pending >= EXPANSION_BATCH) {
            expand_parents(region, operation, beam, parents, step);
            parents.clear();
            pending = 0;
        }
    }
    expand_parents(region, operation, beam, parents, step);
    if (failure.has_value()) return std::unexpected(std::move(*failure));
    return {};
}

// The child `source` describes, as it was when filed (its costs already traced).
BeamBranch rebuild(const Region& region, const Operation& operation,
                   std::span<const BeamBranch> beam, ChildSource source) {
    if (source.branch.has_value()) {
        source.branch->peak_memory = source.peak_memory;
        return std::move(*source.branch);
    }
    if (source.plan == nullptr || source.parent >= beam.size()) {
        support::fail_invariant(
            fmt::format("retained child of operation {} has no source", operation.id));
    }
    BeamBranch child = beam[source.parent];
    const TensorShape& output = region.shapes.at(operation.results.front());
    const auto applied = apply_selected_plan(
        operation, output, *source.plan, single_use_inputs(region, operation),
        region.costs, child.values, child.state, child.operations, &region.prices,
        /*log_costs=*/false, &region.operator_prices);
    if (!applied.has_value()) {
        support::fail_invariant(
            fmt::format("retained plan of operation {} no longer applies", operation.id));
    }
    child.peak_memory = source.peak_memory;
    return child;
}

// The error of the attempt that came closest: the smallest rejected peak, the
// first of equals (parents and candidates in order); a repeat body's own
// error where its figures are that peak.
LoweringError exhausted(const Region& region, const Operation& operation, const Step& step) {
    if (step.rejected.empty() && step.unmeasured_body_failure.has_value())
        return *step.unmeasured_body_failure;
    if (!step.had_candidates || step.rejected.empty())
        return LoweringError::NoCandidate{operation.id};
    const auto smallest = std::ranges::min_element(step.rejected, {}, [](const MemoryPeaks& peak) {
        return std::tuple(peak.total, peak.interleaved, peak.standard);
    });
    const auto body = step.body_failures.find(
        static_cast<std::size_t>(smallest - step.rejected.begin()));
    if (body != step.body_failures.end()) return body->second;
    return LoweringError::InsufficientMemory{
        .operation = operation.id,
        .standard = smallest->standard,
        .standard_reservation = region.config.standard_memory_reservation_bytes,
        .interleaved = smallest->interleaved,
        .total = smallest->total,
        .standard_contiguous_overflow = contiguous_overflow(region, *smallest),
    };
}

std::uint64_t final_score(const Region& region, const BeamBranch& branch) {
    return support::saturating_add(
        deferred_aware_branch_score(branch, {}),
        format_equality_cost(branch, region.constraints.required_equal_formats, region.costs));
}

}  // namespace

std::expected<std::vector<BeamBranch>, LoweringError> plan_region_frontier(
    std::span<const Operation> source, std::span<const ValueId> required_outputs,
    const std::map<ValueId, MidValueId>& values, const std::map<ValueId, TensorShape>& shapes,
    const ComputeGraph& graph, const config::PipelineConfig& config, const cost::CostModel& costs,
    const LoweringState& state, const RegionPlanningConstraints& constraints,
    const SearchPrices& prices) {
    std::vector<BeamBranch> beam;
    beam.push_back(
        BeamBranch{.values = values, .state = state, .operations = {}, .peak_memory = {}});
    if (source.empty()) return beam;

    const RearrangementPriceCache own_prices(costs);
    const OperatorPriceCache own_operator_prices(costs);
    const Region region = region_of(
        source, required_outputs, values, shapes, graph, config, costs, constraints,
        prices.rearrangements != nullptr ? *prices.rearrangements : own_prices,
        prices.operators != nullptr ? *prices.operators : own_operator_prices);
    const std::size_t width = planning_beam_width(config);
    for (std::size_t index = 0; index < source.size(); ++index) {
        const Operation& operation = source[index];
        const std::set<ValueId> origins = future_origins(region, index);
        Step step(index, origins, constraints, costs);
        step.needed = values_needed_after(source, index, required_outputs, graph);
        const bool distributed_result = distributed_result_is_useful(
            source, index, required_outputs, region.value_uses, config);
        std::set<std::size_t> format_sensitive;
        for (std::size_t p = 0; p < operation.inputs.size(); ++p) {
            if (operator_accepts_input_layout(operation.kind, p, config))
                format_sensitive.insert(p);
        }

        const auto expand_all = [&]() -> std::expected<void, LoweringError> {
            const auto* repeat = operation.kind.get_if<OperationKind::Repeat>();
            if (repeat == nullptr) {
                return expand_operator(region, operation, beam, format_sensitive,
                                       distributed_result, step);
            }
            RepeatBodyPlans bodies;
            for (std::size_t parent = 0; parent < beam.size(); ++parent) {
                ZELK_TRY(
                    expand_repeat(region, operation, *repeat, beam[parent], parent, bodies, step));
            }
            return {};
        };
        ZELK_TRY(expand_all());
        if (step.expanded.added() == 0 && step.set_aside > 0) {
            // The error names the smallest of every rejected child's peaks.
            step.rejected.clear();
            step.body_failures.clear();
            step.unmeasured_body_failure.reset();
            step.set_aside = 0;
            step.bound_memory = false;
            ZELK_TRY(expand_all());
        }
        const std::size_t expanded = step.expanded.added();
        if (expanded == 0) return std::unexpected(exhausted(region, operation, step));

        RetainedChildren retained = std::move(step.expanded).retain(width);
        std::vector<BeamBranch> next;
        next.reserve(retained.children.size());
        for (ChildSource& child : retained.children) {
            next.push_back(rebuild(region, operation, beam, std::move(child)));
        }
        beam = std::move(next);
        if (log::enabled(log::Level::Debug, "zelk_codegen::mid")) {
            const std::uint32_t id = operation.id.index();
            const std::size_t kept = beam.size();
            const std::uint64_t best_cycles = deferred_aware_branch_score(beam.front(), origins);
            log::event(log::Level::Debug, "zelk_codegen::mid", "retained planning beam",
                       log::field("operation", id), log::field("retained", kept),
                       log::field("expanded", expanded),
                       log::field("pareto_dominated", retained.pareto_dominated),
                       log::field("equivalent", retained.equivalent),
                       log::field("diversity_representatives", retained.diversity_representatives),
                       log::field("best_cycles", best_cycles),
                       log::field("generated_plan_sets", step.generated_plan_sets),
                       log::field("plan_cache_hits", step.plan_cache_hits));
        }
    }

    const std::vector<ValueId> needed_at_end =
        values_needed_after(source, source.size() - 1, required_outputs, graph);
    std::vector<std::pair<std::uint64_t, BeamBranch>> ranked;
    for (BeamBranch& branch : beam) {
        const MemoryPeaks peak = peak_after(region, branch, needed_at_end);
        if (!fits(region, peak) && !branch_contains_gemm_constraint(branch, config)) continue;
        branch.peak_memory = peak;
        ranked.emplace_back(final_score(region, branch), std::move(branch));
    }
    if (ranked.empty()) return std::unexpected(LoweringError::NoCandidate{source.front().id});
    std::ranges::stable_sort(ranked, {}, [](const auto& entry) { return entry.first; });
    std::vector<BeamBranch> finished;
    finished.reserve(ranked.size());
    for (auto& [score, branch] : ranked) {
        restore_unclaimed_deferred_costs(branch.operations);
        finished.push_back(std::move(branch));
    }
    return finished;
}

std::expected<std::vector<MidOperation>, LoweringError> lower_operations(
    std::span<const Operation> source, std::span<const ValueId> required_outputs,
    std::map<ValueId, MidValueId>& values, const std::map<ValueId, TensorShape>& shapes,
    const ComputeGraph& graph, const config::PipelineConfig& config, const cost::CostModel& costs,
    LoweringState& state, const RegionPlanningConstraints& constraints,
    const SearchPrices& prices) {
    std::vector<BeamBranch> frontier = ZELK_TRY(plan_region_frontier(
        source, required_outputs, values, shapes, graph, config, costs, state, constraints, prices));
    BeamBranch& best = frontier.front();
    values = std::move(best.values);
    state = std::move(best.state);
    return std::move(best.operations);
}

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
    return peak_of_needed(
        branch, initial_values,
        values_needed_after(source, operation_index, required_outputs, graph),
        allocation_multiplicity, constraints);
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
            support::fail_invariant(
                fmt::format("repeat {} iterates unknown {}", operation.id, sequence));
        }
        const auto& members = graph.sequences()[sequence.index()].values;
        inputs.insert(inputs.end(), members.begin(), members.end());
    }
    return inputs;
}

}  // namespace zelk::codegen::mid
