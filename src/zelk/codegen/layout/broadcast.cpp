#include "zelk/codegen/layout/broadcast.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <map>
#include <set>
#include <utility>
#include <vector>

namespace zelk::codegen {

namespace {

bool broadcast_axis(const TensorShape& source_shape, std::size_t axis) {
    return axis < source_shape.rank() && source_shape[axis] == 1;
}

// Whether `source` holds the piece `broadcast_source_piece` cuts for `wanted`.
bool holds_broadcast_piece(const TensorShape& source_shape, const TensorRegion& source,
                           std::span<const ShardExtent> wanted) {
    const std::size_t rank = source.size();
    if (rank > wanted.size()) return false;
    const std::size_t offset = wanted.size() - rank;
    for (std::size_t axis = 0; axis < rank; ++axis) {
        const ShardExtent& extent = source[axis];
        if (broadcast_axis(source_shape, axis)) {
            if (extent.start != 0 || extent.logical_end == 0) return false;
            continue;
        }
        const ShardExtent& box = wanted[offset + axis];
        if (extent.start > box.start || box.logical_end > extent.logical_end) return false;
    }
    return true;
}

// The bounds a broadcast read narrows to on each axis the operand does not
// broadcast, aligned from the right: a source holds the piece of every box
// with the same bounds or none.
using Bounds = std::vector<std::pair<std::uint32_t, std::uint32_t>>;

Bounds narrowed_bounds(const TensorShape& source_shape, std::size_t rank,
                       std::span<const ShardExtent> extents) {
    Bounds bounds;
    const std::size_t offset = extents.size() - rank;
    for (std::size_t axis = 0; axis < rank; ++axis) {
        if (broadcast_axis(source_shape, axis)) continue;
        bounds.emplace_back(extents[offset + axis].start, extents[offset + axis].logical_end);
    }
    return bounds;
}

}  // namespace

std::optional<TensorRegion> broadcast_source_piece(const TensorShape& source_shape,
                                                   const TensorRegion& source,
                                                   std::span<const ShardExtent> wanted) {
    if (!holds_broadcast_piece(source_shape, source, wanted)) return std::nullopt;
    const std::size_t offset = wanted.size() - source.size();
    TensorRegion piece = source;
    for (std::size_t axis = 0; axis < piece.size(); ++axis) {
        ShardExtent& extent = piece[axis];
        const bool whole = broadcast_axis(source_shape, axis);
        extent.start = whole ? 0 : wanted[offset + axis].start;
        extent.logical_end = whole ? 1 : wanted[offset + axis].logical_end;
        extent.physical_end = extent.logical_end;
    }
    return piece;
}

bool broadcast_sources_cover(const TensorShape& source_shape, std::span<const TensorRegion> sources,
                             std::span<const TensorRegion> results) {
    // Shard counts reach tens of thousands on both sides. Whether a source
    // holds a box's piece depends on the box's narrowed bounds alone, so each
    // bounds is asked once, first of the sources with those very bounds (the
    // usual holder), then of all.
    const std::size_t rank = source_shape.rank();
    std::map<Bounds, std::vector<const TensorRegion*>> by_bounds;
    for (const TensorRegion& source : sources) {
        if (source.size() == rank)
            by_bounds[narrowed_bounds(source_shape, rank, source.extents)].push_back(&source);
    }
    std::set<Bounds> covered;
    for (const TensorRegion& result : results) {
        const bool stores_nothing = std::any_of(
            result.begin(), result.end(),
            [](const ShardExtent& extent) { return extent.start == extent.physical_end; });
        if (stores_nothing) continue;
        if (rank > result.size()) return false;
        Bounds bounds = narrowed_bounds(source_shape, rank, result.extents);
        if (covered.contains(bounds)) continue;
        const auto holds = [&](const TensorRegion& source) {
            return holds_broadcast_piece(source_shape, source, result.extents);
        };
        const auto same = by_bounds.find(bounds);
        const bool found =
            (same != by_bounds.end() &&
             std::any_of(same->second.begin(), same->second.end(),
                         [&](const TensorRegion* source) { return holds(*source); })) ||
            std::any_of(sources.begin(), sources.end(), holds);
        if (!found) return false;
        covered.insert(std::move(bounds));
    }
    return true;
}

}  // namespace zelk::codegen
