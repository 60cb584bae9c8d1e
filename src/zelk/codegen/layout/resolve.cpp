/*
 * Turns a tiling of a tensor into concrete per-partition ranges and rejects tilings that cannot be
 * laid out. Layout::resolve works in stages: it pads the shape, derives the tile strides, checks
 * that tiles spread evenly over the partitions, then probes the bounds for overflow. The
 * ResolvedAxis queries divide by the tiling's counts without testing them, so they depend on the
 * checks made there. The arithmetic for one coordinate sits in resolve_axis_bounds, which serves
 * both the probes and ResolvedAxis::bounds. Bad input comes back as a LayoutError, while an axis
 * outside its shape breaks an invariant.
 */
#include "zelk/codegen/layout/resolve.hpp"

#include <algorithm>
#include <array>
#include <limits>
#include <utility>

#include "zelk/support/checked.hpp"
#include "zelk/support/expected.hpp"
#include "zelk/support/invariant.hpp"

namespace zelk::codegen {
namespace {

constexpr std::uint64_t max_rank = std::numeric_limits<std::uint16_t>::max();

// The bare std::unexpected converts to std::expected of whatever value type the caller returns.
template <class Variant>
std::unexpected<LayoutError> fail(Variant variant) {
    return std::unexpected(LayoutError{std::move(variant)});
}

// Derives the effective stride of every entry in order and hands it to `emit`.
template <class Emit>
std::expected<void, LayoutError> derive_strides(const TensorTiling& tiling, Emit&& emit) {
    // The default stride is replicas times the partitions of all earlier entries: 2 replicas with
    // partitions 3 and 4 give strides 2 and 6. An explicit stride replaces the default for its own
    // entry only; the running product goes on as if it were absent.
    std::uint32_t running = tiling.replicas;
    for (std::size_t index = 0; index < tiling.axes.size(); ++index) {
        const AxisTiling& entry = tiling.axes[index];
        const std::uint32_t stride = entry.tile_stride ? *entry.tile_stride : running;
        const auto next = support::checked_mul<std::uint32_t>(running, entry.partitions);
        // The product is checked after the last entry too, although no stride uses it, so success
        // also means that the full tile count fits in 32 bits.
        if (!next) return fail(LayoutError::TileCountOverflow{});
        running = *next;
        if (stride == 0) return fail(LayoutError::EmptyAxisTiling{});
        emit(index, stride);
    }
    return {};
}

// `stride_of(i)` is the effective stride of entry i.
template <class StrideOf>
bool regular_mapping(std::span<const AxisTiling> axes, std::uint16_t replicas, StrideOf stride_of) {
    using Pair = std::pair<std::uint32_t, std::uint16_t>;  // (stride, partitions)
    // Up to eight entries are sorted in the stack array, without a heap allocation.
    constexpr std::size_t inline_capacity = 8;
    std::array<Pair, inline_capacity> inline_pairs{};
    std::vector<Pair> heap_pairs;
    if (axes.size() > inline_capacity) heap_pairs.resize(axes.size());
    const std::span<Pair> storage =
        axes.size() > inline_capacity ? std::span<Pair>(heap_pairs) : std::span<Pair>(inline_pairs);
    std::size_t count = 0;
    for (std::size_t index = 0; index < axes.size(); ++index) {
        // An entry with one partition has coordinate 0 on every tile whatever its stride, so it
        // must not break the chain.
        if (axes[index].partitions > 1)
            storage[count++] = {stride_of(index), axes[index].partitions};
    }
    const std::span<Pair> pairs = storage.first(count);
    if (pairs.empty()) return true;
    std::sort(pairs.begin(), pairs.end());

    const std::uint32_t smallest = pairs.front().first;
    // Strides below the replica count are fine if they divide it: with 2 replicas, stride 1 and 3
    // partitions, tiles 0 to 5 map to 0, 1, 2, 0, 1, 2, two tiles each.
    if (smallest == 0 || replicas % smallest != 0) return false;
    std::uint32_t expected = smallest;
    // Sorted by stride, each entry must begin where the one before it ends: (2, 3) and (6, 4)
    // pass, as 2 * 3 is 6. Two entries with the same stride fail, because the expected value has
    // already grown.
    for (const auto& [stride, partitions] : pairs) {
        if (stride != expected) return false;
        const auto next = support::checked_mul<std::uint32_t>(expected, partitions);
        if (!next) return false;
        expected = *next;
    }
    return true;
}

template <class StrideOf>
std::expected<void, LayoutError> counted_mapping(std::span<const AxisTiling> axes,
                                                 std::uint16_t replicas, StrideOf stride_of,
                                                 std::uint16_t tile_count) {
    std::uint64_t combinations = 1;
    for (const AxisTiling& entry : axes) {
        const auto next = support::checked_mul<std::uint64_t>(combinations, entry.partitions);
        if (!next) return fail(LayoutError::TileCountOverflow{});
        combinations = *next;
    }
    // Every tile lands on exactly one combination, so the counts can only all be
    // `replicas` when the totals agree; this also bounds the table by the tile count.
    if (tile_count == 0) {
        if (combinations == 0 || replicas == 0) return {};
        return fail(LayoutError::InvalidTileMapping{});
    }
    // The first comparison bounds the product, as both factors then fit in 16 bits. It also limits
    // the table to 65,535 counters. Zero combinations fail here, since their product cannot equal
    // a nonzero tile count, so the table is never empty.
    const bool totals_agree = combinations <= tile_count && combinations * replicas == tile_count;
    if (!totals_agree) return fail(LayoutError::InvalidTileMapping{});

    std::vector<std::uint16_t> counters(combinations, 0);
    for (std::uint32_t tile = 0; tile < tile_count; ++tile) {
        std::uint64_t coordinate = 0;
        // Folds the per-axis partitions into one index, with the last entry varying fastest. With
        // 2 replicas, strides 1 and 4 and 2 partitions each, tiles 5 and 7 both give (1, 1), index
        // 3. Over 8 tiles each index is hit twice, so this mapping passes although the strides
        // form no regular chain.
        for (std::size_t index = 0; index < axes.size(); ++index) {
            const std::uint32_t partitions = axes[index].partitions;
            const std::uint32_t stride = stride_of(index);
            if (stride == 0 && partitions > 1) return fail(LayoutError::InvalidTileMapping{});
            const std::uint32_t partition = partitions > 1 ? (tile / stride) % partitions : 0;
            coordinate = coordinate * partitions + partition;
        }
        ++counters[coordinate];
    }
    const bool uniform = std::all_of(counters.begin(), counters.end(),
                                     [replicas](std::uint16_t count) { return count == replicas; });
    if (!uniform) return fail(LayoutError::InvalidTileMapping{});
    return {};
}

template <class StrideOf>
std::expected<void, LayoutError> check_tile_mapping(std::span<const AxisTiling> axes,
                                                    std::uint16_t replicas, StrideOf stride_of,
                                                    std::uint16_t tile_count) {
    // A failed regular test is no rejection; it only means that the tiles have to be counted one
    // by one.
    if (regular_mapping(axes, replicas, stride_of)) return {};
    return counted_mapping(axes, replicas, stride_of, tile_count);
}

}  // namespace

std::expected<std::vector<std::uint32_t>, LayoutError> TensorTiling::axis_strides() const {
    // On success every entry has been emitted once, so none of the initial zeros remains.
    std::vector<std::uint32_t> strides(axes.size(), 0);
    ZELK_TRY(derive_strides(
        *this, [&](std::size_t index, std::uint32_t stride) { strides[index] = stride; }));
    return strides;
}

bool has_regular_tile_mapping(std::span<const AxisTiling> axes, std::uint16_t replicas,
                              std::span<const std::uint32_t> strides) {
    if (strides.size() != axes.size()) return false;
    return regular_mapping(axes, replicas, [&](std::size_t index) { return strides[index]; });
}

std::expected<void, LayoutError> validate_tile_mapping(std::span<const AxisTiling> axes,
                                                       std::uint16_t replicas,
                                                       std::span<const std::uint32_t> strides,
                                                       std::uint16_t tile_count) {
    // The lengths must match before the lambda indexes strides by axis entry.
    if (strides.size() != axes.size()) return fail(LayoutError::InvalidTileMapping{});
    return check_tile_mapping(
        axes, replicas, [&](std::size_t index) { return strides[index]; }, tile_count);
}

// Finds the range of one partition by locating its padding group, then its run of blocks inside
// that group. With padded extent 16, logical extent 12, 4 partitions, 2 groups, and block size and
// shard multiple 1, coordinate 3 is local 1 of group 1. Its block run is [4, 8) in a group holding
// 6 data elements, which gives start 10, logical end 12 and physical end 14.
std::expected<AxisBounds, LayoutError> resolve_axis_bounds(const AxisTiling& tiling,
                                                           std::uint32_t padded_extent,
                                                           std::uint32_t logical_extent,
                                                           std::uint32_t coordinate,
                                                           std::uint64_t axis) {
    const std::uint32_t groups = tiling.padding_groups;
    const std::uint32_t partitions = tiling.partitions;
    // The zero test comes first because the remainders divide by groups. A coordinate below
    // partitions rules out zero partitions, so per_group is at least 1 from here on.
    if (groups == 0 || coordinate >= partitions || partitions % groups != 0 ||
        padded_extent % groups != 0 || logical_extent % groups != 0) {
        return fail(LayoutError::InvalidPaddingGroups{tiling.padding_groups, tiling.partitions,
                                                      logical_extent});
    }
    const std::uint32_t per_group = partitions / groups;
    const std::uint32_t group = coordinate / per_group;
    const std::uint32_t local = coordinate % per_group;

    const std::uint32_t group_extent = padded_extent / groups;
    const std::uint32_t logical_group_extent = logical_extent / groups;
    const std::uint32_t block_size = tiling.block_size;
    if (block_size == 0 || group_extent % block_size != 0) {
        return fail(LayoutError::IndivisibleAxis{axis, group_extent, block_size});
    }

    const std::uint32_t blocks = group_extent / block_size;
    const std::uint32_t base = blocks / per_group;
    const std::uint32_t remainder = blocks % per_group;
    // The first `remainder` partitions take one extra block each. Ten blocks over 4 partitions
    // give widths 3, 3, 2, 2 and first blocks 0, 3, 6, 8.
    const std::uint32_t first_block = base * local + std::min(local, remainder);
    const std::uint32_t width_blocks = base + (local < remainder ? 1 : 0);

    const auto overflow = [axis] { return fail(LayoutError::ExtentOverflow{axis}); };
    const auto local_start = support::checked_mul(first_block, block_size);
    const auto width = support::checked_mul(width_blocks, block_size);
    if (!local_start || !width) return overflow();

    std::uint32_t stored_width = *width;
    const std::uint32_t multiple = tiling.shard_padding_multiple;
    if (multiple == 0) return fail(LayoutError::IndivisibleShard{*width, multiple});
    // Rounds only the stored width: 6 with a multiple of 4 becomes 8, while the data end below
    // still uses the unrounded width.
    if (const std::uint32_t excess = *width % multiple; excess != 0) {
        if (tiling.padding == Padding::Reject)
            return fail(LayoutError::IndivisibleShard{*width, multiple});
        const auto rounded = support::checked_add(*width, multiple - excess);
        if (!rounded) return overflow();
        stored_width = *rounded;
    }

    // Groups are spaced by their logical extent, not the padded one, so starts are positions in
    // the unpadded axis and the data of neighbouring groups joins without a gap.
    const auto group_base = support::checked_mul(group, logical_group_extent);
    if (!group_base) return overflow();
    const auto start = support::checked_add(*group_base, *local_start);
    const auto block_end = support::checked_add(*local_start, *width);
    if (!start || !block_end) return overflow();
    // The outer max keeps the range from inverting when a block lies wholly in padding: with 3
    // data elements in the group, block [4, 8) ends its data at 4 and is empty.
    const std::uint32_t local_data_end =
        std::max(std::min(*block_end, logical_group_extent), *local_start);
    const auto logical_end = support::checked_add(*group_base, local_data_end);
    const auto physical_end = support::checked_add(*start, stored_width);
    if (!logical_end || !physical_end) return overflow();
    return AxisBounds{*start, *logical_end, *physical_end};
}

std::uint32_t ResolvedAxis::padded_extent(const TensorShape& padded_shape) const {
    if (index_ >= padded_shape.rank())
        support::fail_invariant("resolved axis lies inside its padded shape");
    return padded_shape[index_];
}

std::expected<AxisBounds, LayoutError> ResolvedAxis::bounds(const TensorShape& shape,
                                                            const TensorShape& padded_shape,
                                                            std::uint32_t coordinate) const {
    if (index_ >= shape.rank()) support::fail_invariant("resolved axis lies inside its shape");
    return resolve_axis_bounds(tiling_, padded_extent(padded_shape), shape[index_], coordinate,
                               index_);
}

// Repeats the block split of resolve_axis_bounds for a whole axis. It divides by the group count,
// the block size and the partitions per group, which Layout::resolve has made sure are nonzero.
PartitionGeometry ResolvedAxis::partition_geometry(const TensorShape& padded_shape) const {
    const std::uint32_t per_group = tiling_.partitions / tiling_.padding_groups;
    const std::uint32_t blocks =
        padded_extent(padded_shape) / tiling_.padding_groups / tiling_.block_size;
    return {per_group, blocks, blocks / per_group, blocks % per_group};
}

std::uint32_t ResolvedAxis::padded_block_width(std::uint64_t blocks) const {
    // Works in 64 bits so that rounding cannot wrap, and clamps only at the end. Three blocks of 4
    // with a shard multiple of 8 give 12, then 16.
    const std::uint64_t width = support::saturating_mul(blocks, tiling_.block_size);
    const std::uint64_t multiple = tiling_.shard_padding_multiple;
    const std::uint64_t rounded =
        support::saturating_mul(support::div_ceil(width, multiple), multiple);
    return static_cast<std::uint32_t>(
        std::min<std::uint64_t>(rounded, std::numeric_limits<std::uint32_t>::max()));
}

std::uint32_t ResolvedAxis::maximum_physical_extent(const TensorShape& padded_shape) const {
    const PartitionGeometry geometry = partition_geometry(padded_shape);
    return padded_block_width(std::uint64_t{geometry.base_blocks} +
                              (geometry.remainder > 0 ? 1 : 0));
}

std::uint64_t ResolvedAxis::total_physical_extent(const TensorShape& padded_shape) const {
    const PartitionGeometry geometry = partition_geometry(padded_shape);
    // Narrow and wide partitions are rounded separately, since padding applies to each shard. Ten
    // single-element blocks over 4 partitions with a shard multiple of 4 have widths 3, 3, 2, 2,
    // each stored as 4, so one group totals 16.
    const std::uint64_t narrow =
        support::saturating_mul(padded_block_width(geometry.base_blocks),
                                geometry.partitions_per_group - geometry.remainder);
    const std::uint64_t wide = support::saturating_mul(
        padded_block_width(std::uint64_t{geometry.base_blocks} + 1), geometry.remainder);
    return support::saturating_mul(support::saturating_add(narrow, wide), tiling_.padding_groups);
}

std::expected<ResolvedLayout, LayoutError> Layout::resolve(const TensorShape& shape) const {
    if (tiling.tile_count == 0 || tiling.replicas == 0) return fail(LayoutError::EmptyTileGroup{});
    const std::uint64_t rank = shape.rank();
    if (rank > max_rank) return fail(LayoutError::RankTooLarge{rank});

    // Linear ownership has no axis entries and uses the shape as its own padded shape. The
    // elements must form whole grains, at least one per tile: a grain of 4 on 3 tiles needs 12 or
    // more.
    if (const auto grain = tiling.linear_grain()) {
        const std::uint64_t elements = shape.elements();
        if (rank == 0 || *grain == 0 || elements / *grain < tiling.tile_count ||
            elements % *grain != 0) {
            return fail(LayoutError::EmptyAxisTiling{});
        }
        return ResolvedLayout(shape, shape, tiling.tile_count, tiling.replicas, {},
                              ResolvedOwnership{ResolvedOwnership::Linear{*grain}});
    }

    std::uint32_t implied = tiling.replicas;
    std::vector<std::uint32_t> padded(shape.begin(), shape.end());
    std::vector<ResolvedAxis> axes;
    axes.reserve(tiling.axes.size());
    for (const AxisTiling& entry : tiling.axes) {
        if (entry.partitions == 0 || entry.padding_groups == 0 || entry.block_size == 0 ||
            entry.padding_multiple == 0 || entry.shard_padding_multiple == 0) {
            return fail(LayoutError::EmptyAxisTiling{});
        }
        const auto next = support::checked_mul<std::uint32_t>(implied, entry.partitions);
        if (!next) return fail(LayoutError::TileCountOverflow{});
        implied = *next;

        const std::uint64_t index = ZELK_TRY(entry.axis.resolve(rank));
        const bool seen = std::any_of(axes.begin(), axes.end(), [index](const ResolvedAxis& axis) {
            return axis.index() == index;
        });
        // Each axis may be padded once only; thanks to this, the extent read below is still the
        // original one.
        if (seen) return fail(LayoutError::DuplicateAxis{index});
        // One axis is added per tiling entry, so both lists share their indices. Stride 0 is a
        // placeholder until derive_strides fills it in.
        axes.push_back(ResolvedAxis(index, entry, 0));

        const std::uint32_t groups = entry.padding_groups;
        const std::uint32_t extent = padded[index];
        if (entry.partitions % groups != 0 || extent % groups != 0) {
            return fail(
                LayoutError::InvalidPaddingGroups{entry.padding_groups, entry.partitions, extent});
        }
        const std::uint32_t group_extent = extent / groups;
        // Padding is applied per group and scaled back up: extent 10 in 2 groups is 5 each, a
        // multiple of 4 makes that 8, and the padded extent becomes 16.
        if (const std::uint32_t excess = group_extent % entry.padding_multiple; excess != 0) {
            if (entry.padding == Padding::Reject) {
                return fail(
                    LayoutError::IndivisibleAxis{index, group_extent, entry.padding_multiple});
            }
            const auto rounded =
                support::checked_add(group_extent, entry.padding_multiple - excess);
            const auto total = rounded ? support::checked_mul(*rounded, groups) : std::nullopt;
            if (!total) return fail(LayoutError::ExtentOverflow{index});
            padded[index] = *total;
        }
        // Tested after rounding, because the blocks divide the padded group and not the original
        // one.
        if (const std::uint32_t padded_group = padded[index] / groups;
            padded_group % entry.block_size != 0) {
            return fail(LayoutError::IndivisibleAxis{index, padded_group, entry.block_size});
        }
    }
    // This has to precede the mapping check, whose regular path does not look at the tile count.
    if (implied != tiling.tile_count)
        return fail(LayoutError::TileCountMismatch{tiling.tile_count, implied});

    ZELK_TRY(derive_strides(tiling, [&](std::size_t index, std::uint32_t stride) {
        axes[index].tile_stride_ = stride;
    }));
    ZELK_TRY(check_tile_mapping(
        tiling.axes, tiling.replicas, [&](std::size_t index) { return axes[index].tile_stride_; },
        tiling.tile_count));

    ResolvedLayout resolved(shape, TensorShape(std::move(padded)), tiling.tile_count,
                            tiling.replicas, std::move(axes),
                            ResolvedOwnership{ResolvedOwnership::Axes{}});

    // Partition 0 and partition `remainder` are the first of the wider and of the
    // narrower partitions, the last has the largest start: if these fit, every
    // width and start does, and the queries treat a later failure as a bug. The
    // last wider partition of the last group is probed as well: shard padding
    // can end it beyond the last partition, near 2^32.
    for (const ResolvedAxis& axis : resolved.axes()) {
        const PartitionGeometry geometry = axis.partition_geometry(resolved.padded_shape());
        const auto probe = [&](std::uint32_t partition) {
            return axis.bounds(resolved.shape(), resolved.padded_shape(), partition);
        };
        ZELK_TRY(probe(0));
        if (geometry.remainder < geometry.partitions_per_group) ZELK_TRY(probe(geometry.remainder));
        const std::uint32_t last = axis.tiling().partitions - 1u;
        ZELK_TRY(probe(last));
        if (geometry.remainder > 0) {
            // Steps back to the start of the last group, then to its last wider partition. With 8
            // partitions in groups of 4 and remainder 2, that is 7 + 1 - 4 + 2 - 1 = 5.
            ZELK_TRY(probe(last + 1 - geometry.partitions_per_group + geometry.remainder - 1));
        }
    }
    return resolved;
}

}  // namespace zelk::codegen
