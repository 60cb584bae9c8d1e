/*
 * Checks how elements map to storage positions in a shard, and how many bytes the shard takes.
 * Small factories build element orders and shards. Hand-worked elements and error cases pin single
 * results, and a sweep over orders, precisions and box shapes then walks whole boxes. In it each
 * element's index must be in range, unused so far and turned back into the same coordinates by the
 * inverse map. The last two tests tie the per-axis terms to these indexes: their sum must equal
 * the index, and a whole line of terms must equal the terms taken one by one.
 */
#include "zelk/codegen/storage/shard_layout.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "zelk/codegen/layout/test_precisions.hpp"
#include "zelk/support/debug.hpp"
#include "zelk/support/invariant.hpp"

namespace zelk::codegen::storage {
namespace {

using Widths = std::vector<std::uint32_t>;

// One-byte elements give a micro dimension of 32, so this precision covers the widest micro-panels
// in the tests below.
const Precision f8 = Precision::f8f143(-3);

ElementOrder amp(AmpOrder role) {
    return ElementOrder::amp(role);
}
ElementOrder matrix(std::uint16_t rb, std::uint16_t cb) {
    return ElementOrder::block_major(BlockMajorOrder::matrix(rb, cb));
}
// The block sizes are those of the matrix after transposition: rb counts columns of the stored box
// and cb counts its rows. block_units swaps them for the same reason.
ElementOrder transposed_matrix(std::uint16_t rb, std::uint16_t cb) {
    return ElementOrder::block_major(BlockMajorOrder::transposed_matrix(rb, cb));
}

// 32 bytes hold 32 one-byte, 16 two-byte or 8 four-byte elements. The argument of f8f143 must not
// influence the result.
TEST(ShardLayout, MicroDimensionIs32BytesInEveryPrecision) {
    EXPECT_EQ(amp_micro_dimension(Precision::f8f143(0)), 32u);
    EXPECT_EQ(amp_micro_dimension(Precision::f8f143(-7)), 32u);
    EXPECT_EQ(amp_micro_dimension(f16), 16u);
    EXPECT_EQ(amp_micro_dimension(f32), 8u);
}

// Only precision, order and extents vary between shards. The tensor shape stays empty, so the byte
// counts asserted below can come only from the extents and the element size.
low::LowShard shard_of(Precision precision, ElementOrder order, TensorRegion extents) {
    Layout layout = Layout::row_major(TensorTiling::replicated(1));
    layout.order = std::move(order);
    return low::LowShard{.id = low::LowShardId(0),
                         .tile = 0,
                         .tensor_type = TensorType(TensorShape(), precision, std::move(layout)),
                         .extents = std::move(extents),
                         .definition = low::ShardDefinition::Staging{}};
}

// Extents are written as {axis, start, end, physical_end}. The first case stores 8 - 4 = 4 by 32
// elements of 2 bytes, which is 256 bytes, although only 2 by 20 elements lie before the ends.
TEST(ShardLayout, StorageBytesOfTheStoredBox) {
    // Padding is stored; the order does not matter.
    EXPECT_EQ(
        shard_storage_bytes(shard_of(f16, amp(AmpOrder::Left), {{0, 4, 6, 8}, {1, 0, 20, 32}})),
        256u);
    // Without axes the product of widths is empty and counts as 1, so a rank-0 shard still stores
    // one 4-byte element.
    EXPECT_EQ(shard_storage_bytes(shard_of(f32, ElementOrder::row_major(), {})), 4u);
    EXPECT_EQ(
        shard_storage_bytes(shard_of(f32, ElementOrder::row_major(), {{0, 3, 3, 3}, {1, 0, 9, 9}})),
        0u);
    // 65535 * 65537 is 2^32 - 1, the largest size that still fits the 32-bit result.
    EXPECT_EQ(shard_storage_bytes(
                  shard_of(f8, matrix(32, 16), {{0, 0, 65535, 65535}, {1, 0, 65537, 65537}})),
              4'294'967'295u);
    // The element count 2^31 fits in 32 bits, but two bytes per element make it exactly 2^32. The
    // limit therefore has to be applied after multiplying by the element size.
    EXPECT_EQ(shard_storage_bytes(shard_of(f16, ElementOrder::row_major(),
                                           {{0, 0, 65536, 65536}, {1, 0, 32768, 32768}})),
              std::unexpected(StorageError(StorageError::Overflow{})));
    // Here the product of the widths exceeds even 64 bits, so overflow must be noticed during the
    // multiplication and not just by comparing the final value.
    constexpr std::uint32_t wide = std::numeric_limits<std::uint32_t>::max();
    EXPECT_EQ(shard_storage_bytes(shard_of(f8, ElementOrder::row_major(),
                                           {{0, 0, wide, wide}, {1, 0, wide, wide}, {2, 0, 4, 4}})),
              std::unexpected(StorageError(StorageError::Overflow{})));
    // The physical end 4 lies before the start 5. An unsigned subtraction would wrap to a huge
    // width, so this must be reported as InvalidView.
    EXPECT_EQ(shard_storage_bytes(shard_of(f8, ElementOrder::row_major(), {{0, 5, 5, 4}})),
              std::unexpected(StorageError(StorageError::InvalidView{})));
}

TEST(ShardLayout, RowMajorEncodingAndDecoding) {
    // The last axis runs fastest: 1 * 12 + 2 * 4 + 3 = 23.
    EXPECT_EQ(encode_row_major(Widths{2, 3, 4}, Widths{1, 2, 3}), 23u);
    EXPECT_EQ(encode_row_major(Widths{}, Widths{}), 0u);
    // The shorter list decides the pairs.
    EXPECT_EQ(encode_row_major(Widths{2, 3, 4}, Widths{1}), 1u);
    // Coordinate 3 is one past the last valid coordinate of width 3. Without the check it would
    // alias the element {2, 0}.
    EXPECT_EQ(encode_row_major(Widths{2, 3}, Widths{1, 3}),
              std::unexpected(StorageError(StorageError::InvalidView{})));
    // Each coordinate is inside its width, yet the index 2 * (2^32 - 1)^2 needs more than 64 bits,
    // so valid input can still end in Overflow.
    constexpr std::uint32_t wide = std::numeric_limits<std::uint32_t>::max();
    EXPECT_EQ(encode_row_major(Widths{wide, wide, wide}, Widths{2, 0, 0}),
              std::unexpected(StorageError(StorageError::Overflow{})));

    // The fill value 99 is no valid coordinate here, so an entry that decoding failed to write
    // would show up in the comparison.
    Widths output(3, 99);
    decode_row_major(Widths{2, 3, 4}, 23, output);
    EXPECT_EQ(output, (Widths{1, 2, 3}));
    // What lies beyond the box is dropped.
    decode_row_major(Widths{2, 3, 4}, 24 + 23, output);
    EXPECT_EQ(output, (Widths{1, 2, 3}));
    // Decoding divides by the widths, so a zero width breaks a precondition. It raises an
    // invariant violation instead of returning a StorageError.
    EXPECT_THROW(decode_row_major(Widths{2, 0, 4}, 5, output), support::InvariantViolation);
}

TEST(ShardLayout, IndexesOfWorkedElements) {
    struct Case {
        std::string name;
        ElementOrder order;
        Precision precision;
        Widths widths;
        Widths coordinates;
        std::uint64_t index;
    };
    // Transposed right shows the block walk: m is 8, and element (20, 3) is row 3, column 20 of
    // the transposed matrix. It lies in the second block column, after two blocks of 128 elements,
    // at 4 * 8 + 3 inside its block: 256 + 35 = 291. Block-major (40, 20) lies in block 3 of 512
    // elements, at 4 * 16 + 8 = 72 inside: 1536 + 72 = 1608. The transposed block-major case swaps
    // widths and coordinates, so it must give the same 1608.
    const std::vector<Case> cases = {
        {"row-major", ElementOrder::row_major(), f16, {2, 3, 4}, {1, 2, 3}, 23},
        {"row-major rank 0", ElementOrder::row_major(), f16, {}, {}, 0},
        {"left", amp(AmpOrder::Left), f32, {2, 16}, {1, 9}, 25},
        {"transposed left", amp(AmpOrder::TransposedLeft), f16, {16, 3}, {5, 2}, 37},
        {"output", amp(AmpOrder::Output), f32, {2, 16}, {1, 8}, 18},
        {"transposed output", amp(AmpOrder::TransposedOutput), f8, {16, 3}, {8, 1}, 18},
        {"transposed right", amp(AmpOrder::TransposedRight), f32, {32, 16}, {20, 3}, 291},
        {"block-major", matrix(32, 16), f16, {64, 32}, {40, 20}, 1608},
        {"transposed block-major", transposed_matrix(32, 16), f16, {32, 64}, {20, 40}, 1608},
        {"left folds leading axes", amp(AmpOrder::Left), f16, {2, 3, 32}, {1, 2, 20}, 180},
        {"transposed left stacks", amp(AmpOrder::TransposedLeft), f16, {2, 16, 3}, {1, 5, 2}, 85},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(physical_index_for(c.order, c.precision, c.widths, c.coordinates), c.index)
            << c.name;
    }
}

TEST(ShardLayout, OutputInterleavesColumnPairsOfBothHalves) {
    // Entry k is the stored position of column k. Column 8 is pair 4, the first pair of the upper
    // half, and lands at 2 * (0 * 2 + 1) + 0 = 2, right behind columns 0 and 1.
    const std::vector<std::uint64_t> expected = {0, 1, 4, 5, 8,  9,  12, 13,
                                                 2, 3, 6, 7, 10, 11, 14, 15};
    for (std::uint32_t column = 0; column < 16; ++column) {
        // With a single row and a single column group, the index is the position within the group
        // and nothing else.
        EXPECT_EQ(physical_index_for(amp(AmpOrder::Output), f16, Widths{1, 16}, Widths{0, column}),
                  expected[column])
            << "column " << column;
    }
}

TEST(ShardLayout, ErrorsByCause) {
    const StorageError invalid_view = StorageError::InvalidView{};
    const StorageError rank = StorageError::MatrixRank{};
    // Errors for the transposed roles name the untransposed one, so the TransposedLeft cases also
    // expect Left and the TransposedOutput cases expect Output.
    const StorageError left_block = StorageError::AmpBlock{AmpOrder::Left};
    const StorageError output_block = StorageError::AmpBlock{AmpOrder::Output};
    const StorageError overflow = StorageError::Overflow{};
    struct Case {
        std::string name;
        ElementOrder order;
        Precision precision;
        Widths widths;
        Widths coordinates;
        StorageError error;
    };
    // Some rows break two rules to fix which error wins: with widths {2, 24} and coordinate 2, the
    // coordinate is reported before the block shape. Others isolate one rule: 48 rows divide by a
    // row block of 24, so only the micro dimension 16 can refuse it. A coordinate outside a
    // block-major matrix yields BlockMajorBlock, not InvalidView. In the last row the folded row
    // count 65536 * 65536 = 2^32 no longer fits 32 bits.
    const std::vector<Case> cases = {
        {"matrix order on rank 1", amp(AmpOrder::Left), f16, {32}, {0}, rank},
        {"block-major on rank 0", matrix(16, 16), f16, {}, {}, rank},
        {"fewer coordinates than axes", amp(AmpOrder::Left), f16, {2, 16}, {1}, invalid_view},
        {"leading coordinate outside",
         amp(AmpOrder::Left),
         f16,
         {2, 2, 16},
         {2, 0, 0},
         invalid_view},
        {"left columns", amp(AmpOrder::Left), f16, {2, 24}, {0, 0}, left_block},
        {"transposed left rows", amp(AmpOrder::TransposedLeft), f32, {12, 3}, {0, 0}, left_block},
        {"output columns", amp(AmpOrder::Output), f16, {2, 8}, {0, 0}, output_block},
        {"transposed output rows",
         amp(AmpOrder::TransposedOutput),
         f16,
         {8, 3},
         {0, 0},
         output_block},
        {"coordinate before block shape", amp(AmpOrder::Left), f16, {2, 24}, {2, 0}, invalid_view},
        {"transposed right rows",
         amp(AmpOrder::TransposedRight),
         f16,
         {8, 16},
         {0, 0},
         invalid_view},
        {"transposed right columns",
         amp(AmpOrder::TransposedRight),
         f16,
         {16, 8},
         {0, 0},
         invalid_view},
        {"block-major zero row block",
         matrix(0, 16),
         f16,
         {32, 32},
         {0, 0},
         StorageError::BlockMajorBlock{BlockMajorOrder::matrix(0, 16)}},
        {"block-major row block not a micro multiple",
         matrix(24, 16),
         f16,
         {48, 32},
         {0, 0},
         StorageError::BlockMajorBlock{BlockMajorOrder::matrix(24, 16)}},
        {"block-major coordinate outside",
         matrix(16, 16),
         f16,
         {32, 32},
         {32, 0},
         StorageError::BlockMajorBlock{BlockMajorOrder::matrix(16, 16)}},
        {"transposed block-major names the matrix order",
         transposed_matrix(32, 16),
         f16,
         {32, 48},
         {0, 0},
         StorageError::BlockMajorBlock{BlockMajorOrder::matrix(32, 16)}},
        {"folded rows overflow", amp(AmpOrder::Left), f16, {65536, 65536, 16}, {0, 0, 0}, overflow},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(physical_index_for(c.order, c.precision, c.widths, c.coordinates),
                  std::unexpected(c.error))
            << c.name;
    }
    // In-matrix maps called directly with more than 2^32 elements.
    constexpr std::uint32_t wide = std::numeric_limits<std::uint32_t>::max();
    // wide - 7 is 2^32 - 8, a multiple of the micro dimension 8, so the shape is accepted. The
    // requested element is the last of the matrix, whose index does not fit the 32-bit result.
    EXPECT_EQ(amp_matrix_index(AmpOrder::Left, f32, wide, wide - 7, wide - 1, wide - 8),
              std::unexpected(overflow));
}

// The dimensions an order needs: rows and columns must be multiples of these.
std::pair<std::uint32_t, std::uint32_t> block_units(const ElementOrder& order,
                                                    Precision precision) {
    const std::uint32_t m = amp_micro_dimension(precision);
    if (const auto block = order.block_major_order()) {
        if (block->kind == BlockMajorOrder::Kind::Matrix)
            return {block->row_block, block->column_block};
        // A transposed order applies its row block to the columns of the box and its column block
        // to the rows.
        return {block->column_block, block->row_block};
    }
    if (const auto role = order.amp_order()) {
        switch (*role) {
            case AmpOrder::Left:
                return {1, m};
            case AmpOrder::TransposedLeft:
                return {m, 1};
            case AmpOrder::Output:
                return {1, 16};
            case AmpOrder::TransposedOutput:
                return {16, 1};
            case AmpOrder::TransposedRight:
                // TransposedRight constrains both axes, because the right operand's blocks of m
                // rows by 16 columns appear here with rows and columns exchanged.
                return {16, m};
        }
    }
    return {1, 1};
}

// Indexes below the element count that never repeat must fill the whole box, so range and
// uniqueness together prove a bijection without a final scan of the seen flags.
TEST(ShardLayout, EveryOrderIsABijectionThatCoordinatesInvert) {
    for (const Precision precision : {f8, f16, f32}) {
        // Block sizes are 16-bit in the order factories, hence the narrowing casts; the values
        // used here reach at most 64.
        const std::uint16_t m = static_cast<std::uint16_t>(amp_micro_dimension(precision));
        const std::vector<ElementOrder> orders = {
            ElementOrder::row_major(),
            amp(AmpOrder::Left),
            amp(AmpOrder::TransposedLeft),
            amp(AmpOrder::Output),
            amp(AmpOrder::TransposedOutput),
            amp(AmpOrder::TransposedRight),
            matrix(m, 16),
            matrix(static_cast<std::uint16_t>(2 * m), 4),
            transposed_matrix(m, 16),
            transposed_matrix(static_cast<std::uint16_t>(2 * m), 4),
        };
        for (const ElementOrder& order : orders) {
            const auto [row_unit, column_unit] = block_units(order, precision);
            // No, one and two leading axes exercise both treatments of them: folded into the rows
            // for Left and Output, stacked as whole matrices for the other matrix orders.
            for (const Widths& leading : {Widths{}, Widths{3}, Widths{2, 2}}) {
                for (const std::uint32_t row_blocks : {1u, 2u}) {
                    Widths widths = leading;
                    // An axis with a block unit gets one or two blocks, and a unit of 1 gets a few
                    // extra elements so that the axis is not trivially short. Left in F16 is tried
                    // with 3 rows by 32 columns, then with 4 rows by 16 columns.
                    widths.push_back(row_unit * row_blocks + (row_unit == 1 ? 2 : 0));
                    widths.push_back(column_unit * (3 - row_blocks) + (column_unit == 1 ? 1 : 0));
                    const std::string label =
                        fmt::format("{} {} {}", order, precision, fmt::join(widths, "x"));
                    std::uint64_t count = 1;
                    for (const std::uint32_t width : widths) count *= width;

                    std::vector<bool> seen(count, false);
                    Widths coordinates(widths.size());
                    for (std::uint64_t element = 0; element < count; ++element) {
                        decode_row_major(widths, element, coordinates);
                        const auto index =
                            physical_index_for(order, precision, widths, coordinates);
                        ASSERT_TRUE(index.has_value()) << label;
                        // The checks must stop the test here, since the index is used as a
                        // subscript of the seen flags on the next lines.
                        ASSERT_LT(*index, count) << label;
                        ASSERT_FALSE(seen[*index]) << label;
                        seen[*index] = true;
                        ASSERT_EQ(physical_coordinates_for(order, precision, widths, *index),
                                  coordinates)
                            << label << " element " << element;
                    }
                }
            }
        }
    }
}

// The inverse maps refuse the same block shapes as the forward maps, with the same errors. Zero
// dimensions are different: they violate a precondition and throw.
TEST(ShardLayout, InverseMapsRejectBlockShapesAndStopOnZeroDimensions) {
    EXPECT_EQ(amp_matrix_coordinates(AmpOrder::TransposedLeft, f16, 24, 3, 0),
              std::unexpected(StorageError(StorageError::AmpBlock{AmpOrder::Left})));
    EXPECT_EQ(right_matrix_coordinates(f16, 16, 24, 0),
              std::unexpected(StorageError(StorageError::InvalidView{})));
    // 48 is divisible by both 24 and 16, so it is the row block of 24, not a multiple of the micro
    // dimension 16, that causes the error.
    EXPECT_EQ(
        block_major_matrix_coordinates(BlockMajorOrder::transposed_matrix(24, 16), f16, 48, 48, 0),
        std::unexpected(
            StorageError(StorageError::BlockMajorBlock{BlockMajorOrder::matrix(24, 16)})));
    EXPECT_EQ(physical_coordinates_for(amp(AmpOrder::Output), f16, Widths{16}, 0),
              std::unexpected(StorageError(StorageError::MatrixRank{})));

    // Zero is a multiple of every block size, so a divisibility check alone would let such a
    // matrix through to the divisions.
    EXPECT_THROW((void)amp_matrix_coordinates(AmpOrder::Left, f16, 0, 16, 0),
                 support::InvariantViolation);
    EXPECT_THROW((void)right_matrix_coordinates(f16, 16, 0, 0), support::InvariantViolation);
    EXPECT_THROW(
        (void)block_major_matrix_coordinates(BlockMajorOrder::matrix(16, 16), f16, 16, 0, 0),
        support::InvariantViolation);
    // The zero sits in a leading axis while the matrix itself is well formed, once for an order
    // that folds leading axes and once for one that stacks matrices.
    EXPECT_THROW((void)physical_coordinates_for(amp(AmpOrder::Left), f16, Widths{0, 2, 16}, 0),
                 support::InvariantViolation);
    EXPECT_THROW((void)physical_coordinates_for(matrix(16, 16), f16, Widths{0, 16, 16}, 0),
                 support::InvariantViolation);
}

TEST(IndexTerms, SumToThePhysicalIndexOfEveryElementOfEveryOrder) {
    const std::vector<ElementOrder> orders = {
        ElementOrder::row_major(),
        ElementOrder::amp(AmpOrder::Left),
        ElementOrder::amp(AmpOrder::TransposedLeft),
        ElementOrder::amp(AmpOrder::TransposedRight),
        ElementOrder::amp(AmpOrder::Output),
        ElementOrder::amp(AmpOrder::TransposedOutput),
        ElementOrder::block_major(BlockMajorOrder::matrix(32, 16)),
        ElementOrder::block_major(BlockMajorOrder::transposed_matrix(16, 32)),
    };
    // Not every box suits every order: the rank-1 box fits RowMajor alone, and 16 rows cannot hold
    // a 32-row block. Such pairs are skipped by the break in the element loop.
    const std::vector<Widths> boxes = {{64, 32}, {3, 32, 64}, {2, 2, 16, 48}, {96}};
    std::size_t checked = 0;
    for (const Precision precision : {Precision::f16(), Precision::f32(), Precision::f8f143(0)}) {
        for (const ElementOrder& order : orders) {
            for (const Widths& widths : boxes) {
                const auto terms = IndexTerms::create(order, precision, widths);
                Widths coordinates(widths.size(), 0);
                std::uint64_t elements = 1;
                for (const std::uint32_t width : widths) elements *= width;
                for (std::uint64_t element = 0; element < elements; ++element) {
                    decode_row_major(widths, element, coordinates);
                    const auto index = physical_index_for(order, precision, widths, coordinates);
                    // Whether the blocks fit does not depend on the element, so an unsuitable box
                    // already fails at its first one. Terms are required only after this point,
                    // because they may be absent for such a box.
                    if (!index) break;
                    ASSERT_TRUE(terms.has_value());
                    std::uint64_t sum = 0;
                    for (std::size_t axis = 0; axis < widths.size(); ++axis)
                        sum += terms->term(axis, coordinates[axis]);
                    ASSERT_EQ(sum, *index) << support::debug_form(order) << " element " << element;
                    ++checked;
                }
            }
        }
    }
    // Skipped boxes make no assertions, so this lower bound keeps the test from passing with
    // hardly any element compared.
    EXPECT_GT(checked, 100000u);
}

// Lines of terms, worked out a period at a time, against the term of every
// coordinate: every order and axis, steps below, at and above the periods,
// block sizes that are not multiples of the micro-panel width, and lines
// whose coordinates wrap around 2^32.
TEST(IndexTerms, LinesEqualTheTermOfEveryCoordinate) {
    const std::vector<ElementOrder> orders = {
        ElementOrder::row_major(),
        ElementOrder::amp(AmpOrder::Left),
        ElementOrder::amp(AmpOrder::TransposedLeft),
        ElementOrder::amp(AmpOrder::TransposedRight),
        ElementOrder::amp(AmpOrder::Output),
        ElementOrder::amp(AmpOrder::TransposedOutput),
        ElementOrder::block_major(BlockMajorOrder::matrix(32, 16)),
        ElementOrder::block_major(BlockMajorOrder::matrix(12, 176)),
        ElementOrder::block_major(BlockMajorOrder::transposed_matrix(128, 16)),
        ElementOrder::block_major(BlockMajorOrder::transposed_matrix(208, 24)),
    };
    const std::vector<Widths> boxes = {{64, 32}, {3, 384, 1024}, {2, 2, 176, 48}};
    // The last start is 2^32 - 6, so with step 1 the coordinate wraps to 0 after six entries. Many
    // other lines run past the width of their axis; the test demands only that both ways of
    // computing a term agree there, not that the term belongs to a stored element.
    const std::vector<std::uint32_t> starts = {0, 1, 7, 13, 16, 100, 4294967290u};
    const std::vector<std::uint32_t> steps = {1, 2, 3, 8, 16, 33, 128};
    std::size_t checked = 0;
    for (const Precision precision : {Precision::f16(), Precision::f32(), Precision::f8f143(0)}) {
        for (const ElementOrder& order : orders) {
            for (const Widths& widths : boxes) {
                const auto terms = IndexTerms::create(order, precision, widths);
                // Terms must exist for every pair here, even where the blocks do not divide the
                // box, such as 12-row blocks in 64 rows.
                ASSERT_TRUE(terms.has_value()) << support::debug_form(order);
                for (std::size_t axis = 0; axis < widths.size(); ++axis) {
                    for (const std::uint32_t start : starts) {
                        for (const std::uint32_t step : steps) {
                            std::vector<std::uint64_t> line(300);
                            terms->line(axis, start, step, line);
                            std::uint32_t coordinate = start;
                            // The unsigned addition wraps modulo 2^32, which is the arithmetic
                            // that line promises for its coordinates.
                            for (std::size_t k = 0; k < line.size(); ++k, coordinate += step) {
                                ASSERT_EQ(line[k], terms->term(axis, coordinate))
                                    << support::debug_form(order) << " axis " << axis << " start "
                                    << start << " step " << step << " entry " << k;
                                ++checked;
                            }
                        }
                    }
                }
            }
        }
    }
    // Nothing is skipped in this test: 3 precisions, 10 orders, 9 axes over the three boxes, 49
    // pairs of start and step and 300 entries give 3,969,000 comparisons.
    EXPECT_GT(checked, 1000000u);
}

}  // namespace
}  // namespace zelk::codegen::storage
