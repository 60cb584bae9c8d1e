/*
 * Plans a conversion by listing, for each destination shard, the distinct pieces it shares with
 * source shards and turning every piece into copies. A piece passes through locate_blocks once per
 * side, then copy_runs merges adjacent blocks, group_runs folds evenly spaced runs into strided
 * copies, and append_geometry splits those a local copy cannot take. The steps hand their results
 * on through one CopyWorkspace, so they must run in that order, and its buffers are overwritten
 * for the next piece. Failures travel up as ConversionGeometryError and end the whole plan.
 */
#pragma once

// Test support: the plain, block-by-block planning of conversion copies and
// mappings that the planner's faster paths must reproduce exactly.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <map>
#include <numeric>
#include <optional>
#include <span>
#include <vector>

#include "zelk/codegen/conversion/copy_geometry.hpp"
#include "zelk/codegen/conversion/records.hpp"
#include "zelk/codegen/layout/resolve.hpp"
#include "zelk/codegen/operator/conversion_plan.hpp"
#include "zelk/codegen/storage/shard_layout.hpp"
#include "zelk/support/checked.hpp"
#include "zelk/support/expected.hpp"

namespace zelk::codegen::reference {

using support::checked_add;
using support::checked_mul;
using support::checked_narrow;

// A local strided copy takes whole 8-byte words and at most this many bytes.
constexpr std::uint64_t local_strided_copy_limit = 512;

// Returns the bare unexpected wrapper, so one helper serves functions whose success types differ.
inline std::unexpected<ConversionGeometryError> unsupported() {
    return std::unexpected<ConversionGeometryError>(ConversionGeometryError::Unsupported{});
}
inline std::unexpected<ConversionGeometryError> overflow() {
    return std::unexpected<ConversionGeometryError>(ConversionGeometryError::Overflow{});
}

// An extent may start past its logical end. With start 8 and logical_end 5 the plain subtraction
// would wrap to 4294967293, so such an extent counts as width 0.
inline std::uint32_t logical_width(const ShardExtent& extent) {
    return extent.logical_end > extent.start ? extent.logical_end - extent.start : 0;
}
// Says whether locate_blocks stores the coordinates of each block beside its offset. Drop saves
// that memory when another StorageBlocks already holds the same origins in the same order.
enum class Origins : std::uint8_t { Keep, Drop };
// Turns absolute coordinates into byte offsets within one storage box. It keeps references to the
// order, the box and both scratch vectors, so all four must outlive it, and two live objects must
// not share the vectors because each would overwrite the other's widths.
class BoxOffsets {
  public:
    BoxOffsets(const ElementOrder& order, Precision precision, const TensorRegion& box,
               std::vector<std::uint32_t>& widths, std::vector<std::uint32_t>& local)
        : order_(order), precision_(precision), box_(box), widths_(widths), local_(local) {
        // Widths run to physical_end, so padding takes part in the index calculation and shifts
        // the elements behind it. They are computed once here, while `local_` is refilled on each
        // call of offset().
        widths_.resize(box.size());
        local_.resize(box.size());
        for (std::size_t axis = 0; axis < box.size(); ++axis) {
            const ShardExtent& extent = box[axis];
            widths_[axis] =
                extent.physical_end > extent.start ? extent.physical_end - extent.start : 0;
        }
    }

    // Offset of the element at absolute `coordinates` (one per axis of the box).
    std::expected<std::uint32_t, storage::StorageError> offset(
        std::span<const std::uint32_t> coordinates) {
        // The range check comes before the subtraction, which would otherwise wrap for a
        // coordinate below the start. The upper bound is physical_end, so a coordinate in the
        // padding is accepted.
        for (std::size_t axis = 0; axis < coordinates.size(); ++axis) {
            const ShardExtent& extent = box_[axis];
            if (coordinates[axis] < extent.start || coordinates[axis] >= extent.physical_end)
                return std::unexpected(storage::StorageError::InvalidView{});
            local_[axis] = coordinates[axis] - extent.start;
        }
        const std::uint64_t index =
            ZELK_TRY(storage::physical_index_for(order_, precision_, widths_, local_));
        // The element index and the byte offset must each fit in 32 bits. Index 2^30 passes the
        // narrowing, but with 4-byte elements the product is 2^32 and ends in Overflow.
        const auto narrowed = checked_narrow<std::uint32_t>(index);
        if (!narrowed) return std::unexpected(storage::StorageError::Overflow{});
        const auto bytes = checked_mul(*narrowed, static_cast<std::uint32_t>(precision_.bytes()));
        if (!bytes) return std::unexpected(storage::StorageError::Overflow{});
        return *bytes;
    }

  private:
    const ElementOrder& order_;
    Precision precision_;
    const TensorRegion& box_;
    std::vector<std::uint32_t>& widths_;
    std::vector<std::uint32_t>& local_;
};

// Walks the source blocks in storage order and extends the last run while the
// next block follows it on both sides.
inline std::expected<void, ConversionGeometryError> copy_runs(CopyWorkspace& workspace) {
    const StorageBlocks& source = workspace.source;
    const StorageBlocks& destination = workspace.destination;
    std::vector<std::size_t>& order = workspace.order;
    // `order` is a permutation of block indices. Sorting it leaves the offsets and origins of both
    // sides in place, so one index still names the same block in source and destination.
    order.resize(source.size());
    std::iota(order.begin(), order.end(), std::size_t{0});
    // Row-major storages enumerate their blocks in storage order already.
    // Offsets of distinct blocks differ; the enumeration order breaks ties anyway.
    if (!std::is_sorted(source.offsets.begin(), source.offsets.end()))
        std::stable_sort(order.begin(), order.end(), [&](std::size_t left, std::size_t right) {
            return source.offsets[left] < source.offsets[right];
        });

    std::vector<CopyRun>& runs = workspace.runs;
    runs.clear();
    // Reads destination.offsets with source indices and no bounds check, so both sides must have
    // been located for the same region and block dimensions.
    for (const std::size_t block : order) {
        const std::uint32_t source_offset = source.offsets[block];
        const std::uint32_t destination_offset = destination.offsets[block];
        if (!runs.empty()) {
            CopyRun& last = runs.back();
            // With 16-byte blocks at source 0, 16, 32 and destination 64, 80, 128, the first two
            // merge into a 32-byte run. The third follows at the source but not at the
            // destination, where 96 was needed, and opens a new run. If the end of a run does not
            // fit in 32 bits, the sum is empty, equals no offset, and the run is not extended.
            if (checked_add(last.source_offset, last.bytes) == source_offset &&
                checked_add(last.destination_offset, last.bytes) == destination_offset) {
                const auto bytes = checked_add(last.bytes, source.block_bytes);
                if (!bytes) return overflow();
                last.bytes = *bytes;
                continue;
            }
        }
        // The run remembers its first block, whose origin group_runs later uses to find the axis
        // along which runs repeat.
        runs.push_back({block, source_offset, destination_offset, source.block_bytes});
    }
    return {};
}

// `later` - `earlier`, or 0 when it would go below 0.
inline std::uint32_t forward_step(std::uint32_t earlier, std::uint32_t later) {
    return later > earlier ? later - earlier : 0;
}

// The comparisons ahead of each subtraction keep a backward move from wrapping into a large step
// that could match. The source offsets arrive sorted, but the destination offsets may go down.
inline bool steps_by(const CopyRun& previous, const CopyRun& next, std::uint32_t source_step,
                     std::uint32_t destination_step) {
    return next.source_offset >= previous.source_offset &&
           next.source_offset - previous.source_offset == source_step &&
           next.destination_offset >= previous.destination_offset &&
           next.destination_offset - previous.destination_offset == destination_step;
}

inline bool is_word_multiple(std::uint32_t value) {
    return value % 4 == 0;
}

// Appends `geometry` row by row: a local copy can only take several rows at
// once as whole 8-byte words of at most 512 bytes in all.
inline std::expected<void, ConversionGeometryError> append_geometry(
    std::vector<CopyGeometry>& geometries, const CopyGeometry& geometry, bool local) {
    // For a local copy, 32 rows of 16 bytes make exactly 512 bytes and stay together, 40 such rows
    // make 640 and are split, and rows of 12 bytes are split whatever their number. Geometries
    // between tiles are kept whole.
    const bool strided_copy_fits =
        geometry.row_bytes % 8 == 0 && geometry.bytes() <= local_strided_copy_limit;
    if (!local || geometry.rows <= 1 || strided_copy_fits) {
        geometries.push_back(geometry);
        return {};
    }
    // Row r starts at the first offset plus r times the stride, on each side separately. From
    // source offset 16 with stride 24, row 2 starts at 64.
    for (std::uint32_t row = 0; row < geometry.rows; ++row) {
        const auto source_step = checked_mul(row, geometry.source_stride);
        const auto destination_step = checked_mul(row, geometry.destination_stride);
        if (!source_step || !destination_step) return overflow();
        const auto source_offset = checked_add(geometry.source_offset, *source_step);
        const auto destination_offset = checked_add(geometry.destination_offset, *destination_step);
        if (!source_offset || !destination_offset) return overflow();
        // A stride that is not a whole number of words would put later rows off
        // the word grid that local copies need.
        if (!is_word_multiple(*source_offset) || !is_word_multiple(*destination_offset))
            return unsupported();
        // A split row is written just as group_runs writes a lone run, with no repeated axis and
        // both strides equal to the row size, so the two compare equal when their other fields
        // match.
        geometries.push_back({.source_offset = *source_offset,
                              .destination_offset = *destination_offset,
                              .contiguous_axes = geometry.contiguous_axes,
                              .repeated_axis = std::nullopt,
                              .rows = 1,
                              .row_bytes = geometry.row_bytes,
                              .source_stride = geometry.row_bytes,
                              .destination_stride = geometry.row_bytes});
    }
    return {};
}

// Groups runs of equal size that step by one constant amount along one axis on
// both sides into strided copies.
inline std::expected<void, ConversionGeometryError> group_runs(
    std::span<const CopyRun> runs, const StorageBlocks& blocks, std::uint16_t rank, bool local,
    std::vector<CopyGeometry>& geometries) {
    // Cleared first because the vector is the workspace's reused buffer and append_geometry only
    // adds to it.
    geometries.clear();
    std::size_t index = 0;
    while (index < runs.size()) {
        const CopyRun& first = runs[index];
        std::size_t next = index + 1;
        std::optional<std::uint16_t> repeated_axis;
        // These strides stand when the run finds no partner: a single row gets its own size as
        // stride on both sides.
        std::uint32_t source_stride = first.bytes;
        std::uint32_t destination_stride = first.bytes;

        // The second run fixes the axis and both steps, and later runs join only if they repeat
        // all of them. Take 32-byte runs along one axis at source 0, 64, 128, 256 and destination
        // 0, 32, 64, 96: the first three become three rows with strides 64 and 32, and the fourth
        // steps by 128 at the source and starts the next group.
        if (next < runs.size() && runs[next].bytes == first.bytes) {
            const CopyRun& second = runs[next];
            const auto axis = changed_axis(blocks.origin(first.block), blocks.origin(second.block));
            const std::uint32_t source_step =
                forward_step(first.source_offset, second.source_offset);
            const std::uint32_t destination_step =
                forward_step(first.destination_offset, second.destination_offset);
            if (axis && source_step != 0 && destination_step != 0) {
                repeated_axis = axis;
                source_stride = source_step;
                destination_stride = destination_step;
                next = index + 2;
                // Each run is compared with its direct predecessor, so a constant step holds
                // across the whole group without measuring from the first run.
                while (next < runs.size() && runs[next].bytes == first.bytes &&
                       changed_axis(blocks.origin(runs[next - 1].block),
                                    blocks.origin(runs[next].block)) == axis &&
                       steps_by(runs[next - 1], runs[next], source_step, destination_step))
                    ++next;
            }
        }

        const auto rows = checked_narrow<std::uint32_t>(next - index);
        if (!rows) return overflow();
        // contiguous_axes runs from the first axis on which a block is longer than one element up
        // to the rank, which lies one past the last axis.
        const CopyGeometry geometry{.source_offset = first.source_offset,
                                    .destination_offset = first.destination_offset,
                                    .contiguous_axes = {blocks.contiguous_start, rank},
                                    .repeated_axis = repeated_axis,
                                    .rows = *rows,
                                    .row_bytes = first.bytes,
                                    .source_stride = source_stride,
                                    .destination_stride = destination_stride};
        // Zero is a multiple of four, so an empty row needs its own test to be refused.
        if (!is_word_multiple(geometry.source_offset) ||
            !is_word_multiple(geometry.destination_offset) || geometry.row_bytes == 0 ||
            !is_word_multiple(geometry.row_bytes))
            return unsupported();
        ZELK_TRY(append_geometry(geometries, geometry, local));
        // `next` is at least index + 1, so the loop always advances and each run lands in exactly
        // one group.
        index = next;
    }
    return {};
}
// Cuts `region` into blocks of `dimensions` elements and records the byte offset of each within
// `storage`. Source and destination calls with the same region and dimensions visit the blocks in
// the same sequence, which is what lets copy_runs pair them by index.
inline std::expected<void, ConversionGeometryError> locate_blocks(
    const ElementOrder& order, Precision precision, const TensorRegion& storage,
    const TensorRegion& region, std::span<const std::uint32_t> dimensions, Origins origins,
    CopyWorkspace& workspace, StorageBlocks& blocks) {
    const std::size_t rank = storage.size();
    // Rank 0 has to stop here, since the code below computes rank - 1 on an unsigned value.
    if (rank == 0 || region.size() != rank || dimensions.size() != rank) return unsupported();

    bool empty = false;
    for (std::size_t axis = 0; axis < rank; ++axis) {
        const ShardExtent& held = storage[axis];
        const ShardExtent& piece = region[axis];
        const std::uint32_t dimension = dimensions[axis];
        // The last axis of a row-major box is one run: a piece may start anywhere on it.
        const bool aligned_start =
            (order.is_row_major() && axis == rank - 1) || dimension == 0 ||
            (piece.start >= held.start && (piece.start - held.start) % dimension == 0);
        // The tests are ordered so that the last one is well defined: a zero dimension has been
        // caught before the remainder, and an end below the start before the subtraction. With
        // held.start 8 and dimension 4, a piece from 12 to 20 gives two blocks, while one from 10
        // to 18 passes only on the last axis of a row-major box.
        if (held.axis != piece.axis || piece.start < held.start ||
            piece.logical_end > held.logical_end || dimension == 0 || !aligned_start ||
            piece.logical_end < piece.start || (piece.logical_end - piece.start) % dimension != 0)
            return unsupported();
        // Only noted here, not returned, so the remaining axes are still checked and an empty
        // piece with a bad axis is refused like any other.
        empty = empty || piece.logical_end == piece.start;
    }

    std::uint32_t elements = 1;
    for (const std::uint32_t dimension : dimensions) {
        const auto product = checked_mul(elements, dimension);
        if (!product) return overflow();
        elements = *product;
    }
    const auto block_bytes = checked_mul(elements, static_cast<std::uint32_t>(precision.bytes()));
    if (!block_bytes) return overflow();
    // Leading dimensions of 1 do not extend a block. Dimensions {1, 4, 8} give axis 1, and when
    // all are 1 the last axis is taken.
    const auto first_extended = std::find_if(dimensions.begin(), dimensions.end(),
                                             [](std::uint32_t dimension) { return dimension > 1; });
    const std::size_t contiguous_start =
        first_extended == dimensions.end()
            ? rank - 1
            : static_cast<std::size_t>(first_extended - dimensions.begin());
    const auto contiguous_start16 = checked_narrow<std::uint16_t>(contiguous_start);
    if (!contiguous_start16) return overflow();

    // The header fields are set and the old lists cleared before the return for an empty piece, so
    // a reused StorageBlocks never keeps blocks of an earlier piece.
    blocks.rank = rank;
    blocks.block_bytes = *block_bytes;
    blocks.contiguous_start = *contiguous_start16;
    blocks.origins.clear();
    blocks.offsets.clear();
    // A piece without elements has no blocks.
    if (empty) return {};

    // The count only sizes the reservation. It saturates instead of wrapping, and a count beyond
    // 32 bits skips the reservation without failing, as the vectors can still grow.
    std::uint64_t count = 1;
    for (std::size_t axis = 0; axis < rank; ++axis)
        count = support::saturating_mul(count, logical_width(region[axis]) / dimensions[axis]);
    if (count <= std::numeric_limits<std::uint32_t>::max()) {
        blocks.offsets.reserve(count);
        if (origins == Origins::Keep) blocks.origins.reserve(count * rank);
    }

    // Borrows the workspace's scratch vectors, which is possible for both sides because the
    // source's locate_blocks call has returned before the destination's begins.
    BoxOffsets offsets(order, precision, storage, workspace.widths, workspace.coordinates);
    std::vector<std::uint32_t>& origin = workspace.origin;
    origin.resize(rank);
    for (std::size_t axis = 0; axis < rank; ++axis) origin[axis] = region[axis].start;
    // Counts like an odometer with the last axis fastest. Starts {0, 0}, ends {2, 8} and
    // dimensions {1, 4} give (0,0), (0,4), (1,0), (1,4). The first origin is recorded before any
    // bound is tested, so an empty region must not get here.
    while (true) {
        blocks.offsets.push_back(ZELK_TRY(offsets.offset(origin)));
        if (origins == Origins::Keep)
            blocks.origins.insert(blocks.origins.end(), origin.begin(), origin.end());

        std::size_t axis = rank;
        while (axis > 0) {
            --axis;
            const auto advanced = checked_add(origin[axis], dimensions[axis]);
            if (!advanced) return overflow();
            if (*advanced < region[axis].logical_end) {
                origin[axis] = *advanced;
                break;
            }
            // This axis is used up: it returns to its start and the next axis to the left
            // advances. When axis 0 runs out as well, every block has been visited.
            origin[axis] = region[axis].start;
            if (axis == 0) return {};
        }
    }
}
// Plans the copies of one piece. `local` says that both shards sit on the same tile and matters
// only when runs are grouped, while `logical_order` picks the rule for the block dimensions.
inline std::expected<std::vector<CopyGeometry>, ConversionGeometryError> reference_copy_geometries(
    Precision precision, const ElementOrder& source_order, const ElementOrder& destination_order,
    const TensorRegion& source_storage, const TensorRegion& destination_storage,
    const TensorRegion& region, bool local, bool logical_order, CopyWorkspace& workspace) {
    // Compares the ranks before the block dimensions are derived from the region.
    if (source_storage.size() != region.size() || destination_storage.size() != region.size())
        return unsupported();

    BlockDimensions dimensions;
    if (logical_order) {
        dimensions =
            ZELK_TRY(logical_block_dimensions(source_order, destination_order, precision, region));
    } else {
        // Physical blocks are derived from one element order and used on both sides, so the two
        // orders must be the same.
        if (source_order != destination_order) return unsupported();
        dimensions = ZELK_TRY(physical_block_dimensions(source_order, precision, region));
    }

    ZELK_TRY(locate_blocks(source_order, precision, source_storage, region, dimensions,
                           Origins::Keep, workspace, workspace.source));
    // Both sides enumerate the same origins: the source's serve for both.
    ZELK_TRY(locate_blocks(destination_order, precision, destination_storage, region, dimensions,
                           Origins::Drop, workspace, workspace.destination));
    ZELK_TRY(copy_runs(workspace));

    const auto rank = checked_narrow<std::uint16_t>(region.size());
    if (!rank) return overflow();
    ZELK_TRY(group_runs(workspace.runs, workspace.source, *rank, local, workspace.geometries));
    // One allocation of the exact size for the result; the buffer stays.
    return std::vector<CopyGeometry>(workspace.geometries.begin(), workspace.geometries.end());
}

// How a strategy copies: the element orders handed to the copy geometry, its
// mode, and whether the destination is a row-major staging box of the shard's
// logical size.
struct StrategyCopies {
    ElementOrder source_order;
    ElementOrder destination_order;
    bool logical_order = false;
    bool staged = false;
};

// Fixes the orders and the mode once for the whole conversion, as they depend on the layouts and
// not on the piece. Strategies that copy nothing end in the Unsupported result at the bottom.
inline std::expected<StrategyCopies, ConversionGeometryError> strategy_copies(
    ConversionStrategy strategy, const Layout& from, const Layout& to) {
    switch (strategy) {
        case ConversionStrategy::DirectRetile:
            if (from.order != to.order) return unsupported();
            return StrategyCopies{from.order, to.order, false, false};
        case ConversionStrategy::DirectLogical:
            return StrategyCopies{from.order, to.order, true, false};
        case ConversionStrategy::StageLogicalThenTransform:
            // The staged copy treats both sides as row-major, so the source has to be row-major
            // already. The order of `to` plays no part in these copies.
            if (!from.order.is_row_major()) return unsupported();
            return StrategyCopies{ElementOrder::row_major(), ElementOrder::row_major(), false,
                                  true};
        case ConversionStrategy::LocalKernel:
            // Planned before any layout is resolved: nothing is copied.
            break;
    }
    return unsupported();
}

// Whether the data boxes of two shards share an element, without building the
// intersection: most shard pairs of a conversion share none.
inline bool shares_data(const TensorRegion& left, const TensorRegion& right) {
    if (left.size() != right.size()) return false;
    // Extents are half-open and only logical elements count. [0, 8) and [8, 16) give max start 8
    // and min end 8, so they share nothing, and one axis without overlap settles the answer.
    for (std::size_t index = 0; index < left.size(); ++index) {
        const ShardExtent& a = left[index];
        const ShardExtent& b = right[index];
        if (a.axis != b.axis ||
            std::max(a.start, b.start) >= std::min(a.logical_end, b.logical_end))
            return false;
    }
    return true;
}

inline std::expected<std::vector<ConversionMapping>, ConversionGeometryError>
reference_plan_conversion_mappings(const TensorShape& shape, Precision precision,
                                   const Layout& from, const Layout& to,
                                   ConversionStrategy strategy) {
    // An empty list is a success for this strategy alone. For the others, finding no mapping is
    // reported as Unsupported at the end.
    if (strategy == ConversionStrategy::LocalKernel) return std::vector<ConversionMapping>{};

    const ResolvedLayout source_layout = ZELK_TRY(from.resolve(shape));
    const ResolvedLayout destination_layout = ZELK_TRY(to.resolve(shape));
    const std::vector<ResolvedShard> sources = source_layout.shard_extents();
    const std::vector<ResolvedShard> destinations = destination_layout.shard_extents();
    // Every piece checks the same requirement, and a conversion without pieces
    // fails alike, so checking it once up front changes no outcome.
    const StrategyCopies copies = ZELK_TRY(strategy_copies(strategy, from, to));

    std::vector<ConversionMapping> mappings;
    // Each distinct piece of one destination shard, with the position of the
    // source shard it comes from; iterated in region order.
    std::map<TensorRegion, std::size_t> pieces;
    CopyWorkspace workspace;
    for (std::size_t j = 0; j < destinations.size(); ++j) {
        const ResolvedShard& destination = destinations[j];
        pieces.clear();
        for (std::size_t i = 0; i < sources.size(); ++i) {
            const ResolvedShard& source = sources[i];
            // Must come before the intersection, whose result is dereferenced below without a
            // test.
            if (!shares_data(source.extents, destination.extents)) continue;
            auto piece = source.extents.intersection(destination.extents);
            // The first source holding a region is kept and later replicas leave it alone, unless
            // one sits on the destination's tile. If sources 0 and 2 hold the same piece, the
            // entry stays 0, or becomes 2 when source 2 shares the tile.
            const auto [entry, inserted] = pieces.try_emplace(std::move(*piece), i);
            // A replica on the destination's own tile saves an exchange.
            if (source.tile == destination.tile) entry->second = i;
        }
        if (pieces.empty()) continue;

        const TensorRegion destination_storage =
            copies.staged ? destination.extents.logical() : destination.extents;
        // Mappings come out by destination index and then by region, independent of which replica
        // was chosen, so the result can be compared element by element.
        for (const auto& [piece, i] : pieces) {
            const ResolvedShard& source = sources[i];
            std::vector<CopyGeometry> geometries = ZELK_TRY(reference_copy_geometries(
                precision, copies.source_order, copies.destination_order, source.extents,
                destination_storage, piece, source.tile == destination.tile, copies.logical_order,
                workspace));
            // The mapping stores shard positions in 32 bits, so a larger index fails instead of
            // being cut off.
            const auto source_shard = support::checked_narrow<std::uint32_t>(i);
            const auto destination_shard = support::checked_narrow<std::uint32_t>(j);
            if (!source_shard || !destination_shard)
                return std::unexpected(ConversionGeometryError::Overflow{});
            mappings.push_back({.source_shard = *source_shard,
                                .source_tile = source.tile,
                                .source_storage = source.extents,
                                .destination_shard = *destination_shard,
                                .destination_tile = destination.tile,
                                .destination_storage = destination_storage,
                                .region = piece,
                                .copies = std::move(geometries)});
        }
    }
    if (mappings.empty()) return unsupported();
    return mappings;
}

}  // namespace zelk::codegen::reference
