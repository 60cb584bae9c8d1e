#pragma once

// Hand-made lowering states for the tile-lowering tests: values given as
// explicit shards, without a planned graph or layout resolution.

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "zelk/codegen/low/lowering_state.hpp"
#include "zelk/codegen/low/test_graph.hpp"

namespace zelk::codegen::low::testing {

inline ShardExtent extent(std::uint16_t axis, std::uint32_t start, std::uint32_t logical_end,
                          std::uint32_t physical_end) {
    return {axis, start, logical_end, physical_end};
}

// An F16 tensor type held by one tile in the given order.
inline TensorType f16_in(TensorShape shape, ElementOrder order) {
    return TensorType(std::move(shape), Precision::f16(),
                      Layout{order, TensorTiling::replicated(1), MemoryClass::Standard});
}

// The whole of `shape` as a region, the first axis stored `padding` further.
inline TensorRegion whole(const TensorShape& shape, std::uint32_t padding = 0) {
    TensorRegion region;
    for (std::size_t axis = 0; axis < shape.rank(); ++axis)
        region.extents.push_back(
            extent(static_cast<std::uint16_t>(axis), 0, shape[axis], shape[axis]));
    if (!region.empty()) region.extents.front().physical_end += padding;
    return region;
}

struct PlacedShard {
    std::uint16_t tile = 0;
    TensorRegion region;
};

struct TestState {
    LoweringState state;
    std::vector<TileWorkList> tiles;

    explicit TestState(std::uint16_t tile_count) : tiles(work_lists(tile_count)) {
        state.tile_count = tile_count;
    }

    // A value of `type` held by the given shards, in canonical order.
    MidValueId value(const TensorType& type, const std::vector<PlacedShard>& shards) {
        const MidValueId id =
            MidValueId::from_index(static_cast<std::uint32_t>(state.canonical.size()));
        state.canonical.emplace_back();
        for (const PlacedShard& placed : shards)
            state.canonical.back().push_back(shard(type, placed, ShardDefinition::Value{id}));
        return id;
    }

    // A shard of no value.
    LowShardId shard(const TensorType& type, const PlacedShard& placed,
                     ShardDefinition definition = ShardDefinition::Staging{}) {
        return *state.push_shard(LowShard{.id = LowShardId(0),
                                          .tile = placed.tile,
                                          .tensor_type = type,
                                          .extents = placed.region,
                                          .definition = std::move(definition)});
    }

    std::vector<TileWork::Kind> kinds(std::uint16_t tile) const {
        std::vector<TileWork::Kind> kinds;
        for (const TileWork& work : tiles.at(tile).work) kinds.push_back(work.kind());
        return kinds;
    }
};

}  // namespace zelk::codegen::low::testing
