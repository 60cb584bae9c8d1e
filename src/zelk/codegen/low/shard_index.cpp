/*
 * Answers which shards of a list hold data overlapping a target region, without testing each one.
 * The constructor groups the shards by rank and sorts their starts on every axis. A query picks
 * the axis with the fewest possible starts, runs the full box test on those shards and restores
 * list order. The index keeps ids and list positions but no boxes, so a query must be given a
 * state in which the shards still have the extents they had at construction.
 */
#include "zelk/codegen/low/shard_index.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <map>
#include <span>
#include <vector>

#include "zelk/codegen/low/lowering_state.hpp"

namespace zelk::codegen::low {

namespace {

bool holds_data(const TensorRegion& box) {
    return std::all_of(box.begin(), box.end(),
                       [](const ShardExtent& extent) { return extent.start < extent.logical_end; });
}

// As `intersect_extents` tells, for boxes of one rank.
bool meets(const TensorRegion& box, const TensorRegion& target) {
    for (std::size_t axis = 0; axis < box.size(); ++axis) {
        if (std::max(box[axis].start, target[axis].start) >=
            std::min(box[axis].logical_end, target[axis].logical_end))
            return false;
    }
    return true;
}

}  // namespace

ShardBoxIndex::ShardBoxIndex(const LoweringState& state, std::span<const LowShardId> listed)
    : listed_(listed.begin(), listed.end()) {
    for (std::size_t position = 0; position < listed_.size(); ++position) {
        const TensorRegion& box = state.shard(listed_[position]).extents;
        // A box that is empty on some axis meets nothing, so it is left out. This also keeps
        // logical_end - start below from wrapping around.
        if (!holds_data(box)) continue;
        Rank& rank = ranks_[box.size()];
        rank.positions.push_back(position);
        rank.axes.resize(box.size());
        for (std::size_t axis = 0; axis < box.size(); ++axis) {
            rank.axes[axis].starts.emplace_back(box[axis].start, position);
            rank.axes[axis].longest =
                std::max(rank.axes[axis].longest, box[axis].logical_end - box[axis].start);
        }
    }
    for (auto& [size, rank] : ranks_)
        for (Axis& axis : rank.axes) std::sort(axis.starts.begin(), axis.starts.end());
}

std::vector<LowShardId> ShardBoxIndex::meeting(const LoweringState& state,
                                               const TensorRegion& target) const {
    const auto rank = ranks_.find(target.size());
    if (rank == ranks_.end()) return {};
    std::vector<std::size_t> positions;
    // Rank 0 has no axis to narrow by, and two rank-0 boxes always meet.
    if (rank->second.axes.empty()) {
        positions = rank->second.positions;
    } else {
        std::span<const Start> fewest;
        for (std::size_t position = 0; position < target.size(); ++position) {
            const Axis& axis = rank->second.axes[position];
            const ShardExtent& wanted = target[position];
            if (wanted.start >= wanted.logical_end) return {};
            // A shard reaches past wanted.start only if its start plus the longest length does.
            // With longest 4 and wanted.start 10 the lowest useful start is 7: [7, 11) covers 10,
            // [6, 10) does not. The other branch keeps the unsigned subtraction from wrapping.
            const std::uint32_t after =
                wanted.start >= axis.longest ? wanted.start - axis.longest + 1 : 0;
            const auto first =
                std::lower_bound(axis.starts.begin(), axis.starts.end(), Start{after, 0});
            // Position 0 sorts before every other entry with the same start, so shards starting
            // exactly at logical_end stay out.
            const auto last =
                std::lower_bound(first, axis.starts.end(), Start{wanted.logical_end, 0});
            const std::span<const Start> candidates(first, last);
            // The first axis must be taken unconditionally, since the initial empty span would win
            // every comparison.
            if (position == 0 || candidates.size() < fewest.size()) fewest = candidates;
        }
        for (const auto& [start, position] : fewest)
            if (meets(state.shard(listed_[position]).extents, target))
                positions.push_back(position);
        // Sorting positions rather than ids gives back list order and keeps a shard listed twice
        // in the result twice.
        std::sort(positions.begin(), positions.end());
    }
    std::vector<LowShardId> result;
    result.reserve(positions.size());
    for (const std::size_t position : positions) result.push_back(listed_[position]);
    return result;
}

const ShardBoxIndex& kept_index(std::map<MidValueId, ShardBoxIndex>& indices, MidValueId key,
                                const LoweringState& state, std::span<const LowShardId> listed) {
    const auto kept = indices.find(key);
    if (kept != indices.end()) return kept->second;
    // Map nodes do not move, so the returned reference survives later insertions under other keys.
    return indices.emplace(key, ShardBoxIndex(state, listed)).first->second;
}

}  // namespace zelk::codegen::low
