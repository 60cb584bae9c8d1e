/*
 * Runs the conversion planner on small shapes whose shards, pieces and copies can be worked out by
 * hand, then on random layout pairs. Fixed cases compare the returned mappings, or the returned
 * error, with literal values; random cases replay the planned copies and count the elements each
 * destination shard receives. Sampled planning is tested through a sink that stores the borrowed
 * pieces as mappings, which must equal the matching part of the whole planning. The last test
 * plans on several threads while another releases the kept resolutions, and compares the results
 * with mappings planned beforehand.
 */
#include "zelk/codegen/conversion/mapping_planner.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <random>
#include <thread>
#include <utility>
#include <vector>

#include "zelk/codegen/conversion/copy_replay.hpp"
#include "zelk/codegen/graph/test_printing.hpp"
#include "zelk/codegen/layout/resolve.hpp"
#include "zelk/codegen/layout/test_precisions.hpp"
#include "zelk/codegen/operator/conversion_plan.hpp"

namespace zelk::codegen {
namespace {

using Mappings = std::vector<ConversionMapping>;
using Result = std::expected<Mappings, ConversionGeometryError>;

// The error expected where layouts resolve but no plan can be made, as opposed to the resolution
// errors, which carry the reason a layout does not fit its shape.
const ConversionGeometryError unsupported = ConversionGeometryError::Unsupported{};

// Mappings are never compared: tests look at their fields, or at the error.
std::optional<ConversionGeometryError> failure(const Result& result) {
    // Success becomes nullopt, so a planning that unexpectedly succeeds compares unequal to the
    // expected error instead of reading the error of a result that holds a value.
    if (result) return std::nullopt;
    return result.error();
}

// Zero tiles are accepted here, but the layout then fails to resolve; tests use `replicated(0)`
// when they need a resolution error.
Layout replicated(std::uint16_t tiles) {
    return Layout::row_major(TensorTiling::replicated(tiles));
}

// Rows over `row_partitions` and columns over `column_partitions`, one tile
// each, with the given strides.
Layout row_major_grid(std::uint16_t row_partitions, std::uint16_t row_stride,
                      std::uint16_t column_partitions, std::uint16_t column_stride) {
    // The product is taken in 32 bits and then narrowed, so it has to fit 16 bits: 2 by 2
    // partitions give 4 tiles.
    const auto tiles =
        static_cast<std::uint16_t>(std::uint32_t{row_partitions} * column_partitions);
    // A shard sits on tile row * row_stride + column * column_stride, so the strides must give
    // each pair its own tile below the product. With 2 by 2 partitions and strides 1 and 2, r1c0
    // is on tile 1 and r0c1 on tile 2.
    return Layout::row_major(
        TensorTiling{tiles,
                     1,
                     {AxisTiling(TensorAxis::from_end(2), row_partitions, 1, Padding::Reject)
                          .with_tile_stride(row_stride),
                      AxisTiling(TensorAxis::from_end(1), column_partitions, 1, Padding::Reject)
                          .with_tile_stride(column_stride)}});
}

// Keeps mapping order and repeats, so a test can check order and choice of source with one
// comparison.
std::vector<std::uint32_t> source_shards(const Mappings& mappings) {
    std::vector<std::uint32_t> shards;
    for (const ConversionMapping& mapping : mappings) shards.push_back(mapping.source_shard);
    return shards;
}
std::vector<std::uint32_t> destination_shards(const Mappings& mappings) {
    std::vector<std::uint32_t> shards;
    for (const ConversionMapping& mapping : mappings) shards.push_back(mapping.destination_shard);
    return shards;
}

TEST(PlanConversionMappings, LocalKernelPlansNothingAndResolvesNothing) {
    // Resolving this layout would give an error, so a successful empty result shows that the
    // strategy is looked at before either layout is resolved.
    const Layout unresolvable = replicated(0);
    const Result result = plan_conversion_mappings(TensorShape{4, 4}, f16, unresolvable,
                                                   unresolvable, ConversionStrategy::LocalKernel);
    ASSERT_TRUE(result.has_value());
    EXPECT_TRUE(result->empty());
}

TEST(PlanConversionMappings, IdentityRetileCopiesEveryShardOnItsTile) {
    const TensorShape shape{8, 16};
    const Layout layout = Layout::row_sharded(4);
    // Eight rows over four tiles give two rows each. A row is 16 F16 elements, 32 bytes, so a
    // shard is 64 bytes.
    const Result result =
        plan_conversion_mappings(shape, f16, layout, layout, ConversionStrategy::DirectRetile);
    ASSERT_TRUE(result.has_value()) << support::debug_form(result.error());
    ASSERT_EQ(result->size(), 4u);
    for (std::uint32_t j = 0; j < 4; ++j) {
        const ConversionMapping& mapping = (*result)[j];
        // An extent is the axis, its start, its logical end and its physical end. The two ends
        // agree here because nothing is padded, so shard 1 holds rows [2, 4) and columns [0, 16).
        const TensorRegion shard{{0, 2 * j, 2 * j + 2, 2 * j + 2}, {1, 0, 16, 16}};
        EXPECT_EQ(mapping.source_shard, j);
        EXPECT_EQ(mapping.destination_shard, j);
        EXPECT_EQ(mapping.source_tile, j);
        EXPECT_EQ(mapping.destination_tile, j);
        EXPECT_EQ(mapping.source_storage, shard);
        EXPECT_EQ(mapping.destination_storage, shard);
        EXPECT_EQ(mapping.region, shard);
        // Two whole rows are one contiguous run.
        EXPECT_EQ(mapping.copies,
                  (std::vector<CopyGeometry>{{0, 0, {1, 2}, std::nullopt, 1, 64, 64, 64}}));
    }
}

TEST(PlanConversionMappings, ShardsOfPaddingOnlyGetNoMapping) {
    // [0, 8), [8, 16), [16, 20) padded to 24, and a last shard of padding only.
    const Layout padded = Layout::row_major(
        TensorTiling{4, 1, {AxisTiling(TensorAxis::from_end(1), 4, 8, Padding::Zero)}});
    // Twenty elements make three blocks of 8, one for each of the first three partitions. The
    // fourth partition has no element left to receive and so must be absent from the result.
    const Result result = plan_conversion_mappings(TensorShape{20}, f32, padded, padded,
                                                   ConversionStrategy::DirectRetile);
    ASSERT_TRUE(result.has_value()) << support::debug_form(result.error());
    EXPECT_EQ(destination_shards(*result), (std::vector<std::uint32_t>{0, 1, 2}));
    // The piece stops at the logical end 20 while the storage box below runs to 24: padding
    // belongs to the shard's storage but is never part of what a mapping moves.
    EXPECT_EQ(result->back().region, (TensorRegion{{0, 16, 20, 20}}));
    EXPECT_EQ(result->back().destination_storage, (TensorRegion{{0, 16, 20, 24}}));
}

TEST(PlanConversionMappings, PiecesComeFromTheDestinationTileElseTheFirstHolder) {
    const TensorShape shape{2, 8};
    // Every replica holds the piece: each tile takes its own.
    const Result own = plan_conversion_mappings(shape, f32, replicated(3), replicated(3),
                                                ConversionStrategy::DirectRetile);
    // Taking the first holder each time would give sources 0, 0, 0 here, so the expected list
    // tells the two rules apart.
    ASSERT_TRUE(own.has_value());
    EXPECT_EQ(source_shards(*own), (std::vector<std::uint32_t>{0, 1, 2}));

    // Tiles 2 and 3 hold no source: they take the first replica.
    const Result spread = plan_conversion_mappings(shape, f32, replicated(2), replicated(4),
                                                   ConversionStrategy::DirectRetile);
    ASSERT_TRUE(spread.has_value());
    EXPECT_EQ(source_shards(*spread), (std::vector<std::uint32_t>{0, 1, 0, 0}));
    EXPECT_EQ((*spread)[2].source_tile, 0u);
    EXPECT_EQ((*spread)[2].destination_tile, 2u);
}

TEST(PlanConversionMappings, PiecesOfOneShardComeInRegionOrder) {
    // Rows advance with the tile number, columns every second tile: the source
    // shards are r0c0, r1c0, r0c1, r1c1.
    const Result result =
        plan_conversion_mappings(TensorShape{4, 8}, f32, row_major_grid(2, 1, 2, 2), replicated(1),
                                 ConversionStrategy::DirectRetile);
    ASSERT_TRUE(result.has_value()) << support::debug_form(result.error());
    // Regions are ordered by row, then by column: r0c0, r0c1, r1c0, r1c1. With the shard numbers
    // above that reads 0, 2, 1, 3, which differs from source shard order, so sorting by source
    // shard would fail here.
    EXPECT_EQ(source_shards(*result), (std::vector<std::uint32_t>{0, 2, 1, 3}));
    EXPECT_EQ(destination_shards(*result), (std::vector<std::uint32_t>{0, 0, 0, 0}));
    // Row 0 of the second piece lands 16 bytes into each 32-byte destination row.
    EXPECT_EQ((*result)[1].copies, (std::vector<CopyGeometry>{{0, 16, {1, 2}, 0, 2, 16, 16, 32}}));
}

TEST(PlanConversionMappings, StagingFillsRowMajorBoxesOfTheLogicalSize) {
    const TensorShape shape{4, 40};
    // Column blocks of 16 pad the 40 columns to 48.
    const Layout left = Layout::amp_left(16, 2);
    // The destination storage is the staging box, not the final layout's: it holds the shard's
    // logical elements in row-major order, and padding appears only in the later transform.
    const Result staged = plan_conversion_mappings(shape, f16, Layout::row_sharded(2), left,
                                                   ConversionStrategy::StageLogicalThenTransform);
    ASSERT_TRUE(staged.has_value()) << support::debug_form(staged.error());
    ASSERT_EQ(staged->size(), 2u);
    for (const ConversionMapping& mapping : *staged) {
        // With no padding in the box, both ends agree on each axis.
        for (const ShardExtent& extent : mapping.destination_storage)
            EXPECT_EQ(extent.physical_end, extent.logical_end);
        // Columns end at 40, not at the 48 that the final layout's blocks need.
        EXPECT_EQ(mapping.destination_storage[1], (ShardExtent{1, 0, 40, 40}));
    }
    // With the layouts swapped the same strategy is refused: staging goes from row-major values
    // towards the block order, not back.
    EXPECT_EQ(failure(plan_conversion_mappings(shape, f16, left, Layout::row_sharded(2),
                                               ConversionStrategy::StageLogicalThenTransform)),
              unsupported);
}

TEST(PlanConversionMappings, Failures) {
    const TensorShape shape{64, 64};
    const Layout empty_group = replicated(0);
    // On a tensor of rank two, the first axis from the start and the second from the end are the
    // same axis, so this tiling names axis 0 twice and does not resolve.
    const Layout duplicate_axis = Layout::row_major(
        TensorTiling{1,
                     1,
                     {AxisTiling(TensorAxis::from_start(0), 1, 1, Padding::Reject),
                      AxisTiling(TensorAxis::from_end(2), 1, 1, Padding::Reject)}});
    // Both layouts of this planning fail to resolve, and the source's error is the one reported.
    // The expected value comes from resolving the source directly, so the test does not depend on
    // the error's details.
    const auto from_error = replicated(0).resolve(shape).error();
    EXPECT_EQ(failure(plan_conversion_mappings(shape, f16, empty_group, duplicate_axis,
                                               ConversionStrategy::DirectRetile)),
              ConversionGeometryError(from_error));
    // The source resolves this time, which lets the destination's own error through.
    const auto to_error = duplicate_axis.resolve(shape).error();
    EXPECT_EQ(failure(plan_conversion_mappings(shape, f16, replicated(1), duplicate_axis,
                                               ConversionStrategy::DirectRetile)),
              ConversionGeometryError(to_error));

    // Block-major layouts that differ only in their column block.
    Layout wide_columns = Layout::block_major_matrix(32, 1);
    // Only the element order is replaced; the tiling stays that of the other layout, so the
    // refusal comes from the differing blocks and not from how the shards are cut.
    wide_columns.order = ElementOrder::block_major(BlockMajorOrder::matrix(32, 32));
    EXPECT_EQ(failure(plan_conversion_mappings(shape, f16, Layout::block_major_matrix(32, 1),
                                               wide_columns, ConversionStrategy::DirectRetile)),
              unsupported);

    // Nothing to move: the layouts share no element.
    EXPECT_EQ(failure(plan_conversion_mappings(TensorShape{0, 4}, f32, replicated(1), replicated(2),
                                               ConversionStrategy::DirectRetile)),
              unsupported);

    // The first destination row's piece is 12 bytes; the second tile's second
    // piece, row 1 columns [0, 3), is 6 bytes: the whole plan fails.
    EXPECT_EQ(failure(plan_conversion_mappings(TensorShape{2, 8}, f16, replicated(1),
                                               Layout::logical_linear(3, 1),
                                               ConversionStrategy::DirectRetile)),
              unsupported);
}

// Matrix-unit operands and results against row-major values. An F16 row with an
// odd number of elements is an odd number of 2-byte halves, which no set of
// whole-word copies can write, so those conversions are refused in either
// direction while F32 rows of any width, and even F16 rows, plan. The planner
// therefore cannot bring an odd-width F16 row-major value into a matrix-unit
// product nor bring a product back to such a value.
TEST(PlanConversionMappings, OddF16RowsHaveNoWordCopyToOrFromMatrixUnitOrders) {
    struct Case {
        const char* name;
        Precision precision;
        TensorShape shape;
        Layout from;
        Layout to;
        // Whether planning must succeed; where it is false, the error must be exactly
        // `unsupported`.
        bool plans;
    };
    const Layout rows_over_two = Layout::row_sharded(2);
    const Layout left_over_two = Layout::amp_left(64, 2);
    // Copies write 4-byte words. A row of 3 F16 elements is 6 bytes, one and a half words, and one
    // of 47 is 94 bytes, 23 and a half; 4 F16 elements make 8 bytes and 3 F32 elements 12, both
    // whole words.
    const Case cases[] = {
        {"F16 left operand three wide", f16, {4, 3}, rows_over_two, left_over_two, false},
        {"F16 left operand one wide", f16, {2, 1}, rows_over_two, left_over_two, false},
        {"F32 left operand three wide", f32, {4, 3}, rows_over_two, left_over_two, true},
        {"F16 left operand four wide", f16, {4, 4}, rows_over_two, left_over_two, true},
        {"F16 result 47 wide", f16, {2, 47}, Layout::amp_left_result(2), rows_over_two, false},
        {"F16 output 47 wide", f16, {2, 47}, Layout::amp_output(2), rows_over_two, false},
        {"F32 output 47 wide", f32, {2, 47}, Layout::amp_output(2), rows_over_two, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The strategy is the one chosen for the pair, not one forced by the test. It is the same
        // in each case, so only width and precision separate the cases that plan from those
        // refused.
        const ConversionStrategy strategy = layout_conversion_strategy(c.precision, c.from, c.to);
        EXPECT_EQ(strategy, ConversionStrategy::DirectLogical);
        const Result planned =
            plan_conversion_mappings(c.shape, c.precision, c.from, c.to, strategy);
        if (c.plans) {
            EXPECT_TRUE(planned.has_value());
        } else {
            EXPECT_EQ(failure(planned), unsupported);
        }
    }
}

// Random layout pairs: every planned copy keeps the geometry invariants, the
// copies of every mapping move exactly its piece, and the pieces of every
// destination shard fill its data box.
TEST(PlanConversionMappings, RandomLayoutPairsMoveEveryElementOnce) {
    // The seed is fixed and the engine's sequence is set by the standard, so each run draws the
    // same pairs and a failing one comes back. Adding, removing or reordering a draw changes the
    // pairs that follow.
    std::mt19937 random(7);
    // Returns a value in [0, bound), so a bound used as an index must match its array's length;
    // `bound` must not be zero.
    const auto draw = [&](std::uint32_t bound) {
        return static_cast<std::uint32_t>(random() % bound);
    };
    const std::uint16_t tile_counts[] = {1, 2, 3, 4, 6, 8};
    const GridOrder grid_orders[] = {GridOrder::ColumnsFast, GridOrder::RowsFast};
    const auto random_layout = [&]() -> Layout {
        // These values are drawn before the switch whether or not the chosen case uses them. Grids
        // have 1 to 3 rows and columns, so up to 9 tiles.
        const auto tiles = tile_counts[draw(6)];
        const auto rows = static_cast<std::uint16_t>(1 + draw(3));
        const auto columns = static_cast<std::uint16_t>(1 + draw(3));
        const auto grid_tiles = static_cast<std::uint16_t>(std::uint32_t{rows} * columns);
        const GridOrder grid_order = grid_orders[draw(2)];
        const std::uint16_t inner = draw(2) == 0 ? 16 : 32;
        switch (draw(12)) {
            case 0:
                return Layout::row_sharded(tiles);
            case 1:
                // The grain is a power of two from 1 to 16, so runs may end in the middle of a
                // row.
                return Layout::logical_linear(tiles, 1u << draw(5));
            case 2:
                return replicated(tiles);
            case 3:
                return Layout::amp_left(inner, tiles);
            case 4:
                return Layout::amp_output(tiles);
            case 5:
                return Layout::amp_left_result(tiles);
            case 6:
                return Layout::block_major_matrix(inner, tiles);
            case 7:
                return Layout::amp_left_grid(inner, grid_tiles, rows, columns, grid_order);
            case 8:
                return Layout::amp_output_grid(16, grid_tiles, rows, columns, grid_order);
            case 9:
                return Layout::block_major_matrix_grid(inner, 16, grid_tiles, rows, columns,
                                                       grid_order);
            case 10:
                return Layout::amp_transposed_output_grid(16, grid_tiles, rows, columns,
                                                          grid_order);
            default:
                // With column stride equal to the row count, tile r + rows * c is different for
                // each shard: 3 rows by 2 columns cover tiles 0 to 5 once.
                return row_major_grid(rows, 1, columns, rows);
        }
    };
    const Precision precisions[] = {Precision::f8f143(0), f16, f32};
    const ConversionStrategy strategies[] = {ConversionStrategy::DirectRetile,
                                             ConversionStrategy::DirectLogical,
                                             ConversionStrategy::StageLogicalThenTransform};
    const std::uint32_t extents[] = {16, 32, 48, 64, 96};

    int planned = 0;
    for (int iteration = 0; iteration < 250; ++iteration) {
        std::vector<std::uint32_t> dimensions;
        // One shape in four gets a leading dimension of 1 or 2, to plan tensors of rank three as
        // well.
        if (draw(4) == 0) dimensions.push_back(1 + draw(2));
        dimensions.push_back(extents[draw(5)]);
        dimensions.push_back(extents[draw(5)]);
        const TensorShape shape(dimensions);
        const Precision precision = precisions[draw(3)];
        const Layout from = random_layout();
        // One pair in four uses the same layout on both sides, which independent draws would
        // seldom give.
        const Layout to = draw(4) == 0 ? from : random_layout();
        // Half the pairs use the strategy chosen for them; the others take one at random, which
        // may not suit the layouts and then counts as a refusal.
        const ConversionStrategy strategy =
            draw(2) == 0 ? layout_conversion_strategy(precision, from, to) : strategies[draw(3)];
        const Result result = plan_conversion_mappings(shape, precision, from, to, strategy);
        // A refusal is a legitimate outcome for a random pair. The count of planned pairs, checked
        // after the loop, keeps the test from passing because nearly everything was refused.
        if (!result) continue;
        ++planned;
        SCOPED_TRACE(::testing::Message()
                     << support::debug_form(shape) << " " << support::debug_form(precision)
                     << " from " << support::debug_form(from) << " to " << support::debug_form(to));

        // Staged copies write a row-major box and not the final order, so the replay must read the
        // destination storage as row-major for them.
        const bool staged = strategy == ConversionStrategy::StageLogicalThenTransform;
        const auto destinations = to.resolve(shape)->shard_extents();
        // Elements received by each destination shard, indexed by the shard number of the resolved
        // destination layout.
        std::vector<std::uint64_t> moved(destinations.size(), 0);
        for (const ConversionMapping& mapping : *result) {
            for (const CopyGeometry& copy : mapping.copies)
                copy_replay::expect_geometry_invariants(copy);
            copy_replay::expect_copies_move_region(
                precision, {from.order, mapping.source_storage},
                {staged ? ElementOrder::row_major() : to.order, mapping.destination_storage},
                mapping.region, mapping.copies);
            moved[mapping.destination_shard] += mapping.region.logical_elements();
        }
        // Shards without a mapping are checked too: one that holds only padding has no logical
        // elements and must have received 0. Replicas each count their full box.
        for (std::size_t j = 0; j < destinations.size(); ++j)
            EXPECT_EQ(moved[j], destinations[j].extents.logical_elements()) << "shard " << j;
        // Stops at the first failing pair, so the output shows one pair's trace instead of
        // repeating the fault for many.
        if (::testing::Test::HasFailure()) return;
    }
    EXPECT_GT(planned, 80);
}

// The pieces a sampled planning hands over, as the mappings they stand for.
class KeepingSink final : public PlannedPieceSink {
  public:
    // The piece's pointers and span are valid only during this call, so the regions and copies are
    // copied out by value before it returns.
    void piece(const PlannedPiece& piece) override {
        mappings.push_back({.source_shard = piece.source_shard,
                            .source_tile = piece.source_tile,
                            .source_storage = *piece.source_storage,
                            .destination_shard = piece.destination_shard,
                            .destination_tile = piece.destination_tile,
                            .destination_storage = *piece.destination_storage,
                            .region = *piece.region,
                            .copies = {piece.copies.begin(), piece.copies.end()}});
    }

    // In the order handed over, which the test compares along with the contents.
    Mappings mappings;
};

// A sample bounds the whole planning from below only if its pieces are the
// whole planning's pieces of the sampled destinations, one for one.
TEST(PlanSampledConversionPieces, TakesTheTileOfTheLargestShardAndWhatTheLargestSourceBusSends) {
    struct Case {
        const char* name;
        TensorShape shape;
        Layout from;
        Layout to;
        // Destination shards the sample must cover, in ascending order because they are looked up
        // by binary search.
        std::vector<std::uint32_t> destinations;
    };
    // Each destination holds 16 elements, so a row of 256 spans 16 of them and rows 0 and 1 reach
    // shards 0 to 31. That is 32 of 1024, exactly a thirty-second and so still within the limit.
    // In the second case a row spans 4 destinations, so four rows reach 16 of 256, where the limit
    // is 8.
    std::vector<std::uint32_t> first_rows(32);
    for (std::uint32_t shard = 0; shard < first_rows.size(); ++shard) first_rows[shard] = shard;
    const std::vector<Case> cases = {
        // Rows 0 and 1 go out on bus 0, each to 16 destination tiles.
        {"rows to runs", TensorShape{64, 256}, Layout::row_sharded(64),
         Layout::logical_linear(1024, 16),
         first_rows},
        // Rows 0 to 3 would add 16 destinations, over a thirty-second of
        // them: the tile's shards stand alone.
        {"pairs of rows to runs", TensorShape{64, 256}, Layout::row_sharded(32),
         Layout::logical_linear(256, 64), {0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Result whole =
            plan_conversion_mappings(c.shape, f32, c.from, c.to, ConversionStrategy::DirectRetile);
        ASSERT_TRUE(whole.has_value());
        KeepingSink sink;
        ASSERT_TRUE(plan_sampled_conversion_pieces(c.shape, f32, c.from, c.to,
                                                   ConversionStrategy::DirectRetile, sink));
        Mappings expected;
        // Filtering keeps the whole planning's order, so the comparison below also checks the
        // order in which the sample hands over its pieces.
        for (const ConversionMapping& mapping : *whole) {
            if (std::ranges::binary_search(c.destinations, mapping.destination_shard))
                expected.push_back(mapping);
        }
        // Compared apart from the full mappings, so that a wrong choice of destinations shows as a
        // short list of numbers.
        EXPECT_EQ(destination_shards(sink.mappings), destination_shards(expected));
        EXPECT_EQ(sink.mappings, expected);
    }
}

// Releasing the kept resolutions, while other threads plan and between their
// plannings, changes no planning: each gets the mappings it got before.
TEST(ReleaseSharedResolutions, PlanningsBesideAndAfterAReleaseAreUnchanged) {
    struct Case {
        TensorShape shape;
        Layout from;
        Layout to;
        // Filled by a first planning before any thread starts, and only read afterwards.
        Mappings expected;
    };
    std::vector<Case> cases = {
        {TensorShape{8, 16}, Layout::row_sharded(4), Layout::row_sharded(4), {}},
        {TensorShape{2, 8}, replicated(2), replicated(4), {}},
        {TensorShape{4, 8}, row_major_grid(2, 1, 2, 2), replicated(1), {}},
        {TensorShape{64, 24}, Layout::logical_linear(6, 8), Layout::row_sharded(3), {}},
    };
    for (Case& c : cases) {
        Result planned =
            plan_conversion_mappings(c.shape, f32, c.from, c.to, ConversionStrategy::DirectRetile);
        ASSERT_TRUE(planned.has_value()) << support::debug_form(planned.error());
        ASSERT_FALSE(planned->empty());
        c.expected = std::move(*planned);
    }
    // Threads count differences here and the main thread checks the sum once they have ended; it
    // is declared outside the block so that it outlives them.
    std::atomic<std::size_t> mismatches = 0;
    {
        // Leaving the block destroys the vector, which joins the threads, so the count is final
        // when it is read.
        std::vector<std::jthread> threads;
        for (std::size_t t = 0; t < 3; ++t) {
            // The thread number is captured by value because the loop changes `t` while threads
            // run; the shared cases are captured by reference and only read.
            threads.emplace_back([&, t] {
                for (std::size_t k = 0; k < 8 * cases.size(); ++k) {
                    // Starting at a different case puts the threads on different plannings at
                    // first: at k = 0 they take cases 0, 1 and 2. Each thread goes through the
                    // four cases 8 times, 32 plannings.
                    const Case& c = cases[(k + t) % cases.size()];
                    const Result result = plan_conversion_mappings(
                        c.shape, f32, c.from, c.to, ConversionStrategy::DirectRetile);
                    // A refused planning counts as a mismatch, and the short circuit keeps its
                    // missing mappings from being read.
                    if (!result || *result != c.expected) ++mismatches;
                }
            });
        }
        // Releases run beside the plannings without any synchronisation from the test, so a
        // release may fall in the middle of one.
        threads.emplace_back([] {
            for (std::size_t k = 0; k < 64; ++k) release_shared_resolutions();
        });
    }
    EXPECT_EQ(mismatches.load(), 0u);
    // No other thread is left, so the plannings below start after a completed release and must
    // resolve their layouts anew to the same shards.
    release_shared_resolutions();
    for (const Case& c : cases) {
        const Result again =
            plan_conversion_mappings(c.shape, f32, c.from, c.to, ConversionStrategy::DirectRetile);
        ASSERT_TRUE(again.has_value());
        EXPECT_EQ(*again, c.expected);
    }
}

}  // namespace
}  // namespace zelk::codegen
