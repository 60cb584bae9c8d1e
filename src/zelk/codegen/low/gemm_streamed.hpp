#pragma once

// Output-stationary GEMMs whose weights are spread over tiles along their
// inner axis: every result tile streams the weight blocks, inner block after
// inner block, through one staging buffer of each kind per column block.

#include <cstdint>
#include <expected>
#include <span>

#include "zelk/codegen/ir.hpp"
#include "zelk/codegen/low/lowering_state.hpp"

namespace zelk::codegen::low {

// Shares the block walk of `lower_blocked_gemm` (gemm_blocked.cpp).
[[nodiscard]] std::expected<void, LowLoweringError> lower_streamed_blocked_gemm(
    LoweringState& state, const MidOperation& operation, TileKernelSpec initialize,
    TileKernelSpec accumulate, std::uint32_t inner_block, std::uint32_t output_column_block,
    const OperatorRequirements& requirements, std::span<TileWorkList> tiles);

}  // namespace zelk::codegen::low
