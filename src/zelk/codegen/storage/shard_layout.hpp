#pragma once

// How the elements of one shard lie in its storage, for every element order.
//
// A shard stores the dense box [start, physical_end) of every axis, one element
// after the other, each `Precision::bytes` wide; an element order only permutes
// the elements of that box. Device kernels read shards in exactly this order.
//
// For every order but RowMajor the last two axes are the matrix (R rows of C
// columns). Amp Left and Output fold the leading axes into the rows; every other
// matrix order stacks whole matrices in row-major order of the leading axes.

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "zelk/codegen/layout/format.hpp"
#include "zelk/codegen/layout/precision.hpp"
#include "zelk/codegen/layout/region.hpp"
#include "zelk/codegen/low/program.hpp"
#include "zelk/codegen/storage/error.hpp"

namespace zelk::codegen::storage {

// Row and column of an element inside one matrix.
using MatrixCoordinates = std::pair<std::uint32_t, std::uint32_t>;

// Elements per matrix-unit micro-panel row: 32 bytes in every precision.
[[nodiscard]] std::uint32_t amp_micro_dimension(Precision precision);

// Columns of one group of the matrix unit's Output order.
inline constexpr std::uint32_t output_group_columns = 16;

// Position of column k (0..15) inside its row of an Output column group: pairs
// of neighbouring columns, alternately from the lower and the upper half.
[[nodiscard]] constexpr std::uint64_t output_position(std::uint64_t k) {
    const std::uint64_t pair = k / 2;
    return 2 * ((pair % 4) * 2 + pair / 4) + k % 2;
}

// Widths (physical_end - start) of the axes of a box; InvalidView when an
// extent ends before it starts.
[[nodiscard]] std::expected<std::vector<std::uint32_t>, StorageError> box_widths(
    const TensorRegion& region);

// Whether the rearranging kernel unpacks a box of `format` from its matrix-unit
// order to row-major: an F16 rank-3 TransposedLeft or Output box that stores
// whole 16-element panels along its panel axis.
[[nodiscard]] bool amp_box_unpacks(const TensorFormat& format, const TensorRegion& box);

// Bytes of a shard's storage: the product of its stored widths times the
// element size; Overflow at 2^32 bytes or more.
[[nodiscard]] std::expected<std::uint32_t, StorageError> shard_storage_bytes(
    const low::LowShard& shard);
// The same for a shard of `extents` of a tensor of `precision`.
[[nodiscard]] std::expected<std::uint32_t, StorageError> shard_storage_bytes(
    const TensorRegion& extents, Precision precision);

// Row-major index over the pairs of widths and coordinates (the shorter list
// decides their number); InvalidView for a coordinate outside its width.
[[nodiscard]] std::expected<std::uint64_t, StorageError> encode_row_major(
    std::span<const std::uint32_t> widths, std::span<const std::uint32_t> coordinates);

// Writes the row-major coordinates of `linear` into the entries of `output`
// paired with widths; what lies beyond the product of the widths is dropped.
// Every paired width must be nonzero.
void decode_row_major(std::span<const std::uint32_t> widths, std::uint64_t linear,
                      std::span<std::uint32_t> output);

// Element index inside a box of the given widths; `coordinates` are relative
// to the box and hold at least one entry per width.
[[nodiscard]] std::expected<std::uint64_t, StorageError> physical_index_for(
    const ElementOrder& order, Precision precision, std::span<const std::uint32_t> widths,
    std::span<const std::uint32_t> coordinates);

// Whether every element of a box of these widths has a place in the order:
// its blocks must divide the box (MatrixRank, AmpBlock, BlockMajorBlock
// otherwise). The checks are alike for every element, so the first element's
// index decides; a box without elements holds nothing to place.
[[nodiscard]] std::expected<void, StorageError> order_fits_box(
    const ElementOrder& order, Precision precision, std::span<const std::uint32_t> widths);

// `physical_index_for` with the shard's order and precision; `widths` are the
// shard's box widths.
[[nodiscard]] std::expected<std::uint64_t, StorageError> physical_index(
    const low::LowShard& shard, std::span<const std::uint32_t> widths,
    std::span<const std::uint32_t> coordinates);

// Index inside one matrix of a matrix-unit operand role.
[[nodiscard]] std::expected<std::uint32_t, StorageError> amp_matrix_index(
    AmpOrder role, Precision precision, std::uint32_t rows, std::uint32_t columns,
    std::uint32_t row, std::uint32_t column);

// Index inside one matrix stored as the matrix unit's right operand: blocks of
// m rows x 16 columns, column-major inside, down the rows first.
[[nodiscard]] std::expected<std::uint32_t, StorageError> right_matrix_index(Precision precision,
                                                                            std::uint32_t rows,
                                                                            std::uint32_t columns,
                                                                            std::uint32_t row,
                                                                            std::uint32_t column);

// Index inside one block-major matrix.
[[nodiscard]] std::expected<std::uint32_t, StorageError> block_major_matrix_index(
    BlockMajorOrder order, Precision precision, std::uint32_t rows, std::uint32_t columns,
    std::uint32_t row, std::uint32_t column);

// Inverse of `physical_index_for`: the box coordinates of the element stored at
// `physical`. Every width must be nonzero.
[[nodiscard]] std::expected<std::vector<std::uint32_t>, StorageError> physical_coordinates_for(
    const ElementOrder& order, Precision precision, std::span<const std::uint32_t> widths,
    std::uint64_t physical);

// `physical_coordinates_for` with the shard's order and precision.
[[nodiscard]] std::expected<std::vector<std::uint32_t>, StorageError> physical_coordinates(
    const low::LowShard& shard, std::span<const std::uint32_t> widths, std::uint64_t physical);

// Inverses of the in-matrix maps. They do not check that `linear` lies inside
// the matrix; both dimensions must be nonzero.
[[nodiscard]] std::expected<MatrixCoordinates, StorageError> amp_matrix_coordinates(
    AmpOrder role, Precision precision, std::uint32_t rows, std::uint32_t columns,
    std::uint32_t linear);
[[nodiscard]] std::expected<MatrixCoordinates, StorageError> right_matrix_coordinates(
    Precision precision, std::uint32_t rows, std::uint32_t columns, std::uint32_t linear);
[[nodiscard]] std::expected<MatrixCoordinates, StorageError> block_major_matrix_coordinates(
    BlockMajorOrder order, Precision precision, std::uint32_t rows, std::uint32_t columns,
    std::uint32_t linear);

// `physical_index_for` of one order, precision and box as a sum of one term
// per axis: every order splits each coordinate into digits and weighs each
// digit with a stride of its own, so the index of an element is the sum of the
// terms of its coordinates. The terms hold wherever `physical_index_for`
// succeeds for these widths; they let a caller index a line of elements per
// axis instead of every element.
class IndexTerms {
  public:
    // The terms of `order` in a box of `widths` (every width nonzero); absent
    // for orders that need more than two axes' worth of matrix dimensions.
    [[nodiscard]] static std::optional<IndexTerms> create(const ElementOrder& order,
                                                          Precision precision,
                                                          std::span<const std::uint32_t> widths);

    // The term of coordinate `coordinate` (relative to the box) of `axis`.
    [[nodiscard]] std::uint64_t term(std::size_t axis, std::uint32_t coordinate) const;

    // The terms of the coordinates `start`, `start + step`, ... (one per entry
    // of `terms`, in 32-bit arithmetic like the coordinates) of `axis`, each
    // equal to `term`. A term is linear in its coordinate between multiples of
    // the axis's period, so only the first coordinate met in each period is
    // worked out in full.
    void line(std::size_t axis, std::uint32_t start, std::uint32_t step,
              std::span<std::uint64_t> terms) const;

  private:
    enum class Kind : std::uint8_t {
        RowMajor,
        Left,
        Output,
        TransposedLeft,
        TransposedOutput,
        TransposedRight,
        BlockMatrix,
        BlockTransposed,
    };

    // Coordinates of `axis` stay on one line of slope `slope` between
    // multiples of `period`; a period of 0 is one line throughout.
    struct Segments {
        std::uint64_t period = 0;
        std::uint64_t slope = 0;
    };
    [[nodiscard]] Segments segments(std::size_t axis) const;

    Kind kind_ = Kind::RowMajor;
    std::uint64_t m_ = 0;
    std::uint64_t rows_ = 0;
    std::uint64_t columns_ = 0;
    std::uint64_t folded_rows_ = 0;
    std::uint64_t row_block_ = 0;
    std::uint64_t column_block_ = 0;
    [[nodiscard]] std::uint64_t stride(std::size_t axis) const {
        return rank_ <= inline_rank ? inline_strides_[axis] : strides_[axis];
    }
    std::uint64_t& stride(std::size_t axis) {
        return rank_ <= inline_rank ? inline_strides_[axis] : strides_[axis];
    }

    // Per axis: the weight of a leading (or, for RowMajor, any) coordinate.
    // Boxes of the usual ranks keep them in place: copy planning makes terms
    // for every piece it plans.
    static constexpr std::size_t inline_rank = 6;
    std::size_t rank_ = 0;
    std::array<std::uint64_t, inline_rank> inline_strides_{};
    std::vector<std::uint64_t> strides_;
};

}  // namespace zelk::codegen::storage
