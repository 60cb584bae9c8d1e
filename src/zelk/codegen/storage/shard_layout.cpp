/*
 * Maps the elements of a tensor box to positions in linear storage and back, for row-major, AMP
 * and block-major element orders. Encoding numbers the leading axes row-major and hands the last
 * two to a matrix function of the order; decoding runs the same steps backwards. IndexTerms
 * expresses the same index as a sum of one term per axis, so a run of coordinates can be filled
 * without encoding each element afresh. Unsuitable dimensions and 32-bit overflow come back as a
 * StorageError, while zero dimensions met in decoding fail an invariant. Transposed roles reuse
 * the plain functions with rows and columns swapped.
 */
#include "zelk/codegen/storage/shard_layout.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <numeric>

#include "zelk/support/checked.hpp"
#include "zelk/support/expected.hpp"
#include "zelk/support/invariant.hpp"

namespace zelk::codegen::storage {
namespace {

using support::checked_add;
using support::checked_mul;
using support::checked_narrow;

// Held in 64 bits so that products with it in the index functions are formed in 64 bits too.
constexpr std::uint64_t output_group = output_group_columns;

std::unexpected<StorageError> overflow() {
    return std::unexpected<StorageError>(StorageError::Overflow{});
}
std::unexpected<StorageError> invalid_view() {
    return std::unexpected<StorageError>(StorageError::InvalidView{});
}

// In-matrix indexes are formed in 64 bits (they cannot leave it for 32-bit
// dimensions) and must come back to 32 bits.
std::expected<std::uint32_t, StorageError> narrow_index(std::uint64_t index) {
    const auto narrowed = checked_narrow<std::uint32_t>(index);
    if (!narrowed) return overflow();
    return *narrowed;
}

// Decoding divides by these dimensions and by products of them, so a zero has to stop here.
// Encoding needs no such call, since no coordinate lies below a zero width.
void require_nonzero_dimensions(std::uint32_t rows, std::uint32_t columns) {
    if (rows == 0 || columns == 0)
        support::fail_invariant(fmt::format(
            "matrix storage coordinates require nonzero dimensions, got {} x {}", rows, columns));
}

// Inverse of `output_position`.
std::uint64_t output_column(std::uint64_t position) {
    // Column pairs stay together, but pairs from the two halves of a group alternate. Positions 0
    // to 15 give columns 0, 1, 8, 9, 2, 3, 10, 11, 4, 5, 12, 13, 6, 7, 14, 15; position 6, for
    // instance, is pair 3, so 2 * (4 + 1) = 10.
    const std::uint64_t pair = position / 2;
    return 2 * ((pair % 2) * 4 + pair / 2) + position % 2;
}

// Storage is cut into panels of m columns. A panel holds all rows in turn, m elements each, before
// the next panel starts, so the columns must divide evenly by m.
std::expected<std::uint32_t, StorageError> left_index(Precision precision, std::uint32_t rows,
                                                      std::uint32_t columns, std::uint32_t row,
                                                      std::uint32_t column) {
    const std::uint64_t m = amp_micro_dimension(precision);
    if (columns % m != 0) return std::unexpected(StorageError::AmpBlock{AmpOrder::Left});
    // With m = 8, 4 rows, row 2 and column 11: panel 1 starts at 1 * 4 * 8 = 32, the row adds 16
    // and the column 3, which gives 51.
    return narrow_index((column / m) * rows * m + row * m + column % m);
}

std::expected<std::uint32_t, StorageError> output_index(std::uint32_t rows, std::uint32_t columns,
                                                        std::uint32_t row, std::uint32_t column) {
    if (columns % output_group != 0)
        return std::unexpected(StorageError::AmpBlock{AmpOrder::Output});
    // The same panel scheme as the Left order with a group of columns as the panel, except that
    // the columns inside a group are permuted by `output_position`.
    return narrow_index((column / output_group) * (std::uint64_t{rows} * output_group) +
                        row * output_group + output_position(column % output_group));
}

std::expected<MatrixCoordinates, StorageError> left_coordinates(Precision precision,
                                                                std::uint32_t rows,
                                                                std::uint32_t columns,
                                                                std::uint32_t linear) {
    const std::uint32_t m = amp_micro_dimension(precision);
    if (columns % m != 0) return std::unexpected(StorageError::AmpBlock{AmpOrder::Left});
    // Elements per panel. It is a divisor below, so the caller must have ruled out zero rows.
    const auto panel = checked_mul(rows, m);
    if (!panel) return overflow();
    // Undoes `left_index`: with m = 8 and 4 rows a panel has 32 elements, so 51 leaves 19 in panel
    // 1, which is row 19 / 8 = 2 and column 8 * 1 + 3 = 11.
    const std::uint32_t within = linear % *panel;
    return MatrixCoordinates{within / m, m * (linear / *panel) + within % m};
}

std::expected<MatrixCoordinates, StorageError> output_coordinates(std::uint32_t rows,
                                                                  std::uint32_t columns,
                                                                  std::uint32_t linear) {
    if (columns % output_group != 0)
        return std::unexpected(StorageError::AmpBlock{AmpOrder::Output});
    const auto group = checked_mul(rows, static_cast<std::uint32_t>(output_group));
    if (!group) return overflow();
    const std::uint32_t within = linear % *group;
    const auto column = output_group * (linear / *group) + output_column(within % output_group);
    return MatrixCoordinates{static_cast<std::uint32_t>(within / output_group),
                             static_cast<std::uint32_t>(column)};
}

// A transposed role is decoded with its dimensions swapped, so the result arrives as (column, row)
// and is turned round here.
MatrixCoordinates transposed(MatrixCoordinates coordinates) {
    return {coordinates.second, coordinates.first};
}

// The matrix dimensions and coordinates of a matrix order: the last two axes.
struct MatrixAxes {
    // A view into the caller's widths, empty at rank two, and valid only as long as they are.
    std::span<const std::uint32_t> leading_widths;
    std::uint32_t rows;
    std::uint32_t columns;
};

// Requires a rank of at least two; below that `rank - 2` would wrap. Callers return MatrixRank
// first.
MatrixAxes matrix_axes(std::span<const std::uint32_t> widths) {
    const std::size_t rank = widths.size();
    return {widths.first(rank - 2), widths[rank - 2], widths[rank - 1]};
}

// Rows of the single matrix that Amp Left and Output fold the leading axes into.
std::expected<std::uint32_t, StorageError> folded_rows(const MatrixAxes& axes) {
    // Widths {2, 3, 4, 32} fold to 4 * 2 * 3 = 24 rows of 32 columns. A zero leading width gives
    // zero rows.
    std::uint32_t rows = axes.rows;
    for (const std::uint32_t width : axes.leading_widths) {
        const auto product = checked_mul(rows, width);
        if (!product) return overflow();
        rows = *product;
    }
    return rows;
}

// The other AMP roles, like the block-major orders, store one separate matrix per leading index.
bool folds_leading_axes(AmpOrder role) {
    return role == AmpOrder::Left || role == AmpOrder::Output;
}

}  // namespace

// The number of elements that fill 32 bytes: 16 for a two-byte precision, 8 for a four-byte one.
std::uint32_t amp_micro_dimension(Precision precision) {
    return static_cast<std::uint32_t>(32 / precision.bytes());
}

std::expected<std::vector<std::uint32_t>, StorageError> box_widths(const TensorRegion& region) {
    std::vector<std::uint32_t> widths;
    widths.reserve(region.size());
    for (const ShardExtent& extent : region) {
        // A reversed extent must be caught before the subtraction, which would otherwise wrap to a
        // huge width. An extent with equal ends is valid and gives width 0.
        if (extent.physical_end < extent.start) return invalid_view();
        widths.push_back(extent.physical_end - extent.start);
    }
    return widths;
}

// Accepts only rank-three f16 boxes whose packed axis is a multiple of 16, the f16 micro
// dimension. TransposedLeft packs along its rows, hence axis 1, and Output along its columns,
// hence axis 2. A zero width passes.
bool amp_box_unpacks(const TensorFormat& format, const TensorRegion& box) {
    if (box.size() != 3 || format.precision != Precision::f16()) return false;
    const auto whole_panels = [&box](std::size_t position) {
        const ShardExtent& extent = box[position];
        return extent.physical_end >= extent.start &&
               (extent.physical_end - extent.start) % 16 == 0;
    };
    const auto amp = format.layout.order.amp_order();
    if (amp == AmpOrder::TransposedLeft) return whole_panels(1);
    if (amp == AmpOrder::Output) return whole_panels(2);
    return false;
}

std::expected<std::uint32_t, StorageError> shard_storage_bytes(const low::LowShard& shard) {
    return shard_storage_bytes(shard.extents, shard.tensor_type.format.precision);
}

std::expected<std::uint32_t, StorageError> shard_storage_bytes(const TensorRegion& extents,
                                                               Precision precision) {
    // Every extent is checked before any width is multiplied, as `box_widths`
    // would, without listing the widths.
    for (const ShardExtent& extent : extents)
        if (extent.physical_end < extent.start) return invalid_view();
    // Starting from 1 gives a region without axes one element, while any zero width makes the size
    // 0. The f16 widths {3, 4} give 12 elements and 24 bytes.
    std::uint64_t elements = 1;
    for (const ShardExtent& extent : extents) {
        const auto product =
            checked_mul(elements, std::uint64_t{extent.physical_end - extent.start});
        if (!product) return overflow();
        elements = *product;
    }
    const auto bytes = checked_mul(elements, precision.bytes());
    if (!bytes) return overflow();
    // The product is formed in 64 bits, but a shard must be addressable by 32-bit byte offsets, so
    // a larger size is an overflow.
    const auto narrowed = checked_narrow<std::uint32_t>(*bytes);
    if (!narrowed) return overflow();
    return *narrowed;
}

// Folds the axes from the first to the last, scaling by each width before adding its coordinate:
// widths {3, 4} with coordinates {2, 1} give 2 * 4 + 1 = 9. Only the axes both spans have are
// read. Without axes the index is 0, which is what a plain matrix needs for its leading part.
std::expected<std::uint64_t, StorageError> encode_row_major(
    std::span<const std::uint32_t> widths, std::span<const std::uint32_t> coordinates) {
    const std::size_t pairs = std::min(widths.size(), coordinates.size());
    std::uint64_t linear = 0;
    for (std::size_t index = 0; index < pairs; ++index) {
        // This also rejects every coordinate on an axis of width 0.
        if (coordinates[index] >= widths[index]) return invalid_view();
        const auto scaled = checked_mul(linear, std::uint64_t{widths[index]});
        if (!scaled) return overflow();
        const auto sum = checked_add(*scaled, std::uint64_t{coordinates[index]});
        if (!sum) return overflow();
        linear = *sum;
    }
    return linear;
}

void decode_row_major(std::span<const std::uint32_t> widths, std::uint64_t linear,
                      std::span<std::uint32_t> output) {
    const std::size_t pairs = std::min(widths.size(), output.size());
    // The last axis varies fastest, so it is peeled off first: 9 over widths {3, 4} gives 9 % 4 =
    // 1, then 2 % 3 = 2. What is left after the first axis is dropped, so an index past the box
    // wraps round.
    for (std::size_t index = pairs; index-- > 0;) {
        if (widths[index] == 0)
            support::fail_invariant(
                fmt::format("row-major decoding requires nonzero widths, axis {} is 0", index));
        output[index] = static_cast<std::uint32_t>(linear % widths[index]);
        linear /= widths[index];
    }
}

// Computes the storage position, counted in elements, of one coordinate tuple. The leading axes
// select either a whole matrix or, for Left and Output, a group of rows in one tall matrix; the
// last two axes give the place inside it.
std::expected<std::uint64_t, StorageError> physical_index_for(
    const ElementOrder& order, Precision precision, std::span<const std::uint32_t> widths,
    std::span<const std::uint32_t> coordinates) {
    if (order.is_row_major()) return encode_row_major(widths, coordinates);
    if (widths.size() < 2) return std::unexpected(StorageError::MatrixRank{});
    // Fewer coordinates than axes name no element.
    if (coordinates.size() < widths.size()) return invalid_view();

    const MatrixAxes axes = matrix_axes(widths);
    const std::size_t rank = widths.size();
    const std::uint64_t outer =
        ZELK_TRY(encode_row_major(axes.leading_widths, coordinates.first(rank - 2)));
    const std::uint32_t row = coordinates[rank - 2];
    const std::uint32_t column = coordinates[rank - 1];

    const auto amp = order.amp_order();
    if (amp && folds_leading_axes(*amp)) {
        // Folding must happen before the matrix call, because a panel spans the rows of all
        // leading indexes. With widths {3, 4, 16} and leading index 2, row 1 becomes row 2 * 4 + 1
        // = 9 of 12.
        const std::uint32_t rows = ZELK_TRY(folded_rows(axes));
        const auto outer32 = checked_narrow<std::uint32_t>(outer);
        if (!outer32) return overflow();
        const auto scaled = checked_mul(*outer32, axes.rows);
        if (!scaled) return overflow();
        const auto folded_row = checked_add(*scaled, row);
        if (!folded_row) return overflow();
        return ZELK_TRY(amp_matrix_index(*amp, precision, rows, axes.columns, *folded_row, column));
    }

    std::uint32_t within = 0;
    if (const auto block = order.block_major_order()) {
        // The matrix functions see a single matrix here, so its index is later shifted by the
        // matrices before it.
        within = ZELK_TRY(
            block_major_matrix_index(*block, precision, axes.rows, axes.columns, row, column));
    } else if (*amp == AmpOrder::TransposedRight) {
        within = ZELK_TRY(right_matrix_index(precision, axes.columns, axes.rows, column, row));
    } else {
        within = ZELK_TRY(amp_matrix_index(*amp, precision, axes.rows, axes.columns, row, column));
    }
    // The product of the two 32-bit dimensions fits 64 bits; only scaling it by the leading index
    // can overflow.
    const auto base = checked_mul(outer, std::uint64_t{axes.rows} * axes.columns);
    if (!base) return overflow();
    const auto index = checked_add(*base, std::uint64_t{within});
    if (!index) return overflow();
    return *index;
}

std::expected<void, StorageError> order_fits_box(const ElementOrder& order, Precision precision,
                                                 std::span<const std::uint32_t> widths) {
    // An empty box has no element to place, so any order fits it, and the probe below would reject
    // it as out of range.
    if (std::find(widths.begin(), widths.end(), 0u) != widths.end()) return {};
    const std::vector<std::uint32_t> first(widths.size(), 0);
    // The divisibility checks look at the dimensions and not at the coordinates, so encoding the
    // first element is enough to run them.
    ZELK_TRY(physical_index_for(order, precision, widths, first));
    return {};
}

std::expected<std::uint64_t, StorageError> physical_index(
    const low::LowShard& shard, std::span<const std::uint32_t> widths,
    std::span<const std::uint32_t> coordinates) {
    const TensorFormat& format = shard.tensor_type.format;
    return physical_index_for(format.layout.order, format.precision, widths, coordinates);
}

std::expected<std::uint32_t, StorageError> amp_matrix_index(AmpOrder role, Precision precision,
                                                            std::uint32_t rows,
                                                            std::uint32_t columns,
                                                            std::uint32_t row,
                                                            std::uint32_t column) {
    // Coordinates are checked here, in the caller's orientation, because the Left and Output
    // helpers do not check them.
    if (row >= rows || column >= columns) return invalid_view();
    switch (role) {
        case AmpOrder::Left:
            return left_index(precision, rows, columns, row, column);
        case AmpOrder::TransposedLeft:
            // Swapping both dimensions and coordinates stores the transpose in Left order; a
            // failed divisibility check therefore reports Left.
            return left_index(precision, columns, rows, column, row);
        case AmpOrder::Output:
            return output_index(rows, columns, row, column);
        case AmpOrder::TransposedOutput:
            return output_index(columns, rows, column, row);
        case AmpOrder::TransposedRight:
            return right_matrix_index(precision, columns, rows, column, row);
    }
    return invalid_view();
}

std::expected<std::uint32_t, StorageError> right_matrix_index(Precision precision,
                                                              std::uint32_t rows,
                                                              std::uint32_t columns,
                                                              std::uint32_t row,
                                                              std::uint32_t column) {
    const std::uint64_t m = amp_micro_dimension(precision);
    if (row >= rows || column >= columns || rows % m != 0 || columns % output_group != 0)
        return invalid_view();
    // Blocks of m rows by one column group run down the rows first, then move to the next group.
    // Inside a block each column stores its m rows together. With m = 8, 16 rows, row 9 and column
    // 2, the block is 1, and the element lies 2 * 8 + 1 = 17 past its start.
    const std::uint64_t block = (column / output_group) * (rows / m) + row / m;
    return narrow_index(block * output_group * m + (column % output_group) * m + row % m);
}

std::expected<std::uint32_t, StorageError> block_major_matrix_index(
    BlockMajorOrder order, Precision precision, std::uint32_t rows, std::uint32_t columns,
    std::uint32_t row, std::uint32_t column) {
    // Recursing with the plain kind and swapped axes means that an error names the untransposed
    // order.
    if (order.kind == BlockMajorOrder::Kind::TransposedMatrix)
        return block_major_matrix_index(
            BlockMajorOrder::matrix(order.row_block, order.column_block), precision, columns, rows,
            column, row);

    const std::uint64_t m = amp_micro_dimension(precision);
    const std::uint64_t rb = order.row_block;
    const std::uint64_t cb = order.column_block;
    // The zero tests have to come before the remainders, which divide by the block sizes.
    if (row >= rows || column >= columns || rb == 0 || cb == 0 || rows % rb != 0 ||
        columns % cb != 0 || rb % m != 0)
        return std::unexpected(StorageError::BlockMajorBlock{order});
    // Blocks run row-major over the matrix, and each is split into rb / m micro panels of m rows
    // by cb columns. With m = 8, blocks of 16 x 4, a 32 x 8 matrix, row 25 and column 6, this is
    // (1 * 2 + 1) * 2 + 1 = 7.
    const std::uint64_t panel =
        ((row / rb) * (columns / cb) + column / cb) * (rb / m) + (row % rb) / m;
    // Within a micro panel the columns follow one another, each with its m rows together.
    // Continuing the example: 7 * 32 + 2 * 8 + 1 = 241.
    return narrow_index(panel * (m * cb) + (column % cb) * m + row % m);
}

// Inverse of `physical_index_for`, which must stay in step with it: a change to the handling of
// one order there needs its counterpart here.
std::expected<std::vector<std::uint32_t>, StorageError> physical_coordinates_for(
    const ElementOrder& order, Precision precision, std::span<const std::uint32_t> widths,
    std::uint64_t physical) {
    std::vector<std::uint32_t> coordinates(widths.size(), 0);
    if (order.is_row_major()) {
        decode_row_major(widths, physical, coordinates);
        return coordinates;
    }
    if (widths.size() < 2) return std::unexpected(StorageError::MatrixRank{});

    const MatrixAxes axes = matrix_axes(widths);
    const std::size_t rank = widths.size();
    // Views the front of `coordinates`, so decoding into it fills the result directly.
    const std::span<std::uint32_t> leading = std::span(coordinates).first(rank - 2);
    require_nonzero_dimensions(axes.rows, axes.columns);

    const auto amp = order.amp_order();
    MatrixCoordinates matrix;
    if (amp && folds_leading_axes(*amp)) {
        const std::uint32_t rows = ZELK_TRY(folded_rows(axes));
        const auto linear = checked_narrow<std::uint32_t>(physical);
        if (!linear) return overflow();
        const MatrixCoordinates folded =
            ZELK_TRY(amp_matrix_coordinates(*amp, precision, rows, axes.columns, *linear));
        // Splits the folded row back: row 9 with 4 rows per matrix is leading index 2, row 1.
        decode_row_major(axes.leading_widths, folded.first / axes.rows, leading);
        matrix = {folded.first % axes.rows, folded.second};
    } else {
        const std::uint64_t matrix_elements = std::uint64_t{axes.rows} * axes.columns;
        decode_row_major(axes.leading_widths, physical / matrix_elements, leading);
        // A single matrix may hold more than 32 bits of elements, while the matrix decoders take a
        // 32-bit index.
        const auto within = checked_narrow<std::uint32_t>(physical % matrix_elements);
        if (!within) return overflow();
        if (const auto block = order.block_major_order()) {
            matrix = ZELK_TRY(block_major_matrix_coordinates(*block, precision, axes.rows,
                                                             axes.columns, *within));
        } else {
            matrix =
                ZELK_TRY(amp_matrix_coordinates(*amp, precision, axes.rows, axes.columns, *within));
        }
    }
    coordinates[rank - 2] = matrix.first;
    coordinates[rank - 1] = matrix.second;
    return coordinates;
}

std::expected<std::vector<std::uint32_t>, StorageError> physical_coordinates(
    const low::LowShard& shard, std::span<const std::uint32_t> widths, std::uint64_t physical) {
    const TensorFormat& format = shard.tensor_type.format;
    return physical_coordinates_for(format.layout.order, format.precision, widths, physical);
}

std::expected<MatrixCoordinates, StorageError> amp_matrix_coordinates(AmpOrder role,
                                                                      Precision precision,
                                                                      std::uint32_t rows,
                                                                      std::uint32_t columns,
                                                                      std::uint32_t linear) {
    // Needed before the switch because the Left and Output helpers divide by a panel size derived
    // from the rows.
    require_nonzero_dimensions(rows, columns);
    switch (role) {
        case AmpOrder::Left:
            return left_coordinates(precision, rows, columns, linear);
        case AmpOrder::TransposedLeft:
            return transposed(ZELK_TRY(left_coordinates(precision, columns, rows, linear)));
        case AmpOrder::Output:
            return output_coordinates(rows, columns, linear);
        case AmpOrder::TransposedOutput:
            return transposed(ZELK_TRY(output_coordinates(columns, rows, linear)));
        case AmpOrder::TransposedRight:
            return transposed(ZELK_TRY(right_matrix_coordinates(precision, columns, rows, linear)));
    }
    return invalid_view();
}

std::expected<MatrixCoordinates, StorageError> right_matrix_coordinates(Precision precision,
                                                                        std::uint32_t rows,
                                                                        std::uint32_t columns,
                                                                        std::uint32_t linear) {
    require_nonzero_dimensions(rows, columns);
    const std::uint64_t m = amp_micro_dimension(precision);
    if (rows % m != 0 || columns % output_group != 0) return invalid_view();
    const std::uint64_t block_elements = output_group * m;
    const std::uint64_t within = linear % block_elements;
    const std::uint64_t block = linear / block_elements;
    const std::uint64_t row_blocks = rows / m;
    // The block number splits into a row block and a column group, the row block varying fastest;
    // inside a block, m consecutive elements share a column.
    return MatrixCoordinates{
        static_cast<std::uint32_t>(m * (block % row_blocks) + within % m),
        static_cast<std::uint32_t>(output_group * (block / row_blocks) + within / m)};
}

std::expected<MatrixCoordinates, StorageError> block_major_matrix_coordinates(
    BlockMajorOrder order, Precision precision, std::uint32_t rows, std::uint32_t columns,
    std::uint32_t linear) {
    require_nonzero_dimensions(rows, columns);
    if (order.kind == BlockMajorOrder::Kind::TransposedMatrix)
        return transposed(ZELK_TRY(block_major_matrix_coordinates(
            BlockMajorOrder::matrix(order.row_block, order.column_block), precision, columns, rows,
            linear)));

    const std::uint64_t m = amp_micro_dimension(precision);
    const std::uint64_t rb = order.row_block;
    const std::uint64_t cb = order.column_block;
    if (rb == 0 || cb == 0 || rows % rb != 0 || columns % cb != 0 || rb % m != 0)
        return std::unexpected(StorageError::BlockMajorBlock{order});
    const std::uint64_t panel = linear / (m * cb);
    const std::uint64_t within = linear % (m * cb);
    const std::uint64_t micro_panels = rb / m;
    // A row of blocks holds this many micro panels. The checks above keep it above zero: the
    // nonzero dimensions are multiples of their block sizes, and rb is a multiple of m.
    const std::uint64_t panels_per_block_row = micro_panels * (columns / cb);
    const std::uint64_t block_row = panel / panels_per_block_row;
    const std::uint64_t block_column = (panel % panels_per_block_row) / micro_panels;
    const std::uint64_t micro_panel = (panel % panels_per_block_row) % micro_panels;
    // With the 16 x 4 blocks, m = 8 and the 32 x 8 matrix, 241 is panel 7 with 17 left over: block
    // row 1, block column 1, micro panel 1. That gives row 16 + 8 + 1 = 25 and column 4 + 2 = 6.
    return MatrixCoordinates{
        static_cast<std::uint32_t>(rb * block_row + m * micro_panel + within % m),
        static_cast<std::uint32_t>(cb * block_column + within / m)};
}

// Prepares the constants from which `term` works out each axis's share of the index. Divisibility
// and overflow are not checked here, so the terms agree with `physical_index_for` only on boxes
// which that function accepts. Absent for a matrix order below rank two and for a zero block size,
// which `term` would divide by.
std::optional<IndexTerms> IndexTerms::create(const ElementOrder& order, Precision precision,
                                             std::span<const std::uint32_t> widths) {
    IndexTerms terms;
    const std::size_t rank = widths.size();
    terms.rank_ = rank;
    if (rank > inline_rank) terms.strides_.assign(rank, 0);
    if (order.is_row_major()) {
        std::uint64_t stride = 1;
        for (std::size_t axis = rank; axis-- > 0;) {
            // Widths {2, 3, 4} give strides 12, 4 and 1.
            terms.stride(axis) = stride;
            stride *= widths[axis];
        }
        return terms;
    }
    if (rank < 2) return std::nullopt;
    terms.m_ = amp_micro_dimension(precision);
    terms.rows_ = widths[rank - 2];
    terms.columns_ = widths[rank - 1];
    std::uint64_t leading = 1;
    for (std::size_t axis = rank - 2; axis-- > 0;) {
        terms.stride(axis) = leading;
        leading *= widths[axis];
    }
    // The row count of the tall matrix, the 64-bit counterpart of `folded_rows`; only the Left and
    // Output terms use it.
    terms.folded_rows_ = terms.rows_ * leading;
    // A leading coordinate moves whole matrices, or whole row groups of the
    // single matrix Left and Output fold the leading axes into.
    std::uint64_t matrix = terms.rows_ * terms.columns_;
    if (const auto block = order.block_major_order()) {
        terms.kind_ = block->kind == BlockMajorOrder::Kind::Matrix ? Kind::BlockMatrix
                                                                   : Kind::BlockTransposed;
        terms.row_block_ = block->row_block;
        terms.column_block_ = block->column_block;
        if (terms.row_block_ == 0 || terms.column_block_ == 0) return std::nullopt;
    } else {
        switch (*order.amp_order()) {
            case AmpOrder::Left:
                terms.kind_ = Kind::Left;
                // One leading step skips `rows_` folded rows, and a row takes m elements within
                // its panel, so the step is smaller than a whole matrix unless the matrix is one
                // panel wide.
                matrix = terms.rows_ * terms.m_;
                break;
            case AmpOrder::Output:
                terms.kind_ = Kind::Output;
                matrix = terms.rows_ * output_group;
                break;
            case AmpOrder::TransposedLeft:
                terms.kind_ = Kind::TransposedLeft;
                break;
            case AmpOrder::TransposedOutput:
                terms.kind_ = Kind::TransposedOutput;
                break;
            case AmpOrder::TransposedRight:
                terms.kind_ = Kind::TransposedRight;
                break;
        }
    }
    // Until here the leading strides count matrices; this turns them into elements. At rank two
    // there is nothing to scale.
    for (std::size_t axis = 0; axis + 2 < rank; ++axis) terms.stride(axis) *= matrix;
    return terms;
}

// The share of one axis in the physical index; adding the terms of all axes gives the element's
// position. This works because no part of an order's formula mixes the row with the column
// coordinate.
std::uint64_t IndexTerms::term(std::size_t axis, std::uint32_t coordinate) const {
    const std::uint64_t c = coordinate;
    const std::size_t rank = rank_;
    if (kind_ == Kind::RowMajor || axis + 2 < rank) return c * stride(axis);
    const bool row = axis + 2 == rank;
    const std::uint64_t m = m_;
    switch (kind_) {
        case Kind::RowMajor:
            break;
        case Kind::Left:
            return row ? c * m : (c / m) * folded_rows_ * m + c % m;
        case Kind::Output:
            return row ? c * output_group
                       : (c / output_group) * folded_rows_ * output_group +
                             output_position(c % output_group);
        case Kind::TransposedLeft:
            return row ? (c / m) * columns_ * m + c % m : c * m;
        case Kind::TransposedOutput:
            return row ? (c / output_group) * columns_ * output_group +
                             output_position(c % output_group)
                       : c * output_group;
        case Kind::TransposedRight:
            return row ? (c / output_group) * (columns_ / m) * output_group * m +
                             (c % output_group) * m
                       : (c / m) * output_group * m + c % m;
        case Kind::BlockMatrix: {
            const std::uint64_t rb = row_block_;
            const std::uint64_t cb = column_block_;
            // The block-major formula split by coordinate. With m = 8, 16 x 4 blocks and 8
            // columns, row 25 gives (1 * 2 * 2 + 1) * 32 + 1 = 161 and column 6 gives 64 + 16 =
            // 80, together 241.
            return row ? ((c / rb) * (columns_ / cb) * (rb / m) + (c % rb) / m) * (m * cb) + c % m
                       : (c / cb) * (rb / m) * (m * cb) + (c % cb) * m;
        }
        case Kind::BlockTransposed: {
            const std::uint64_t rb = row_block_;
            const std::uint64_t cb = column_block_;
            // The same split with the axes exchanged: the column runs through the row blocks, so
            // the blocks per block row are counted along `rows_`.
            return row ? (c / cb) * (rb / m) * (m * cb) + (c % cb) * m
                       : ((c / rb) * (rows_ / cb) * (rb / m) + (c % rb) / m) * (m * cb) + c % m;
        }
    }
    return 0;
}

// Describes where a term is linear: within one period it grows by the slope per coordinate, and a
// period of 0 means that it is linear along the whole axis. It must match `term`, since `line`
// extrapolates from it.
IndexTerms::Segments IndexTerms::segments(std::size_t axis) const {
    const std::size_t rank = rank_;
    if (kind_ == Kind::RowMajor || axis + 2 < rank) return {0, stride(axis)};
    const bool row = axis + 2 == rank;
    const std::uint64_t m = m_;
    // Every divisor a term takes of its coordinate is a multiple of the period.
    switch (kind_) {
        case Kind::RowMajor:
            break;
        case Kind::Left:
            return row ? Segments{0, m} : Segments{m, 1};
        case Kind::Output:
            // Only the two columns of a pair are adjacent in a group, so the Output column term is
            // linear for just two coordinates.
            return row ? Segments{0, output_group} : Segments{2, 1};
        case Kind::TransposedLeft:
            return row ? Segments{m, 1} : Segments{0, m};
        case Kind::TransposedOutput:
            return row ? Segments{2, 1} : Segments{0, output_group};
        case Kind::TransposedRight:
            return row ? Segments{output_group, m} : Segments{m, 1};
        case Kind::BlockMatrix:
            // The row term breaks at multiples of both the row block and m, so the period has to
            // divide both; when the block is a multiple of m this is m itself.
            return row ? Segments{std::gcd(row_block_, m), 1} : Segments{column_block_, m};
        case Kind::BlockTransposed:
            return row ? Segments{column_block_, m} : Segments{std::gcd(row_block_, m), 1};
    }
    return {1, 0};
}

// Fills `terms` with the terms of the coordinates start, start + step and so on. Terms in one
// period are derived from the first one met there, which saves the divisions in `term`.
void IndexTerms::line(std::size_t axis, std::uint32_t start, std::uint32_t step,
                      std::span<std::uint64_t> terms) const {
    const Segments segments = this->segments(axis);
    // Steps of a whole period or more meet a new period at every coordinate.
    if (segments.period != 0 && step >= segments.period) {
        std::uint32_t coordinate = start;
        for (std::uint64_t& term : terms) {
            term = this->term(axis, coordinate);
            coordinate += step;
        }
        return;
    }
    std::uint32_t coordinate = start;
    std::uint32_t first = 0;
    // The term at `first`, from which the rest of the period is extrapolated.
    std::uint64_t first_term = 0;
    // End of the current period; 0 before the first.
    std::uint64_t end = 0;
    for (std::uint64_t& term : terms) {
        // The first pass always enters, since `end` is 0. The test against `first` catches a
        // 32-bit coordinate that has wrapped to a lower value.
        if (coordinate < first || coordinate >= end) {
            first = coordinate;
            first_term = this->term(axis, coordinate);
            // The next multiple of the period, in 64 bits because it can lie past the last 32-bit
            // coordinate.
            end = segments.period == 0 ? std::numeric_limits<std::uint64_t>::max()
                                       : (coordinate / segments.period + 1) * segments.period;
        }
        // For Left columns with m = 8 and 4 folded rows, starting at 6 with step 1, the terms are
        // 6 and 7, then a new period begins at 8 with 32, 33 and so on.
        term = first_term + (coordinate - first) * segments.slope;
        coordinate += step;
    }
}

}  // namespace zelk::codegen::storage
