#pragma once

// Appending steps shared by the graph's top level and repeat bodies. Each one
// checks everything before it takes an identifier, so a refused call leaves
// the lists and counters as they were.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <span>
#include <string>
#include <vector>

#include "zelk/codegen/graph/error.hpp"
#include "zelk/codegen/graph/operation.hpp"
#include "zelk/codegen/graph/shape.hpp"
#include "zelk/codegen/ids.hpp"

namespace zelk::codegen::building {

using ShapeMap = std::map<ValueId, TensorShape>;

// UnknownValue of the first identifier, in list order, that has no shape in `visible`.
[[nodiscard]] std::expected<void, GraphError> validate_inputs(const ShapeMap& visible,
                                                              std::span<const ValueId> values);

[[nodiscard]] std::expected<std::string, GraphError> nonempty(std::string name);

// `count` consecutive identifiers from the counter.
[[nodiscard]] std::vector<ValueId> allocate_values(std::uint32_t& next_value, std::size_t count);

// Stops the program when a counter cannot hand out `count` more identifiers;
// 2^32 identifiers of one kind lie outside the model.
void reserve_identifiers(std::uint32_t next, std::size_t count);

// Appends an operation with the given result shapes to one level of the graph:
// the operation identifier first, then one value identifier per result.
[[nodiscard]] std::expected<std::vector<ValueId>, GraphError> append_operation(
    std::vector<Operation>& operations, ShapeMap& shapes, std::uint32_t& next_operation,
    std::uint32_t& next_value, OperationKind kind, std::vector<ValueId> inputs,
    std::vector<TensorShape> result_shapes);

// Validates the operands, infers the one result shape and appends the operation.
[[nodiscard]] std::expected<ValueId, GraphError> inferred_result(
    std::vector<Operation>& operations, ShapeMap& shapes, std::uint32_t& next_operation,
    std::uint32_t& next_value, OperationKind kind, std::vector<ValueId> inputs);

}  // namespace zelk::codegen::building
