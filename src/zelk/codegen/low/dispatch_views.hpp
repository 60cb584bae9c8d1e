#pragma once

// Deferred rearrangements: a rearrangement read slice by slice by the next
// operator alone is never materialized; each slice its consumer asks for is
// gathered on the consuming tile straight from the rearrangement's source.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <vector>

#include "zelk/codegen/ir.hpp"
#include "zelk/codegen/low/lowering_state.hpp"
#include "zelk/codegen/low/span_copies.hpp"
#include "zelk/codegen/low/word_exchange.hpp"

namespace zelk::codegen::low {

// Whether `defer_conversion` defers `operation`, without changing anything.
[[nodiscard]] std::expected<bool, LowLoweringError> conversion_deferrable(
    const MidOperation& operation, const MidOperation* next,
    std::span<const MidOperation> operations, std::span<const MidValueId> retained_values);

// Whether `operation` is deferred; its result's shards then become
// Unmaterialized and it needs no work. `next` is the operation after it in
// the region; `retained_values` count as uses.
[[nodiscard]] std::expected<bool, LowLoweringError> defer_conversion(
    LoweringState& state, const MidOperation& operation, const MidOperation* next,
    std::span<const MidOperation> operations, std::span<const MidValueId> retained_values);

// The view of `value` on `tile` narrowed by `ranges`. A deferred value gets a
// new staging shard each call, filled by the transfers and local copies added
// to the caller's collections; its padding is zeroed on `tiles` first, as the
// consumer reads the whole stored box. A planned box moved to another tile is
// received into a new staging shard by the caller's transfers.
[[nodiscard]] std::expected<ShardView, LowLoweringError> dispatch_input_view(
    LoweringState& state, MidValueId value, std::uint16_t tile, std::span<const ViewRange> ranges,
    TransferMap& transfers, TileCopies& local_copies, std::span<TileWorkList> tiles);

// `dispatch_input_view` of a given shard of `value`, staged on `tile`. A
// deferred value, a rearrangement or a fused output, is read through to what
// was really written: the rearrangement's source, or the fused output's
// source through its view, following the chain.
[[nodiscard]] std::expected<ShardView, LowLoweringError> dispatch_shard_view(
    LoweringState& state, MidValueId value, LowShardId shard, std::uint16_t tile,
    std::span<const ViewRange> ranges, TransferMap& transfers, TileCopies& local_copies,
    std::span<TileWorkList> tiles);

// Fills `destination`, a staging on one tile with the coordinates of
// `value`, with `region` of the deferred `value` from what was really
// written: local pieces as copies, remote ones as semantic transfers. A
// remote piece that starts or ends inside a word is cut out of a whole copy
// of its shard, received once per tile of one phase's gathers (`receipts`).
[[nodiscard]] std::expected<void, LowLoweringError> gather_dispatch_region(
    LoweringState& state, MidValueId value, const TensorRegion& region, LowShardId destination,
    TransferMap& transfers, TileCopies& local_copies);
[[nodiscard]] std::expected<void, LowLoweringError> gather_dispatch_region(
    LoweringState& state, MidValueId value, const TensorRegion& region, LowShardId destination,
    TransferMap& transfers, TileCopies& local_copies, WholeReceipts& receipts);

// The shards to read in place of `shards` of `value`, for consumers that copy
// whole shards: the shards themselves, or, for a deferred rearrangement, each
// one's box staged on its own tile, gathered in one exchange phase.
[[nodiscard]] std::expected<std::vector<LowShardId>, LowLoweringError>
materialize_dispatch_shards(LoweringState& state, MidValueId value,
                            std::span<const LowShardId> shards, const WorkProvenance& provenance,
                            std::span<TileWorkList> tiles);

}  // namespace zelk::codegen::low
