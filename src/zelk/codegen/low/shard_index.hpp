#pragma once

// A list of shards indexed by their data boxes, so that a region finds the
// shards it meets without trying every one. Per axis the shards' starts are
// sorted; a shard meeting [start, end) starts before end and, being no longer
// than the longest, after start minus that length. The axis leaving the
// fewest such shards is the one tried.

#include <cstddef>
#include <cstdint>
#include <map>
#include <span>
#include <utility>
#include <vector>

#include "zelk/codegen/ids.hpp"
#include "zelk/codegen/layout/region.hpp"
#include "zelk/codegen/low/program.hpp"

namespace zelk::codegen::low {

struct LoweringState;

class ShardBoxIndex {
  public:
    ShardBoxIndex(const LoweringState& state, std::span<const LowShardId> listed);

    // The listed shards whose data meets the data of `target`, in list order
    // and as often as listed: the ones `intersect_extents` pairs with it.
    [[nodiscard]] std::vector<LowShardId> meeting(const LoweringState& state,
                                                  const TensorRegion& target) const;

  private:
    // A start on one axis and the position in the list of the shard with it.
    using Start = std::pair<std::uint32_t, std::size_t>;
    struct Axis {
        std::vector<Start> starts;
        std::uint32_t longest = 0;
    };
    // The shards of one rank that hold data (a rank-0 shard always does).
    struct Rank {
        std::vector<std::size_t> positions;
        std::vector<Axis> axes;
    };

    std::vector<LowShardId> listed_;
    std::map<std::size_t, Rank> ranks_;
};

// The index kept in `indices` under `key`, built from `listed` at first use:
// the lists kept this way never change once read.
[[nodiscard]] const ShardBoxIndex& kept_index(std::map<MidValueId, ShardBoxIndex>& indices,
                                              MidValueId key, const LoweringState& state,
                                              std::span<const LowShardId> listed);

}  // namespace zelk::codegen::low
