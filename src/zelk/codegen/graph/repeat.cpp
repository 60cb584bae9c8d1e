/*
 * Registers value sequences and builds repeat operations in a graph. A repeat checks its operands,
 * allocates identifiers for the body's arguments, lets a callback fill a RegionBuilder, checks the
 * yields and then appends one operation holding the finished region. The builder keeps its own
 * operations and shapes but draws identifiers from the graph's counters by reference. A sequence
 * must be registered before a repeat can name it, and the first check that fails decides the error
 * returned.
 */
#include "zelk/codegen/graph/repeat.hpp"

#include <fmt/ranges.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <set>
#include <span>
#include <utility>

#include "zelk/codegen/graph/building.hpp"
#include "zelk/codegen/graph/compute_graph.hpp"
#include "zelk/support/checked.hpp"
#include "zelk/support/expected.hpp"
#include "zelk/support/invariant.hpp"

namespace zelk::codegen {
namespace {

// Each iterated member takes its own place in one contiguous block of its
// sequence: a value read twice by one sequence, or already iterated by an
// earlier repeat, would need two places. Members past a loop's count are
// never read, so they may recur.
std::expected<void, GraphError> iterated_once(std::span<const ValueSequence> sequences,
                                              std::span<const Operation> operations,
                                              std::span<const ValueSequenceId> iterated,
                                              std::uint32_t count) {
    // The sequence must hold at least `reads` members, since first() has no defined result beyond
    // the end. The caller has already checked this for the new loop.
    const auto read_members = [&](ValueSequenceId sequence, std::uint32_t reads) {
        return std::span<const ValueId>(sequences[sequence.index()].values).first(reads);
    };
    // Members taken by the loops already in the graph. A loop of count 2 over [v1, v2, v3] takes
    // v1 and v2 and leaves v3 free for a later repeat.
    std::set<ValueId> earlier;
    for (const Operation& operation : operations)
        if (const Repeat* loop = operation.kind.get_if<Repeat>())
            for (const ValueSequenceId sequence : loop->iterated_inputs)
                for (const ValueId value : read_members(sequence, loop->count))
                    earlier.insert(value);
    for (const ValueSequenceId sequence : iterated) {
        // Starts afresh for each sequence, so a value shared by two sequences of one repeat is not
        // caught here; the binding check in repeat refuses it beforehand.
        std::set<ValueId> seen;
        const std::span<const ValueId> members = read_members(sequence, count);
        // With count 3, [v4, v7, v4] is refused at position 2; with count 2 it passes, because the
        // second v4 is not read.
        for (std::size_t position = 0; position < members.size(); ++position)
            if (earlier.contains(members[position]) || !seen.insert(members[position]).second)
                return std::unexpected(GraphError::IteratedTwice{sequence, position});
    }
    return {};
}

}  // namespace

RegionBuilder::RegionBuilder(std::vector<ValueId> arguments,
                             std::vector<TensorShape> argument_shapes,
                             std::uint32_t& next_operation, std::uint32_t& next_value)
    : arguments_(std::move(arguments)), next_operation_(next_operation), next_value_(next_value) {
    // Pairs identifiers and shapes by index, so argument_shapes must be at least as long. The loop
    // reads the member because the parameter has been moved from.
    for (std::size_t i = 0; i < arguments_.size(); ++i)
        shapes_.emplace(arguments_[i], std::move(argument_shapes[i]));
}

std::expected<ValueId, GraphError> RegionBuilder::gemm(ValueId left, ValueId right) {
    return gemm_with_options(left, right, GemmOptions{});
}

std::expected<ValueId, GraphError> RegionBuilder::gemm_with_options(ValueId left, ValueId right,
                                                                    GemmOptions options) {
    return inferred_result(OperationKind{OperationKind::Gemm{options}}, {left, right});
}

std::expected<ValueId, GraphError> RegionBuilder::add(ValueId left, ValueId right) {
    return inferred_result(OperationKind{OperationKind::Add{}}, {left, right});
}

std::expected<ValueId, GraphError> RegionBuilder::inferred_result(OperationKind kind,
                                                                  std::vector<ValueId> inputs) {
    // The body's own operations and shapes go in together with the graph's counters, so results
    // are recorded in the body but numbered along with the graph.
    return building::inferred_result(operations_, shapes_, next_operation_, next_value_,
                                     std::move(kind), std::move(inputs));
}

const TensorShape* RegionBuilder::value_shape(ValueId value) const {
    const auto found = shapes_.find(value);
    // Null marks an identifier the body does not know; repeat relies on that to refuse a yield
    // from outside.
    return found == shapes_.end() ? nullptr : &found->second;
}

std::expected<Region, GraphError> RegionBuilder::finish(std::vector<ValueId> yields) && {
    // Must precede the moves below, which empty shapes_. The builder is spent after a successful
    // finish, hence the rvalue qualifier.
    ZELK_TRY(building::validate_inputs(shapes_, yields));
    return Region{std::move(arguments_), std::move(operations_), std::move(yields),
                  std::move(shapes_)};
}

std::expected<ValueSequenceId, GraphError> ComputeGraph::value_sequence(
    std::string name, std::vector<ValueId> values) {
    name = ZELK_TRY(building::nonempty(std::move(name)));
    ZELK_TRY(building::validate_inputs(shapes_, values));
    // Compares with the first entry, so empty and single-value sequences pass; shapes A, A, B give
    // SequenceShape{2}.
    for (std::size_t entry = 1; entry < values.size(); ++entry)
        if (shapes_.at(values[entry]) != shapes_.at(values.front()))
            return std::unexpected(GraphError::SequenceShape{entry});

    // The identifier is the position in sequences_, and repeat indexes with it, so entries must
    // not be removed or reordered.
    const auto number = support::checked_narrow<std::uint32_t>(sequences_.size());
    if (!number) support::fail_invariant("graph identifier counter exhausted");
    const ValueSequenceId id(*number);
    sequences_.push_back(ValueSequence{id, std::move(name), std::move(values)});
    return id;
}

// The operand checks come before identifiers are allocated, so a call they refuse leaves the
// counters untouched. The results take the shapes of the carried values, in carried order.
std::expected<std::vector<ValueId>, GraphError> ComputeGraph::repeat(
    std::uint32_t count, std::vector<ValueId> carried, std::vector<ValueId> invariants,
    std::vector<ValueSequenceId> iterated, const RepeatBody& body) {
    if (count == 0) return std::unexpected(GraphError::EmptyRepeat{});
    ZELK_TRY(building::validate_inputs(shapes_, carried));
    ZELK_TRY(building::validate_inputs(shapes_, invariants));
    for (ValueSequenceId sequence : iterated) {
        // The bounds check must come before the lookup below. As count is at least 1, an empty
        // sequence is always refused as too short.
        if (sequence.index() >= sequences_.size())
            return std::unexpected(GraphError::UnknownSequence{sequence});
        const std::size_t available = sequences_[sequence.index()].values.size();
        if (available < count)
            return std::unexpected(GraphError::ShortSequence{sequence, available, count});
    }

    // Each argument is bound to its outside value's storage and layout: a
    // carried value is written there, an invariant read throughout, an
    // iterated member read in its iteration. Two arguments on one value would
    // write over each other's or ask it for two layouts.
    std::vector<std::span<const ValueId>> bindings;
    // Iterates by reference because the span points at the element itself; a loop copy would leave
    // it dangling. For the same reason carried and invariants must stay in place while bindings is
    // in use.
    for (const ValueId& value : carried) bindings.emplace_back(&value, 1);
    for (const ValueId& value : invariants) bindings.emplace_back(&value, 1);
    // The loop reads the first `count` members of a sequence only.
    for (ValueSequenceId sequence : iterated)
        bindings.push_back(std::span<const ValueId>(sequences_[sequence.index()].values).first(count));
    std::set<ValueId> bound;
    // Carried [v0] with invariants [v1, v0] fails at index 2. A binding's members are inserted
    // only after all of them are checked, so a value repeated within one sequence passes here and
    // is reported by iterated_once with its position.
    for (std::size_t index = 0; index < bindings.size(); ++index) {
        for (const ValueId value : bindings[index])
            if (bound.contains(value))
                return std::unexpected(GraphError::SharedRepeatArgument{index});
        bound.insert(bindings[index].begin(), bindings[index].end());
    }
    ZELK_TRY(iterated_once(sequences_, operations_, iterated, count));

    // From here on the identifiers taken stay taken, even when the body fails.
    std::vector<ValueId> arguments = building::allocate_values(
        next_value_, carried.size() + invariants.size() + iterated.size());
    // Must follow the order of the arguments (carried, invariant, iterated), since the builder
    // matches the two lists by index.
    std::vector<TensorShape> argument_shapes;
    argument_shapes.reserve(arguments.size());
    for (ValueId value : carried) argument_shapes.push_back(shapes_.at(value));
    for (ValueId value : invariants) argument_shapes.push_back(shapes_.at(value));
    // Every iterated sequence holds at least `count` >= 1 values.
    for (ValueSequenceId sequence : iterated)
        argument_shapes.push_back(shapes_.at(sequences_[sequence.index()].values.front()));

    const auto carried_end = arguments.begin() + static_cast<std::ptrdiff_t>(carried.size());
    const auto invariants_end = carried_end + static_cast<std::ptrdiff_t>(invariants.size());
    // Copies the identifiers into three lists, which stay usable after arguments is moved into the
    // builder.
    const RepeatArguments repeat_arguments{{arguments.begin(), carried_end},
                                           {carried_end, invariants_end},
                                           {invariants_end, arguments.end()}};
    // Copied before argument_shapes is moved away; these shapes are both what the yields must
    // match and what the operation's results get.
    std::vector<TensorShape> result_shapes(
        argument_shapes.begin(),
        argument_shapes.begin() + static_cast<std::ptrdiff_t>(carried.size()));

    RegionBuilder builder(std::move(arguments), std::move(argument_shapes), next_operation_,
                          next_value_);
    // An error from the body returns here, before any operation is appended to the graph.
    std::vector<ValueId> yields = ZELK_TRY(body(builder, repeat_arguments));
    // Equal lengths are needed before the loops below index result_shapes and the carried
    // arguments by yield. One yield for two carried values gives YieldArity{2, 1}.
    if (yields.size() != carried.size())
        return std::unexpected(GraphError::YieldArity{carried.size(), yields.size()});
    for (std::size_t index = 0; index < yields.size(); ++index) {
        const TensorShape* shape = builder.value_shape(yields[index]);
        if (shape == nullptr || *shape != result_shapes[index])
            return std::unexpected(GraphError::YieldShape{index});
    }
    // Each iteration writes a yield over its carried value's storage: the body
    // must compute it, or hand back that very carried value, and one value
    // can stand in the storage of one carried value only.
    for (std::size_t index = 0; index < yields.size(); ++index) {
        // With carried arguments [a0, a1] and a computed x, the yields [a0, x] pass, [a1, a0] fail
        // at index 0 and [x, x] fail at index 1.
        const ValueId yield = yields[index];
        const auto earlier = yields.begin() + static_cast<std::ptrdiff_t>(index);
        if (std::find(yields.begin(), earlier, yield) != earlier)
            return std::unexpected(GraphError::YieldNotInPlace{index});
        if (yield == repeat_arguments.carried[index]) continue;
        const auto holds = [&](const std::vector<ValueId>& role) {
            return std::find(role.begin(), role.end(), yield) != role.end();
        };
        // The shape check has shown that the yield is a body value; once the arguments are ruled
        // out, it must be the result of a body operation.
        if (holds(repeat_arguments.carried) || holds(repeat_arguments.invariants) ||
            holds(repeat_arguments.iterated))
            return std::unexpected(GraphError::YieldNotInPlace{index});
    }
    Region region = ZELK_TRY(std::move(builder).finish(std::move(yields)));

    // The counts are taken before carried is moved into operands.
    const std::uint64_t carried_inputs = carried.size();
    const std::uint64_t invariant_inputs = invariants.size();
    std::vector<ValueId> operands = std::move(carried);
    // Carried [v0] and invariants [v1, v2] become inputs [v0, v1, v2] with counts 1 and 2, which
    // tell a reader where to split them. Iterated values are not operands; the Repeat names their
    // sequences instead.
    operands.insert(operands.end(), invariants.begin(), invariants.end());
    return operation(OperationKind{Repeat{count, carried_inputs, invariant_inputs,
                                          std::move(iterated), std::move(region)}},
                     std::move(operands), std::move(result_shapes));
}

}  // namespace zelk::codegen

fmt::format_context::iterator fmt::formatter<zelk::codegen::RepeatArguments>::format(
    const zelk::codegen::RepeatArguments& arguments, fmt::format_context& ctx) const {
    return fmt::format_to(ctx.out(),
                          "RepeatArguments {{ carried: {}, invariants: {}, iterated: {} }}",
                          arguments.carried, arguments.invariants, arguments.iterated);
}
