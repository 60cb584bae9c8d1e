/*
 * Lowers a repeat of the graph to a single loop operation whose body is planned once and priced
 * for all its iterations. `lower_repeat` gives each body argument a value sharing its source's
 * storage group, has `lower_operations` plan the body, then brings outer values, sequence members
 * and yields to the formats that plan settled on. These steps share the value registry in `state`
 * and depend on their order, since formats are final only after the body search. When the caller
 * supplies a `RepeatBodyPlans`, a search already made from an equal starting point is replayed
 * onto `state` instead of being run again.
 */
#include "zelk/codegen/mid/repeat.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <optional>
#include <set>
#include <span>
#include <utility>

#include "zelk/codegen/estimate/region_peaks.hpp"
#include "zelk/codegen/layout/resolve.hpp"
#include "zelk/codegen/mid/beam_search.hpp"
#include "zelk/codegen/mid/records.hpp"
#include "zelk/support/expected.hpp"
#include "zelk/support/invariant.hpp"
#include "zelk/support/log.hpp"
#include "zelk/target/hardware.hpp"

namespace zelk::codegen::mid {

namespace {

// Fails the invariant on an id out of range or a sequence without members, so callers may take
// `front()` and use the size as a nonzero upper bound. The reference points into `graph`.
const ValueSequence& sequence_of(const ComputeGraph& graph, const Operation& operation,
                                 ValueSequenceId id) {
    if (id.index() >= graph.sequences().size() || graph.sequences()[id.index()].values.empty()) {
        support::fail_invariant(
            fmt::format("repeat {} iterates a missing or empty {}", operation.id, id));
    }
    return graph.sequences()[id.index()];
}

using BodyOperations = std::expected<std::vector<MidOperation>, LoweringError>;

// What the body's search reads from `state` besides the shared inputs: the
// ids it hands out start at the registry's size, its values descend from the
// arguments (and keep their storage groups), and its memory sweep counts the
// copies of every value whose origin is a body argument.
RepeatBodyPlans::Key body_key(const LoweringState& state,
                              const std::map<ValueId, MidValueId>& body_values,
                              const std::vector<ValueId>& body_arguments) {
    // An ordered set removes duplicates and fixes ascending id order, so equal states give equal
    // keys however a value was reached, be it as an argument, as a storage group or by its origin.
    std::set<MidValueId> read;
    for (const auto& [origin, id] : body_values) {
        read.insert(id);
        const MidValueId group = state.get(id).storage_group;
        if (group.index() < state.values.size()) read.insert(group);
    }
    const std::set<ValueId> origins(body_arguments.begin(), body_arguments.end());
    for (const MidValue& value : state.values) {
        if (origins.contains(value.origin)) read.insert(value.id);
    }
    RepeatBodyPlans::Key key;
    key.value_count = state.values.size();
    key.arguments = body_values;
    // `read`, `automatic` and `parameter` are parallel: entry i of the two flag lists belongs to
    // value i of `read`. The flags are part of the key because a search may decide differently for
    // an automatic input than for a fixed one of the same type.
    for (const MidValueId id : read) {
        key.read.push_back(state.get(id));
        key.automatic.push_back(state.automatic_inputs.contains(id));
        key.parameter.push_back(state.parameter_values.contains(id));
    }
    return key;
}

// `after` less `before`, each id a new one or one the key holds; none when
// the search changed anything else.
std::optional<std::set<MidValueId>> difference(const std::set<MidValueId>& after,
                                               const std::set<MidValueId>& before,
                                               const RepeatBodyPlans::Key& key) {
    // `set_difference` needs both ranges sorted, which `std::set` ensures.
    std::set<MidValueId> difference;
    std::ranges::set_difference(after, before, std::inserter(difference, difference.end()));
    for (const MidValueId id : difference) {
        // With a `value_count` of 10, id 12 was created by the search and is accepted, while id 4
        // is accepted only if the key holds value 4. Otherwise the change would concern a value
        // that two parents with equal keys need not have in common.
        if (id.index() >= key.value_count) continue;
        if (std::ranges::none_of(key.read, [&](const MidValue& value) { return value.id == id; }))
            return std::nullopt;
    }
    return difference;
}

// What the body's search did to `before`, leaving `after`, as a plan to
// replay; none when it reached a value outside the key.
std::optional<RepeatBodyPlans::Plan> body_plan(const RepeatBodyPlans::Key& key,
                                               const LoweringState& before,
                                               const LoweringState& after,
                                               const std::map<ValueId, MidValueId>& body_values,
                                               const BodyOperations& operations) {
    // `base` splits the registry: indexes below it existed before the search, those from it on
    // were appended by it. With 40 values before and 43 after, values 40 to 42 are the appended
    // ones.
    const std::size_t base = key.value_count;
    if (before.values.size() != base || after.values.size() < base) return std::nullopt;
    RepeatBodyPlans::Plan plan;
    // `operations` may hold an error, which is kept like a success, so a body that cannot be
    // lowered is not searched again for the same key.
    plan.operations = operations;
    plan.values = body_values;
    const auto held = [&](MidValueId id) {
        return std::ranges::any_of(key.read, [&](const MidValue& value) { return value.id == id; });
    };
    // Older values are compared one by one. A change to a value outside the key gives up the plan,
    // because replaying it would overwrite another parent's value with this parent's; the id must
    // also be unchanged, since replay uses it as the index to write to.
    for (std::size_t i = 0; i < base; ++i) {
        if (after.values[i] == before.values[i]) continue;
        if (!held(after.values[i].id) || after.values[i].id != before.values[i].id)
            return std::nullopt;
        plan.changed.push_back(after.values[i]);
    }
    plan.appended.assign(after.values.begin() + static_cast<std::ptrdiff_t>(base),
                         after.values.end());
    // Swapping the two sets turns additions into removals: ids only in `after` were added, ids
    // only in `before` were removed. Both directions are needed, as the search can take an input
    // out of a set as well as put one in.
    auto automatic_added = difference(after.automatic_inputs, before.automatic_inputs, key);
    auto automatic_removed = difference(before.automatic_inputs, after.automatic_inputs, key);
    auto parameter_added = difference(after.parameter_values, before.parameter_values, key);
    auto parameter_removed = difference(before.parameter_values, after.parameter_values, key);
    if (!automatic_added || !automatic_removed || !parameter_added || !parameter_removed)
        return std::nullopt;
    plan.automatic_added = std::move(*automatic_added);
    plan.automatic_removed = std::move(*automatic_removed);
    plan.parameter_added = std::move(*parameter_added);
    plan.parameter_removed = std::move(*parameter_removed);
    return plan;
}

// The body's operations for the parent presenting `key`, searched once per
// key: a later parent gets the registry and values the search left.
template <typename Search>
BodyOperations planned_body(RepeatBodyPlans::Key key, const Search& search,
                            std::map<ValueId, MidValueId>& body_values, LoweringState& state,
                            RepeatBodyPlans& bodies) {
    // A hit repeats the recorded changes on `state` and `body_values`. The key fixes the
    // registry's size, so appended values land at the indexes their ids name, and operations that
    // refer to those ids stay valid without renumbering.
    if (const RepeatBodyPlans::Plan* plan = bodies.find(key)) {
        state.values.insert(state.values.end(), plan->appended.begin(), plan->appended.end());
        for (const MidValue& value : plan->changed) state.values[value.id.index()] = value;
        for (const MidValueId id : plan->automatic_removed) state.automatic_inputs.erase(id);
        state.automatic_inputs.insert(plan->automatic_added.begin(), plan->automatic_added.end());
        for (const MidValueId id : plan->parameter_removed) state.parameter_values.erase(id);
        state.parameter_values.insert(plan->parameter_added.begin(), plan->parameter_added.end());
        body_values = plan->values;
        return plan->operations;
    }
    // The search changes `state` in place, so the starting point must be copied first to tell
    // afterwards what changed. The copy is made only on a miss.
    const LoweringState before = state;
    BodyOperations operations = search();
    std::optional<RepeatBodyPlans::Plan> plan =
        body_plan(key, before, state, body_values, operations);
    // Without a plan to replay the result is still returned; a later parent with the same key then
    // searches again.
    if (plan.has_value()) bodies.keep(std::move(key), std::move(*plan));
    return operations;
}

// The input whose storage a reader of result `k` of `operation` may read
// when it runs: a result left as a view of an input (a split offering its
// output to its consumer, a rearrangement streamed out of its source slice by
// slice), or a loop's result, made in its carried value's storage.
std::optional<MidValueId> storage_read_through(const MidOperation& operation, std::size_t k) {
    // Only the carried results live in their input's storage. With two carried inputs, results 0
    // and 1 read through to inputs 0 and 1, and result 2 reads through to nothing.
    if (const auto* repeat = operation.kind.get_if<MidOperationKind::Repeat>()) {
        if (k < repeat->carried_inputs && k < operation.inputs.size()) return operation.inputs[k];
        return std::nullopt;
    }
    // Operations other than loops are followed through their first result only. An operator's
    // deferred output names the input it reads from, while a rearrangement left to dispatch its
    // slices reads its first input.
    if (k != 0 || operation.inputs.empty()) return std::nullopt;
    if (const OperatorPlan* plan = operation.operator_plan()) {
        if (!plan->deferred_output || plan->deferred_output->source_input >= operation.inputs.size())
            return std::nullopt;
        return operation.inputs[plan->deferred_output->source_input];
    }
    const auto& conversion = operation.conversion_plan;
    if (operation.kind.get_if<MidOperationKind::Rearrange>() == nullptr || !conversion ||
        conversion->output.materialization != OperandMaterialization::DispatchSlices)
        return std::nullopt;
    return operation.inputs.front();
}

// The values whose storage is read once the loop has run: those of
// `needed_after` and, back through `operations`, every value a view among
// them reads through to. Producers come before their readers, so one
// backward pass follows every chain.
std::set<MidValueId> storage_read_after(std::span<const ValueId> needed_after,
                                        const std::map<ValueId, MidValueId>& values,
                                        std::span<const MidOperation> operations) {
    std::set<MidValueId> read;
    // Graph values without an entry in `values` are skipped, as they have no storage yet that the
    // loop could overwrite.
    for (const ValueId value : needed_after) {
        if (const auto found = values.find(value); found != values.end()) read.insert(found->second);
    }
    // If b is a view of a and c a view of b, needing c first meets the producer of c and adds b,
    // then the producer of b and adds a. A forward pass would visit the producer of b before b was
    // known to be needed and miss a.
    for (auto operation = operations.rbegin(); operation != operations.rend(); ++operation) {
        for (std::size_t k = 0; k < operation->results.size(); ++k) {
            if (!read.contains(operation->results[k])) continue;
            if (const auto source = storage_read_through(*operation, k)) read.insert(*source);
        }
    }
    return read;
}

// The loop writes its carried values in place: one whose storage is still
// read once the loop has run, by itself or through a view made of it before
// the loop, is replaced in `outer` by a copy made before the loop. None when
// the copy has no route.
std::optional<ConversionGeometryError> copy_carried_values_needed_after(
    std::size_t carried, std::span<const ValueId> needed_after,
    const std::map<ValueId, MidValueId>& values, OperationId consumer,
    std::vector<MidValueId>& outer, const cost::CostModel& costs, const SearchPrices& prices,
    LoweringState& state, std::vector<MidOperation>& operations) {
    // With nothing carried the loop writes no outer value in place, and with nothing needed later
    // no overwritten value would be missed, so both cases skip the walk over `operations`.
    if (carried == 0 || needed_after.empty()) return std::nullopt;
    const std::set<MidValueId> read = storage_read_after(needed_after, values, operations);
    for (std::size_t k = 0; k < carried && k < outer.size(); ++k) {
        if (!read.contains(outer[k])) continue;
        PricedRearrangements rearrangements(costs, prices.rearrangements);
        const auto copy = append_copy(outer[k], consumer, costs, state, operations, rearrangements);
        if (!copy.has_value()) return copy.error();
        // Only the loop's operand is switched to the copy. `values` keeps mapping the graph value
        // to the original, so operations after the loop read the untouched storage while the loop
        // writes the copy.
        outer[k] = *copy;
    }
    return std::nullopt;
}

}  // namespace

// Returns the first plan whose whole key compares equal, or null. The pointer refers into
// `plans_`, so use it before keeping another plan, as `planned_body` does.
const RepeatBodyPlans::Plan* RepeatBodyPlans::find(const Key& key) const {
    for (const auto& [kept, plan] : plans_) {
        if (kept == key) return &plan;
    }
    return nullptr;
}

// Does not look for an equal key already kept; `planned_body` calls it only after `find` came back
// empty.
void RepeatBodyPlans::keep(Key key, Plan plan) {
    plans_.emplace_back(std::move(key), std::move(plan));
}

// Failures come at two levels: a `LoweringError` is the outer unexpected value, while a conversion
// or copy without a route is returned inside a `RepeatOutcome`. Neither undoes what was already
// added to `state` and `operations`.
std::expected<RepeatOutcome, LoweringError> lower_repeat(
    const Operation& operation, const Repeat& repeat, std::map<ValueId, MidValueId>& values,
    const ComputeGraph& graph, const config::PipelineConfig& config, const cost::CostModel& costs,
    const SearchPrices& prices, LoweringState& state, std::vector<MidOperation>& operations,
    RepeatBodyPlans* bodies, std::span<const ValueId> needed_after) {
    const std::size_t n = operation.inputs.size();
    // The yield loop further down indexes `outer` by yield position, so there must be at least as
    // many inputs as yields.
    if (repeat.body.yields.size() > n) {
        support::fail_invariant(fmt::format("repeat {} yields more values than it takes", operation.id));
    }
    std::vector<MidValueId> outer;
    std::vector<TensorType> types;
    outer.reserve(n);
    for (const ValueId input : operation.inputs) {
        outer.push_back(ZELK_TRY(lookup(values, input)));
        // `types` follows the order of the body arguments: first the operation's inputs, then one
        // entry per iterated sequence, taken from its first member.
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
        // Every member read is moved into the first member's storage group, because a single body
        // argument stands for all of them in turn.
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
        // With two inputs, arguments 0 and 1 come from `outer` and argument 2 from the first
        // member of sequence 0. The argument is a value of its own in the source's storage group,
        // so a layout chosen for it in the body must later be carried back to the outer value.
        const MidValueId source = k < n ? outer[k] : sequences[k - n].members.front();
        const MidValueId id = state.value_in_storage_group(body_arguments[k], types[k],
                                                           state.get(source).storage_group);
        // An iterated argument is automatic, or a parameter, only if each member read is: one
        // member with a fixed layout among three makes the whole argument fixed.
        const bool automatic =
            k < n ? state.automatic_inputs.contains(outer[k]) : sequences[k - n].all_automatic;
        const bool parameter =
            k < n ? state.parameter_values.contains(outer[k]) : sequences[k - n].all_parameters;
        if (automatic) state.automatic_inputs.insert(id);
        if (parameter) state.parameter_values.insert(id);
        body_values[body_arguments[k]] = id;
        arguments.push_back(id);
    }

    // A body that does not read an argument leaves an automatic input's
    // starting layout in place, as for a graph input no operation reads; tile
    // lowering places it all the same, so one that does not resolve is
    // refused before the body is planned around it.
    std::set<ValueId> read;
    // Only operation inputs count as reads, so an argument that the body merely yields has its
    // layout checked below too.
    for (const Operation& body_operation : repeat.body.operations)
        read.insert(body_operation.inputs.begin(), body_operation.inputs.end());
    for (std::size_t k = 0; k < arguments.size(); ++k) {
        const MidValueId source = k < n ? outer[k] : sequences[k - n].members.front();
        if (read.contains(body_arguments[k]) || !state.automatic_inputs.contains(source)) continue;
        const TensorType& argument = state.get(arguments[k]).tensor_type;
        // The error names the outer graph value the argument comes from, not the body argument.
        if (const auto laid_out = argument.format.layout.resolve(argument.shape); !laid_out)
            return std::unexpected(
                LoweringError::AutomaticInputLayout{state.get(source).origin, laid_out.error()});
    }

    RegionPlanningConstraints constraints;
    // All members of a sequence occupy memory while the body is planned around one, so a count of
    // 12 reserves 12 copies of that argument.
    for (std::size_t k = n; k < argument_count; ++k) {
        constraints.allocation_copies[body_arguments[k]] = repeat.count;
    }
    for (std::size_t k = 0; k < repeat.carried_inputs && k < repeat.body.yields.size() &&
                            k < body_arguments.size();
         ++k) {
        // A carried yield becomes the argument of the next iteration, so both must end the search
        // in the same format. Arguments the body does not yield get no such pair.
        constraints.required_equal_formats.emplace_back(repeat.body.yields[k], body_arguments[k]);
    }

    const auto search = [&] {
        return lower_operations(repeat.body.operations, repeat.body.yields, body_values,
                                repeat.body.value_shapes, graph, config, costs, state,
                                constraints, prices);
    };
    // With a log receiving, the search is run even when a kept plan would do, since a replay
    // passes through none of its steps.
    std::vector<MidOperation> body_operations =
        ZELK_TRY(bodies == nullptr || support::log::receiving()
                     ? search()
                     : planned_body(body_key(state, body_values, body_arguments), search,
                                    body_values, state, *bodies));

    // Every automatic outer input, invariant ones included, takes the layout
    // the body chose for its argument: the loop must be fed what it reads.
    for (std::size_t k = 0; k < n && k < arguments.size(); ++k) {
        // This has to come after the search, which settles the argument's layout, and before the
        // copies below, so that a copied value already has the layout the loop reads.
        const Layout layout = state.get(arguments[k]).tensor_type.format.layout;
        state.retarget_automatic_input(outer[k], layout);
    }
    if (const auto refused = copy_carried_values_needed_after(
            repeat.carried_inputs, needed_after, values, operation.id, outer, costs, prices,
            state, operations))
        return RepeatOutcome(std::unexpected(*refused));

    // Members are converted to the argument's format as the search left it. The conversions go to
    // `operations`, ahead of the loop, so each member is converted once and not inside an
    // iteration.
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

    // Yields are brought to the format of the outer value they replace. These conversions are
    // appended to `body_operations`, so they run in every iteration and must be in place before
    // cost and peaks are taken.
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
    // The same reservation as in the search's constraints, now keyed by mid value: each iterated
    // argument counts `repeat.count` times in the body's peak.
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
        // Type and group are taken out before the new value is added, since adding it may grow the
        // registry that `carried` refers into. The result shares the storage of the loop's
        // operand, which is the copy where one was made.
        const TensorType type = carried.tensor_type;
        const MidValueId group = carried.storage_group;
        const MidValueId id = state.value_in_storage_group(operation.results[k], type, group);
        values[operation.results[k]] = id;
        results.push_back(id);
    }

    const MemoryUsage usage = body_peaks.conservative_tensor_usage();
    // `outer`, `arguments`, `body_operations` and `yields` are moved from here, so the results,
    // cost and peaks above must already be computed. The cost of one pass is multiplied by the
    // count, while memory is not, because iterations reuse the same storage; the body's usage is
    // reported as both live and peak.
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
