#pragma once

// The predicates of operator plan validation that other stages ask on their
// own. `OperatorPlan::validate` and `OperatorPlan::supports` are declared with
// the plan in plan.hpp.

#include <cstddef>

#include "zelk/codegen/graph/shape.hpp"
#include "zelk/codegen/layout/format.hpp"
#include "zelk/codegen/operator/requirements.hpp"

namespace zelk::codegen {

// True when the layout does not resolve for the shape, or some shard of it
// holds no logical element.
[[nodiscard]] bool layout_has_empty_shards(const Layout& layout, const TensorShape& shape);

// True when the type's layout resolves for its shape and every shard holds data.
// Not the negation of `layout_has_empty_shards`: an unresolvable layout makes both false.
[[nodiscard]] bool layout_shards_are_nonempty(const TensorType& type);

// True when the alignment is a power of two (0 is not) and the format's layout
// resolves for the shape.
[[nodiscard]] bool valid_requirement(const OperandRequirement& requirement,
                                     const TensorShape& shape);

// True for the output, and for an input whose index is below `input_count`.
[[nodiscard]] bool valid_memory_operand(const MemoryOperand& operand, std::size_t input_count);

}  // namespace zelk::codegen
