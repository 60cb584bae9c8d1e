#pragma once

// Pointwise operators: one kernel run per result shard on its tile; input
// pieces held elsewhere are staged in one exchange phase ahead of the runs.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>

#include "zelk/codegen/ir.hpp"
#include "zelk/codegen/low/lowering_state.hpp"

namespace zelk::codegen::low {

[[nodiscard]] std::expected<void, LowLoweringError> lower_pointwise(
    LoweringState& state, const MidOperation& operation, TileKernelSpec kernel,
    PointwiseInputMapping input_mapping, const OperatorRequirements& requirements,
    std::span<TileWorkList> tiles);

// The piece of `source` that feeds the box of `output`, axes aligned from the
// right and size-1 source axes broadcast; absent when it cannot.
[[nodiscard]] std::optional<ShardView> broadcast_view(const LoweringState& state, LowShardId source,
                                                      LowShardId output);
[[nodiscard]] std::optional<ShardView> broadcast_view_for_extents(
    const LoweringState& state, LowShardId source, LowShardId output,
    const TensorRegion& output_extents);

}  // namespace zelk::codegen::low
