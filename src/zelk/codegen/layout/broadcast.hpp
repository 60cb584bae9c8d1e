#pragma once

// Broadcast reads: which piece of an operand's shard feeds a box of a result
// whose shape it broadcasts to. Plan search and tile lowering both ask.

#include <optional>
#include <span>

#include "zelk/codegen/graph/shape.hpp"
#include "zelk/codegen/layout/region.hpp"

namespace zelk::codegen {

// The piece of `source`, a shard of an operand of `source_shape`, that feeds
// the result box `wanted`: axes aligned from the right, each axis of extent 1
// in the operand's shape read whole, every other axis narrowed to `wanted`.
// Absent when `source` does not hold all of it.
[[nodiscard]] std::optional<TensorRegion> broadcast_source_piece(
    const TensorShape& source_shape, const TensorRegion& source,
    std::span<const ShardExtent> wanted);

// Whether every result shard that stores data finds one operand shard holding
// its broadcast piece.
[[nodiscard]] bool broadcast_sources_cover(const TensorShape& source_shape,
                                           std::span<const TensorRegion> sources,
                                           std::span<const TensorRegion> results);

}  // namespace zelk::codegen
