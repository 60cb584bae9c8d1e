#pragma once

// The region driver: walks the planned operations of a region in order and
// turns them into one work list per tile, consulting the deferrals first.

#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "zelk/codegen/ir.hpp"
#include "zelk/codegen/low/lowering_state.hpp"

namespace zelk::codegen::low {

// One work list per tile, tile t at position t. `retained_values` must
// outlive the region and count as uses.
[[nodiscard]] std::expected<std::vector<TileWorkList>, LowLoweringError> lower_region(
    LoweringState& state, std::span<const MidOperation> operations,
    std::span<const MidValueId> retained_values, bool checkpoints);

// Lowers an Operator operation by its plan's dispatch.
[[nodiscard]] std::expected<void, LowLoweringError> lower_operator(
    LoweringState& state, const MidOperation& operation, std::span<TileWorkList> tiles);

// A checkpoint after all the work so far, on every tile.
void append_checkpoint(std::span<TileWorkList> tiles, OperationId operation,
                       std::uint8_t breakpoint);

}  // namespace zelk::codegen::low
