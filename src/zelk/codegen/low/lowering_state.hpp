#pragma once

// The working state of one tile lowering: every shard created so far, the
// shards of each planned value, and the program's growing lists of phases,
// kernel runs, local copies and repeats. Lowerings are free functions over it
// in their own headers; this header holds the bookkeeping they share: shards
// and views (shards.cpp), work-list appenders (work_lists.cpp) and exchange
// phases (exchange_phases.cpp).

#include <cstddef>
#include <cstdint>
#include <expected>
#include <limits>
#include <map>
#include <set>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "zelk/codegen/conversion/records.hpp"
#include "zelk/codegen/ids.hpp"
#include "zelk/codegen/ir.hpp"
#include "zelk/codegen/layout/region.hpp"
#include "zelk/codegen/low/error.hpp"
#include "zelk/codegen/low/program.hpp"
#include "zelk/codegen/low/shard_index.hpp"
#include "zelk/codegen/low/word_memo.hpp"
#include "zelk/codegen/operator/deferred.hpp"

namespace zelk::codegen::low {

// The id of the record at `position` of its list: ids are positions, and a
// list never outgrows 32-bit ids.
template <class Id>
[[nodiscard]] std::expected<Id, LowLoweringError> id_at(std::size_t position) {
    if (position > std::numeric_limits<std::uint32_t>::max())
        return std::unexpected(LowLoweringError::IdOverflow{});
    return Id::from_index(static_cast<std::uint32_t>(position));
}

// An operator output left unmaterialized: consumers read `shards` of its
// source through `transform`.
struct DeferredValue {
    DeferredTransform transform;
    std::vector<LowShardId> shards;

    friend bool operator==(const DeferredValue&, const DeferredValue&) = default;
};

// One narrowing of `narrow_view`: extent `position` becomes [start, end).
struct ViewRange {
    std::size_t position = 0;
    std::uint32_t start = 0;
    std::uint32_t end = 0;
};

// A piece of a target region and the shard that serves it.
struct ShardIntersection {
    TensorRegion region;
    LowShardId shard;

    friend bool operator==(const ShardIntersection&, const ShardIntersection&) = default;
};

// The shards of a value that hold one piece of a region; replicas share a group.
struct IntersectionGroup {
    TensorRegion region;
    std::vector<LowShardId> shards;

    friend bool operator==(const IntersectionGroup&, const IntersectionGroup&) = default;
};

// Transfers collected by a lowering step: a source view and its destinations.
using TransferMap = std::map<ShardView, std::vector<ShardView>>;
// The same, per strided copy of the source.
using PlannedTransferMap = std::map<std::pair<ShardView, CopyGeometry>, std::vector<ShardView>>;

struct LoweringState {
    std::uint16_t tile_count = 0;
    // Position = id.
    std::vector<LowShard> shards;
    // Per mid value, its shards in the order of its resolved layout; empty
    // when the value has none.
    std::vector<std::vector<LowShardId>> canonical;
    std::vector<ExchangePhase> phases;
    std::vector<KernelRun> kernel_runs;
    std::vector<LocalCopy> local_copies;
    std::vector<RepeatRun> repeat_runs;
    // Each distinct metadata once, in order of first use; kernel runs share these.
    std::vector<std::shared_ptr<const KernelRunMetadata>> kernel_metadata;
    // Positions in `kernel_metadata` by their provenance's operation and value:
    // the pool holds each metadata once, so its equal is found among these.
    std::map<std::pair<std::optional<OperationId>, std::optional<MidValueId>>,
             std::vector<std::size_t>>
        kernel_metadata_index;
    // Result of a deferred rearrangement -> its source value.
    std::map<MidValueId, MidValueId> deferred_conversions;
    std::map<MidValueId, DeferredValue> deferred_values;
    // Per (value, target region), the value's shards grouped by the piece of
    // the region they hold, ascending by piece.
    std::map<MidValueId, std::map<TensorRegion, std::vector<IntersectionGroup>>> intersection_cache;
    // Per value, an index of its shards by box, so that a new target of
    // `intersecting_shards` tries only the shards near it. Like the cache
    // above, it takes a value's shards to stay as `create` made them.
    std::map<MidValueId, ShardBoxIndex> shard_indices;
    // Per deferred fused output, the same of its recorded shards, dropped
    // when they are recorded anew. It only makes reads faster, so reads
    // through a const state build it too.
    mutable std::map<MidValueId, ShardBoxIndex> deferred_shard_indices;
    // Values whose parameter storage group was rotated by a nonzero offset,
    // with it: a shard their layout declares on tile d lies on
    // (d + offset) mod tile_count.
    std::map<MidValueId, std::uint16_t> moved_values;
    // The whole-word tests' answers (word_exchange.hpp); reads through a
    // const state keep them too.
    mutable WordMemo word_memo;
    // Lowering only for placement, which reads of a local copy the two
    // shards it joins: consecutive copies of a tile between the same shards
    // are one record that stands for them all.
    bool placement_only = false;

    LoweringState() = default;
    LoweringState(const LoweringState&) = delete;
    LoweringState& operator=(const LoweringState&) = delete;
    LoweringState(LoweringState&&) = default;
    LoweringState& operator=(LoweringState&&) = default;
    ~LoweringState() = default;

    // Every value's shards on its declared tiles, parameter storage groups
    // rotated over the tiles to balance their bytes. `tile_count` is nonzero.
    [[nodiscard]] static std::expected<LoweringState, LowLoweringError> create(
        const MidGraph& graph, std::uint16_t tile_count);

    // Shards and views (shards.cpp). A shard id outside `shards` is a broken
    // invariant of the caller; an unknown value is an error.

    // The shard with its id overwritten by its position.
    [[nodiscard]] std::expected<LowShardId, LowLoweringError> push_shard(LowShard shard);
    // Points `shard` at the storage of `target`.
    void alias_shard(LowShardId shard, LowShardId target);
    [[nodiscard]] const LowShard& shard(LowShardId id) const {
        if (id.index() >= shards.size()) [[unlikely]]
            fail_unknown_shard(id);
        return shards[id.index()];
    }

    // Never empty.
    [[nodiscard]] std::expected<std::span<const LowShardId>, LowLoweringError> value_shards(
        MidValueId value) const;
    // The entry at position `tile` when it lies there, else the first on the tile.
    [[nodiscard]] std::expected<LowShardId, LowLoweringError> local_shard(
        MidValueId value, std::uint16_t tile) const;
    [[nodiscard]] std::expected<std::optional<LowShardId>, LowLoweringError> find_local_shard(
        MidValueId value, std::uint16_t tile) const;
    // The first on the tile, else the first; absent only for no shards.
    [[nodiscard]] std::optional<LowShardId> prefer_local_shard(std::span<const LowShardId> shards,
                                                               std::uint16_t tile) const;
    // The value's shard holding exactly the target's box, on its tile if possible.
    [[nodiscard]] std::expected<LowShardId, LowLoweringError> corresponding_shard(
        MidValueId value, LowShardId target) const;

    // The whole stored box, padding included.
    [[nodiscard]] ShardView full_view(LowShardId shard) const;
    [[nodiscard]] std::expected<ShardView, LowLoweringError> narrow_view(
        LowShardId shard, std::span<const ViewRange> ranges) const;
    // The box without padding.
    [[nodiscard]] ShardView logical_view(LowShardId shard) const;

    // The shard that owns the storage `shard` uses.
    [[nodiscard]] LowShardId storage_root(LowShardId shard) const;
    // The deferred fused output `value` is read through, following deferred
    // rearrangements.
    [[nodiscard]] std::optional<MidValueId> deferred_root(MidValueId value) const;
    [[nodiscard]] bool has_deferred_value(MidValueId value) const;
    [[nodiscard]] bool shard_has_padding(LowShardId shard) const;

    // The pieces of `target` the value's shards hold, ascending, each served
    // by its replica on `local_tile` when there is one. The grouping is
    // remembered per (value, target).
    [[nodiscard]] std::expected<std::vector<ShardIntersection>, LowLoweringError>
    intersecting_shards(MidValueId source, const TensorRegion& target, std::uint16_t local_tile);
    [[nodiscard]] std::vector<ShardIntersection> intersecting_shard_set(
        std::span<const LowShardId> sources, const TensorRegion& target,
        std::uint16_t local_tile) const;

    // Work-list appenders (work_lists.cpp). `tiles` is the region's work
    // lists, entry t for tile t; a tile outside it is a broken invariant.

    // Splits a batched GEMM run into one run per matrix.
    [[nodiscard]] std::expected<void, LowLoweringError> append_kernel(
        std::span<TileWorkList> tiles, std::uint16_t tile, KernelRun run);
    // Shares the run's metadata with an equal pooled one.
    [[nodiscard]] std::expected<void, LowLoweringError> append_single_kernel(
        std::span<TileWorkList> tiles, std::uint16_t tile, KernelRun run);
    // Zeroes the shard's whole stored box on its tile.
    [[nodiscard]] std::expected<void, LowLoweringError> append_fill_zero(
        std::span<TileWorkList> tiles, LowShardId shard, WorkProvenance provenance);
    [[nodiscard]] std::expected<void, LowLoweringError> append_local_copy(
        std::span<TileWorkList> tiles, std::uint16_t tile, LocalCopy copy);
    // In a lowering for placement, folds `copy` into `previous`, the copy
    // before it on its tile, where both join the same two shards; false where
    // `copy` stays a record of its own.
    [[nodiscard]] bool fold_repeated_copy(LocalCopy& previous, const LocalCopy& copy) const;
    [[nodiscard]] std::expected<void, LowLoweringError> append_repeat(
        std::span<TileWorkList> tiles, std::uint16_t tile, RepeatRun repeat);

    // Exchange phases (exchange_phases.cpp). Each appends a phase with an
    // Exchange item on every work list of `tiles`, or merges the transfers
    // into the last phase when they are independent of it.

    [[nodiscard]] std::expected<void, LowLoweringError> append_phase(
        TransferMap transfers, WorkProvenance provenance, std::span<TileWorkList> tiles);
    [[nodiscard]] std::expected<void, LowLoweringError> append_physical_phase(
        TransferMap transfers, WorkProvenance provenance, std::span<TileWorkList> tiles);
    [[nodiscard]] std::expected<void, LowLoweringError> append_ordered_phase(
        TransferMap transfers, WorkProvenance provenance, ExchangeOrder order,
        std::span<TileWorkList> tiles);
    [[nodiscard]] std::expected<void, LowLoweringError> append_planned_phase(
        PlannedTransferMap transfers, WorkProvenance provenance, std::span<TileWorkList> tiles);
    // Semantic transfers first.
    [[nodiscard]] std::expected<void, LowLoweringError> append_mixed_phase(
        TransferMap semantic, TransferMap physical, WorkProvenance provenance,
        std::span<TileWorkList> tiles);
    [[nodiscard]] std::expected<void, LowLoweringError> append_exchange_phase(
        std::vector<LogicalExchange> transfers, WorkProvenance provenance,
        std::span<TileWorkList> tiles);

  private:
    [[noreturn]] static void fail_unknown_shard(LowShardId id);
    [[nodiscard]] bool merges_into_last_phase(const std::vector<LogicalExchange>& transfers,
                                              const WorkProvenance& provenance,
                                              std::span<const TileWorkList> tiles) const;
    void add_storage_roots(const std::vector<LogicalExchange>& transfers,
                           std::vector<LowShardId>& roots) const;
};

// The provenance of work that lowers `operation`, whose kind is `kind`.
[[nodiscard]] WorkProvenance operation_provenance(const MidOperation& operation,
                                                  const MidOperationKind& kind);

// Appends to `runs` one copy of `run` per matrix of its output, in row-major
// order of the leading output coordinates from `axis` on.
[[nodiscard]] std::expected<void, LowLoweringError> split_gemm_matrices(
    const KernelRun& run, std::size_t axis, std::vector<std::uint32_t>& coordinates,
    std::vector<KernelRun>& runs);
// Narrows the leading axes of `view` to one matrix; its leading axes line up
// with the last output coordinates, and an axis of length 1 is broadcast.
[[nodiscard]] std::expected<void, LowLoweringError> narrow_gemm_matrix_view(
    ShardView& view, std::span<const std::uint32_t> coordinates);

}  // namespace zelk::codegen::low
