#pragma once

// Flash attention: every task walks the keys in blocks of 64 rows with a
// running softmax, so it never holds more than one key and one value block.
// Each block is one exchange phase followed by four kernels per task.

#include <expected>
#include <span>

#include "zelk/codegen/ir.hpp"
#include "zelk/codegen/low/lowering_state.hpp"
#include "zelk/codegen/operator/plan.hpp"

namespace zelk::codegen::low {

[[nodiscard]] std::expected<void, LowLoweringError> lower_blocked_attention(
    LoweringState& state, const MidOperation& operation, const AttentionPlan& plan,
    const OperatorRequirements& requirements, std::span<TileWorkList> tiles);

}  // namespace zelk::codegen::low
