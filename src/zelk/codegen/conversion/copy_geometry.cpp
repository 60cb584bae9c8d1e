#include "zelk/codegen/conversion/copy_geometry.hpp"

#include <algorithm>
#include <array>
#include <limits>
#include <numeric>

#include "zelk/codegen/storage/shard_layout.hpp"
#include "zelk/support/checked.hpp"
#include "zelk/support/expected.hpp"
#include "zelk/support/hash.hpp"
#include "zelk/support/invariant.hpp"

namespace zelk::codegen {
namespace {

using support::checked_add;
using support::checked_mul;
using support::checked_narrow;

// A local strided copy takes whole 8-byte words and at most this many bytes.
constexpr std::uint64_t local_strided_copy_limit = 512;

std::unexpected<ConversionGeometryError> unsupported() {
    return std::unexpected<ConversionGeometryError>(ConversionGeometryError::Unsupported{});
}
std::unexpected<ConversionGeometryError> overflow() {
    return std::unexpected<ConversionGeometryError>(ConversionGeometryError::Overflow{});
}

std::uint32_t logical_width(const ShardExtent& extent) {
    return extent.logical_end > extent.start ? extent.logical_end - extent.start : 0;
}

// Elements along the last axis that an order keeps contiguous and in column
// order; absent when it keeps no element run in column order at this precision.
std::optional<std::uint32_t> logical_grain(const ElementOrder& order, Precision precision,
                                           std::uint32_t width) {
    const bool f32 = precision.kind() == Precision::Kind::F32;
    if (order.is_row_major()) return width;
    if (const auto role = order.amp_order()) {
        if (*role == AmpOrder::Left) return storage::amp_micro_dimension(precision);
        if (*role == AmpOrder::Output) return 2;
    }
    if (f32) return 1;
    return std::nullopt;
}

// `physical_block_dimensions` and `logical_block_dimensions` into a kept buffer.
std::expected<void, ConversionGeometryError> fill_physical_block_dimensions(
    const ElementOrder& order, Precision precision, const TensorRegion& region,
    BlockDimensions& dimensions);
std::expected<void, ConversionGeometryError> fill_logical_block_dimensions(
    const ElementOrder& source, const ElementOrder& destination, Precision precision,
    const TensorRegion& region, BlockDimensions& dimensions);

enum class Origins : std::uint8_t { Keep, Drop };

// Checks that `region` cuts into blocks of `dimensions` inside `storage` and
// sets the size and contiguous start of `blocks`, without locating any;
// false when the piece has no elements.
std::expected<bool, ConversionGeometryError> prepare_blocks(
    const ElementOrder& order, Precision precision, const TensorRegion& storage,
    const TensorRegion& region, std::span<const std::uint32_t> dimensions, StorageBlocks& blocks);

// `storage_blocks` into `blocks`, keeping the block origins or not.
std::expected<void, ConversionGeometryError> locate_blocks(
    const ElementOrder& order, Precision precision, const TensorRegion& storage,
    const TensorRegion& region, std::span<const std::uint32_t> dimensions, Origins origins,
    CopyWorkspace& workspace, StorageBlocks& blocks);

// Byte offsets of elements in one storage box, with the box widths worked out
// once for all the blocks of a piece.
class BoxOffsets {
  public:
    BoxOffsets(const ElementOrder& order, Precision precision, const TensorRegion& box,
               std::vector<std::uint32_t>& widths, std::vector<std::uint32_t>& local)
        : order_(order), precision_(precision), box_(box), widths_(widths), local_(local) {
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
        for (std::size_t axis = 0; axis < coordinates.size(); ++axis) {
            const ShardExtent& extent = box_[axis];
            if (coordinates[axis] < extent.start || coordinates[axis] >= extent.physical_end)
                return std::unexpected(storage::StorageError::InvalidView{});
            local_[axis] = coordinates[axis] - extent.start;
        }
        const std::uint64_t index =
            ZELK_TRY(storage::physical_index_for(order_, precision_, widths_, local_));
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
std::expected<void, ConversionGeometryError> copy_runs(CopyWorkspace& workspace) {
    const StorageBlocks& source = workspace.source;
    const StorageBlocks& destination = workspace.destination;
    std::vector<std::size_t>& order = workspace.order;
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
    for (const std::size_t block : order) {
        const std::uint32_t source_offset = source.offsets[block];
        const std::uint32_t destination_offset = destination.offsets[block];
        if (!runs.empty()) {
            CopyRun& last = runs.back();
            if (checked_add(last.source_offset, last.bytes) == source_offset &&
                checked_add(last.destination_offset, last.bytes) == destination_offset) {
                const auto bytes = checked_add(last.bytes, source.block_bytes);
                if (!bytes) return overflow();
                last.bytes = *bytes;
                continue;
            }
        }
        runs.push_back({block, source_offset, destination_offset, source.block_bytes});
    }
    return {};
}

// `later` - `earlier`, or 0 when it would go below 0.
std::uint32_t forward_step(std::uint32_t earlier, std::uint32_t later) {
    return later > earlier ? later - earlier : 0;
}

bool steps_by(const CopyRun& previous, const CopyRun& next, std::uint32_t source_step,
              std::uint32_t destination_step) {
    return next.source_offset >= previous.source_offset &&
           next.source_offset - previous.source_offset == source_step &&
           next.destination_offset >= previous.destination_offset &&
           next.destination_offset - previous.destination_offset == destination_step;
}

bool is_word_multiple(std::uint32_t value) {
    return value % 4 == 0;
}

// Whether a local copy takes `geometry` at once: several rows only as whole
// 8-byte words of at most 512 bytes in all.
bool takes_whole(const CopyGeometry& geometry, bool local) {
    const bool strided_copy_fits =
        geometry.row_bytes % 8 == 0 && geometry.bytes() <= local_strided_copy_limit;
    return !local || geometry.rows <= 1 || strided_copy_fits;
}

// The offsets of row `row` of `geometry`; absent when one overflows.
std::optional<std::pair<std::uint32_t, std::uint32_t>> row_offsets(const CopyGeometry& geometry,
                                                                   std::uint32_t row) {
    const auto source_step = checked_mul(row, geometry.source_stride);
    const auto destination_step = checked_mul(row, geometry.destination_stride);
    if (!source_step || !destination_step) return std::nullopt;
    const auto source_offset = checked_add(geometry.source_offset, *source_step);
    const auto destination_offset = checked_add(geometry.destination_offset, *destination_step);
    if (!source_offset || !destination_offset) return std::nullopt;
    return std::pair(*source_offset, *destination_offset);
}

// Appends `geometry`, row by row where a local copy cannot take it at once,
// or with `LocalRows::Whole` as it is, failing as listing its rows would.
std::expected<void, ConversionGeometryError> append_geometry(std::vector<CopyGeometry>& geometries,
                                                             const CopyGeometry& geometry,
                                                             bool local, LocalRows local_rows) {
    if (takes_whole(geometry, local)) {
        geometries.push_back(geometry);
        return {};
    }
    // A stride that is not a whole number of words would put later rows off
    // the word grid that local copies need.
    const auto on_words = [](std::pair<std::uint32_t, std::uint32_t> offsets) {
        return is_word_multiple(offsets.first) && is_word_multiple(offsets.second);
    };
    if (local_rows == LocalRows::Whole) {
        // Rows 0 and 1 on the word grid put every row there, and offsets grow
        // with the row, so the last row overflows if any does.
        for (const std::uint32_t row : {0u, 1u}) {
            const auto offsets = row_offsets(geometry, row);
            if (!offsets) return overflow();
            if (!on_words(*offsets)) return unsupported();
        }
        if (!row_offsets(geometry, geometry.rows - 1)) return overflow();
        geometries.push_back(geometry);
        return {};
    }
    for (std::uint32_t row = 0; row < geometry.rows; ++row) {
        const auto offsets = row_offsets(geometry, row);
        if (!offsets) return overflow();
        if (!on_words(*offsets)) return unsupported();
        geometries.push_back({.source_offset = offsets->first,
                              .destination_offset = offsets->second,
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
// `position_of(block)` gives coordinates of a run's first block that order and
// compare like its origin: the origin itself, or its block position.
template <class PositionOf>
std::expected<void, ConversionGeometryError> group_runs(std::span<const CopyRun> runs,
                                                        std::uint16_t contiguous_start,
                                                        std::uint16_t rank, bool local,
                                                        LocalRows local_rows,
                                                        PositionOf position_of,
                                                        std::vector<CopyGeometry>& geometries) {
    geometries.clear();
    std::size_t index = 0;
    while (index < runs.size()) {
        const CopyRun& first = runs[index];
        std::size_t next = index + 1;
        std::optional<std::uint16_t> repeated_axis;
        std::uint32_t source_stride = first.bytes;
        std::uint32_t destination_stride = first.bytes;

        if (next < runs.size() && runs[next].bytes == first.bytes) {
            const CopyRun& second = runs[next];
            const auto axis = changed_axis(position_of(first.block), position_of(second.block));
            const std::uint32_t source_step =
                forward_step(first.source_offset, second.source_offset);
            const std::uint32_t destination_step =
                forward_step(first.destination_offset, second.destination_offset);
            if (axis && source_step != 0 && destination_step != 0) {
                repeated_axis = axis;
                source_stride = source_step;
                destination_stride = destination_step;
                next = index + 2;
                while (next < runs.size() && runs[next].bytes == first.bytes &&
                       changed_axis(position_of(runs[next - 1].block),
                                    position_of(runs[next].block)) == axis &&
                       steps_by(runs[next - 1], runs[next], source_step, destination_step))
                    ++next;
            }
        }

        const auto rows = checked_narrow<std::uint32_t>(next - index);
        if (!rows) return overflow();
        const CopyGeometry geometry{.source_offset = first.source_offset,
                                    .destination_offset = first.destination_offset,
                                    .contiguous_axes = {contiguous_start, rank},
                                    .repeated_axis = repeated_axis,
                                    .rows = *rows,
                                    .row_bytes = first.bytes,
                                    .source_stride = source_stride,
                                    .destination_stride = destination_stride};
        if (!is_word_multiple(geometry.source_offset) ||
            !is_word_multiple(geometry.destination_offset) || geometry.row_bytes == 0 ||
            !is_word_multiple(geometry.row_bytes))
            return unsupported();
        ZELK_TRY(append_geometry(geometries, geometry, local, local_rows));
        index = next;
    }
    return {};
}

// Whether block offsets in `storage` may be summed from per-axis terms: the
// piece has elements and lies inside the stored box, and the box has fewer than
// 2^32 bytes, so no block can fail or overflow where its first one did not.
bool fits_block_terms(const TensorRegion& storage, const TensorRegion& region,
                      Precision precision) {
    if (storage.size() != region.size() || region.empty()) return false;
    std::uint64_t bytes = precision.bytes();
    for (std::size_t axis = 0; axis < storage.size(); ++axis) {
        const ShardExtent& held = storage[axis];
        const ShardExtent& piece = region[axis];
        if (piece.logical_end <= piece.start || piece.logical_end > held.physical_end ||
            piece.start < held.start)
            return false;
        bytes = support::saturating_mul(bytes, held.physical_end - held.start);
    }
    return bytes <= std::numeric_limits<std::uint32_t>::max();
}

// The byte offset of every block of a piece in one storage, as the first
// block's offset plus one term per axis and block position. Every element order
// splits each coordinate into digits and weighs each digit with a stride of its
// own, so the offset of an element is a sum of one term per coordinate; the
// terms come from locating one line of blocks per axis.
std::expected<void, ConversionGeometryError> block_terms(
    const ElementOrder& order, Precision precision, const TensorRegion& storage,
    const TensorRegion& region, std::span<const std::uint32_t> dimensions,
    std::span<const std::uint32_t> counts, CopyWorkspace& workspace,
    std::vector<std::uint32_t>& terms) {
    const std::size_t rank = region.size();
    BoxOffsets offsets(order, precision, storage, workspace.widths, workspace.coordinates);
    std::vector<std::uint32_t>& origin = workspace.origin;
    origin.resize(rank);
    for (std::size_t axis = 0; axis < rank; ++axis) origin[axis] = region[axis].start;
    const std::uint32_t first = ZELK_TRY(offsets.offset(origin));
    terms.clear();
    terms.push_back(first);
    // The order's own index terms, when they give the first block's offset:
    // each axis's line of terms starts with the term of the region's start.
    const auto index_terms = storage::IndexTerms::create(order, precision, workspace.widths);
    const auto size = static_cast<std::uint32_t>(precision.bytes());
    std::vector<std::uint64_t>& lines = workspace.index_lines;
    std::vector<std::uint64_t>& bases = workspace.index_bases;
    if (index_terms) {
        lines.clear();
        bases.resize(rank);
        std::uint64_t sum = 0;
        for (std::size_t axis = 0; axis < rank; ++axis) {
            const std::uint32_t start = region[axis].start - storage[axis].start;
            const std::size_t line = lines.size();
            if (counts[axis] == 1) {
                lines.push_back(index_terms->term(axis, start));
            } else {
                lines.resize(line + counts[axis]);
                index_terms->line(axis, start, dimensions[axis], std::span(lines).subspan(line));
            }
            bases[axis] = counts[axis] == 0 ? index_terms->term(axis, start) : lines[line];
            sum += bases[axis];
        }
        if (sum * size == first) {
            terms.resize(1 + lines.size());
            std::size_t line = 0;
            for (std::size_t axis = 0; axis < rank; ++axis) {
                const std::uint64_t base = bases[axis];
                for (std::uint32_t position = 0; position < counts[axis]; ++position, ++line)
                    terms[1 + line] = static_cast<std::uint32_t>((lines[line] - base) * size);
            }
            return {};
        }
    }
    for (std::size_t axis = 0; axis < rank; ++axis) {
        for (std::uint32_t position = 0; position < counts[axis]; ++position) {
            origin[axis] = region[axis].start + position * dimensions[axis];
            terms.push_back(ZELK_TRY(offsets.offset(origin)) - first);
        }
        origin[axis] = region[axis].start;
    }
    return {};
}

// Where `unit_runs` left the piece: for the block path, with runs to group,
// with its geometries made, or with them taken from a kept list.
enum class UnitOutcome : std::uint8_t { Blocks, Runs, Geometries, Kept };

// Units from this many on are sorted a byte of their offsets at a time.
constexpr std::size_t radix_sort_size = 256;

// Sorts words of an offset (high half) and a distinct index (low half) that
// come in ascending order of index: one stable counting pass per byte of the
// offset, from the lowest, leaves them as sorting the whole words would. Bytes
// that every offset shares leave the order as it is and take no pass.
void sort_by_offset(std::vector<std::uint64_t>& keys, std::vector<std::uint64_t>& scratch) {
    std::uint64_t any = 0;
    std::uint64_t all = ~std::uint64_t{0};
    for (const std::uint64_t key : keys) {
        any |= key;
        all &= key;
    }
    const std::uint64_t differing = any ^ all;
    scratch.resize(keys.size());
    std::array<std::uint32_t, 256> count{};
    for (unsigned shift = 32; shift < 64; shift += 8) {
        if (((differing >> shift) & 0xff) == 0) continue;
        count.fill(0);
        for (const std::uint64_t key : keys) ++count[(key >> shift) & 0xff];
        std::uint32_t position = 0;
        for (std::uint32_t& bucket : count) {
            const std::uint32_t size = bucket;
            bucket = position;
            position += size;
        }
        for (const std::uint64_t key : keys) scratch[count[(key >> shift) & 0xff]++] = key;
        keys.swap(scratch);
    }
}

// When the units are not merged along a leading axis, every row of units
// (one combination of leading positions) merges and groups exactly like the
// first row, shifted by the row's offsets, provided that no run or group
// reaches across rows and the rows follow each other in source storage order.
// Then the first row's geometries, shifted, are the geometries of them all.
// False when that does not hold; nothing is made then.
std::expected<bool, ConversionGeometryError> repeated_rows(std::uint32_t block_bytes,
                                                           std::uint16_t rank, bool local,
                                                           CopyWorkspace& workspace) {
    const std::size_t last = rank - 1u;
    if (rank < 2) return false;
    const std::span<const std::pair<std::uint32_t, std::uint32_t>> stretches = workspace.stretches;
    const std::span<const std::size_t> stretch_starts = workspace.stretch_starts;
    const std::span<const std::size_t> starts = workspace.term_starts;
    const std::span<const std::uint32_t> source_terms = workspace.source_terms;
    const std::span<const std::uint32_t> destination_terms = workspace.destination_terms;
    for (std::size_t axis = 0; axis < last; ++axis) {
        // Units of several blocks along a leading axis differ from row to row.
        if (stretch_starts[axis + 1] - stretch_starts[axis] != workspace.counts[axis]) return false;
    }
    const auto row_stretches =
        stretches.subspan(stretch_starts[last], stretch_starts[last + 1] - stretch_starts[last]);

    // Each row's offsets of its block at the first position of the last axis:
    // a true block offset, as are the row's units at those plus their terms.
    using Row = std::pair<std::uint32_t, std::uint32_t>;
    std::vector<Row>& rows = workspace.unit_rows;
    rows.clear();
    std::vector<std::size_t>& odometer = workspace.odometer;
    odometer.assign(rank, 0);
    while (true) {
        Row row{source_terms[0], destination_terms[0]};
        for (std::size_t axis = 0; axis < last; ++axis) {
            row.first += source_terms[starts[axis] + odometer[axis]];
            row.second += destination_terms[starts[axis] + odometer[axis]];
        }
        rows.push_back(row);
        std::size_t axis = last;
        bool done = true;
        while (axis > 0) {
            --axis;
            if (++odometer[axis] < workspace.counts[axis]) {
                done = false;
                break;
            }
            odometer[axis] = 0;
        }
        if (done) break;
    }

    // The first row's units, which must come in storage order on their own.
    std::vector<CopyRun>& units = workspace.units;
    std::vector<std::uint32_t>& positions = workspace.positions;
    units.clear();
    positions.clear();
    std::uint64_t covered = 0;
    for (const auto& [position, blocks] : row_stretches) {
        const CopyRun unit{units.size(), rows.front().first + source_terms[starts[last] + position],
                           rows.front().second + destination_terms[starts[last] + position],
                           blocks * block_bytes};
        if (unit.source_offset < covered) return false;
        covered = std::uint64_t{unit.source_offset} + unit.bytes;
        units.push_back(unit);
        positions.insert(positions.end(), last, 0);
        positions.push_back(position);
    }
    std::vector<CopyRun>& runs = workspace.runs;
    runs.clear();
    for (const CopyRun& unit : units) {
        if (!runs.empty() && runs.back().source_offset + runs.back().bytes == unit.source_offset &&
            runs.back().destination_offset + runs.back().bytes == unit.destination_offset) {
            runs.back().bytes += unit.bytes;
            continue;
        }
        runs.push_back(unit);
    }
    // Two runs of a row start at different positions of the last axis, so no
    // group pairs a row's last run with the next row's first.
    if (runs.size() < 2) return false;

    // Every row after the first: in storage order after the previous row, not
    // merging with it, and a whole number of words away from the first row.
    const CopyRun& first_unit = units.front();
    const CopyRun& last_unit = units.back();
    for (std::size_t index = 1; index < rows.size(); ++index) {
        const std::uint32_t previous_shift = rows[index - 1].first - rows.front().first;
        const std::uint32_t previous_destination_shift =
            rows[index - 1].second - rows.front().second;
        const std::uint32_t shift = rows[index].first - rows.front().first;
        const std::uint32_t destination_shift = rows[index].second - rows.front().second;
        const std::uint64_t previous_end =
            std::uint64_t{static_cast<std::uint32_t>(last_unit.source_offset + previous_shift)} +
            last_unit.bytes;
        const std::uint64_t start = static_cast<std::uint32_t>(first_unit.source_offset + shift);
        const bool merges =
            previous_end == start &&
            std::uint64_t{static_cast<std::uint32_t>(last_unit.destination_offset +
                                                     previous_destination_shift)} +
                    last_unit.bytes ==
                static_cast<std::uint32_t>(first_unit.destination_offset + destination_shift);
        if (start < previous_end || merges || shift % 4 != 0 || destination_shift % 4 != 0)
            return false;
    }

    // The first row's geometries, then each row's shifted copies of them.
    const std::span<const std::uint32_t> row_positions = positions;
    ZELK_TRY(group_runs(
        runs, workspace.source.contiguous_start, rank, local, workspace.local_rows,
        [&](std::size_t unit) { return row_positions.subspan(unit * rank, rank); },
        workspace.geometries));
    std::vector<CopyGeometry>& geometries = workspace.geometries;
    const std::size_t pattern = geometries.size();
    geometries.reserve(pattern * rows.size());
    for (std::size_t index = 1; index < rows.size(); ++index) {
        const std::uint32_t source_shift = rows[index].first - rows.front().first;
        const std::uint32_t destination_shift = rows[index].second - rows.front().second;
        for (std::size_t geometry = 0; geometry < pattern; ++geometry) {
            CopyGeometry copy = geometries[geometry];
            copy.source_offset += source_shift;
            copy.destination_offset += destination_shift;
            geometries.push_back(copy);
        }
    }
    return true;
}

// `copy_runs` over the block terms of both storages: the blocks are taken as
// units, each a stretch of blocks along one axis that lie back to back on both
// sides and so always merge into one run, and the units are merged as blocks
// would be. Each unit's block position (its first block's) is kept in
// `workspace.positions`; a run's `block` names its first unit. When every row
// of units repeats the first one's geometries, they are made here already.
std::expected<UnitOutcome, ConversionGeometryError> unit_runs(
    Precision precision, const ElementOrder& source_order, const ElementOrder& destination_order,
    const TensorRegion& source_storage, const TensorRegion& destination_storage,
    const TensorRegion& region, std::span<const std::uint32_t> dimensions,
    std::optional<std::uint16_t> rank16, bool local, CopyWorkspace& workspace) {
    const std::size_t rank = region.size();
    StorageBlocks& source = workspace.source;
    if (!ZELK_TRY(
            prepare_blocks(source_order, precision, source_storage, region, dimensions, source)))
        support::fail_invariant("a piece inside its storage has blocks");
    std::vector<std::uint32_t>& counts = workspace.counts;
    counts.resize(rank);
    for (std::size_t axis = 0; axis < rank; ++axis)
        counts[axis] = logical_width(region[axis]) / dimensions[axis];
    ZELK_TRY(block_terms(source_order, precision, source_storage, region, dimensions, counts,
                         workspace, workspace.source_terms));
    if (!ZELK_TRY(prepare_blocks(destination_order, precision, destination_storage, region,
                                 dimensions, workspace.destination)))
        support::fail_invariant("a piece inside its storage has blocks");
    ZELK_TRY(block_terms(destination_order, precision, destination_storage, region, dimensions,
                         counts, workspace, workspace.destination_terms));

    // Terms of axis a start at 1 + the counts of the axes before it.
    std::vector<std::size_t>& starts = workspace.term_starts;
    starts.resize(rank + 1);
    starts[0] = 1;
    for (std::size_t axis = 0; axis < rank; ++axis) starts[axis + 1] = starts[axis] + counts[axis];
    const std::span<const std::uint32_t> source_terms = workspace.source_terms;
    const std::span<const std::uint32_t> destination_terms = workspace.destination_terms;
    const std::uint32_t block_bytes = source.block_bytes;

    std::vector<std::uint32_t>& key = workspace.terms_key;
    const std::uint32_t listing =
        (local ? 1u : 0u) | (workspace.local_rows == LocalRows::Whole ? 2u : 0u);
    key.assign({static_cast<std::uint32_t>(rank), listing, block_bytes,
                source.contiguous_start, source_terms[0] % 4, destination_terms[0] % 4});
    key.insert(key.end(), counts.begin(), counts.end());
    key.insert(key.end(), source_terms.begin() + 1, source_terms.end());
    key.insert(key.end(), destination_terms.begin() + 1, destination_terms.end());
    if (workspace.kept.find(key, source_terms[0], destination_terms[0], workspace.geometries))
        return UnitOutcome::Kept;

    // The axis with the most steps that stay back to back on both sides.
    std::size_t merged_axis = rank;
    std::uint32_t most_steps = 0;
    for (std::size_t axis = 0; axis < rank; ++axis) {
        std::uint32_t steps = 0;
        for (std::size_t k = starts[axis] + 1; k < starts[axis + 1]; ++k) {
            steps += source_terms[k] - source_terms[k - 1] == block_bytes &&
                     destination_terms[k] - destination_terms[k - 1] == block_bytes;
        }
        if (steps > most_steps) {
            most_steps = steps;
            merged_axis = axis;
        }
    }
    // The units of every axis as (first position, blocks): single blocks, or
    // the back-to-back stretches of the merged axis.
    std::vector<std::pair<std::uint32_t, std::uint32_t>>& stretches = workspace.stretches;
    std::vector<std::size_t>& stretch_starts = workspace.stretch_starts;
    stretches.clear();
    stretch_starts.assign(1, 0);
    for (std::size_t axis = 0; axis < rank; ++axis) {
        for (std::uint32_t position = 0; position < counts[axis]; ++position) {
            const std::size_t k = starts[axis] + position;
            const bool joins = axis == merged_axis && position > 0 &&
                               source_terms[k] - source_terms[k - 1] == block_bytes &&
                               destination_terms[k] - destination_terms[k - 1] == block_bytes;
            if (joins) {
                ++stretches.back().second;
            } else {
                stretches.emplace_back(position, 1);
            }
        }
        stretch_starts.push_back(stretches.size());
    }

    if (rank16 && ZELK_TRY(repeated_rows(block_bytes, *rank16, local, workspace)))
        return UnitOutcome::Geometries;

    // The units in row-major order of their positions, as runs of one unit.
    std::vector<CopyRun>& units = workspace.units;
    std::vector<std::uint32_t>& positions = workspace.positions;
    units.clear();
    positions.clear();
    std::vector<std::size_t>& odometer = workspace.odometer;
    odometer.assign(rank, 0);
    const std::size_t last = rank - 1;
    const std::span<const std::pair<std::uint32_t, std::uint32_t>> last_stretches =
        std::span(stretches).subspan(stretch_starts[last],
                                     stretch_starts[last + 1] - stretch_starts[last]);
    while (true) {
        std::uint32_t row_source = source_terms[0];
        std::uint32_t row_destination = destination_terms[0];
        // Blocks of a unit: those of its stretch along the merged axis.
        std::uint32_t row_blocks = 1;
        for (std::size_t axis = 0; axis < last; ++axis) {
            const auto [position, blocks] = stretches[stretch_starts[axis] + odometer[axis]];
            row_source += source_terms[starts[axis] + position];
            row_destination += destination_terms[starts[axis] + position];
            row_blocks *= blocks;
        }
        for (const auto& [position, blocks] : last_stretches) {
            units.push_back({units.size(), row_source + source_terms[starts[last] + position],
                             row_destination + destination_terms[starts[last] + position],
                             row_blocks * blocks * block_bytes});
            for (std::size_t axis = 0; axis < last; ++axis)
                positions.push_back(stretches[stretch_starts[axis] + odometer[axis]].first);
            positions.push_back(position);
        }
        std::size_t axis = last;
        while (axis > 0) {
            --axis;
            if (++odometer[axis] < stretch_starts[axis + 1] - stretch_starts[axis]) break;
            odometer[axis] = 0;
            if (axis == 0) break;
        }
        if (axis == 0 && odometer[0] == 0) break;
    }

    // As `copy_runs`: in storage order of the source, extending the last run
    // while the next unit follows it on both sides.
    std::vector<std::size_t>& order = workspace.order;
    const bool sorted = std::is_sorted(
        units.begin(), units.end(),
        [](const CopyRun& a, const CopyRun& b) { return a.source_offset < b.source_offset; });
    if (!sorted) {
        order.resize(units.size());
        if (units.size() <= std::numeric_limits<std::uint32_t>::max()) {
            // Offset and position in one word: an unstable sort of distinct
            // words orders as the stable sort by offset, at a fraction of its cost.
            std::vector<std::uint64_t>& keys = workspace.sort_keys;
            keys.resize(units.size());
            for (std::size_t index = 0; index < units.size(); ++index)
                keys[index] = std::uint64_t{units[index].source_offset} << 32 | index;
            if (keys.size() < radix_sort_size)
                std::sort(keys.begin(), keys.end());
            else
                sort_by_offset(keys, workspace.sort_scratch);
            for (std::size_t index = 0; index < units.size(); ++index)
                order[index] = static_cast<std::uint32_t>(keys[index]);
        } else {
            std::iota(order.begin(), order.end(), std::size_t{0});
            std::stable_sort(order.begin(), order.end(), [&](std::size_t left, std::size_t right) {
                return units[left].source_offset < units[right].source_offset;
            });
        }
    }
    std::vector<CopyRun>& runs = workspace.runs;
    runs.clear();
    std::uint64_t covered = 0;
    for (std::size_t index = 0; index < units.size(); ++index) {
        const CopyRun& unit = units[sorted ? index : order[index]];
        // Blocks sort as their units only while no block starts inside another
        // unit's bytes; blocks whose elements interleave take the block path.
        if (unit.source_offset < covered) return UnitOutcome::Blocks;
        covered = std::uint64_t{unit.source_offset} + unit.bytes;
        if (!runs.empty()) {
            CopyRun& last_run = runs.back();
            if (last_run.source_offset + last_run.bytes == unit.source_offset &&
                last_run.destination_offset + last_run.bytes == unit.destination_offset) {
                last_run.bytes += unit.bytes;
                continue;
            }
        }
        runs.push_back(unit);
    }
    return UnitOutcome::Runs;
}

// Whether the piece is one row: one element on every axis but the last, whose
// blocks are one element deep there too.
bool is_single_row(const TensorRegion& region, std::span<const std::uint32_t> dimensions) {
    const std::size_t last = region.size() - 1;
    for (std::size_t axis = 0; axis < last; ++axis) {
        if (dimensions[axis] != 1 || region[axis].logical_end - region[axis].start != 1)
            return false;
    }
    return true;
}

// Whether a single-row piece inside `storage` cuts into blocks of `dimension`
// elements along the last axis as `prepare_blocks` requires; every other
// axis's blocks are its one element.
bool row_cuts_into_blocks(const ElementOrder& order, const TensorRegion& storage,
                          const TensorRegion& region, std::uint32_t dimension) {
    const std::size_t last = region.size() - 1;
    for (std::size_t axis = 0; axis <= last; ++axis) {
        const ShardExtent& held = storage[axis];
        const ShardExtent& piece = region[axis];
        if (held.axis != piece.axis || piece.start < held.start ||
            piece.logical_end > held.logical_end)
            return false;
    }
    const ShardExtent& held = storage[last];
    const ShardExtent& piece = region[last];
    return dimension != 0 &&
           (order.is_row_major() || (piece.start - held.start) % dimension == 0) &&
           (piece.logical_end - piece.start) % dimension == 0;
}

// The byte offset of each block of a single-row piece in one storage, block k
// at `offsets[k]`, from the order's index terms of the last axis. False when a
// block cannot be located that way; the general path then decides.
bool row_block_offsets(const ElementOrder& order, Precision precision, const TensorRegion& storage,
                       const TensorRegion& region, std::uint32_t dimension, std::uint32_t count,
                       CopyWorkspace& workspace, std::vector<std::uint32_t>& offsets) {
    const std::size_t rank = region.size();
    const std::size_t last = rank - 1;
    const auto size = static_cast<std::uint32_t>(precision.bytes());
    offsets.resize(count);
    // Row-major rows and rows of Left and Output panels in closed form: the
    // row's index among the rows of the box (the leading axes in row-major
    // order), then the column. The piece lies inside a box of fewer than 2^32
    // bytes, so no index or offset overflows.
    const auto role = order.amp_order();
    const bool panels = role && (*role == AmpOrder::Left || *role == AmpOrder::Output) && rank >= 2;
    if (order.is_row_major() || panels) {
        std::uint64_t row = 0;
        std::uint64_t rows = 1;
        for (std::size_t axis = 0; axis < last; ++axis) {
            const std::uint64_t width = storage[axis].physical_end - storage[axis].start;
            row = row * width + (region[axis].start - storage[axis].start);
            rows *= width;
        }
        const std::uint64_t columns = storage[last].physical_end - storage[last].start;
        const std::uint64_t start = region[last].start - storage[last].start;
        if (!panels) {
            for (std::uint32_t block = 0; block < count; ++block)
                offsets[block] = static_cast<std::uint32_t>(
                    (row * columns + start + std::uint64_t{block} * dimension) * size);
            return true;
        }
        // Both fold the rows into one matrix of panels, each all its rows of a
        // few columns; a box whose columns are not whole panels is an error
        // the general path reports.
        const bool left = *role == AmpOrder::Left;
        const std::uint64_t panel =
            left ? storage::amp_micro_dimension(precision) : storage::output_group_columns;
        if (columns % panel != 0) return false;
        for (std::uint32_t block = 0; block < count; ++block) {
            const std::uint64_t column = start + std::uint64_t{block} * dimension;
            const std::uint64_t within =
                left ? column % panel : storage::output_position(column % panel);
            offsets[block] = static_cast<std::uint32_t>(
                ((column / panel) * rows * panel + row * panel + within) * size);
        }
        return true;
    }
    BoxOffsets box(order, precision, storage, workspace.widths, workspace.coordinates);
    std::vector<std::uint32_t>& origin = workspace.origin;
    origin.resize(rank);
    for (std::size_t axis = 0; axis < rank; ++axis) origin[axis] = region[axis].start;
    const auto first = box.offset(origin);
    if (!first) return false;
    const auto index_terms = storage::IndexTerms::create(order, precision, workspace.widths);
    if (!index_terms) return false;
    std::uint64_t base = 0;
    for (std::size_t axis = 0; axis < last; ++axis)
        base += index_terms->term(axis, region[axis].start - storage[axis].start);
    std::vector<std::uint64_t>& lines = workspace.index_lines;
    lines.resize(count);
    index_terms->line(last, region[last].start - storage[last].start, dimension, lines);
    // The terms must give the offset the order gives the first block.
    if ((base + lines[0]) * size != *first) return false;
    for (std::uint32_t block = 0; block < count; ++block)
        offsets[block] = *first + static_cast<std::uint32_t>((lines[block] - lines[0]) * size);
    return true;
}

// The copies of a single-row piece, made directly: the blocks along the last
// axis form units where they lie back to back on both sides, the units merge
// in source storage order and group as the general path merges and groups
// them, and so give the same list. False, with nothing made, where that path
// would take another way or meet an error; it then derives the piece itself.
bool single_row_geometries(Precision precision, const ElementOrder& source_order,
                           const ElementOrder& destination_order,
                           const TensorRegion& source_storage,
                           const TensorRegion& destination_storage, const TensorRegion& region,
                           std::span<const std::uint32_t> dimensions, std::uint16_t rank,
                           bool local, CopyWorkspace& workspace) {
    const std::size_t last = rank - 1u;
    const std::uint32_t dimension = dimensions[last];
    const auto block_bytes = checked_mul(dimension, static_cast<std::uint32_t>(precision.bytes()));
    if (!block_bytes || !row_cuts_into_blocks(source_order, source_storage, region, dimension) ||
        !row_cuts_into_blocks(destination_order, destination_storage, region, dimension))
        return false;
    const std::uint32_t count = logical_width(region[last]) / dimension;
    std::vector<std::uint32_t>& source = workspace.source_terms;
    std::vector<std::uint32_t>& destination = workspace.destination_terms;
    if (!row_block_offsets(source_order, precision, source_storage, region, dimension, count,
                           workspace, source) ||
        !row_block_offsets(destination_order, precision, destination_storage, region, dimension,
                           count, workspace, destination))
        return false;

    std::vector<CopyRun>& units = workspace.units;
    units.clear();
    for (std::uint32_t block = 0; block < count; ++block) {
        if (block > 0 && source[block] - source[block - 1] == *block_bytes &&
            destination[block] - destination[block - 1] == *block_bytes) {
            units.back().bytes += *block_bytes;
            continue;
        }
        units.push_back({block, source[block], destination[block], *block_bytes});
    }
    // Units in source storage order, ties in order of position: offset and
    // index in one word sort as the stable sort by offset.
    const bool sorted = std::is_sorted(
        units.begin(), units.end(),
        [](const CopyRun& a, const CopyRun& b) { return a.source_offset < b.source_offset; });
    std::vector<std::uint64_t>& keys = workspace.sort_keys;
    if (!sorted) {
        keys.resize(units.size());
        for (std::size_t index = 0; index < units.size(); ++index)
            keys[index] = std::uint64_t{units[index].source_offset} << 32 | index;
        std::sort(keys.begin(), keys.end());
    }
    std::vector<CopyRun>& runs = workspace.runs;
    runs.clear();
    std::uint64_t covered = 0;
    for (std::size_t index = 0; index < units.size(); ++index) {
        const CopyRun& unit = units[sorted ? index : static_cast<std::uint32_t>(keys[index])];
        // Units whose bytes interleave take the block-by-block path.
        if (unit.source_offset < covered) return false;
        covered = std::uint64_t{unit.source_offset} + unit.bytes;
        if (!runs.empty() && runs.back().source_offset + runs.back().bytes == unit.source_offset &&
            runs.back().destination_offset + runs.back().bytes == unit.destination_offset) {
            runs.back().bytes += unit.bytes;
            continue;
        }
        runs.push_back(unit);
    }
    // Each run's first block differs from the others on the last axis only.
    std::vector<std::uint32_t>& positions = workspace.positions;
    positions.assign(std::size_t{rank} * runs.size(), 0);
    for (std::size_t run = 0; run < runs.size(); ++run) {
        positions[run * rank + last] = static_cast<std::uint32_t>(runs[run].block);
        runs[run].block = run;
    }
    const std::span<const std::uint32_t> run_positions = positions;
    return group_runs(
               runs, static_cast<std::uint16_t>(last), rank, local, workspace.local_rows,
               [&](std::size_t run) { return run_positions.subspan(run * rank, rank); },
               workspace.geometries)
        .has_value();
}

}  // namespace

std::expected<std::vector<CopyGeometry>, ConversionGeometryError> copy_geometries(
    Precision precision, const ElementOrder& source_order, const ElementOrder& destination_order,
    const TensorRegion& source_storage, const TensorRegion& destination_storage,
    const TensorRegion& region, bool local, bool logical_order) {
    CopyWorkspace workspace;
    return copy_geometries(precision, source_order, destination_order, source_storage,
                           destination_storage, region, local, logical_order, workspace);
}

std::expected<std::vector<CopyGeometry>, ConversionGeometryError> copy_geometries(
    Precision precision, const ElementOrder& source_order, const ElementOrder& destination_order,
    const TensorRegion& source_storage, const TensorRegion& destination_storage,
    const TensorRegion& region, bool local, bool logical_order, CopyWorkspace& workspace) {
    const std::span<const CopyGeometry> copies = ZELK_TRY(
        workspace_copy_geometries(precision, source_order, destination_order, source_storage,
                                  destination_storage, region, local, logical_order, workspace));
    // One allocation of the exact size for the result; the buffer stays.
    return std::vector<CopyGeometry>(copies.begin(), copies.end());
}

std::expected<std::span<const CopyGeometry>, ConversionGeometryError> workspace_copy_geometries(
    Precision precision, const ElementOrder& source_order, const ElementOrder& destination_order,
    const TensorRegion& source_storage, const TensorRegion& destination_storage,
    const TensorRegion& region, bool local, bool logical_order, CopyWorkspace& workspace) {
    if (source_storage.size() != region.size() || destination_storage.size() != region.size())
        return unsupported();

    BlockDimensions& dimensions = workspace.dimensions;
    if (logical_order) {
        ZELK_TRY(fill_logical_block_dimensions(source_order, destination_order, precision, region,
                                               dimensions));
    } else {
        if (source_order != destination_order) return unsupported();
        ZELK_TRY(fill_physical_block_dimensions(source_order, precision, region, dimensions));
    }

    const auto rank = checked_narrow<std::uint16_t>(region.size());
    UnitOutcome outcome = UnitOutcome::Blocks;
    if (fits_block_terms(source_storage, region, precision) &&
        fits_block_terms(destination_storage, region, precision)) {
        if (rank && is_single_row(region, dimensions) &&
            single_row_geometries(precision, source_order, destination_order, source_storage,
                                  destination_storage, region, dimensions, *rank, local, workspace))
            return std::span<const CopyGeometry>(workspace.geometries);
        outcome =
            ZELK_TRY(unit_runs(precision, source_order, destination_order, source_storage,
                               destination_storage, region, dimensions, rank, local, workspace));
    }
    if (outcome == UnitOutcome::Kept) {
        // Shifted from a kept list already.
    } else if (outcome == UnitOutcome::Geometries) {
        // Made from the units' rows already.
        workspace.kept.keep(workspace.terms_key, workspace.source_terms[0],
                            workspace.destination_terms[0], workspace.geometries);
    } else if (outcome == UnitOutcome::Runs) {
        if (!rank) return overflow();
        const std::span<const std::uint32_t> positions = workspace.positions;
        const std::size_t width = region.size();
        ZELK_TRY(group_runs(
            workspace.runs, workspace.source.contiguous_start, *rank, local, workspace.local_rows,
            [&](std::size_t unit) { return positions.subspan(unit * width, width); },
            workspace.geometries));
        workspace.kept.keep(workspace.terms_key, workspace.source_terms[0],
                            workspace.destination_terms[0], workspace.geometries);
    } else {
        ZELK_TRY(locate_blocks(source_order, precision, source_storage, region, dimensions,
                               Origins::Keep, workspace, workspace.source));
        // Both sides enumerate the same origins: the source's serve for both.
        ZELK_TRY(locate_blocks(destination_order, precision, destination_storage, region,
                               dimensions, Origins::Drop, workspace, workspace.destination));
        ZELK_TRY(copy_runs(workspace));
        if (!rank) return overflow();
        const StorageBlocks& source = workspace.source;
        ZELK_TRY(group_runs(
            workspace.runs, source.contiguous_start, *rank, local, workspace.local_rows,
            [&](std::size_t block) { return source.origin(block); }, workspace.geometries));
    }
    return std::span<const CopyGeometry>(workspace.geometries);
}

std::size_t split_copy_count(std::span<const CopyGeometry> geometries, bool local) {
    std::size_t count = 0;
    for (const CopyGeometry& geometry : geometries)
        count += takes_whole(geometry, local) ? 1 : geometry.rows;
    return count;
}

bool KeptCopyLists::find(std::span<const std::uint32_t> key, std::uint32_t source_first,
                         std::uint32_t destination_first,
                         std::vector<CopyGeometry>& geometries) const {
    if (entries_.empty()) return false;
    const std::uint64_t hash = key_hash(key);
    for (const Entry& entry : entries_) {
        if (entry.hash != hash || entry.key_size != key.size() ||
            !std::equal(key.begin(), key.end(), keys_.begin() + entry.key_first))
            continue;
        // Offsets wrap modulo 2^32 here, but every result is a true offset
        // inside a storage of fewer than 2^32 bytes, so it comes out exact.
        const std::uint32_t source_shift = source_first - entry.source_first;
        const std::uint32_t destination_shift = destination_first - entry.destination_first;
        geometries.clear();
        geometries.reserve(entry.copies_size);
        for (const CopyGeometry& copy :
             std::span(copies_).subspan(entry.copies_first, entry.copies_size)) {
            CopyGeometry& shifted = geometries.emplace_back(copy);
            shifted.source_offset += source_shift;
            shifted.destination_offset += destination_shift;
        }
        return true;
    }
    return false;
}

void KeptCopyLists::keep(std::span<const std::uint32_t> key, std::uint32_t source_first,
                         std::uint32_t destination_first,
                         std::span<const CopyGeometry> geometries) {
    if (geometries.size() > copy_limit || key.size() > copy_limit) return;
    if (entries_.size() == entry_limit || copies_.size() + geometries.size() > copy_limit ||
        keys_.size() + key.size() > copy_limit) {
        entries_.clear();
        keys_.clear();
        copies_.clear();
    }
    entries_.push_back({.hash = key_hash(key),
                        .key_first = keys_.size(),
                        .key_size = key.size(),
                        .copies_first = copies_.size(),
                        .copies_size = geometries.size(),
                        .source_first = source_first,
                        .destination_first = destination_first});
    keys_.insert(keys_.end(), key.begin(), key.end());
    copies_.insert(copies_.end(), geometries.begin(), geometries.end());
}

std::uint64_t KeptCopyLists::key_hash(std::span<const std::uint32_t> key) {
    std::uint64_t hash = key.size();
    for (const std::uint32_t word : key) hash = (hash ^ word) * 0x9e3779b97f4a7c15ULL;
    return support::hash_combine(support::hash_seed, hash);
}

std::expected<BlockDimensions, ConversionGeometryError> physical_block_dimensions(
    const ElementOrder& order, Precision precision, const TensorRegion& region) {
    BlockDimensions dimensions;
    ZELK_TRY(fill_physical_block_dimensions(order, precision, region, dimensions));
    return dimensions;
}

std::expected<BlockDimensions, ConversionGeometryError> logical_block_dimensions(
    const ElementOrder& source, const ElementOrder& destination, Precision precision,
    const TensorRegion& region) {
    BlockDimensions dimensions;
    ZELK_TRY(fill_logical_block_dimensions(source, destination, precision, region, dimensions));
    return dimensions;
}

namespace {

std::expected<void, ConversionGeometryError> fill_physical_block_dimensions(
    const ElementOrder& order, Precision precision, const TensorRegion& region,
    BlockDimensions& dimensions) {
    const std::size_t rank = region.size();
    if (rank == 0) return unsupported();
    const std::uint32_t width = logical_width(region[rank - 1]);
    if (rank == 1) {
        dimensions.assign(1, width);
        return {};
    }

    const std::uint32_t m = storage::amp_micro_dimension(precision);
    // Rows and columns of one storage unit on the last two axes.
    std::uint32_t rows = 1;
    std::uint32_t columns = width;
    if (const auto block = order.block_major_order()) {
        const bool transposed = block->kind == BlockMajorOrder::Kind::TransposedMatrix;
        rows = transposed ? block->column_block : m;
        columns = transposed ? m : block->column_block;
    } else if (const auto role = order.amp_order()) {
        switch (*role) {
            case AmpOrder::Left:
                columns = m;
                break;
            case AmpOrder::TransposedLeft:
                rows = m;
                columns = 1;
                break;
            case AmpOrder::TransposedRight:
                rows = 16;
                columns = m;
                break;
            case AmpOrder::Output:
                columns = 16;
                break;
            case AmpOrder::TransposedOutput:
                rows = 16;
                columns = 1;
                break;
        }
    }
    dimensions.assign(rank, 1);
    dimensions[rank - 2] = rows;
    dimensions[rank - 1] = columns;
    return {};
}

std::expected<void, ConversionGeometryError> fill_logical_block_dimensions(
    const ElementOrder& source, const ElementOrder& destination, Precision precision,
    const TensorRegion& region, BlockDimensions& dimensions) {
    const std::size_t rank = region.size();
    if (rank == 0) return unsupported();
    dimensions.assign(rank, 1);

    const auto source_block = source.block_major_order();
    const auto destination_block = destination.block_major_order();
    if (rank >= 2 && source_block && destination_block &&
        source_block->kind == destination_block->kind) {
        // Micro-panels are column-major: m rows by any common divisor of the
        // two column blocks are contiguous in both.
        const std::uint32_t m = storage::amp_micro_dimension(precision);
        const std::uint32_t columns = std::gcd(std::uint32_t{source_block->column_block},
                                               std::uint32_t{destination_block->column_block});
        const bool transposed = source_block->kind == BlockMajorOrder::Kind::TransposedMatrix;
        dimensions[rank - 2] = transposed ? columns : m;
        dimensions[rank - 1] = transposed ? m : columns;
        return {};
    }

    const std::uint32_t width = logical_width(region[rank - 1]);
    const auto source_grain = logical_grain(source, precision, width);
    const auto destination_grain = logical_grain(destination, precision, width);
    if (!source_grain || !destination_grain) return unsupported();
    const std::uint32_t grain = std::gcd(*source_grain, *destination_grain);
    const auto grain_bytes = checked_mul(grain, static_cast<std::uint32_t>(precision.bytes()));
    if (!grain_bytes || *grain_bytes < 4) return unsupported();
    dimensions[rank - 1] = grain;
    return {};
}

}  // namespace

std::expected<StorageBlocks, ConversionGeometryError> storage_blocks(
    const ElementOrder& order, Precision precision, const TensorRegion& storage,
    const TensorRegion& region, std::span<const std::uint32_t> dimensions) {
    CopyWorkspace workspace;
    ZELK_TRY(locate_blocks(order, precision, storage, region, dimensions, Origins::Keep, workspace,
                           workspace.source));
    return std::move(workspace.source);
}

namespace {

std::expected<bool, ConversionGeometryError> prepare_blocks(
    const ElementOrder& order, Precision precision, const TensorRegion& storage,
    const TensorRegion& region, std::span<const std::uint32_t> dimensions, StorageBlocks& blocks) {
    const std::size_t rank = storage.size();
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
        if (held.axis != piece.axis || piece.start < held.start ||
            piece.logical_end > held.logical_end || dimension == 0 || !aligned_start ||
            piece.logical_end < piece.start || (piece.logical_end - piece.start) % dimension != 0)
            return unsupported();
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
    const auto first_extended = std::find_if(dimensions.begin(), dimensions.end(),
                                             [](std::uint32_t dimension) { return dimension > 1; });
    const std::size_t contiguous_start =
        first_extended == dimensions.end()
            ? rank - 1
            : static_cast<std::size_t>(first_extended - dimensions.begin());
    const auto contiguous_start16 = checked_narrow<std::uint16_t>(contiguous_start);
    if (!contiguous_start16) return overflow();

    blocks.rank = rank;
    blocks.block_bytes = *block_bytes;
    blocks.contiguous_start = *contiguous_start16;
    blocks.origins.clear();
    blocks.offsets.clear();
    return !empty;
}

std::expected<void, ConversionGeometryError> locate_blocks(
    const ElementOrder& order, Precision precision, const TensorRegion& storage,
    const TensorRegion& region, std::span<const std::uint32_t> dimensions, Origins origins,
    CopyWorkspace& workspace, StorageBlocks& blocks) {
    // A piece without elements has no blocks.
    if (!ZELK_TRY(prepare_blocks(order, precision, storage, region, dimensions, blocks))) return {};
    const std::size_t rank = storage.size();

    std::uint64_t count = 1;
    for (std::size_t axis = 0; axis < rank; ++axis)
        count = support::saturating_mul(count, logical_width(region[axis]) / dimensions[axis]);
    if (count <= std::numeric_limits<std::uint32_t>::max()) {
        blocks.offsets.reserve(count);
        if (origins == Origins::Keep) blocks.origins.reserve(count * rank);
    }

    BoxOffsets offsets(order, precision, storage, workspace.widths, workspace.coordinates);
    std::vector<std::uint32_t>& origin = workspace.origin;
    origin.resize(rank);
    for (std::size_t axis = 0; axis < rank; ++axis) origin[axis] = region[axis].start;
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
            origin[axis] = region[axis].start;
            if (axis == 0) return {};
        }
    }
}

}  // namespace

std::optional<std::uint16_t> changed_axis(std::span<const std::uint32_t> left,
                                          std::span<const std::uint32_t> right) {
    const std::size_t length = std::min(left.size(), right.size());
    std::optional<std::uint16_t> found;
    for (std::size_t axis = 0; axis < length; ++axis) {
        if (left[axis] == right[axis]) continue;
        if (right[axis] < left[axis] || found) return std::nullopt;
        const auto narrowed = checked_narrow<std::uint16_t>(axis);
        if (!narrowed) return std::nullopt;
        found = *narrowed;
    }
    return found;
}

}  // namespace zelk::codegen
