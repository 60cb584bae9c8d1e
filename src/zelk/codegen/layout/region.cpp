/*
 * Computes with boxes made of one range per axis: building them from bounds, dropping or absorbing
 * padding, intersecting, counting elements, hashing and printing. The box operations build a new
 * region and leave their operands unchanged. Region hashing and printing work extent by extent
 * through the ShardExtent versions, so a field added to the extent has to be added there too.
 */
#include "zelk/codegen/layout/region.hpp"

#include <fmt/ranges.h>

#include <algorithm>
#include <limits>

#include "zelk/support/checked.hpp"
#include "zelk/support/hash.hpp"

namespace zelk::codegen {

std::uint64_t ShardExtent::hash() const {
    // Mixes in the same four fields that the defaulted equality compares, so equal extents hash
    // alike.
    std::uint64_t hash = support::hash_combine(support::hash_seed, axis);
    hash = support::hash_combine(hash, start);
    hash = support::hash_combine(hash, logical_end);
    return support::hash_combine(hash, physical_end);
}

std::optional<TensorRegion> TensorRegion::logical_bounds(
    std::span<const std::pair<std::uint32_t, std::uint32_t>> bounds) {
    // Axis numbers are 16 bits wide, so 65,536 bounds use 0 to 65,535; one more would wrap round
    // to axis 0.
    if (bounds.size() > std::size_t{std::numeric_limits<std::uint16_t>::max()} + 1)
        return std::nullopt;
    TensorRegion region;
    region.extents.reserve(bounds.size());
    for (std::size_t axis = 0; axis < bounds.size(); ++axis) {
        const auto [start, end] = bounds[axis];
        region.extents.push_back({static_cast<std::uint16_t>(axis), start, end, end});
    }
    return region;
}

TensorRegion TensorRegion::logical() const {
    TensorRegion region = *this;
    for (ShardExtent& extent : region.extents) extent.physical_end = extent.logical_end;
    return region;
}

TensorRegion TensorRegion::physical() const {
    TensorRegion region = *this;
    for (ShardExtent& extent : region.extents) extent.logical_end = extent.physical_end;
    return region;
}

std::optional<TensorRegion> TensorRegion::intersection(const TensorRegion& other) const {
    if (extents.size() != other.extents.size()) return std::nullopt;
    TensorRegion region;
    region.extents.reserve(extents.size());
    for (std::size_t index = 0; index < extents.size(); ++index) {
        const ShardExtent& a = extents[index];
        const ShardExtent& b = other.extents[index];
        if (a.axis != b.axis) return std::nullopt;
        const std::uint32_t start = std::max(a.start, b.start);
        const std::uint32_t end = std::min(a.logical_end, b.logical_end);
        // Equality counts as no overlap: [0, 8) and [8, 16) give start 8 and end 8. Empty and
        // inverted ranges end here as well.
        if (start >= end) return std::nullopt;
        region.extents.push_back({a.axis, start, end, end});
    }
    return region;
}

std::uint64_t TensorRegion::logical_elements() const {
    std::uint64_t count = 1;
    for (const ShardExtent& extent : extents) {
        // The test keeps the unsigned subtraction from wrapping: an extent from 5 to 2 counts as
        // 0, not as 4,294,967,293.
        const std::uint64_t width =
            extent.logical_end > extent.start ? extent.logical_end - extent.start : 0;
        count = support::saturating_mul(count, width);
    }
    return count;
}

std::uint64_t TensorRegion::hash() const {
    // The extent count goes in first, then the extents in order, so reordering them generally
    // changes the hash.
    std::uint64_t hash = support::hash_combine(support::hash_seed, extents.size());
    for (const ShardExtent& extent : extents) hash = support::hash_combine(hash, extent.hash());
    return hash;
}

}  // namespace zelk::codegen

fmt::format_context::iterator fmt::formatter<zelk::codegen::ShardExtent>::format(
    const zelk::codegen::ShardExtent& extent, fmt::format_context& ctx) const {
    // Doubled braces print as single literal ones.
    return fmt::format_to(
        ctx.out(), "ShardExtent {{ axis: {}, start: {}, logical_end: {}, physical_end: {} }}",
        extent.axis, extent.start, extent.logical_end, extent.physical_end);
}

fmt::format_context::iterator fmt::formatter<zelk::codegen::TensorRegion>::format(
    const zelk::codegen::TensorRegion& region, fmt::format_context& ctx) const {
    return fmt::format_to(ctx.out(), "TensorRegion {{ extents: [{}] }}",
                          fmt::join(region.extents, ", "));
}
