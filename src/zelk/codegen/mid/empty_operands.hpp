#pragma once

// Results read from operands with no elements. A broadcast takes an extent of
// 0 against 1 to 1, so a graph can ask for a result with elements that no
// operand element gives: nothing defines them, and no plan computes them.

#include <expected>

#include "zelk/codegen/graph/compute_graph.hpp"
#include "zelk/codegen/mid/error.hpp"

namespace zelk::codegen::mid {

// Fails with EmptyOperand at the first operation, in graph order and a
// repeat's body where the repeat stands, whose result has elements while one
// of its operands (the first such) has none. A GEMM over an inner extent of 0
// reads no operand element: its result is an empty sum, zeros.
[[nodiscard]] std::expected<void, LoweringError> check_empty_operands(const ComputeGraph& graph);

}  // namespace zelk::codegen::mid
