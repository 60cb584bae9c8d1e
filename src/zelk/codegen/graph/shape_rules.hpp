#pragma once

// The result shape of each operation kind.

#include <cstdint>
#include <expected>
#include <map>
#include <span>
#include <vector>

#include "zelk/codegen/graph/error.hpp"
#include "zelk/codegen/graph/operation.hpp"
#include "zelk/codegen/graph/shape.hpp"
#include "zelk/codegen/ids.hpp"

namespace zelk::codegen {

// The shape of the single result of `kind` applied to `operands`, whose shapes
// are looked up in `shapes`. An operand that is missing from the list or from
// the map is "wrong input arity"; operands beyond those the rule reads are
// ignored. Every refusal is GraphError::InvalidShape.
[[nodiscard]] std::expected<TensorShape, GraphError> infer_shape(
    const OperationKind& kind, std::span<const ValueId> operands,
    const std::map<ValueId, TensorShape>& shapes);

// Trailing-axis broadcast of two extent lists (outermost first): axes are
// aligned at the innermost end, a missing axis counts as 1, and extents must be
// equal or one of them 1. The outermost conflicting axis is reported, left
// extent first.
[[nodiscard]] std::expected<std::vector<std::uint32_t>, GraphError> broadcast(
    std::span<const std::uint32_t> left, std::span<const std::uint32_t> right);

}  // namespace zelk::codegen
