/*
 * Checks the operands of a new operation against a map of visible shapes, takes identifiers from
 * counters passed by reference, and records the operation with the shapes of its results. Nothing
 * is kept here: the caller owns the lists, map and counters, so the same steps can serve different
 * levels of a graph. Inference runs first where the result shape is not given, then the append
 * step, which moves the counters only after its checks.
 */
#include "zelk/codegen/graph/building.hpp"

#include <limits>
#include <utility>

#include "zelk/codegen/graph/shape_rules.hpp"
#include "zelk/support/expected.hpp"
#include "zelk/support/invariant.hpp"

namespace zelk::codegen::building {

std::expected<void, GraphError> validate_inputs(const ShapeMap& visible,
                                                std::span<const ValueId> values) {
    for (ValueId value : values)
        if (!visible.contains(value)) return std::unexpected(GraphError::UnknownValue{value});
    return {};
}

std::expected<std::string, GraphError> nonempty(std::string name) {
    if (name.empty()) return std::unexpected(GraphError::EmptyName{});
    return name;
}

void reserve_identifiers(std::uint32_t next, std::size_t count) {
    // Subtracting from the maximum keeps the test itself from wrapping, as `next + count` could.
    // With `next` at 4294967294 one more identifier passes and two stop the program.
    if (count > std::numeric_limits<std::uint32_t>::max() - next)
        support::fail_invariant("graph identifier counter exhausted");
}

std::vector<ValueId> allocate_values(std::uint32_t& next_value, std::size_t count) {
    reserve_identifiers(next_value, count);
    std::vector<ValueId> values;
    values.reserve(count);
    for (std::size_t i = 0; i < count; ++i) values.push_back(ValueId(next_value++));
    return values;
}

std::expected<std::vector<ValueId>, GraphError> append_operation(
    std::vector<Operation>& operations, ShapeMap& shapes, std::uint32_t& next_operation,
    std::uint32_t& next_value, OperationKind kind, std::vector<ValueId> inputs,
    std::vector<TensorShape> result_shapes) {
    ZELK_TRY(validate_inputs(shapes, inputs));
    reserve_identifiers(next_operation, 1);
    // Both counters are checked before either moves, since the operation identifier is taken ahead
    // of the value identifiers.
    reserve_identifiers(next_value, result_shapes.size());

    const OperationId id(next_operation++);
    std::vector<ValueId> results = allocate_values(next_value, result_shapes.size());
    for (std::size_t i = 0; i < results.size(); ++i)
        shapes.emplace(results[i], std::move(result_shapes[i]));
    // `results` is copied rather than moved because the caller gets the same list back.
    operations.push_back(Operation{id, std::move(inputs), results, std::move(kind)});
    return results;
}

std::expected<ValueId, GraphError> inferred_result(std::vector<Operation>& operations,
                                                   ShapeMap& shapes, std::uint32_t& next_operation,
                                                   std::uint32_t& next_value, OperationKind kind,
                                                   std::vector<ValueId> inputs) {
    // Checked ahead of inference so that an unknown operand is reported before any shape error,
    // and inference finds a shape for each operand.
    ZELK_TRY(validate_inputs(shapes, inputs));
    TensorShape shape = ZELK_TRY(infer_shape(kind, inputs, shapes));
    std::vector<TensorShape> result_shapes;
    result_shapes.push_back(std::move(shape));
    const std::vector<ValueId> results =
        ZELK_TRY(append_operation(operations, shapes, next_operation, next_value, std::move(kind),
                                  std::move(inputs), std::move(result_shapes)));
    if (results.size() != 1) support::fail_invariant("one result was requested");
    return results.front();
}

}  // namespace zelk::codegen::building
