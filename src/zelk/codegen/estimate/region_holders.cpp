/*
 * Groups a shard list by region value: the constructor builds the groups and a hash index of their
 * positions, through which lookups go.
 */
#include "zelk/codegen/estimate/region_holders.hpp"

#include <algorithm>

namespace zelk::codegen::estimate {

bool RegionHolders::Group::held_by(std::uint16_t tile) const {
    return std::ranges::find(tiles, tile) != tiles.end();
}

RegionHolders::RegionHolders(std::span<const TileRegion> shards) {
    positions_.reserve(shards.size());
    for (const TileRegion& shard : shards) {
        // `groups_.size()` is the slot a new region's group takes just below; a repeated region
        // keeps its first slot, so regions A, B, A on tiles 0, 1, 2 give A {0, 2} and B {1}.
        const auto [position, inserted] = positions_.try_emplace(&shard.region, groups_.size());
        if (inserted) groups_.push_back(Group{.region = &shard.region, .tiles = {}});
        groups_[position->second].tiles.push_back(shard.tile);
    }
}

const RegionHolders::Group* RegionHolders::find(const TensorRegion& region) const {
    const auto position = positions_.find(&region);
    return position == positions_.end() ? nullptr : &groups_[position->second];
}

}  // namespace zelk::codegen::estimate
