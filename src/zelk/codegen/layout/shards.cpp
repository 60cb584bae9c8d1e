/*
 * Turns a resolved layout into the boxes each tile stores and answers size questions about them.
 * Linear ownership deals whole grains of the flattened tensor to the tiles and cuts each tile's
 * run into row pieces; axis ownership gives each tile one box, built from the partition it holds
 * on every tiled axis. `shard_extents` lists the boxes and then compares them, tile by tile, with
 * an element count computed separately. The count and extent queries work from the geometry
 * without building that list.
 */
#include <algorithm>
#include <limits>

#include "zelk/codegen/layout/resolve.hpp"
#include "zelk/support/checked.hpp"
#include "zelk/support/invariant.hpp"

namespace zelk::codegen {
namespace {

// Stands for a count too large for 64 bits, so that an overflowed count and a saturated sum
// compare equal in `cross_check`.
constexpr std::uint64_t saturated = std::numeric_limits<std::uint64_t>::max();

// Grain split of a linear ownership: `base` grains per tile, one more for the first `extra`.
struct GrainSplit {
    // With 7 grains on 3 tiles, `base` is 2 and `extra` is 1: the tiles get 3, 2 and 2 grains and
    // start at grains 0, 3 and 5.
    std::uint64_t grain;
    std::uint64_t base;
    std::uint64_t extra;

    [[nodiscard]] std::uint64_t count(std::uint64_t tile) const {
        return base + (tile < extra ? 1 : 0);
    }
    // Each earlier tile contributes `base` grains, and those among the first `extra` contribute
    // one more, hence the minimum.
    [[nodiscard]] std::uint64_t first_element(std::uint64_t tile) const {
        return grain * (base * tile + std::min(tile, extra));
    }
};

// Divides by both `grain` and `tile_count`, so neither may be zero; a partial last grain would be
// dropped silently.
GrainSplit grain_split(std::uint64_t elements, std::uint32_t grain, std::uint16_t tile_count) {
    const std::uint64_t grains = elements / grain;
    return {grain, grains / tile_count, grains % tile_count};
}

// The split of a linear ownership's grains; a geometry that resolution
// refuses is a broken invariant.
GrainSplit linear_grain_split(const TensorShape& shape, std::uint32_t grain,
                              std::uint16_t tile_count) {
    const std::uint64_t elements = shape.elements();
    // The order matters: `grain` is tested before it is used as a divisor. With at least one grain
    // per tile no tile's run is empty, and no extent is zero, so the callers can divide by the row
    // length.
    if (shape.rank() == 0 || grain == 0 || elements % grain != 0 || elements / grain < tile_count) {
        support::fail_invariant("linear grains cover the tensor with at least one grain per tile");
    }
    return grain_split(elements, grain, tile_count);
}

// A region without extents counts as one element, a scalar. An axis whose stored range is empty
// makes the whole product 0, even after an earlier factor has saturated it.
std::uint64_t stored_elements(const TensorRegion& region) {
    std::uint64_t count = 1;
    for (const ShardExtent& extent : region) {
        const std::uint64_t width =
            extent.physical_end > extent.start ? extent.physical_end - extent.start : 0;
        count = support::saturating_mul(count, width);
    }
    return count;
}

}  // namespace

// The pointer refers into `axes_`, so it is valid only as long as this layout;
// `axis_tile_elements` also subtracts from it to recover the position.
const ResolvedAxis* ResolvedLayout::axis(std::uint64_t index) const {
    const auto found = std::find_if(axes_.begin(), axes_.end(), [index](const ResolvedAxis& axis) {
        return axis.index() == index;
    });
    return found == axes_.end() ? nullptr : &*found;
}

// Meant for coordinates that may be out of range: a failed lookup becomes an empty optional,
// whereas `partition_bounds` treats it as a broken invariant.
std::optional<AxisBounds> ResolvedLayout::axis_bounds(std::uint64_t axis_index,
                                                      std::uint32_t coordinate) const {
    const ResolvedAxis* tiled = axis(axis_index);
    if (tiled == nullptr) return std::nullopt;
    const auto bounds = tiled->bounds(shape_, padded_shape_, coordinate);
    if (!bounds) return std::nullopt;
    return *bounds;
}

AxisBounds ResolvedLayout::partition_bounds(const ResolvedAxis& axis,
                                            std::uint32_t partition) const {
    const auto bounds = axis.bounds(shape_, padded_shape_, partition);
    if (!bounds) support::fail_invariant("resolved axis bounds remain valid");
    return *bounds;
}

std::vector<ResolvedShard> ResolvedLayout::shard_extents() const {
    if (const auto* linear = std::get_if<ResolvedOwnership::Linear>(&ownership_.value)) {
        std::vector<ResolvedShard> shards = linear_shard_extents(linear->grain);
        // The linear check never reads the table, so an empty one will do.
        cross_check(shards, {});
        return shards;
    }
    // Bounds are worked out once per partition and shared by the building and the check, instead
    // of being resolved again for each tile.
    const PartitionTable table = partition_table();
    std::vector<ResolvedShard> shards = axis_shard_extents(table);
    cross_check(shards, table);
    return shards;
}

ResolvedLayout::PartitionTable ResolvedLayout::partition_table() const {
    PartitionTable table;
    table.reserve(axes_.size());
    for (const ResolvedAxis& axis : axes_) {
        std::vector<AxisBounds>& partitions = table.emplace_back();
        partitions.reserve(axis.tiling().partitions);
        for (std::uint32_t partition = 0; partition < axis.tiling().partitions; ++partition) {
            partitions.push_back(partition_bounds(axis, partition));
        }
    }
    return table;
}

// Each tile starts from a box covering the whole tensor, and only its tiled axes are then
// narrowed. Tiles that hold the same partitions get equal boxes under different tile numbers.
std::vector<ResolvedShard> ResolvedLayout::axis_shard_extents(const PartitionTable& table) const {
    TensorRegion whole;
    whole.extents.reserve(shape_.rank());
    for (std::size_t index = 0; index < shape_.rank(); ++index) {
        // Extents are pushed in axis order, which lets the loop below address them by
        // `axis.index()`. An axis that is not tiled keeps its full padded width.
        whole.extents.push_back(
            {static_cast<std::uint16_t>(index), 0, shape_[index], padded_shape_[index]});
    }
    std::vector<ResolvedShard> shards;
    shards.reserve(tile_count_);
    for (std::uint32_t tile = 0; tile < tile_count_; ++tile) {
        ResolvedShard& shard =
            shards.emplace_back(ResolvedShard{static_cast<std::uint16_t>(tile), whole});
        for (std::size_t position = 0; position < axes_.size(); ++position) {
            const ResolvedAxis& axis = axes_[position];
            const AxisBounds& bounds = table[position][axis.partition_of(shard.tile)];
            ShardExtent& extent = shard.extents[axis.index()];
            extent.start = bounds.start;
            extent.logical_end = bounds.logical_end;
            extent.physical_end = bounds.physical_end;
        }
    }
    return shards;
}

// For a 4 x 6 tensor in grains of 8 on 3 tiles, tile 1 owns elements 8 to 15. They meet rows 1 and
// 2, so there are 2 pieces: `first` is 6 - 2 = 4, `whole_rows` is 0 and `last` is 16 mod 6 = 4.
std::optional<LinearRowPieces> ResolvedLayout::linear_row_pieces(std::uint16_t tile) const {
    const auto* linear = std::get_if<ResolvedOwnership::Linear>(&ownership_.value);
    if (linear == nullptr || tile >= tile_count_) return std::nullopt;
    const GrainSplit split = linear_grain_split(shape_, linear->grain, tile_count_);
    const std::uint64_t row_length = shape_[shape_.rank() - 1];
    const std::uint64_t first = split.first_element(tile);
    const std::uint64_t end = first + split.grain * split.count(tile);
    // As `linear_shard_extents` cuts them: one piece per row the grains meet.
    const std::uint64_t pieces = support::div_ceil(end, row_length) - first / row_length;
    // A single piece may begin and end inside the same row, so its length is the whole run. It
    // must also be handled before `pieces - 2`, which would wrap around.
    if (pieces == 1) return LinearRowPieces{.first = end - first, .whole_rows = 0, .last = 0};
    // A tail of 0 means that the run ends exactly at a row boundary, so the last piece is a full
    // row.
    const std::uint64_t tail = end % row_length;
    return LinearRowPieces{.first = row_length - first % row_length,
                           .whole_rows = pieces - 2,
                           .last = tail != 0 ? tail : row_length};
}

std::vector<ResolvedShard> ResolvedLayout::linear_shard_extents(std::uint32_t grain) const {
    const std::size_t rank = shape_.rank();
    // The split comes before any use of `rank - 1`, because it refuses rank 0, for which that
    // would wrap.
    const GrainSplit split = linear_grain_split(shape_, grain, tile_count_);
    const std::uint64_t row_length = shape_[rank - 1];
    const std::span<const std::uint32_t> outer = shape_.extents().first(rank - 1);

    // A first pass counts the pieces so that the vector is reserved once. A row shared by two
    // tiles counts for both: 4 rows of 6 in grains of 8 on 3 tiles give 6 shards.
    std::size_t shard_count = 0;
    for (std::uint32_t tile = 0; tile < tile_count_; ++tile) {
        const std::uint64_t first = split.first_element(tile);
        const std::uint64_t end = first + grain * split.count(tile);
        shard_count += support::div_ceil(end, row_length) - first / row_length;
    }
    std::vector<ResolvedShard> shards;
    shards.reserve(shard_count);

    std::vector<std::uint32_t> row(outer.size(), 0);
    for (std::uint32_t tile = 0; tile < tile_count_; ++tile) {
        const std::uint64_t first = split.first_element(tile);
        const std::uint64_t end = first + grain * split.count(tile);
        const std::uint64_t first_row = first / row_length;
        const std::uint64_t end_row = support::div_ceil(end, row_length);

        // Coordinates of the first row in the mixed radix of the outer extents.
        std::uint64_t rest = first_row;
        // The innermost outer axis varies fastest, so digits are taken from the back: row 5 under
        // outer extents 2 and 3 becomes (1, 2). For rank 1 there are no outer axes and the loop
        // does nothing.
        for (std::size_t index = outer.size(); index-- > 0;) {
            row[index] = static_cast<std::uint32_t>(rest % outer[index]);
            rest /= outer[index];
        }
        for (std::uint64_t k = first_row; k < end_row; ++k) {
            TensorRegion region;
            region.extents.reserve(rank);
            // Each piece lies in a single row, so every outer axis has width 1. Linear ownership
            // has no padding, so logical and physical ends agree.
            for (std::size_t index = 0; index < outer.size(); ++index) {
                region.extents.push_back({static_cast<std::uint16_t>(index), row[index],
                                          row[index] + 1, row[index] + 1});
            }
            // Only the first row can start and only the last can stop partway; when a tile has one
            // piece, both conditions apply to it. Tile 1 of the 4 x 6 example gets columns 2 to 5
            // of row 1 and 0 to 3 of row 2.
            const auto start = static_cast<std::uint32_t>(k == first_row ? first % row_length : 0);
            const std::uint64_t tail = end % row_length;
            const auto stop =
                static_cast<std::uint32_t>(k + 1 == end_row && tail != 0 ? tail : row_length);
            region.extents.push_back({static_cast<std::uint16_t>(rank - 1), start, stop, stop});
            shards.push_back({static_cast<std::uint16_t>(tile), std::move(region)});

            // Steps `row` like an odometer: an axis that reaches its extent returns to 0 and
            // carries into the next outer one.
            for (std::size_t index = outer.size(); index-- > 0;) {
                if (++row[index] < outer[index]) break;
                row[index] = 0;
            }
        }
    }
    return shards;
}

// The caller chooses where bounds come from, the ready table or a fresh computation, and the
// product is the same. The result is empty when the count exceeds 64 bits.
template <class BoundsOf>
std::optional<std::uint64_t> ResolvedLayout::axis_tile_elements(std::uint16_t tile,
                                                                BoundsOf bounds_of) const {
    std::uint64_t product = 1;
    bool overflowed = false;
    for (std::size_t index = 0; index < padded_shape_.rank(); ++index) {
        std::uint64_t width = padded_shape_[index];
        if (const ResolvedAxis* tiled = axis(index)) {
            const AxisBounds bounds = bounds_of(static_cast<std::size_t>(tiled - axes_.data()),
                                                tiled->partition_of(tile));
            width = bounds.physical_end - bounds.start;
        }
        // An empty axis means 0 elements even if the product has already overflowed, which is why
        // the loop goes on after an overflow instead of returning at once.
        if (width == 0) return 0;
        const auto next = support::checked_mul(product, width);
        overflowed = overflowed || !next;
        product = next.value_or(saturated);
    }
    if (overflowed) return std::nullopt;
    return product;
}

// Expects the shards grouped by tile in ascending order. `position` moves through them once, so a
// shard out of order or with an unknown tile number is left over and caught by the final test.
void ResolvedLayout::cross_check(std::span<const ResolvedShard> shards,
                                 const PartitionTable& table) const {
    const bool linear = std::holds_alternative<ResolvedOwnership::Linear>(ownership_.value);
    const auto from_table = [&](std::size_t position, std::uint32_t partition) {
        return table[position][partition];
    };
    std::size_t position = 0;
    for (std::uint32_t tile_number = 0; tile_number < tile_count_; ++tile_number) {
        const auto tile = static_cast<std::uint16_t>(tile_number);
        std::uint64_t stored = 0;
        for (; position < shards.size() && shards[position].tile == tile; ++position) {
            stored = support::saturating_add(stored, stored_elements(shards[position].extents));
        }
        const auto expected = linear ? tile_elements(tile) : axis_tile_elements(tile, from_table);
        // An overflowed expectation is compared as the saturated value, so for such sizes only the
        // overflow itself is confirmed.
        if (stored != expected.value_or(saturated)) {
            support::fail_invariant("shard extents store exactly the tile's elements");
        }
    }
    if (position != shards.size()) {
        support::fail_invariant("shard extents store exactly the tile's elements");
    }
}

// Besides an unknown tile, an axis product beyond 64 bits also gives an empty result, while the
// linear count saturates.
std::optional<std::uint64_t> ResolvedLayout::tile_elements(std::uint16_t tile) const {
    if (tile >= tile_count_) return std::nullopt;
    if (const auto* linear = std::get_if<ResolvedOwnership::Linear>(&ownership_.value)) {
        const GrainSplit split = grain_split(shape_.elements(), linear->grain, tile_count_);
        return support::saturating_mul(split.count(tile), linear->grain);
    }
    return axis_tile_elements(tile, [this](std::size_t position, std::uint32_t partition) {
        return partition_bounds(axes_[position], partition);
    });
}

// Every combination of partitions is stored by exactly `replicas_` tiles, so the sum over tiles
// factors into the product of each axis's summed widths, times the replicas. An extent of 10
// stored as three shards of 4 counts 12 per replica.
std::uint64_t ResolvedLayout::total_elements() const {
    if (std::holds_alternative<ResolvedOwnership::Linear>(ownership_.value))
        return shape_.elements();
    std::uint64_t product = 1;
    for (std::size_t index = 0; index < padded_shape_.rank(); ++index) {
        const ResolvedAxis* tiled = axis(index);
        const std::uint64_t extent =
            tiled ? tiled->total_physical_extent(padded_shape_) : padded_shape_[index];
        product = support::saturating_mul(product, extent);
    }
    return support::saturating_mul(product, replicas_);
}

// Since every combination of partitions occurs, some tile holds the widest one on all axes at
// once, and the product of the maxima is reached. Linear ownership rounds up: 7 grains on 3 tiles
// give 3 grains.
std::uint64_t ResolvedLayout::maximum_tile_elements() const {
    if (const auto* linear = std::get_if<ResolvedOwnership::Linear>(&ownership_.value)) {
        const std::uint64_t grains = shape_.elements() / linear->grain;
        return support::saturating_mul(support::div_ceil<std::uint64_t>(grains, tile_count_),
                                       linear->grain);
    }
    std::uint64_t product = 1;
    for (std::size_t index = 0; index < padded_shape_.rank(); ++index) {
        const ResolvedAxis* tiled = axis(index);
        const std::uint64_t extent =
            tiled ? tiled->maximum_physical_extent(padded_shape_) : padded_shape_[index];
        product = support::saturating_mul(product, extent);
    }
    return product;
}

bool ResolvedLayout::has_empty_shards() const {
    // The last partition of a group has the largest start, and all groups share
    // one geometry: if it holds data, every partition does.
    return std::any_of(axes_.begin(), axes_.end(), [this](const ResolvedAxis& axis) {
        // With 4 partitions in 2 groups this is partition 1. For extent 20 in blocks of 8 over 4
        // partitions it is partition 3, which starts and ends at 24 and is therefore empty.
        const std::uint32_t last = axis.tiling().partitions / axis.tiling().padding_groups - 1u;
        const AxisBounds bounds = partition_bounds(axis, last);
        return bounds.start == bounds.logical_end;
    });
}

// Widths include padding: the widest partition for a tiled axis, the full padded extent for any
// other.
std::optional<std::uint32_t> ResolvedLayout::maximum_axis_extent(std::uint64_t index) const {
    if (index >= padded_shape_.rank()) return std::nullopt;
    if (const ResolvedAxis* tiled = axis(index))
        return tiled->maximum_physical_extent(padded_shape_);
    return padded_shape_[index];
}

std::optional<AxisRange> ResolvedLayout::tile_axis_range(std::uint16_t tile,
                                                         std::uint64_t index) const {
    if (tile >= tile_count_ || index >= padded_shape_.rank()) return std::nullopt;
    if (const ResolvedAxis* tiled = axis(index)) {
        const AxisBounds bounds = partition_bounds(*tiled, tiled->partition_of(tile));
        // The range ends at the physical end, so it includes padding: the last of 3 partitions of
        // an extent of 10 in blocks of 4 gives 8..12.
        return AxisRange{bounds.start, bounds.physical_end};
    }
    return AxisRange{0, padded_shape_[index]};
}

}  // namespace zelk::codegen
