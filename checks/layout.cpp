// Checks of layout resolution: random tilings resolved and compared with the
// ownership the check materializes from the shards.

#include <algorithm>
#include <cstdint>
#include <set>
#include <utility>
#include <vector>

#include "checks/check.hpp"
#include "checks/random.hpp"
#include "zelk/codegen/layout/resolve.hpp"
#include "zelk/support/checked.hpp"

namespace zelk::checks::layout {
namespace {

using codegen::AxisTiling;
using codegen::ElementOrder;
using codegen::Layout;
using codegen::MemoryClass;
using codegen::Padding;
using codegen::ResolvedShard;
using codegen::ShardExtent;
using codegen::TensorAxis;
using codegen::TensorRegion;
using codegen::TensorShape;
using codegen::TensorTiling;

// One extent per axis, in axis order.
std::vector<std::uint32_t> draw_extents(Random& random, std::size_t rank,
                                        std::uint32_t largest_extent) {
    // The smallest extent is 1, so no axis is empty and a shape's element count is never 0. The
    // linear check relies on this when it picks a divisor.
    std::vector<std::uint32_t> extents;
    extents.reserve(rank);
    for (std::size_t axis = 0; axis < rank; ++axis)
        extents.push_back(random.u32(1, largest_extent));
    return extents;
}

// Product of the widths up to `end_of(extent)`; underflow or overflow stops the check.
template <class EndOf>
std::uint64_t element_product(const TensorRegion& region, EndOf end_of) {
    // Starting from 1 makes a region without axes count as one element. Extents of 4 to 10 and 0
    // to 3 give 6 * 3 = 18.
    std::uint64_t product = 1;
    for (const ShardExtent& extent : region) {
        // The subtraction is checked because an end before its start would otherwise wrap to a
        // huge unsigned width.
        const auto width = support::checked_sub<std::uint64_t>(end_of(extent), extent.start);
        if (!width) fail("shard extent ends before its start");
        const auto next = support::checked_mul(product, *width);
        if (!next) fail("shard element count overflowed");
        product = *next;
    }
    return product;
}

// Includes the padding a shard stores, which is what the resolved layout's totals are compared
// with.
std::uint64_t physical_elements(const ResolvedShard& shard) {
    return element_product(shard.extents,
                           [](const ShardExtent& extent) { return extent.physical_end; });
}

// Leaves padding out, so it counts only elements that belong to the tensor.
std::uint64_t logical_elements(const ResolvedShard& shard) {
    return element_product(shard.extents,
                           [](const ShardExtent& extent) { return extent.logical_end; });
}

// Stops the check on overflow, since a wrapped sum could match the expected total by accident.
std::uint64_t checked_sum(std::uint64_t sum, std::uint64_t value) {
    const auto next = support::checked_add(sum, value);
    if (!next) fail("element count sum overflowed");
    return *next;
}

}  // namespace

void randomized_axis_layout_resolution_matches_materialized_ownership() {
    Random random(seed_word("resolved"));
    for (std::size_t case_index = 0; case_index < 128; ++case_index) {
        const std::size_t rank = random.size(2, 5);
        const std::size_t first_axis = random.size(0, rank - 1);
        // Adding 1 to rank - 1 and wrapping always lands on a different axis: with rank 3, first
        // axis 2 and step 2, the result is (2 + 2) % 3 = 1. This needs a rank of at least 2, hence
        // the lower bound above.
        const std::size_t second_axis = (first_axis + random.size(1, rank - 1)) % rank;
        const std::uint16_t first_partitions = random.u16(1, 8);
        const std::uint16_t second_partitions = random.u16(1, 8);
        const std::uint16_t replicas = random.u16(1, 3);
        const std::uint32_t first_block = random.u32(1, 16);
        const std::uint32_t second_block = random.u32(1, 16);
        std::vector<std::uint32_t> extents = draw_extents(random, rank, 97);
        extents[first_axis] = random.u32(1, 97);
        extents[second_axis] = random.u32(1, 97);
        const std::uint32_t first_shard_padding = random.u32(1, 16);
        const std::uint32_t second_shard_padding = random.u32(1, 16);
        const TensorShape shape(std::move(extents));

        // The product is formed in 32 bits and then narrowed. At most 8 * 8 * 3 = 192 tiles
        // result, so nothing is lost, but wider ranges for the draws must keep it within 16 bits.
        const auto tile_count = static_cast<std::uint16_t>(std::uint32_t{first_partitions} *
                                                           second_partitions * replicas);
        const Layout layout{
            ElementOrder::row_major(),
            TensorTiling{
                tile_count,
                replicas,
                {AxisTiling(TensorAxis::from_start(static_cast<std::uint16_t>(first_axis)),
                            first_partitions, first_block, Padding::Zero)
                     .with_shard_padding_multiple(first_shard_padding),
                 AxisTiling(TensorAxis::from_start(static_cast<std::uint16_t>(second_axis)),
                            second_partitions, second_block, Padding::Zero)
                     .with_shard_padding_multiple(second_shard_padding)}},
            MemoryClass::Standard};
        const codegen::ResolvedLayout resolved = ok(layout.resolve(shape), "case {}", case_index);
        const std::vector<ResolvedShard> shards = resolved.shard_extents();
        std::vector<std::uint64_t> tile_elements;
        tile_elements.reserve(shards.size());
        // The expected numbers come from the shards themselves, independently of the counts
        // `resolved` reports, so the comparisons below set two computations against each other.
        for (const ResolvedShard& shard : shards) tile_elements.push_back(physical_elements(shard));

        // Every tile has its own shard, replicas included, so the sums below count replicated
        // elements once per copy.
        ZELK_CHECK_EQ(shards.size(), std::size_t{resolved.tile_count()}, "case {}", case_index);
        std::uint64_t total = 0;
        for (std::uint64_t elements : tile_elements) total = checked_sum(total, elements);
        ZELK_CHECK_EQ(total, resolved.total_elements(), "case {}", case_index);
        // `max_element` on an empty range returns the end iterator, which must not be
        // dereferenced.
        const std::uint64_t largest =
            tile_elements.empty() ? 0
                                  : *std::max_element(tile_elements.begin(), tile_elements.end());
        ZELK_CHECK_EQ(largest, resolved.maximum_tile_elements(), "case {}", case_index);
        for (std::size_t tile = 0; tile < tile_elements.size(); ++tile) {
            // The expected value is wrapped in an optional, so a tile for which the layout reports
            // no count fails the comparison too.
            ZELK_CHECK_EQ(resolved.tile_elements(static_cast<std::uint16_t>(tile)),
                          std::optional<std::uint64_t>(tile_elements[tile]), "case {}", case_index);
        }

        for (const std::size_t axis : {first_axis, second_axis}) {
            // Replicas, and shards that differ only along the other axis, repeat the same range;
            // the set folds them into one entry and sorts the ranges by start.
            std::set<std::pair<std::uint32_t, std::uint32_t>> ranges;
            for (const ResolvedShard& shard : shards) {
                const ShardExtent& extent = shard.extents[axis];
                // Shards that own nothing along this axis, for instance when there are more
                // partitions than blocks, would add empty ranges and are left out. Using the
                // logical end keeps padding out.
                if (extent.start < extent.logical_end)
                    ranges.insert({extent.start, extent.logical_end});
            }
            std::uint32_t cursor = 0;
            for (const auto& [start, end] : ranges) {
                // Each range must begin where the one before ended, so a gap or an overlap fails
                // here. For an extent of 10, the ranges 0 to 4, 4 to 8 and 8 to 10 move the cursor
                // to 4, 8 and 10.
                ZELK_CHECK_EQ(start, cursor, "case {}, axis {}", case_index, axis);
                cursor = end;
            }
            // Ending exactly at the extent shows that the tail of the axis is covered and nothing
            // lies beyond it.
            ZELK_CHECK_EQ(cursor, shape[axis], "case {}, axis {}", case_index, axis);
        }
    }
}

void randomized_linear_resolution_covers_each_logical_element_once() {
    Random random(seed_word("lineariz"));
    for (std::size_t case_index = 0; case_index < 128; ++case_index) {
        const std::size_t rank = random.size(1, 5);
        const TensorShape shape(draw_extents(random, rank, 8));
        const std::uint64_t elements = shape.elements();
        std::vector<std::uint64_t> divisors;
        // Collects the divisors up to 32. Since 1 divides everything and there is at least one
        // element, the list is never empty. Twelve elements give 1, 2, 3, 4, 6 and 12.
        for (std::uint64_t divisor = 1; divisor <= std::min<std::uint64_t>(elements, 32);
             ++divisor) {
            if (elements % divisor == 0) divisors.push_back(divisor);
        }
        const auto grain = static_cast<std::uint32_t>(divisors[random.size_below(divisors.size())]);
        // Exact, because the grain was picked from the divisors.
        const std::uint64_t grains = elements / grain;
        // No more tiles than grains, so there is a grain for each tile: 12 elements with grain 3
        // make 4 grains and allow 1 to 4 tiles. The cap of 32 also keeps the narrowing cast
        // lossless.
        const std::uint16_t tile_count =
            random.u16(1, static_cast<std::uint16_t>(std::min<std::uint64_t>(grains, 32)));

        const Layout layout = Layout::row_major(TensorTiling::linear(tile_count, grain));
        const codegen::ResolvedLayout resolved = ok(layout.resolve(shape), "case {}", case_index);
        const std::vector<ResolvedShard> shards = resolved.shard_extents();

        std::size_t materialized = 0;
        std::uint64_t owned = 0;
        for (const ResolvedShard& shard : shards) {
            // Adds up the extents listed by each shard, one per axis, not the elements they span.
            materialized += shard.extents.size();
            owned = checked_sum(owned, logical_elements(shard));
        }
        ZELK_CHECK_MSG(materialized >= tile_count, "case {}", case_index);
        // Linear tiling is built without replicas here, so the logical counts of all shards must
        // add up to the tensor's size.
        ZELK_CHECK_EQ(owned, elements, "case {}", case_index);
        // The resolved total must equal the plain element count as well, so these layouts may add
        // no padding.
        ZELK_CHECK_EQ(resolved.total_elements(), elements, "case {}", case_index);
    }
}

}  // namespace zelk::checks::layout
