#pragma once

// The distinct regions of a shard list, each with the tiles that hold it.

#include <cstddef>
#include <cstdint>
#include <span>
#include <unordered_map>
#include <vector>

#include "zelk/codegen/estimate/shard_measures.hpp"
#include "zelk/codegen/layout/region.hpp"

namespace zelk::codegen::estimate {

class RegionHolders {
  public:
    struct Group {
        // Borrowed from the shard list.
        const TensorRegion* region = nullptr;
        // In shard order, so the first holder is the lowest tile.
        std::vector<std::uint16_t> tiles;

        [[nodiscard]] bool held_by(std::uint16_t tile) const;
    };

    // Borrows the regions of `shards`, which must outlive the grouping.
    explicit RegionHolders(std::span<const TileRegion> shards);

    // In order of first appearance; regions compare by full equality.
    [[nodiscard]] std::span<const Group> groups() const { return groups_; }
    // The group of exactly `region`, or null.
    [[nodiscard]] const Group* find(const TensorRegion& region) const;

  private:
    struct RegionHash {
        std::size_t operator()(const TensorRegion* region) const noexcept {
            return static_cast<std::size_t>(region->hash());
        }
    };
    struct RegionEqual {
        bool operator()(const TensorRegion* left, const TensorRegion* right) const noexcept {
            return *left == *right;
        }
    };

    std::vector<Group> groups_;
    std::unordered_map<const TensorRegion*, std::size_t, RegionHash, RegionEqual> positions_;
};

}  // namespace zelk::codegen::estimate
