/*
 * Puts the boxes of views on a footing relative to their shards' starts, then compares and hashes
 * them in that form. The subtraction is unsigned, so `countable` has to hold for a box before it
 * is counted.
 */
#include "zelk/codegen/low/view_kind.hpp"

namespace zelk::codegen::low {

ShardExtent counted_from(const ShardExtent& extent, std::uint32_t start) {
    return {extent.axis, extent.start - start, extent.logical_end - start,
            extent.physical_end - start};
}

bool same_box(const TensorRegion& counted, const TensorRegion& box, const TensorRegion& origin) {
    // This comes before the loop, which indexes `counted` and `origin` by the rank of `box`.
    if (counted.size() != box.size()) return false;
    for (std::size_t axis = 0; axis < box.size(); ++axis)
        if (counted[axis] != counted_from(box[axis], origin[axis].start)) return false;
    return true;
}

bool countable(const TensorRegion& shard, const TensorRegion& box) {
    if (box.size() != shard.size()) return false;
    for (std::size_t axis = 0; axis < box.size(); ++axis) {
        const std::uint32_t start = shard[axis].start;
        if (box[axis].start < start || box[axis].logical_end < start ||
            box[axis].physical_end < start)
            return false;
    }
    return true;
}

std::uint64_t fold_word(std::uint64_t hash, std::uint64_t word) {
    hash = (hash ^ word) * 0x9e3779b97f4a7c15ULL;
    return hash ^ (hash >> 32);
}

std::uint64_t fold_box(std::uint64_t hash, const TensorRegion& box, const TensorRegion* origin) {
    hash = fold_word(hash, box.size());
    for (std::size_t axis = 0; axis < box.size(); ++axis) {
        // A box over 100..104 in a shard starting at 96 folds as 4..8, the same numbers `same_box`
        // compares.
        const ShardExtent extent =
            origin == nullptr ? box[axis] : counted_from(box[axis], (*origin)[axis].start);
        // The axis takes the upper 32 bits and the start the lower, so neither overlaps the other.
        hash = fold_word(hash, std::uint64_t{extent.axis} << 32 | extent.start);
        hash = fold_word(hash, std::uint64_t{extent.logical_end} << 32 | extent.physical_end);
    }
    return hash;
}

}  // namespace zelk::codegen::low
