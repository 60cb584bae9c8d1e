#include "zelk/codegen/layout/broadcast.hpp"

#include <algorithm>
#include <cstddef>
#include <set>

namespace zelk::codegen {

std::optional<TensorRegion> broadcast_source_piece(const TensorShape& source_shape,
                                                   const TensorRegion& source,
                                                   std::span<const ShardExtent> wanted) {
    const std::size_t rank = source.size();
    if (rank > wanted.size()) return std::nullopt;
    const std::size_t offset = wanted.size() - rank;
    TensorRegion piece = source;
    for (std::size_t axis = 0; axis < rank; ++axis) {
        ShardExtent& extent = piece[axis];
        if (axis < source_shape.rank() && source_shape[axis] == 1) {
            if (extent.start != 0 || extent.logical_end == 0) return std::nullopt;
            extent.logical_end = 1;
            extent.physical_end = 1;
            continue;
        }
        const ShardExtent& box = wanted[offset + axis];
        if (extent.start > box.start || box.logical_end > extent.logical_end) return std::nullopt;
        extent.start = box.start;
        extent.logical_end = box.logical_end;
        extent.physical_end = box.logical_end;
    }
    return piece;
}

bool broadcast_sources_cover(const TensorShape& source_shape, std::span<const TensorRegion> sources,
                             std::span<const TensorRegion> results) {
    std::set<TensorRegion> covered;
    for (const TensorRegion& result : results) {
        const bool stores_nothing = std::any_of(
            result.begin(), result.end(),
            [](const ShardExtent& extent) { return extent.start == extent.physical_end; });
        if (stores_nothing || covered.contains(result)) continue;
        const bool found =
            std::any_of(sources.begin(), sources.end(), [&](const TensorRegion& source) {
                return broadcast_source_piece(source_shape, source, result.extents).has_value();
            });
        if (!found) return false;
        covered.insert(result);
    }
    return true;
}

}  // namespace zelk::codegen
