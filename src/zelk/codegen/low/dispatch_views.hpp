#pragma once

// Deferred rearrangements: a rearrangement read slice by slice by the next
// operator alone is never materialized; each slice its consumer asks for is
// gathered on the consuming tile straight from the rearrangement's source.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>

#include "zelk/codegen/ir.hpp"
#include "zelk/codegen/low/lowering_state.hpp"
#include "zelk/codegen/low/span_copies.hpp"

namespace zelk::codegen::low {

// Whether `operation` is deferred; its result's shards then become
// Unmaterialized and it needs no work. `next` is the operation after it in
// the region; `retained_values` count as uses.
[[nodiscard]] std::expected<bool, LowLoweringError> defer_conversion(
    LoweringState& state, const MidOperation& operation, const MidOperation* next,
    std::span<const MidOperation> operations, std::span<const MidValueId> retained_values);

// The view of `value` on `tile` narrowed by `ranges`. A deferred value gets a
// new staging shard each call, filled by the transfers and local copies added
// to the caller's collections; its padding is zeroed on `tiles` first, as the
// consumer reads the whole stored box.
[[nodiscard]] std::expected<ShardView, LowLoweringError> dispatch_input_view(
    LoweringState& state, MidValueId value, std::uint16_t tile, std::span<const ViewRange> ranges,
    TransferMap& transfers, TileCopies& local_copies, std::span<TileWorkList> tiles);

}  // namespace zelk::codegen::low
