/*
 * Intersects regions and answers the lookups the lowering makes over its shards: by value, tile,
 * matching box, alias and deferral. A shard's id is its position in the shard list, so ids index
 * that list directly. Finding the shards of a value starts at value_shards, which turns a missing
 * or empty list into UnknownValue. Intersections are first grouped into pieces with all their
 * replicas, and only then is one replica chosen for the tile asking, so that cached groups can
 * serve every tile.
 */
#include "zelk/codegen/low/shards.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "zelk/codegen/low/lowering_state.hpp"
#include "zelk/support/expected.hpp"
#include "zelk/support/invariant.hpp"

namespace zelk::codegen::low {

namespace {

// Extent by extent: the common data range, with `padding(left, right, end)`
// stored beyond it.
template <class Padding>
std::optional<TensorRegion> intersect(const TensorRegion& left, const TensorRegion& right,
                                      Padding padding) {
    if (left.size() != right.size()) return std::nullopt;
    // Most pairs a grouping tries do not meet: tell before building anything.
    for (std::size_t position = 0; position < left.size(); ++position) {
        // Ranges are half-open: [0, 10) and [10, 20) give 10 >= 10 and do not meet. A range
        // without data fails here too.
        if (std::max(left[position].start, right[position].start) >=
            std::min(left[position].logical_end, right[position].logical_end))
            return std::nullopt;
    }
    // From here on start < end holds on every axis. Two rank-0 regions pass both loops and yield
    // an empty region, which is a match and not an absent result.
    TensorRegion result;
    result.extents.reserve(left.size());
    for (std::size_t position = 0; position < left.size(); ++position) {
        const ShardExtent& a = left[position];
        const ShardExtent& b = right[position];
        const std::uint32_t start = std::max(a.start, b.start);
        const std::uint32_t end = std::min(a.logical_end, b.logical_end);
        result.extents.push_back({a.axis, start, end, end + padding(a, b, end)});
    }
    return result;
}

// Gives zero when the stored end does not lie beyond the data, so the subtraction cannot wrap.
std::uint32_t stored_padding(const ShardExtent& extent) {
    return extent.physical_end > extent.logical_end ? extent.physical_end - extent.logical_end : 0;
}

// Groups `sources` by the piece of `target` each holds, ascending by piece.
std::vector<IntersectionGroup> group_intersections(const LoweringState& state,
                                                   std::span<const LowShardId> sources,
                                                   const TensorRegion& target) {
    // A few sources meet a target, most often one: sorting them costs less
    // than a tree's nodes (a split of a large batch asks a million times).
    std::vector<std::pair<TensorRegion, LowShardId>> pieces;
    // Each source is clipped to the target before grouping, so shards with different boxes can
    // share a piece: against [4, 12), both [0, 8) and [2, 8) yield [4, 8).
    for (const LowShardId id : sources) {
        auto region = intersect_extents(state.shard(id).extents, target);
        if (region) pieces.emplace_back(std::move(*region), id);
    }
    // Only the regions are compared. Replicas of one piece are equal under this order and keep the
    // order of `sources`, which decides the fallback in pick_replicas.
    const auto by_region = [](const auto& a, const auto& b) { return a.first < b.first; };
    // The sources of a target mostly come in the order of their pieces, and
    // a stable sort takes a buffer from the heap even then.
    if (!std::is_sorted(pieces.begin(), pieces.end(), by_region))
        std::stable_sort(pieces.begin(), pieces.end(), by_region);
    std::vector<IntersectionGroup> result;
    for (auto& [region, id] : pieces) {
        // Equal pieces are neighbours after the sort, so looking at the last group is enough. The
        // region is moved only when it opens a new group, after the comparison.
        if (result.empty() || result.back().region != region)
            result.push_back({std::move(region), {}});
        result.back().shards.push_back(id);
    }
    return result;
}

// Every group must hold a shard, since the preferred one is dereferenced unchecked;
// group_intersections opens a group only to add a shard to it at once.
std::vector<ShardIntersection> pick_replicas(const LoweringState& state,
                                             std::span<const IntersectionGroup> groups,
                                             std::uint16_t local_tile) {
    std::vector<ShardIntersection> result;
    result.reserve(groups.size());
    for (const IntersectionGroup& group : groups)
        result.push_back({group.region, *state.prefer_local_shard(group.shards, local_tile)});
    return result;
}

}  // namespace

std::optional<TensorRegion> intersect_extents(const TensorRegion& left, const TensorRegion& right) {
    return intersect(left, right, [](const ShardExtent&, const ShardExtent&, std::uint32_t) {
        return std::uint32_t{0};
    });
}

std::optional<TensorRegion> intersect_extents_with_shared_padding(const TensorRegion& left,
                                                                  const TensorRegion& right) {
    return intersect(left, right,
                     [](const ShardExtent& a, const ShardExtent& b, std::uint32_t end) {
                         // Padding lies directly behind a side's own data, so it is shared only if
                         // both sides end at the common end. For [0, 10) stored to 16 and [4, 10)
                         // stored to 12, the smaller padding of 6 and 2 is kept and the result is
                         // stored to 12.
                         if (end != a.logical_end || end != b.logical_end) return std::uint32_t{0};
                         return std::min(stored_padding(a), stored_padding(b));
                     });
}

// The id is taken from the size before the append and replaces whatever id the shard came with. If
// no id can be made, the error returns before the list changes.
std::expected<LowShardId, LowLoweringError> LoweringState::push_shard(LowShard shard) {
    const auto id = ZELK_TRY(id_at<LowShardId>(shards.size()));
    shard.id = id;
    shards.push_back(std::move(shard));
    return id;
}

void LoweringState::fail_unknown_shard(LowShardId id) {
    support::fail_invariant(fmt::format("{} names no shard of the tile lowering", id));
}

void LoweringState::alias_shard(LowShardId shard_id, LowShardId target) {
    // Called for its check alone: an unknown id breaks the invariant here instead of indexing past
    // the end below.
    static_cast<void>(shard(shard_id));
    shards[shard_id.index()].definition = ShardDefinition::Alias{target};
}

// The span looks into `canonical` itself, so it must not be used after that value's list is
// changed.
std::expected<std::span<const LowShardId>, LowLoweringError> LoweringState::value_shards(
    MidValueId value) const {
    if (value.index() >= canonical.size() || canonical[value.index()].empty())
        return std::unexpected(LowLoweringError::UnknownValue{value});
    return std::span<const LowShardId>(canonical[value.index()]);
}

std::expected<LowShardId, LowLoweringError> LoweringState::local_shard(MidValueId value,
                                                                       std::uint16_t tile) const {
    const auto ids = ZELK_TRY(value_shards(value));
    // Tries the entry at the tile's own position first, which saves the scan when shards are
    // listed by tile. If several shards are on the tile, this entry wins over an earlier one,
    // unlike in find_local_shard.
    if (tile < ids.size() && shard(ids[tile]).tile == tile) return ids[tile];
    for (const LowShardId id : ids)
        if (shard(id).tile == tile) return id;
    return std::unexpected(LowLoweringError::UnknownValue{value});
}

// A known value without a shard on the tile is an empty optional here, where local_shard reports
// an error.
std::expected<std::optional<LowShardId>, LowLoweringError> LoweringState::find_local_shard(
    MidValueId value, std::uint16_t tile) const {
    const auto ids = ZELK_TRY(value_shards(value));
    for (const LowShardId id : ids)
        if (shard(id).tile == tile) return id;
    return std::nullopt;
}

std::optional<LowShardId> LoweringState::prefer_local_shard(std::span<const LowShardId> ids,
                                                            std::uint16_t tile) const {
    if (ids.empty()) return std::nullopt;
    for (const LowShardId id : ids)
        if (shard(id).tile == tile) return id;
    return ids.front();
}

std::expected<LowShardId, LowLoweringError> LoweringState::corresponding_shard(
    MidValueId value, LowShardId target) const {
    const auto ids = ZELK_TRY(value_shards(value));
    const LowShard& wanted = shard(target);
    std::optional<LowShardId> first;
    for (const LowShardId id : ids) {
        const LowShard& candidate = shard(id);
        if (candidate.extents != wanted.extents) continue;
        if (candidate.tile == wanted.tile) return id;
        // Remembers the first equal box but keeps scanning, since a later one may be on the wanted
        // tile.
        if (!first) first = id;
    }
    if (first) return *first;
    return std::unexpected(LowLoweringError::UnknownValue{value});
}

ShardView LoweringState::full_view(LowShardId id) const {
    return {id, shard(id).extents};
}

std::expected<ShardView, LowLoweringError> LoweringState::narrow_view(
    LowShardId id, std::span<const ViewRange> ranges) const {
    ShardView view = full_view(id);
    for (const ViewRange& range : ranges) {
        if (range.position >= view.extents.size())
            return std::unexpected(LowLoweringError::InvalidOperatorPlan{});
        ShardExtent& extent = view.extents[range.position];
        // The bounds are those of the view as narrowed so far, so a second range on the same
        // position must lie within the first. A range may reach into the padding but must not be
        // empty.
        if (range.start < extent.start || range.start >= range.end ||
            range.end > extent.physical_end)
            return std::unexpected(LowLoweringError::InvalidOperatorPlan{});
        // For data [0, 10) stored to 16, the range 4 to 12 leaves data [4, 10). The range 12 to 16
        // holds padding only: the minimum is 10, and the maximum lifts it to 12, so the data is
        // empty rather than ending before its start.
        extent.logical_end = std::max(std::min(range.end, extent.logical_end), range.start);
        extent.start = range.start;
        extent.physical_end = range.end;
    }
    return view;
}

ShardView LoweringState::logical_view(LowShardId id) const {
    ShardView view = full_view(id);
    for (ShardExtent& extent : view.extents) extent.physical_end = extent.logical_end;
    return view;
}

LowShardId LoweringState::storage_root(LowShardId id) const {
    return low::storage_root(shards, id);
}

std::optional<MidValueId> LoweringState::deferred_root(MidValueId value) const {
    // A walk without a cycle uses each conversion at most once, so still finding a source after as
    // many hops as there are conversions means a cycle. The deferred check comes first, so a root
    // reached on the last hop is still found.
    for (std::size_t hops = 0;; ++hops) {
        if (deferred_values.contains(value)) return value;
        const auto source = deferred_conversions.find(value);
        if (source == deferred_conversions.end() || hops >= deferred_conversions.size())
            return std::nullopt;
        value = source->second;
    }
}

bool LoweringState::has_deferred_value(MidValueId value) const {
    return deferred_root(value).has_value();
}

bool LoweringState::shard_has_padding(LowShardId id) const {
    const TensorRegion& extents = shard(id).extents;
    return std::any_of(extents.begin(), extents.end(), [](const ShardExtent& extent) {
        return extent.logical_end < extent.physical_end;
    });
}

std::expected<std::vector<ShardIntersection>, LowLoweringError> LoweringState::intersecting_shards(
    MidValueId source, const TensorRegion& target, std::uint16_t local_tile) {
    const auto value = intersection_cache.find(source);
    // A hit never looks at the value's current shard list, so that list must stay as it was when
    // the target was first asked for.
    if (value != intersection_cache.end()) {
        const auto cached = value->second.find(target);
        if (cached != value->second.end()) return pick_replicas(*this, cached->second, local_tile);
    }
    // An unknown value leaves here, before operator[] below could create an empty cache entry for
    // it.
    const auto ids = ZELK_TRY(value_shards(source));
    const ShardBoxIndex& index = kept_index(shard_indices, source, *this, ids);
    const auto cached =
        intersection_cache[source]
            .emplace(target, group_intersections(*this, index.meeting(*this, target), target))
            .first;
    return pick_replicas(*this, cached->second, local_tile);
}

// Uncached variant for a caller's own list: each source is intersected with the target, and the
// order of `sources` decides between replicas when none is on the tile.
std::vector<ShardIntersection> LoweringState::intersecting_shard_set(
    std::span<const LowShardId> sources, const TensorRegion& target,
    std::uint16_t local_tile) const {
    return pick_replicas(*this, group_intersections(*this, sources, target), local_tile);
}

}  // namespace zelk::codegen::low
