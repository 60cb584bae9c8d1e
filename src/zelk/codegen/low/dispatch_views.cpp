/*
 * Provides the shard views that kernels read, including inputs whose values were left
 * unmaterialized. A conversion the next operation can absorb is recorded in the state rather than
 * emitted; a later request for its value allocates a staging shard and gathers the contents from
 * the recorded source, following a chain of records if needed. Boxes moved by storage balancing
 * are likewise received into staging. Gathering fills the caller's transfer map and copy list, and
 * the caller must append the exchange phase before the copies, because some copies read what the
 * exchange delivers.
 */
#include "zelk/codegen/low/dispatch_views.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "zelk/codegen/estimate/region_peaks.hpp"
#include "zelk/codegen/low/deferred_outputs.hpp"
#include "zelk/codegen/low/view_mapping.hpp"
#include "zelk/codegen/low/word_exchange.hpp"
#include "zelk/support/expected.hpp"

namespace zelk::codegen::low {

namespace {

// Counts reads, not readers: an operation that takes the value as two inputs adds 2, and being
// retained adds another, so that combination gives 3.
std::size_t use_count(MidValueId value, std::span<const MidOperation> operations,
                      std::span<const MidValueId> retained_values) {
    std::size_t count = static_cast<std::size_t>(
        std::count(retained_values.begin(), retained_values.end(), value));
    for (const MidOperation& operation : operations)
        count += static_cast<std::size_t>(
            std::count(operation.inputs.begin(), operation.inputs.end(), value));
    return count;
}

// An extent with logical end 30 and physical end 32 has two padding positions that hold no tensor
// element.
bool has_padding(const ShardView& view) {
    return std::any_of(view.extents.begin(), view.extents.end(), [](const ShardExtent& extent) {
        return extent.logical_end < extent.physical_end;
    });
}

// The shard `local_shard` gives on `tile` had balancing parameter storage
// not moved `value`: the box the plan reads there, wherever it now lies.
std::expected<LowShardId, LowLoweringError> planned_shard(const LoweringState& state,
                                                          MidValueId value, std::uint16_t tile) {
    const auto moved = state.moved_values.find(value);
    if (moved == state.moved_values.end()) return state.local_shard(value, tile);
    const auto ids = ZELK_TRY(state.value_shards(value));
    // The record holds a tile offset that wraps around: with 4 tiles and an offset of 3, the box
    // planned for tile 1 now lies on tile 0.
    const auto lies_on = static_cast<std::uint16_t>(
        (std::uint32_t{tile} + moved->second) % state.tile_count);
    // The shard at index `tile` is tried first, so that it wins when several shards lie on the
    // shifted tile. The scan then handles values whose shards are not indexed by tile.
    if (tile < ids.size() && state.shard(ids[tile]).tile == lies_on) return ids[tile];
    for (const LowShardId id : ids)
        if (state.shard(id).tile == lies_on) return id;
    return std::unexpected(LowLoweringError::UnknownValue{value});
}

}  // namespace

std::expected<bool, LowLoweringError> conversion_deferrable(
    const MidOperation& operation, const MidOperation* next,
    std::span<const MidOperation> operations, std::span<const MidValueId> retained_values) {
    if (operation.kind.get_if<MidOperationKind::Rearrange>() == nullptr || next == nullptr)
        return false;
    // Checked after the kind, so a missing plan is an error just for a rearrangement that has a
    // following operation; other operations simply answer false.
    if (!operation.conversion_plan)
        return std::unexpected(LowLoweringError::MissingConversionPlan{});
    if (operation.results.size() != 1) return false;
    // Plan search counts the memory of what this leaves unwritten.
    return estimate::conversion_deferrable(
        operation, next, use_count(operation.results.front(), operations, retained_values));
}

std::expected<bool, LowLoweringError> defer_conversion(LoweringState& state,
                                                       const MidOperation& operation,
                                                       const MidOperation* next,
                                                       std::span<const MidOperation> operations,
                                                       std::span<const MidValueId> retained_values) {
    if (!ZELK_TRY(conversion_deferrable(operation, next, operations, retained_values)))
        return false;
    const MidValueId result = operation.results.front();
    const auto shards = ZELK_TRY(state.value_shards(result));
    // The ids are copied before the state is modified, so the loop does not depend on the
    // looked-up range staying valid.
    const std::vector<LowShardId> ids(shards.begin(), shards.end());
    // The input may itself be deferred. The record names just the direct source, and gathering
    // walks the chain.
    state.deferred_conversions[result] = operation.inputs.front();
    for (const LowShardId id : ids) {
        static_cast<void>(state.shard(id));
        state.shards[id.index()].definition = ShardDefinition::Unmaterialized{};
    }
    return true;
}

std::expected<ShardView, LowLoweringError> dispatch_input_view(
    LoweringState& state, MidValueId value, std::uint16_t tile, std::span<const ViewRange> ranges,
    TransferMap& transfers, TileCopies& local_copies, std::span<TileWorkList> tiles) {
    const LowShardId planned = ZELK_TRY(planned_shard(state, value, tile));
    const bool deferred =
        state.deferred_conversions.contains(value) || state.deferred_values.contains(value);
    // Deferral is tested before the tile: an unmaterialized shard has no contents to read or send,
    // even if it lies on the right tile.
    if (deferred || state.shard(planned).tile == tile)
        return dispatch_shard_view(state, value, planned, tile, ranges, transfers, local_copies,
                                   tiles);
    // Balancing parameter storage moved the planned box to another tile: it
    // is received into a copy here, whole when the narrowed view is not whole
    // words.
    const ShardView view = ZELK_TRY(state.narrow_view(planned, ranges));
    // When the narrowed view is not whole words, the entire planned shard travels and the
    // narrowing is applied to the received copy instead.
    const bool narrowed = ZELK_TRY(view_in_whole_words(state, view));
    LowShard received = state.shard(planned);
    received.tile = tile;
    received.definition = ShardDefinition::ExchangeStaging{};
    if (narrowed) received.extents = view.extents;
    const LowShardId staging = ZELK_TRY(state.push_shard(std::move(received)));
    // Transfers are keyed by source view, so tiles that ask for the same view add destinations to
    // one entry.
    transfers[narrowed ? view : state.full_view(planned)].push_back(state.full_view(staging));
    // A narrowed staging shard holds just the view, so its full view is the answer. Otherwise it
    // has the planned shard's extents, and the same ranges select the same box in it.
    if (narrowed) return state.full_view(staging);
    return state.narrow_view(staging, ranges);
}

std::expected<ShardView, LowLoweringError> dispatch_shard_view(
    LoweringState& state, MidValueId value, LowShardId shard, std::uint16_t tile,
    std::span<const ViewRange> ranges, TransferMap& transfers, TileCopies& local_copies,
    std::span<TileWorkList> tiles) {
    const ShardView view = ZELK_TRY(state.narrow_view(shard, ranges));
    // A materialized value is read where it lies. `tile` is not consulted here, so the caller must
    // pass a shard that the tile can read.
    if (!state.deferred_conversions.contains(value) && !state.deferred_values.contains(value))
        return view;

    const LowShardId staging = ZELK_TRY(state.push_shard(LowShard{
        {}, tile, state.shard(shard).tensor_type, view.extents, ShardDefinition::ExchangeStaging{}}));
    // The fill is queued now, while the transfers and copies wait for the caller. Zeroing
    // therefore precedes the gathered data when the caller appends those afterwards.
    if (has_padding(view))
        ZELK_TRY(state.append_fill_zero(
            tiles, staging,
            WorkProvenance{std::nullopt, value, WorkReason::LayoutRearrangement{}}));
    ZELK_TRY(gather_dispatch_region(state, value, view.extents, staging, transfers, local_copies));
    return state.full_view(staging);
}

std::expected<std::vector<LowShardId>, LowLoweringError> materialize_dispatch_shards(
    LoweringState& state, MidValueId value, std::span<const LowShardId> shards,
    const WorkProvenance& provenance, std::span<TileWorkList> tiles) {
    std::vector<LowShardId> read(shards.begin(), shards.end());
    if (!state.deferred_conversions.contains(value)) return read;
    TransferMap transfers;
    TileCopies copies;
    // Ids are replaced in place, so the result keeps the order and length of `shards`, with each
    // staging shard on the tile of the one it stands for. Empty ranges ask for the whole shard.
    for (LowShardId& id : read) {
        const std::uint16_t tile = state.shard(id).tile;
        id = ZELK_TRY(dispatch_shard_view(state, value, id, tile, {}, transfers, copies, tiles))
                 .shard;
    }
    // The phase goes first because a copy may cut its piece out of a shard that this exchange
    // delivers.
    ZELK_TRY(state.append_phase(std::move(transfers), provenance, tiles));
    for (const auto& [tile, copy] : copies) ZELK_TRY(state.append_local_copy(tiles, tile, copy));
    return read;
}

std::expected<void, LowLoweringError> gather_dispatch_region(LoweringState& state,
                                                             MidValueId value,
                                                             const TensorRegion& region,
                                                             LowShardId destination,
                                                             TransferMap& transfers,
                                                             TileCopies& local_copies) {
    // Receipts live for this one call. Callers with several gathers in the same phase can pass
    // their own to the other overload and share whole copies between them.
    WholeReceipts receipts;
    return gather_dispatch_region(state, value, region, destination, transfers, local_copies,
                                  receipts);
}

std::expected<void, LowLoweringError> gather_dispatch_region(
    LoweringState& state, MidValueId value, const TensorRegion& region, LowShardId destination,
    TransferMap& transfers, TileCopies& local_copies, WholeReceipts& receipts) {
    const std::uint16_t tile = state.shard(destination).tile;
    const auto copy = [&](const ShardView& from, const ShardView& to)
        -> std::expected<void, LowLoweringError> {
        // A piece on the destination's tile is copied whatever its word alignment.
        if (state.shard(from.shard).tile == tile)
            return append_logical_span_copies(state, from, to, tile, local_copies);
        const MappingEntries entries{memo_entry(state, from), memo_entry(state, to)};
        // A direct transfer needs whole words at both ends; an aligned source does not help if its
        // place in the destination starts inside a word.
        const bool travels = ZELK_TRY(view_in_whole_words(state, from, entries.source)) &&
                             ZELK_TRY(view_in_whole_words(state, to, entries.destination));
        const auto cut = ZELK_TRY(receive_whole_source(state, from, to, travels,
                                                       ExchangeOrder::Semantic{}, transfers,
                                                       receipts, {.memo = entries}));
        // No cut means the piece can travel directly. Otherwise the cut is a view into a copy
        // received on this tile, and a local copy finishes the job after the exchange.
        if (!cut) {
            transfers[from].push_back(to);
            return {};
        }
        return append_logical_span_copies(state, *cut, to, tile, local_copies);
    };

    // A fused output is read one leading index at a time.
    if (state.deferred_values.contains(value)) {
        if (region.size() != 3) return std::unexpected(LowLoweringError::InvalidOperatorPlan{});
        // The loop stops at the logical end, so padding indices are never requested. A leading
        // range [2, 4) gives slices 2 and 3.
        for (std::uint32_t leading = region[0].start; leading < region[0].logical_end; ++leading) {
            TensorRegion slice = region;
            slice.extents[0] = ShardExtent{region[0].axis, leading, leading + 1, leading + 1};
            // Rows and columns are also trimmed to their logical ends, since the split's source
            // has no elements for the padding.
            for (std::size_t axis = 1; axis < 3; ++axis)
                slice.extents[axis].physical_end = slice.extents[axis].logical_end;
            for (ViewMapping& mapping :
                 ZELK_TRY(deferred_panel_mappings(state, value, slice, destination))) {
                // The mapping counts from the slice's origin; the staging holds
                // tensor coordinates.
                const TensorRegion& gathered = mapping.destination.extents;
                if (gathered.size() != 2)
                    return std::unexpected(LowLoweringError::InvalidOperatorPlan{});
                // Adding the slice's start restores tensor coordinates: for a slice whose columns
                // start at 32, a piece at [24, 32) is placed at [56, 64).
                TensorRegion placed{slice[0]};
                for (std::size_t axis = 1; axis < 3; ++axis) {
                    const std::uint32_t origin = slice[axis].start;
                    const ShardExtent& piece = gathered[axis - 1];
                    placed.extents.push_back(ShardExtent{slice[axis].axis, origin + piece.start,
                                                         origin + piece.logical_end,
                                                         origin + piece.logical_end});
                }
                ZELK_TRY(copy(mapping.source, ShardView{destination, std::move(placed)}));
            }
        }
        return {};
    }

    const auto deferred = state.deferred_conversions.find(value);
    if (deferred == state.deferred_conversions.end())
        return std::unexpected(LowLoweringError::InvalidConversionPlan{});
    const MidValueId source = deferred->second;
    // The region passes through unchanged, because a rearrangement alters storage order and not
    // tensor coordinates. The same receipts go along, so whole copies stay shared down the chain.
    if (state.deferred_values.contains(source) || state.deferred_conversions.contains(source))
        return gather_dispatch_region(state, source, region, destination, transfers, local_copies,
                                      receipts);
    const auto pieces = ZELK_TRY(state.intersecting_shards(source, region, tile));
    // With no piece the staging shard would stay unwritten, so this is an error rather than an
    // empty gather.
    if (pieces.empty()) return std::unexpected(LowLoweringError::InvalidConversionPlan{});
    for (const ShardIntersection& piece : pieces)
        ZELK_TRY(copy(ShardView{piece.shard, piece.region}, ShardView{destination, piece.region}));
    return {};
}

}  // namespace zelk::codegen::low
