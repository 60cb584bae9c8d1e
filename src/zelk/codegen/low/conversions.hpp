#pragma once

// Lowering of precision casts and layout rearrangements: a kernel per shard,
// or the planned pieces copied into the result shards (directly, or through
// row-major staging that a rearrangement kernel then reorders).

#include <expected>
#include <span>

#include "zelk/codegen/ir.hpp"
#include "zelk/codegen/low/lowering_state.hpp"

namespace zelk::codegen::low {

// `kind` is the operation's own kind.
[[nodiscard]] std::expected<void, LowLoweringError> lower_conversion(
    LoweringState& state, const MidOperation& operation, const MidOperationKind& kind,
    std::span<TileWorkList> tiles);
[[nodiscard]] std::expected<void, LowLoweringError> lower_local_conversion(
    LoweringState& state, const MidOperation& operation, const MidOperationKind& kind,
    const ConversionPlan& plan, std::span<TileWorkList> tiles);
[[nodiscard]] std::expected<void, LowLoweringError> lower_intersection_conversion(
    LoweringState& state, const MidOperation& operation, const MidOperationKind& kind,
    const ConversionPlan& plan, std::span<TileWorkList> tiles);

// A row-major, unpadded, one-tile shard of `destination`'s box and precision
// on its tile.
[[nodiscard]] std::expected<LowShardId, LowLoweringError> push_conversion_staging(
    LoweringState& state, LowShardId destination);

}  // namespace zelk::codegen::low
