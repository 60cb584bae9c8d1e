#pragma once

// Output-stationary blocked GEMMs: every result tile computes its own columns
// block by block, its weight blocks read in place, staged locally or fetched
// in one exchange phase per inner block.

#include <expected>
#include <span>

#include "zelk/codegen/ir.hpp"
#include "zelk/codegen/low/lowering_state.hpp"

namespace zelk::codegen::low {

[[nodiscard]] std::expected<void, LowLoweringError> lower_blocked_gemm(
    LoweringState& state, const MidOperation& operation, const BlockedGemmPlan& plan,
    const OperatorRequirements& requirements, std::span<TileWorkList> tiles);

}  // namespace zelk::codegen::low
