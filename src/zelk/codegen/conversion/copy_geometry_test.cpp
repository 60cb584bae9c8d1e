/*
 * Checks that the copies derived for a tensor piece carry its elements from one shard storage to
 * another, under both copy modes. Most expected copies are written out by hand from byte offsets;
 * random pieces are judged instead by replaying the copies on simulated storages or by comparison
 * with a plain block-by-block derivation. The functions that choose block dimensions, locate
 * blocks and compare origins are tested on their own as well, since the copy lists rest on them.
 * Random cases use fixed seeds, so a failing piece comes back on the next run. The last test
 * carries one workspace through all its pieces, so copy lists kept for earlier pieces take part in
 * the comparison.
 */
#include "zelk/codegen/conversion/copy_geometry.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <random>
#include <span>
#include <utility>
#include <vector>

#include "zelk/codegen/conversion/copy_replay.hpp"
#include "zelk/codegen/conversion/reference_planning.hpp"
#include "zelk/codegen/graph/test_printing.hpp"
#include "zelk/codegen/layout/test_precisions.hpp"

namespace zelk::codegen {
namespace {

using Geometries = std::vector<CopyGeometry>;
using Result = std::expected<Geometries, ConversionGeometryError>;

// One byte per element, against two for F16 and four for F32, so four columns are needed to fill a
// 4-byte word.
const Precision f8 = Precision::f8f143(2);
const ElementOrder row_major = ElementOrder::row_major();

ElementOrder amp(AmpOrder role) {
    return ElementOrder::amp(role);
}
ElementOrder matrix(std::uint16_t rb, std::uint16_t cb) {
    return ElementOrder::block_major(BlockMajorOrder::matrix(rb, cb));
}
ElementOrder transposed_matrix(std::uint16_t rb, std::uint16_t cb) {
    return ElementOrder::block_major(BlockMajorOrder::transposed_matrix(rb, cb));
}

// A box without padding: [start, end) on axis 0, 1, ...
TensorRegion box(std::initializer_list<std::pair<std::uint32_t, std::uint32_t>> bounds) {
    // The result is dereferenced without a check, so the bounds must be ones that logical_bounds
    // accepts. Axis numbers follow the position in the list, which is why a box with other numbers
    // or with padding is spelled out as a TensorRegion instead.
    return *TensorRegion::logical_bounds(bounds);
}

// Arguments stand in the member order of CopyGeometry, which the braces fill by position. The axes
// pair is half-open: {1, 2} is a row along axis 1 alone, and {0, 2} a row whose blocks extend
// along axes 0 and 1. Strides are bytes from the start of one row to the start of the next.
CopyGeometry rows(std::uint32_t source_offset, std::uint32_t destination_offset,
                  std::pair<std::uint16_t, std::uint16_t> contiguous_axes,
                  std::optional<std::uint16_t> repeated_axis, std::uint32_t count,
                  std::uint32_t row_bytes, std::uint32_t source_stride,
                  std::uint32_t destination_stride) {
    return {source_offset, destination_offset, contiguous_axes, repeated_axis,
            count,         row_bytes,          source_stride,   destination_stride};
}
// A lone row names no repeated axis and has its own length as both strides. Expected lists are
// compared member by member, so a single row written any other way would differ from the derived
// one.
CopyGeometry one_row(std::uint32_t source_offset, std::uint32_t destination_offset,
                     std::pair<std::uint16_t, std::uint16_t> contiguous_axes,
                     std::uint32_t row_bytes) {
    return rows(source_offset, destination_offset, contiguous_axes, std::nullopt, 1, row_bytes,
                row_bytes, row_bytes);
}

// Held as an unexpected rather than as a full result, so that the one constant compares with
// results of different value types: copy lists, block dimensions and storage blocks.
const std::unexpected<ConversionGeometryError> unsupported(ConversionGeometryError::Unsupported{});

// One call of `copy_geometries` with its expected result; successes are also
// replayed on simulated storages.
struct CopyCase {
    const char* name;
    Precision precision;
    ElementOrder source_order;
    ElementOrder destination_order;
    TensorRegion source_storage;
    TensorRegion destination_storage;
    // Absolute tensor coordinates, as are both storages; a destination that holds just the piece
    // therefore repeats the piece's bounds instead of starting at zero.
    TensorRegion region;
    bool local;
    bool logical;
    // Absent: any success, checked by replay alone.
    std::optional<Result> expected;
};

// A failed ASSERT leaves this function but not the loop that calls it, so the remaining cases of a
// table still run and report under their own names.
void run(const CopyCase& c) {
    SCOPED_TRACE(c.name);
    const Result result =
        copy_geometries(c.precision, c.source_order, c.destination_order, c.source_storage,
                        c.destination_storage, c.region, c.local, c.logical);
    // With an expected list the comparison is exact, including the order of the copies. Without
    // one, a refusal still fails the case, and the replay below judges the rest.
    if (c.expected)
        ASSERT_EQ(result, *c.expected);
    else
        ASSERT_TRUE(result.has_value()) << support::debug_form(result.error());
    // An expected error has no copies to replay.
    if (!result) return;
    for (const CopyGeometry& copy : *result) copy_replay::expect_geometry_invariants(copy);
    copy_replay::expect_copies_move_region(c.precision, {c.source_order, c.source_storage},
                                           {c.destination_order, c.destination_storage}, c.region,
                                           *result);
}

TEST(CopyGeometries, PhysicalRowSegmentsMergeGroupAndSplit) {
    // Offsets follow from the element size. In the first case column 4 of an F16 row lies at 4 * 2
    // = 8 bytes, source rows are 16 bytes apart and destination rows 8, so four rows form one
    // strided copy. Three-wide F16 rows take 6 bytes: two merge into 12, which is whole words,
    // while three make 18, which is not. A start at column 1 gives offset 2, off the 4-byte grid;
    // column 2 gives 4.
    const CopyCase cases[] = {
        {"remote column half of an F16 [4, 8]", f16, row_major, row_major, box({{0, 4}, {0, 8}}),
         box({{0, 4}, {4, 8}}), box({{0, 4}, {4, 8}}), false, false,
         Geometries{rows(8, 0, {1, 2}, 0, 4, 8, 16, 8)}},
        {"local group of 32 bytes in 8-byte rows stays whole", f16, row_major, row_major,
         box({{0, 4}, {0, 8}}), box({{0, 4}, {0, 4}}), box({{0, 4}, {0, 4}}), true, false,
         Geometries{rows(0, 0, {1, 2}, 0, 4, 8, 16, 8)}},
        {"local 12-byte rows split", f32, row_major, row_major, box({{0, 2}, {0, 6}}),
         box({{0, 2}, {0, 3}}), box({{0, 2}, {0, 3}}), true, false,
         Geometries{one_row(0, 0, {1, 2}, 12), one_row(24, 12, {1, 2}, 12)}},
        {"remote 12-byte rows stay one copy", f32, row_major, row_major, box({{0, 2}, {0, 6}}),
         box({{0, 2}, {3, 6}}), box({{0, 2}, {3, 6}}), false, false,
         Geometries{rows(12, 0, {1, 2}, 0, 2, 12, 24, 12)}},
        {"whole rows merge into one run", f16, row_major, row_major, box({{0, 4}, {0, 8}}),
         box({{2, 4}, {0, 8}}), box({{2, 4}, {0, 8}}), false, false,
         Geometries{one_row(32, 0, {1, 2}, 32)}},
        {"rows three elements wide merge between storages three wide", f16, row_major, row_major,
         box({{0, 2}, {0, 3}}), box({{0, 2}, {0, 3}}), box({{0, 2}, {0, 3}}), false, false,
         Geometries{one_row(0, 0, {1, 2}, 12)}},
        {"an odd row count of three-wide rows is not whole words", f16, row_major, row_major,
         box({{0, 3}, {0, 3}}), box({{0, 3}, {0, 3}}), box({{0, 3}, {0, 3}}), false, false,
         unsupported},
        {"three-wide rows inside wider storage do not merge", f16, row_major, row_major,
         box({{0, 2}, {0, 8}}), box({{0, 2}, {0, 3}}), box({{0, 2}, {0, 3}}), false, false,
         unsupported},
        {"a row-major piece may start at any column, but here off the word grid", f16, row_major,
         row_major, box({{0, 2}, {0, 8}}), box({{0, 2}, {1, 5}}), box({{0, 2}, {1, 5}}), false,
         false, unsupported},
        {"the same piece one column on starts on a word", f16, row_major, row_major,
         box({{0, 2}, {0, 8}}), box({{0, 2}, {2, 6}}), box({{0, 2}, {2, 6}}), false, false,
         Geometries{rows(4, 0, {1, 2}, 0, 2, 8, 16, 8)}},
        {"a group ends where the step changes axis", f32, row_major, row_major,
         box({{0, 2}, {0, 2}, {0, 8}}), box({{0, 2}, {0, 2}, {0, 4}}),
         box({{0, 2}, {0, 2}, {0, 4}}), false, false,
         Geometries{rows(0, 0, {2, 3}, 1, 2, 16, 32, 16), rows(64, 32, {2, 3}, 1, 2, 16, 32, 16)}},
        {"transposed right units of 16 rows by m columns", f16, amp(AmpOrder::TransposedRight),
         amp(AmpOrder::TransposedRight), box({{0, 32}, {0, 16}}), box({{16, 32}, {0, 16}}),
         box({{16, 32}, {0, 16}}), false, false, Geometries{one_row(512, 0, {0, 2}, 512)}},
        {"transposed right rows off the 16-row grid", f16, amp(AmpOrder::TransposedRight),
         amp(AmpOrder::TransposedRight), box({{0, 32}, {0, 16}}), box({{8, 24}, {0, 16}}),
         box({{8, 24}, {0, 16}}), false, false, unsupported},
        {"a piece without elements has nothing to copy", f16, row_major, row_major,
         box({{0, 2}, {0, 4}}), box({{1, 1}, {0, 4}}), box({{1, 1}, {0, 4}}), false, false,
         Geometries{}},
    };
    // In the three-axis case the source rows lie at 0, 32, 64 and 96, evenly spaced. The step from
    // block (0, 1) to (1, 0) still ends the group, because one coordinate grows while another
    // shrinks, so two copies of two rows are expected.
    for (const CopyCase& c : cases) run(c);
}

TEST(CopyGeometries, LogicalRunsBetweenOrders) {
    // Into Left, a 32-column F16 row is cut into two runs of 16 columns, 32 bytes each. They are
    // 32 bytes apart in the source but 64 in the destination, where both rows of a panel come
    // before the next panel. Row 0 thus becomes one copy of two rows, and row 1 starts at source
    // 64 and destination 32. Into Output, pairs 0 to 3 land at 0, 8, 16 and 24, and pairs 4 to 7
    // fill the gaps from 4 on.
    const CopyCase cases[] = {
        {"row-major into Left micro-panels", f16, row_major, amp(AmpOrder::Left),
         box({{0, 2}, {0, 32}}), box({{0, 2}, {0, 32}}), box({{0, 2}, {0, 32}}), false, true,
         Geometries{rows(0, 0, {1, 2}, 1, 2, 32, 32, 64), rows(64, 32, {1, 2}, 1, 2, 32, 32, 64)}},
        // The output order permutes column pairs: the fifth pair lies below the
        // fourth in the destination, which ends the first group.
        {"row-major into Output column pairs", f16, row_major, amp(AmpOrder::Output),
         box({{0, 1}, {0, 16}}), box({{0, 1}, {0, 16}}), box({{0, 1}, {0, 16}}), false, true,
         Geometries{rows(0, 0, {1, 2}, 1, 4, 4, 4, 8), rows(16, 4, {1, 2}, 1, 4, 4, 4, 8)}},
        {"block-major orders of one kind share m-row panels", f16, matrix(16, 16), matrix(32, 24),
         box({{0, 32}, {0, 48}}), box({{0, 32}, {0, 48}}), box({{0, 32}, {0, 48}}), false, true,
         std::nullopt},
        {"F32 moves single elements between block-major kinds", f32, matrix(8, 16),
         transposed_matrix(8, 16), box({{0, 16}, {0, 16}}), box({{0, 16}, {0, 16}}),
         box({{0, 8}, {0, 8}}), false, true, std::nullopt},
        {"physical mode needs one order, before any block is located", f16, row_major,
         amp(AmpOrder::Left), box({{0, 32}}), box({{0, 32}}), box({{0, 32}}), false, false,
         unsupported},
        {"storages of another rank", f16, row_major, row_major, box({{0, 4}}),
         box({{0, 1}, {0, 4}}), box({{0, 4}}), false, true, unsupported},
        {"a one-axis piece in a matrix order", f16, amp(AmpOrder::Left), amp(AmpOrder::Left),
         box({{0, 32}}), box({{0, 16}}), box({{0, 16}}), false, false,
         std::unexpected(ConversionGeometryError(storage::StorageError::MatrixRank{}))},
    };
    // Cases without an expected list depend on how the blocks of two orders interleave; they must
    // succeed, and the replay then decides whether the bytes arrive where they belong.
    for (const CopyCase& c : cases) run(c);
}

TEST(CopyGeometries, LocalGroupsSplitAboveTheStridedCopyLimit) {
    // One table serves both ways of listing: the number of copies expected when rows are split is
    // also the count that split_copy_count must give for the unsplit list.
    struct SplitCase {
        Precision precision;
        std::uint32_t rows;
        // Twice the piece's columns in all cases, so that source rows keep a gap between them.
        // Without the gap the rows would merge into one run and there would be nothing to split.
        std::uint32_t source_columns;
        std::uint32_t piece_columns;
        bool local;
        std::size_t geometries;
    };
    // Both limits are met from each side: 64 rows of 8 bytes make exactly 512 and stay whole, and
    // 65 make 520 and split. Rows of 12 bytes split when local although 12 is a multiple of the
    // 4-byte word, because the strided local copy needs multiples of 8.
    const SplitCase cases[] = {
        {f16, 64, 8, 4, true, 1},      // 64 rows of 8 bytes: 512 bytes
        {f16, 65, 8, 4, true, 65},     // 520 bytes
        {f16, 1, 1024, 512, true, 1},  // one row, whatever its length
        {f32, 100, 6, 3, false, 1},    // remote rows are never split
        {f32, 100, 6, 3, true, 100},   // 12-byte rows are not whole 8-byte words
    };
    for (const SplitCase& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.rows << " rows, local " << c.local);
        // Also serves as the destination storage, which therefore holds the rows packed without
        // gaps.
        const TensorRegion piece = box({{0, c.rows}, {0, c.piece_columns}});
        const Result result = copy_geometries(c.precision, row_major, row_major,
                                              box({{0, c.rows}, {0, c.source_columns}}), piece,
                                              piece, c.local, false);
        ASSERT_TRUE(result.has_value());
        EXPECT_EQ(result->size(), c.geometries);
        // Splitting must not change what is moved, so the split and the unsplit lists go through
        // the same replay.
        for (const CopyGeometry& copy : *result) copy_replay::expect_geometry_invariants(copy);
        copy_replay::expect_copies_move_region(
            c.precision, {row_major, box({{0, c.rows}, {0, c.source_columns}})}, {row_major, piece},
            piece, *result);
        // Listed whole, the group stays one copy that counts as its rows.
        CopyWorkspace whole;
        // Must be set before the call, which reads it from the workspace to decide how local rows
        // are listed.
        whole.local_rows = LocalRows::Whole;
        const auto kept_whole =
            workspace_copy_geometries(c.precision, row_major, row_major,
                                      box({{0, c.rows}, {0, c.source_columns}}), piece, piece,
                                      c.local, false, whole);
        ASSERT_TRUE(kept_whole.has_value());
        // One copy in all five cases, including those that list 65 or 100 copies when split.
        EXPECT_EQ(kept_whole->size(), 1u);
        // The same locality must be passed here as to the derivation: 100 rows of 12 bytes count
        // as 100 copies when local but as one when remote.
        EXPECT_EQ(split_copy_count(*kept_whole, c.local), c.geometries);
    }
}

// A group is checked by its first offset, but once split each row becomes a copy with its own
// offset, and that offset must be a whole word too.
TEST(CopyGeometries, LocalSplitNeverLeavesTheWordGrid) {
    // 4-byte rows 6 bytes apart: the group itself starts on a word, its second
    // row does not.
    const TensorRegion source = box({{0, 4}, {0, 3}});
    // Two of the three F16 columns: rows of 4 bytes that lie at 0, 6, 12 and 18 in the source and
    // at 0, 4, 8 and 12 in the destination.
    const TensorRegion piece = box({{0, 4}, {0, 2}});
    // As a remote copy the rows stay together, so the odd stride of 6 is allowed.
    EXPECT_EQ(copy_geometries(f16, row_major, row_major, source, piece, piece, false, false),
              Result(Geometries{rows(0, 0, {1, 2}, 0, 4, 4, 6, 4)}));
    // Rows of 4 bytes are too short for the strided local copy and have to be split; the second
    // would then start at byte 6, so the whole piece is refused.
    EXPECT_EQ(copy_geometries(f16, row_major, row_major, source, piece, piece, true, false),
              Result(unsupported));
    // Whole listing leaves the rows together but still checks them. A caller that merely counts
    // copies therefore never gets a number for a piece that the splitting caller has to refuse.
    CopyWorkspace whole;
    whole.local_rows = LocalRows::Whole;
    EXPECT_EQ(workspace_copy_geometries(f16, row_major, row_major, source, piece, piece, true,
                                        false, whole)
                  .error(),
              unsupported.error());
}

TEST(CopyGeometries, BlockDimensions) {
    // Only 4 by 8 elements, smaller than several of the blocks expected below. The dimensions
    // describe one storage unit of the order and are not cut to the region; whether the region is
    // made of whole blocks is for storage_blocks to decide.
    const TensorRegion wide = box({{0, 4}, {0, 8}});
    // Row-major has no unit of its own, so the region's full width becomes the block.
    EXPECT_EQ(physical_block_dimensions(row_major, f16, wide), BlockDimensions({1, 8}));
    // With a single axis the whole length is one block, even for a panel order.
    EXPECT_EQ(physical_block_dimensions(amp(AmpOrder::Left), f16, box({{0, 5}})),
              BlockDimensions({5}));
    // Leading axes beyond the last two get dimension 1. For F16 the panel side is 16 elements,
    // next to the order's own column block of 16.
    EXPECT_EQ(physical_block_dimensions(matrix(32, 16), f16, box({{0, 2}, {0, 4}, {0, 8}})),
              BlockDimensions({1, 16, 16}));
    // The transposed kind exchanges the two sides: the column block of 24 runs down the rows and
    // the panel side of 16 across the columns.
    EXPECT_EQ(physical_block_dimensions(transposed_matrix(32, 24), f16, wide),
              BlockDimensions({24, 16}));
    // A Left unit is 32 bytes along the last axis, so its column count follows the precision: 32
    // columns for F8 here, 16 for F16. The transposed form turns the same 32 bytes down a column,
    // which for F32 is 8 rows.
    EXPECT_EQ(physical_block_dimensions(amp(AmpOrder::Left), f8, wide), BlockDimensions({1, 32}));
    EXPECT_EQ(physical_block_dimensions(amp(AmpOrder::TransposedLeft), f32, wide),
              BlockDimensions({8, 1}));
    // The row count stays 16 while the column count follows the element size: 16 * 16 * 2, 16 * 32
    // * 1 and 16 * 8 * 4 all give units of 512 bytes.
    EXPECT_EQ(physical_block_dimensions(amp(AmpOrder::TransposedRight), f16, wide),
              BlockDimensions({16, 16}));
    EXPECT_EQ(physical_block_dimensions(amp(AmpOrder::TransposedRight), f8, wide),
              BlockDimensions({16, 32}));
    EXPECT_EQ(physical_block_dimensions(amp(AmpOrder::TransposedRight), f32, wide),
              BlockDimensions({16, 8}));
    // Output units are 16 elements long whatever the precision, here for F32 and, turned down a
    // column, for F8.
    EXPECT_EQ(physical_block_dimensions(amp(AmpOrder::Output), f32, wide),
              BlockDimensions({1, 16}));
    EXPECT_EQ(physical_block_dimensions(amp(AmpOrder::TransposedOutput), f8, wide),
              BlockDimensions({16, 1}));
    // A region without axes has no last axis to extend a block along.
    EXPECT_EQ(physical_block_dimensions(row_major, f16, TensorRegion{}), unsupported);

    struct LogicalCase {
        ElementOrder source;
        ElementOrder destination;
        Precision precision;
        std::uint32_t width;
        // Absent means that the call must be refused, unlike in CopyCase, where it means that any
        // success will do.
        std::optional<BlockDimensions> expected;
    };
    // A run has to reach 4 bytes. Output keeps only pairs of columns together: 4 bytes for F16 but
    // 2 for F8, so F8 is refused, and an F16 width of 5 is no whole number of pairs. Column blocks
    // of 16 and 24 share 8, which gives 16 by 8 for F16 matrices and 8 by 32 for transposed F8.
    // Where two orders share no run, F32 still moves single elements, each a word in itself.
    const LogicalCase cases[] = {
        {row_major, amp(AmpOrder::Left), f16, 32, BlockDimensions{1, 16}},
        {amp(AmpOrder::Left), row_major, f8, 2, std::nullopt},  // 2 bytes
        {row_major, amp(AmpOrder::Left), f8, 4, BlockDimensions{1, 4}},
        {row_major, amp(AmpOrder::Output), f16, 6, BlockDimensions{1, 2}},
        {row_major, amp(AmpOrder::Output), f16, 5, std::nullopt},
        {amp(AmpOrder::Output), row_major, f8, 6, std::nullopt},
        {row_major, row_major, f16, 3, BlockDimensions{1, 3}},
        {matrix(16, 16), matrix(32, 24), f16, 48, BlockDimensions{16, 8}},
        {transposed_matrix(32, 16), transposed_matrix(64, 24), f8, 64, BlockDimensions{8, 32}},
        {matrix(16, 16), transposed_matrix(16, 16), f16, 16, std::nullopt},
        {matrix(16, 16), transposed_matrix(16, 16), f32, 16, BlockDimensions{1, 1}},
        {amp(AmpOrder::TransposedLeft), row_major, f16, 16, std::nullopt},
        {amp(AmpOrder::TransposedOutput), amp(AmpOrder::Left), f32, 16, BlockDimensions{1, 1}},
    };
    for (const LogicalCase& c : cases) {
        SCOPED_TRACE(::testing::Message()
                     << support::debug_form(c.source) << " -> "
                     << support::debug_form(c.destination) << " W " << c.width);
        // The 64 rows are the same for all cases; the width is what decides between a run and a
        // refusal.
        const auto result = logical_block_dimensions(c.source, c.destination, c.precision,
                                                     box({{0, 64}, {0, c.width}}));
        if (c.expected)
            EXPECT_EQ(result, *c.expected);
        else
            EXPECT_EQ(result, unsupported);
    }
    // Logical mode refuses a region without axes just as physical mode does.
    EXPECT_EQ(logical_block_dimensions(row_major, row_major, f32, TensorRegion{}), unsupported);
    // Block-major kinds on one axis have no panels: no grain below F32.
    EXPECT_EQ(logical_block_dimensions(matrix(16, 16), matrix(16, 16), f16, box({{0, 16}})),
              unsupported);
}

TEST(CopyGeometries, StorageBlocksLocateAlignedBlocks) {
    const TensorRegion storage = box({{0, 4}, {0, 8}});
    // Cuts the right half of four 16-byte rows into one block per row, each 4 F16 elements or 8
    // bytes long.
    const auto blocks =
        storage_blocks(row_major, f16, storage, box({{0, 4}, {4, 8}}), BlockDimensions{1, 4});
    ASSERT_TRUE(blocks.has_value());
    EXPECT_EQ(blocks->block_bytes, 8u);
    EXPECT_EQ(blocks->contiguous_start, 1u);
    // Origins are stored flat, two coordinates per block: (0, 4), (1, 4), (2, 4), (3, 4). They are
    // coordinates in the tensor, not within the piece.
    EXPECT_EQ(blocks->origins, (std::vector<std::uint32_t>{0, 4, 1, 4, 2, 4, 3, 4}));
    // Column 4 lies 8 bytes into its row and rows are 16 bytes apart, so row r starts at 16 * r +
    // 8.
    EXPECT_EQ(blocks->offsets, (std::vector<std::uint32_t>{8, 24, 40, 56}));

    // Only a row-major last axis may start off the block grid.
    EXPECT_TRUE(
        storage_blocks(row_major, f16, storage, box({{0, 4}, {1, 5}}), BlockDimensions{1, 4}));
    // The width of 16 is one whole block, so the start at column 1 is the sole reason for the
    // refusal.
    EXPECT_EQ(storage_blocks(amp(AmpOrder::Output), f16, box({{0, 1}, {0, 32}}),
                             box({{0, 1}, {1, 17}}), BlockDimensions{1, 16}),
              unsupported);

    // Each case breaks one precondition of storage_blocks and leaves the others intact, so that a
    // missing check shows up under its own name.
    struct Rejected {
        const char* name;
        TensorRegion storage;
        TensorRegion region;
        BlockDimensions dimensions;
    };
    // Extents are written as axis number, data start, data end and stored end. In the padding case
    // the storage holds data in rows 0 and 1 and is stored up to row 4: row 2 of the region has
    // bytes there but no data, so it must not be copied. The reversed range runs from 2 to 1,
    // whose unsigned difference would wrap to a huge width if it were not caught first.
    const Rejected rejected[] = {
        {"other axis numbers", storage, TensorRegion{{1, 0, 4, 4}, {0, 0, 8, 8}}, {1, 8}},
        {"before the storage", box({{1, 4}, {0, 8}}), storage, {1, 8}},
        {"in the stored padding",
         TensorRegion{{0, 0, 2, 4}, {1, 0, 8, 8}},
         box({{0, 3}, {0, 8}}),
         {1, 8}},
        {"a zero dimension", storage, storage, {0, 8}},
        {"a width that is not whole blocks", storage, box({{0, 3}, {0, 8}}), {2, 8}},
        {"another rank of dimensions", storage, storage, {8}},
        {"a data range that ends before it starts",
         storage,
         TensorRegion{{0, 2, 1, 1}, {1, 0, 8, 8}},
         {1, 8}},
    };
    for (const Rejected& r : rejected) {
        SCOPED_TRACE(r.name);
        EXPECT_EQ(storage_blocks(row_major, f16, r.storage, r.region, r.dimensions), unsupported);
    }
    // A single F8 block of 65536 by 65536 elements takes 2^32 bytes, one more than 32 bits can
    // hold. The region itself is well formed, so the error is Overflow and not Unsupported.
    EXPECT_EQ(storage_blocks(row_major, f8, box({{0, 65536}, {0, 65536}}),
                             box({{0, 65536}, {0, 65536}}), BlockDimensions{65536, 65536}),
              std::unexpected(ConversionGeometryError(ConversionGeometryError::Overflow{})));
}

TEST(CopyGeometries, ChangedAxisIsTheOneAxisThatGrows) {
    using Coordinates = std::vector<std::uint32_t>;
    struct Case {
        Coordinates left;
        Coordinates right;
        std::optional<std::uint16_t> expected;
    };
    // The size of the growth does not matter, so 4 to 8 counts like 0 to 1. In the last case the
    // third coordinate has no partner and is ignored, which leaves axis 1 as the one that grows.
    const Case cases[] = {
        {{0, 4}, {1, 4}, 0},
        {{0, 4}, {0, 8}, 1},
        {{0, 4}, {1, 0}, std::nullopt},  // one grows, one shrinks
        {{0, 0}, {1, 1}, std::nullopt},  // two grow
        {{0, 4}, {0, 4}, std::nullopt},
        {{0, 4, 7}, {0, 5}, 1},  // compared up to the shorter list
    };
    for (const Case& c : cases) EXPECT_EQ(changed_axis(c.left, c.right), c.expected);
}

// Random storages of every order pair, replayed: whatever the geometry accepts
// moves exactly the piece's elements to their places.
TEST(CopyGeometries, AcceptedCopiesMoveExactlyThePiece) {
    // The draws below index this list with a literal bound of 9, which has to change together with
    // the list.
    const ElementOrder orders[] = {row_major,
                                   matrix(32, 16),
                                   matrix(32, 8),
                                   transposed_matrix(32, 16),
                                   amp(AmpOrder::Left),
                                   amp(AmpOrder::TransposedLeft),
                                   amp(AmpOrder::TransposedRight),
                                   amp(AmpOrder::Output),
                                   amp(AmpOrder::TransposedOutput)};
    const Precision precisions[] = {f8, f16, f32};
    // The standard fixes the output of mt19937 for a given seed, and a plain remainder keeps it
    // so, whereas the library's distributions may differ between implementations. One more or one
    // fewer draw changes all pieces that follow.
    std::mt19937 random(20240611);
    // Gives a value from 0 to bound - 1; the bound must not be zero.
    const auto draw = [&](std::uint32_t bound) {
        return static_cast<std::uint32_t>(random() % bound);
    };
    const std::uint32_t sizes[] = {32, 64, 96};
    // Each step divides each of the sizes, so a grid of any step fills a storage exactly and the
    // quotients passed to draw are at least 1.
    const std::uint32_t steps[] = {1, 2, 4, 8, 16, 32};

    int accepted = 0;
    for (int iteration = 0; iteration < 1500; ++iteration) {
        const Precision precision = precisions[draw(3)];
        const ElementOrder& source_order = orders[draw(9)];
        // At least a third of the pieces keep one order on both sides; independent draws alone
        // would do so about once in nine.
        const ElementOrder& destination_order = draw(3) == 0 ? source_order : orders[draw(9)];
        // Physical mode requires equal orders, so differing orders force logical mode and equal
        // ones try either.
        const bool logical = source_order != destination_order || draw(2) == 0;
        const bool stacked = draw(3) == 0;

        // Storage boxes of sizes the matrix orders accept, one with stored
        // padding; the piece lies in both, on a random grid.
        const std::uint32_t rows = sizes[draw(3)];
        const std::uint32_t columns = sizes[draw(3)];
        const std::uint32_t step = steps[draw(6)];
        // With 64 rows and a step of 16, the start is 0, 16, 32 or 48. From 16 the end is 32, 48
        // or 64: the piece is never empty and never passes the storage.
        const std::uint32_t row_start = draw(rows / step) * step;
        const std::uint32_t row_end = row_start + (1 + draw((rows - row_start) / step)) * step;
        const std::uint32_t column_start = draw(columns / step) * step;
        const std::uint32_t column_end =
            column_start + (1 + draw((columns - column_start) / step)) * step;
        TensorRegion source_storage = box({{0, rows}, {0, columns}});
        // The largest size on both axes, so the box holds the piece wherever it was drawn.
        TensorRegion destination_storage = box({{0, sizes[2]}, {0, sizes[2]}});
        TensorRegion piece = box({{row_start, row_end}, {column_start, column_end}});
        if (draw(2) == 0) {
            // The destination stores the piece at its origin, padded to whole panels.
            destination_storage =
                TensorRegion{{0, row_start, row_end, row_start + rows},
                             {1, column_start, column_end, column_start + columns}};
        }
        // Puts an axis of two layers in front, so that matrix orders are also met with a leading
        // axis.
        if (stacked) {
            source_storage.extents.insert(source_storage.extents.begin(), {0, 0, 2, 2});
            destination_storage.extents.insert(destination_storage.extents.begin(), {0, 0, 2, 2});
            // Starts at layer 0 or 1 and ends at 2, so the piece spans both layers or just the
            // second.
            piece.extents.insert(piece.extents.begin(), {0, draw(2), 2, 2});
            // The inserted extent took axis 0, and the old ones still carry 0 and 1. All three are
            // renumbered by position, since regions with other axis numbers are refused.
            for (std::size_t axis = 0; axis < 3; ++axis) {
                source_storage[axis].axis = static_cast<std::uint16_t>(axis);
                destination_storage[axis].axis = static_cast<std::uint16_t>(axis);
                piece[axis].axis = static_cast<std::uint16_t>(axis);
            }
        }
        const bool local = draw(2) == 0;
        const Result result =
            copy_geometries(precision, source_order, destination_order, source_storage,
                            destination_storage, piece, local, logical);
        // A refusal is a valid answer here, as many random pieces do not fit the blocks of their
        // orders.
        if (!result) continue;
        ++accepted;
        SCOPED_TRACE(::testing::Message()
                     << support::debug_form(source_order) << " -> "
                     << support::debug_form(destination_order) << " "
                     << support::debug_form(precision) << " piece " << support::debug_form(piece)
                     << " into " << support::debug_form(destination_storage));
        for (const CopyGeometry& copy : *result) copy_replay::expect_geometry_invariants(copy);
        copy_replay::expect_copies_move_region(precision, {source_order, source_storage},
                                               {destination_order, destination_storage}, piece,
                                               *result);
        // Stops at the first piece that goes wrong, while the trace still names it.
        if (::testing::Test::HasFailure()) return;
    }
    // Guards the test itself: a derivation that refused nearly everything would otherwise pass
    // without having moved a byte.
    EXPECT_GT(accepted, 300);
}

// Pieces placed at random in storages of every order pair, precision, rank,
// locality and copy mode, single rows out of and into panels, and pieces
// shaped like a board conversion's (rows out of panels, transposed blocks
// into panels, whole panel shards of thousands of copies), all derived with
// one kept workspace: every list and every error equals the plain
// block-by-block derivation's, also where a list kept for another piece
// serves. Listed with whole local rows in the same workspace, each fails alike
// or gives the same list once its local copies are listed row by row.
TEST(CopyGeometries, DerivationsEqualTheBlockByBlockReference) {
    // Indexed below with a literal bound of 10. The block sizes go beyond the usual 16 and 32, and
    // 48 and 176 are no powers of two, so pieces also meet blocks that their storages do not fill
    // evenly.
    const ElementOrder orders[] = {row_major,
                                   amp(AmpOrder::Left),
                                   amp(AmpOrder::TransposedLeft),
                                   amp(AmpOrder::TransposedRight),
                                   amp(AmpOrder::Output),
                                   amp(AmpOrder::TransposedOutput),
                                   matrix(32, 16),
                                   matrix(48, 176),
                                   transposed_matrix(128, 16),
                                   transposed_matrix(176, 16)};
    const Precision precisions[] = {f8, f16, f32};
    // The random pieces name these members in their initializers, which must then follow this
    // order; the fixed pieces fill them by position.
    struct Piece {
        Precision precision;
        ElementOrder source_order;
        ElementOrder destination_order;
        TensorRegion source_storage;
        TensorRegion destination_storage;
        TensorRegion region;
        bool local;
        bool logical;
    };
    const ElementOrder left = amp(AmpOrder::Left);
    // The first piece takes one F16 row of 64 columns out of a Left storage five rows deep: four
    // runs of 32 bytes, 5 * 32 = 160 bytes apart in the source and adjacent in the destination.
    // The last one goes into Output column pairs: 16 * 24 rows of 128 pairs make 49152 blocks.
    std::vector<Piece> pieces = {
        {f16, left, row_major, box({{0, 16}, {40, 45}, {256, 320}}),
         box({{3, 4}, {42, 43}, {0, 1024}}), box({{3, 4}, {42, 43}, {256, 320}}), false, true},
        {f16, left, left, box({{0, 16}, {72, 81}, {64, 96}}), box({{5, 6}, {75, 76}, {0, 1024}}),
         box({{5, 6}, {75, 76}, {64, 96}}), false, false},
        {f32, transposed_matrix(128, 16), left, box({{0, 1}, {0, 32}, {0, 128}}),
         box({{0, 1}, {5, 8}, {0, 1024}}), box({{0, 1}, {5, 8}, {0, 128}}), true, true},
        {f32, transposed_matrix(128, 16), left, box({{0, 1}, {0, 48}, {0, 128}}),
         box({{0, 1}, {0, 384}, {0, 1024}}), box({{0, 1}, {0, 48}, {0, 128}}), false, true},
        {f16, transposed_matrix(128, 16), transposed_matrix(128, 16),
         box({{0, 2}, {0, 48}, {0, 256}}), box({{0, 1}, {16, 48}, {0, 128}}),
         box({{0, 1}, {16, 48}, {0, 128}}), false, false},
        {f32, amp(AmpOrder::Output), left, box({{0, 16}, {0, 9}, {0, 128}}),
         box({{0, 16}, {0, 48}, {0, 4096}}), box({{0, 16}, {0, 9}, {0, 128}}), false, true},
        {f16, left, amp(AmpOrder::Output), box({{0, 16}, {0, 24}, {0, 256}}),
         box({{0, 16}, {0, 24}, {0, 256}}), box({{0, 16}, {0, 24}, {0, 256}}), true, true},
    };

    std::mt19937 random(20261213);
    const auto draw = [&](std::uint32_t bound) {
        return static_cast<std::uint32_t>(random() % bound);
    };
    const std::uint32_t leading[] = {1, 2, 3, 16};
    const std::uint32_t rows[] = {2, 3, 9, 16, 32, 48, 64};
    const std::uint32_t columns[] = {16, 32, 64, 96, 128, 176, 256};
    const std::uint32_t steps[] = {1, 2, 4, 8, 16, 32};
    for (int iteration = 0; iteration < 6000; ++iteration) {
        Piece piece{.precision = precisions[draw(3)],
                    .source_order = orders[draw(10)],
                    .destination_order = orders[draw(10)],
                    .source_storage = {},
                    .destination_storage = {},
                    .region = {},
                    .local = draw(2) == 0,
                    .logical = false};
        if (draw(2) == 0) piece.destination_order = piece.source_order;
        piece.logical = piece.source_order != piece.destination_order || draw(2) == 0;
        // Widths of the source storage; the piece lies on a grid inside it, and
        // the destination holds it at its own place, tightly or inside a wider
        // box (with stored padding at times); one piece in ten overhangs.
        const std::uint32_t rank = 2 + draw(2);
        // At rank 2 the index 3 - rank + axis skips the leading width, so the last two axes always
        // take their sizes from the lists of rows and columns.
        const std::uint32_t widths[] = {leading[draw(4)], rows[draw(7)], columns[draw(7)]};
        for (std::uint32_t axis = 0; axis < rank; ++axis) {
            const std::uint32_t width = widths[3 - rank + axis];
            // Storages may begin at 0, 64 or 128, so offsets must be taken relative to the storage
            // and not from absolute coordinates.
            const std::uint32_t start = draw(3) * 64;
            // Limited to the width, so that width / step stays at least 1 and draw never gets a
            // zero bound.
            const std::uint32_t step = std::min(width, steps[draw(6)]);
            const std::uint32_t first = draw(width / step) * step;
            // For width 9 and step 4 the start is 0 or 4. From 4 there is room for one more step,
            // so the end is 8 and stays inside the width.
            std::uint32_t last = first + (1 + draw((width - first) / step)) * step;
            // Drawn for each axis. The piece leaves the source when the extra step passes the
            // width, as from 8 to 12 in a width of 9; otherwise it is just one step longer.
            if (draw(10) == 0) last += step;
            const auto a = static_cast<std::uint16_t>(axis);
            piece.source_storage.extents.push_back({a, start, start + width, start + width});
            piece.region.extents.push_back({a, start + first, start + last, start + last});
            const std::uint32_t before = draw(2) == 0 ? 0 : step * draw(3);
            const std::uint32_t after = draw(2) == 0 ? 0 : step * draw(3);
            // The margin is cut to the distance from the storage's start, which keeps the unsigned
            // subtraction from wrapping when the start is 0.
            const std::uint32_t low = start + first - std::min(before, first);
            const std::uint32_t high = start + last + after;
            // Stored padding of a step, or up to whole panels of 32 elements.
            const std::uint32_t padded = draw(4) == 0   ? high + step
                                         : draw(2) == 0 ? low + (high - low + 31) / 32 * 32
                                                        : high;
            // Rounding works on the width and not on the coordinate: data from 64 to 104 is 40
            // wide, rounds up to 64 and gives a stored end of 128.
            piece.destination_storage.extents.push_back({a, low, high, padded});
        }
        pieces.push_back(std::move(piece));
    }

    // Single rows between panel orders and row-major storages, in either
    // direction and mode, at every rank: rows that cross panel boundaries,
    // start or end inside a panel, or hold one element; storages with stored
    // padding or columns that are not whole panels; and pieces just beyond
    // one row (two rows, two elements deep) or beyond the destination.
    const ElementOrder row_orders[] = {row_major, left, amp(AmpOrder::Output),
                                       transposed_matrix(128, 16)};
    const std::uint32_t row_counts[] = {1, 2, 9, 48};
    const std::uint32_t row_columns[] = {16, 32, 40, 64, 96, 256, 1024};
    const std::uint32_t column_steps[] = {1, 2, 4, 8, 16, 32};
    for (int iteration = 0; iteration < 4000; ++iteration) {
        Piece piece{.precision = precisions[draw(3)],
                    .source_order = row_orders[draw(4)],
                    .destination_order = row_orders[draw(4)],
                    .source_storage = {},
                    .destination_storage = {},
                    .region = {},
                    .local = draw(2) == 0,
                    .logical = false};
        if (draw(3) == 0) piece.destination_order = piece.source_order;
        piece.logical = piece.source_order != piece.destination_order || draw(2) == 0;
        // One to four axes, so pieces without a row axis and pieces with two leading axes both
        // occur.
        const std::uint32_t rank = 1 + draw(4);
        for (std::uint32_t axis = 0; axis < rank; ++axis) {
            const auto a = static_cast<std::uint16_t>(axis);
            const std::uint32_t start = draw(3) * 32;
            // Hides the list of widths of the same name above: inside this loop, columns tells
            // whether the axis is the last one.
            const bool columns = axis + 1 == rank;
            const std::uint32_t width = columns            ? row_columns[draw(7)]
                                        : axis + 2 == rank ? row_counts[draw(4)]
                                                           : 1 + draw(3);
            // Off the last axis the grid is single elements, which lets a row lie at any depth of
            // a panel.
            const std::uint32_t step = columns ? std::min(width, column_steps[draw(6)]) : 1;
            const std::uint32_t first = draw(width / step) * step;
            // Along the last axis the piece spans one or more steps; on the other axes it is one
            // element deep, which makes it a single row.
            std::uint32_t last =
                columns ? first + (1 + draw((width - first) / step)) * step : first + 1;
            // One row in twelve is two deep on a leading axis.
            if (!columns && last < width && draw(12) == 0) ++last;
            piece.source_storage.extents.push_back({a, start, start + width, start + width});
            piece.region.extents.push_back({a, start + first, start + last, start + last});
            // The destination: the piece alone, or inside a wider box, at times
            // with stored padding; one in sixteen ends before the piece does.
            const std::uint32_t before = draw(2) == 0 ? 0 : step * draw(3);
            const std::uint32_t after = draw(2) == 0 ? 0 : step * draw(3);
            const std::uint32_t low = start + first - std::min(before, first);
            std::uint32_t high = start + last + after;
            // Cuts off the piece's last element where no margin follows it. On an axis one element
            // wide this can leave an empty data range, with low equal to high.
            if (draw(16) == 0) --high;
            const std::uint32_t padded = draw(3) == 0   ? high + step
                                         : draw(2) == 0 ? low + (high - low + 31) / 32 * 32
                                                        : high;
            piece.destination_storage.extents.push_back({a, low, high, std::max(padded, high)});
        }
        // Exchanges the two sides, so that the source too can be tight, wider or padded. The mode
        // needs no change, because it depends only on whether the two orders are equal.
        if (draw(2) == 0) {
            std::swap(piece.source_storage, piece.destination_storage);
            std::swap(piece.source_order, piece.destination_order);
        }
        pieces.push_back(std::move(piece));
    }

    // A conversion's pieces from the row bands of source shards into column
    // bands of destination shards: the blocks of many lie alike up to where
    // the piece starts in each storage, so most come from lists kept for others.
    struct Pair {
        Precision precision;
        ElementOrder source_order;
        ElementOrder destination_order;
    };
    const Pair pairs[] = {{f32, left, matrix(32, 16)},
                          {f32, transposed_matrix(64, 16), amp(AmpOrder::TransposedLeft)},
                          {f16, left, row_major},
                          {f16, row_major, left}};
    // Bounds of three bands of 43, 43 and 42 rows. The two equal bands have the same block counts,
    // so a list kept for one can serve the other, while the last band needs its own.
    const std::uint32_t row_bands[] = {0, 43, 86, 128};
    for (const Pair& pair : pairs) {
        for (std::uint32_t band = 0; band < 8; ++band) {
            for (std::uint32_t row_band = 0; row_band < 3; ++row_band) {
                const std::uint32_t top = row_bands[row_band];
                const std::uint32_t bottom = row_bands[row_band + 1];
                const std::uint32_t left_column = 32 * band;
                // The source holds just its row band and the destination just its column band.
                // Within a row band the pieces therefore differ mainly by a shift of the source
                // offsets, the case that kept lists are for. One piece in three is local, so alike
                // blocks are met with both localities.
                pieces.push_back({pair.precision, pair.source_order, pair.destination_order,
                                  box({{top, bottom}, {0, 256}}),
                                  box({{0, 128}, {left_column, left_column + 32}}),
                                  box({{top, bottom}, {left_column, left_column + 32}}),
                                  (band + row_band) % 3 == 0, true});
            }
        }
    }

    // A whole-rows list with its local copies of several rows listed row by row.
    const auto split_rows = [](std::span<const CopyGeometry> whole, bool local) {
        Geometries split;
        for (const CopyGeometry& copy : whole) {
            // A count of one means that the copy stays as it is: it is remote, has a single row,
            // or fits the strided local copy.
            if (split_copy_count(std::span(&copy, 1), local) == 1) {
                split.push_back(copy);
                continue;
            }
            // Row k starts k strides after the first on either side, each side with its own
            // stride.
            for (std::uint32_t row = 0; row < copy.rows; ++row)
                split.push_back(one_row(copy.source_offset + row * copy.source_stride,
                                        copy.destination_offset + row * copy.destination_stride,
                                        copy.contiguous_axes, copy.row_bytes));
        }
        return split;
    };
    // Kept for all pieces on purpose: a kept list given to the wrong piece, or shifted wrongly,
    // can show only when earlier pieces have filled the store.
    CopyWorkspace workspace;
    // Separate from the workspace under test, so the reference cannot pick up lists that it kept.
    CopyWorkspace reference_workspace;
    int accepted = 0;
    int refused = 0;
    int counted_by_rows = 0;
    for (const Piece& p : pieces) {
        // The setting changes between two calls for the same piece, so a list kept under one way
        // of listing must not be returned under the other.
        workspace.local_rows = LocalRows::Whole;
        const auto whole = workspace_copy_geometries(
            p.precision, p.source_order, p.destination_order, p.source_storage,
            p.destination_storage, p.region, p.local, p.logical, workspace);
        // The span points into the workspace and lasts until its next use, so the rows are split
        // into a list of their own before the second call. The count below is taken early for the
        // same reason.
        const Result whole_result =
            whole ? Result(split_rows(*whole, p.local)) : Result(std::unexpected(whole.error()));
        const std::size_t whole_count = whole ? split_copy_count(*whole, p.local) : 0;
        // Counts the pieces where the two ways of listing really differ, that is, where some local
        // copy has to be split.
        counted_by_rows += whole && whole_count != whole->size();
        workspace.local_rows = LocalRows::Split;
        const auto derived = workspace_copy_geometries(
            p.precision, p.source_order, p.destination_order, p.source_storage,
            p.destination_storage, p.region, p.local, p.logical, workspace);
        // Copies the list out of the workspace, where the next piece will overwrite it.
        const Result result = derived ? Result(Geometries(derived->begin(), derived->end()))
                                      : Result(std::unexpected(derived.error()));
        EXPECT_EQ(whole_result, result);
        // The count must equal the length of the split list, as callers use it in place of making
        // that list.
        if (derived) {
            EXPECT_EQ(whole_count, derived->size());
        }
        const Result expected = reference::reference_copy_geometries(
            p.precision, p.source_order, p.destination_order, p.source_storage,
            p.destination_storage, p.region, p.local, p.logical, reference_workspace);
        // Compares errors as well as lists, and ends the test at the first difference, where the
        // message gives all that is needed to rebuild the piece.
        ASSERT_EQ(result, expected)
            << support::debug_form(p.source_order) << " -> "
            << support::debug_form(p.destination_order) << " " << support::debug_form(p.precision)
            << " piece " << support::debug_form(p.region) << " from "
            << support::debug_form(p.source_storage) << " into "
            << support::debug_form(p.destination_storage) << (p.local ? " local" : " remote")
            << (p.logical ? " logical" : " physical");
        // Increments one of the two counters; the results are known to be equal here, so the
        // reference speaks for both.
        ++(expected ? accepted : refused);
    }
    // Enough of both for the comparison to mean something.
    EXPECT_GT(accepted, 500);
    // The 7 fixed, 10000 random and 96 conversion pieces must include many refusals, as agreement
    // on errors is part of the check.
    EXPECT_GT(refused, 1000);
    // Without enough pieces whose local rows split, the whole listing would be compared with lists
    // that it matches trivially.
    EXPECT_GT(counted_by_rows, 20);
}

}  // namespace
}  // namespace zelk::codegen
