/*
 * Checks how a layout resolves against a shape, from the error texts and the order of the checks
 * to partition bounds and tile mapping. Several tests are tables: each row holds an input with its
 * expected answer, and one loop runs the rows through `Layout::resolve`. The small builders at the
 * top assemble row-major layouts for them. Other tests call `resolve_axis_bounds` and the tile
 * mapping functions directly, with arguments that need not come from a layout that resolves.
 */
#include "zelk/codegen/layout/resolve.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <vector>

namespace zelk::codegen {
namespace {

using Error = LayoutError;

// The counts are passed on unchecked, so a case can declare a tile count that its partitions and
// replicas contradict.
Layout tiled(std::uint16_t tile_count, std::uint16_t replicas, std::vector<AxisTiling> axes) {
    return Layout::row_major({tile_count, replicas, std::move(axes)});
}

// With the default padding an extent is rounded up to whole blocks, as 10 becomes 12 for blocks of
// 4; under `Padding::Reject` the same input is an error.
AxisTiling entry(TensorAxis axis, std::uint16_t partitions, std::uint32_t block,
                 Padding padding = Padding::Zero) {
    return AxisTiling(axis, partitions, block, padding);
}

// Extents of 1 keep the element count at 1 whatever the rank, so a case with rank 70000 fails for
// its rank and not for its size.
TensorShape shape_of_rank(std::size_t rank) {
    return TensorShape(std::vector<std::uint32_t>(rank, 1));
}

// The texts are compared as whole strings, so rewording a message means changing this table with
// it.
TEST(LayoutError, MessagesAreVerbatim) {
    struct Case {
        Error error;
        const char* message;
    };
    const std::vector<Case> cases = {
        {{Error::EmptyTileGroup{}}, "layout has an empty tile group"},
        {{Error::EmptyAxisTiling{}}, "axis tiling must have nonzero partitions and block size"},
        {{Error::TileCountOverflow{}}, "tile count calculation overflowed"},
        {{Error::AxisOutOfRange{TensorAxis::from_end(3), 2}}, "axis FromEnd(3) is outside rank 2"},
        {{Error::AxisOutOfRange{TensorAxis::linear(), 1}}, "axis Linear is outside rank 1"},
        {{Error::RankTooLarge{70000}},
         "tensor rank 70000 cannot be represented by shard axis identifiers"},
        {{Error::DuplicateAxis{0}}, "axis 0 is tiled more than once"},
        {{Error::IndivisibleAxis{1, 10, 4}}, "axis 1 extent 10 is not divisible by block size 4"},
        {{Error::IndivisibleShard{3, 4}}, "shard extent 3 is not divisible by block size 4"},
        {{Error::InvalidPaddingGroups{2, 4, 9}},
         "axis extent 9 cannot be divided into 2 padding groups and 4 partitions"},
        {{Error::ExtentOverflow{2}}, "padded extent for axis 2 overflowed"},
        {{Error::TileCountMismatch{4, 2}}, "layout declares 4 tiles but its tiling implies 2"},
        {{Error::InvalidTileMapping{}},
         "tile strides do not form the declared partition and replica mapping"},
    };
    for (const Case& c : cases) EXPECT_EQ(fmt::format("{}", c.error), c.message);

    // The debug form spells out named fields, puts a lone value in parentheses and leaves an empty
    // alternative bare.
    EXPECT_EQ(fmt::format("{:?}", Error{Error::IndivisibleAxis{1, 10, 4}}),
              "IndivisibleAxis { axis: 1, extent: 10, block_size: 4 }");
    EXPECT_EQ(fmt::format("{:?}", Error{Error::DuplicateAxis{0}}), "DuplicateAxis(0)");
    EXPECT_EQ(fmt::format("{:?}", Error{Error::EmptyTileGroup{}}), "EmptyTileGroup");
}

// Pins the order of the checks as well as their results. The first two rows break two rules at
// once, an empty tile group and a rank of 70000, and expect the tile group to be reported, so
// reordering the checks in `resolve` can fail them.
TEST(LayoutResolve, ReportsTheFirstFailingCheck) {
    // This value is odd, so rounding it up to blocks of 2 gives 2^32, one more than 32 bits can
    // hold.
    constexpr std::uint32_t max32 = std::numeric_limits<std::uint32_t>::max();
    // Padding to a multiple of 2 leaves an extent of 6 unchanged, and 6 is not a whole number of
    // blocks of 4. Zero padding alone therefore does not guarantee whole blocks.
    AxisTiling coarse_padding = entry(TensorAxis::from_start(0), 1, 4);
    coarse_padding.padding_multiple = 2;
    // A linear entry has to stand alone in its tiling; beside another entry it is reported as an
    // axis out of range.
    const AxisTiling linear = entry(TensorAxis::linear(), 1, 1, Padding::Reject);
    struct Case {
        const char* name;
        Layout layout;
        TensorShape shape;
        Error expected;
    };
    // Numbers behind the less plain rows: 65535 replicas times 65535 partitions still fit 32 bits,
    // and the further factor 2 overflows. Two replicas without a tiled axis imply 2 tiles, not the
    // declared 4. With both strides 1 a tile gets the same partition number on both axes, so the
    // pair (0, 1) is on no tile.
    const std::vector<Case> cases = {
        {"no tiles before rank", tiled(0, 1, {}), shape_of_rank(70000), {Error::EmptyTileGroup{}}},
        {"no replicas before rank",
         tiled(1, 0, {}),
         shape_of_rank(70000),
         {Error::EmptyTileGroup{}}},
        {"rank", tiled(1, 1, {}), shape_of_rank(70000), {Error::RankTooLarge{70000}}},
        {"FromEnd(0)",
         tiled(1, 1, {entry(TensorAxis::from_end(0), 1, 1)}),
         {4, 4},
         {Error::AxisOutOfRange{TensorAxis::from_end(0), 2}}},
        {"FromStart(rank)",
         tiled(1, 1, {entry(TensorAxis::from_start(2), 1, 1)}),
         {4, 4},
         {Error::AxisOutOfRange{TensorAxis::from_start(2), 2}}},
        {"Linear beside another entry",
         tiled(1, 1, {entry(TensorAxis::from_start(0), 1, 1), linear}),
         {4, 4},
         {Error::AxisOutOfRange{TensorAxis::linear(), 2}}},
        {"FromStart(0) and FromEnd(rank)",
         tiled(1, 1,
               {entry(TensorAxis::from_start(0), 1, 1), entry(TensorAxis::from_end(2), 1, 1)}),
         {4, 4},
         {Error::DuplicateAxis{0}}},
        {"zero partitions",
         tiled(1, 1, {entry(TensorAxis::from_end(1), 0, 1)}),
         {4},
         {Error::EmptyAxisTiling{}}},
        {"zero shard padding multiple",
         tiled(1, 1, {entry(TensorAxis::from_end(1), 1, 1).with_shard_padding_multiple(0)}),
         {4},
         {Error::EmptyAxisTiling{}}},
        {"implied count beyond 32 bits",
         tiled(
             1, 65535,
             {entry(TensorAxis::from_start(0), 65535, 1), entry(TensorAxis::from_start(1), 2, 1)}),
         {4, 4},
         {Error::TileCountOverflow{}}},
        {"indivisible under Reject",
         tiled(1, 1, {entry(TensorAxis::from_end(1), 1, 4, Padding::Reject)}),
         {10},
         {Error::IndivisibleAxis{0, 10, 4}}},
        {"padding groups",
         tiled(4, 1, {entry(TensorAxis::from_end(1), 4, 1).with_padding_groups(2)}),
         {9},
         {Error::InvalidPaddingGroups{2, 4, 9}}},
        {"padding beyond 32 bits",
         tiled(1, 1, {entry(TensorAxis::from_end(1), 1, 2)}),
         {max32},
         {Error::ExtentOverflow{0}}},
        {"padded group not in whole blocks",
         tiled(1, 1, {coarse_padding}),
         {6},
         {Error::IndivisibleAxis{0, 6, 4}}},
        {"tile count", tiled(4, 2, {}), {3}, {Error::TileCountMismatch{4, 2}}},
        {"explicit zero stride",
         tiled(2, 1, {entry(TensorAxis::from_end(1), 2, 1).with_tile_stride(0)}),
         {4},
         {Error::EmptyAxisTiling{}}},
        {"two partitions per tile",
         tiled(4, 1,
               {entry(TensorAxis::from_start(0), 2, 1).with_tile_stride(1),
                entry(TensorAxis::from_start(1), 2, 1).with_tile_stride(1)}),
         {2, 2},
         {Error::InvalidTileMapping{}}},
        // Partition 0 has 4 elements, partition 1 (the first narrow one) 3.
        {"shard padding under Reject",
         tiled(3, 1,
               {entry(TensorAxis::from_end(1), 3, 1, Padding::Reject)
                    .with_shard_padding_multiple(4)}),
         {10},
         {Error::IndivisibleShard{3, 4}}},
        // Partitions 0 and 2 fit, but the padding of partition 1 ends beyond 2^32.
        {"padded middle partition beyond 32 bits",
         tiled(3, 1,
               {entry(TensorAxis::from_start(0), 3, 0x7fffffffu)
                    .with_shard_padding_multiple(0x80000002u)}),
         {0xfffffffeu},
         {Error::ExtentOverflow{0}}},
    };
    for (const Case& c : cases) {
        const auto resolved = c.layout.resolve(c.shape);
        // Stops the test if a case resolves after all, because `error()` may only be read when
        // there is no value.
        ASSERT_FALSE(resolved.has_value()) << c.name;
        EXPECT_EQ(resolved.error(), c.expected)
            << c.name << ": " << fmt::format("{:?}", resolved.error());
    }
}

// 24 elements in grains of 8 make 3 grains, one for each tile. The padded shape equals the shape
// and no tiled axis is left. Every refusal here, including rank 0 and an empty tensor, is reported
// as `EmptyAxisTiling`.
TEST(LayoutResolve, LinearOwnershipNeedsWholeGrainsForEveryTile) {
    const auto resolve = [](std::uint32_t grain, TensorShape shape) {
        return Layout::row_major(TensorTiling::linear(3, grain)).resolve(shape);
    };
    const auto resolved = resolve(8, {4, 6});
    ASSERT_TRUE(resolved.has_value());
    EXPECT_EQ(resolved->ownership(), ResolvedOwnership{ResolvedOwnership::Linear{8}});
    EXPECT_EQ(resolved->padded_shape(), (TensorShape{4, 6}));
    EXPECT_TRUE(resolved->axes().empty());

    const Error empty{Error::EmptyAxisTiling{}};
    EXPECT_EQ(resolve(5, {4, 6}).error(), empty);   // 24 is not a multiple of 5
    EXPECT_EQ(resolve(12, {4, 6}).error(), empty);  // 2 grains for 3 tiles
    EXPECT_EQ(resolve(0, {4, 6}).error(), empty);
    EXPECT_EQ(resolve(1, {}).error(), empty);
    EXPECT_EQ(resolve(1, {4, 0}).error(), empty);
}

// `bounds` is indexed by partition number. `total_physical` can exceed `padded`, because shard
// padding widens single partitions and leaves the padded extent alone.
struct BoundsCase {
    const char* name;
    AxisTiling tiling;
    std::uint32_t extent;
    std::uint32_t padded;
    std::vector<AxisBounds> bounds;
    std::uint64_t total_physical;
    std::uint32_t maximum_physical;
};

TEST(LayoutResolve, PartitionBoundsFollowTheWorkedExamples) {
    const TensorAxis axis = TensorAxis::from_end(1);
    // In the uneven row 5 blocks go to 4 partitions, so the first takes two. In the empty row 3
    // blocks leave partition 3 at 24, past the logical extent 20. With two padding groups 10
    // splits into 5 and 5, each padded to 8: partition 2 starts at logical 5, and partition 3
    // holds one element, 9, but stores a width of 4. Shard padding turns the widths 4, 3, 3 into
    // 4, 4, 4.
    const std::vector<BoundsCase> cases = {
        {"padded to whole blocks",
         entry(axis, 3, 4),
         10,
         12,
         {{0, 4, 4}, {4, 8, 8}, {8, 10, 12}},
         12,
         4},
        {"uneven blocks",
         entry(axis, 4, 2),
         10,
         10,
         {{0, 4, 4}, {4, 6, 6}, {6, 8, 8}, {8, 10, 10}},
         10,
         4},
        {"empty last partition",
         entry(axis, 4, 8),
         20,
         24,
         {{0, 8, 8}, {8, 16, 16}, {16, 20, 24}, {24, 24, 24}},
         24,
         8},
        {"padding groups",
         entry(axis, 4, 4).with_padding_groups(2),
         10,
         16,
         {{0, 4, 4}, {4, 5, 8}, {5, 9, 9}, {9, 10, 13}},
         16,
         4},
        {"shard padding",
         entry(axis, 3, 1).with_shard_padding_multiple(4),
         10,
         10,
         {{0, 4, 4}, {4, 7, 8}, {7, 10, 11}},
         12,
         4},
    };
    for (const BoundsCase& c : cases) {
        SCOPED_TRACE(c.name);
        const auto resolved =
            tiled(c.tiling.partitions, 1, {c.tiling}).resolve(TensorShape{c.extent});
        ASSERT_TRUE(resolved.has_value()) << fmt::format("{}", resolved.error());
        EXPECT_EQ(resolved->padded_shape(), TensorShape{c.padded});
        for (std::uint32_t partition = 0; partition < c.bounds.size(); ++partition) {
            EXPECT_EQ(resolved->axis_bounds(0, partition), c.bounds[partition])
                << "partition " << partition;
        }
        // A partition one past the last and an axis that is not tiled both give an empty optional,
        // not an error.
        EXPECT_EQ(resolved->axis_bounds(0, c.tiling.partitions), std::nullopt);
        EXPECT_EQ(resolved->axis_bounds(1, 0), std::nullopt);
        const ResolvedAxis* resolved_axis = resolved->axis(0);
        ASSERT_NE(resolved_axis, nullptr);
        EXPECT_EQ(resolved_axis->total_physical_extent(resolved->padded_shape()), c.total_physical);
        EXPECT_EQ(resolved_axis->maximum_physical_extent(resolved->padded_shape()),
                  c.maximum_physical);
    }
}

TEST(ResolveAxisBounds, RejectsBadGeometryOfDirectCalls) {
    const AxisTiling tiling = entry(TensorAxis::from_end(1), 4, 4).with_padding_groups(2);
    // Partitions run from 0 to 3, so coordinate 4 is refused. The error carries the logical extent
    // 10, not the padded 16.
    EXPECT_EQ(resolve_axis_bounds(tiling, 16, 10, 4, 3).error(),
              (Error{Error::InvalidPaddingGroups{2, 4, 10}}));
    // Two groups share 12, and the resulting 6 per group is what the error reports as indivisible
    // by 4.
    EXPECT_EQ(resolve_axis_bounds(tiling, 12, 10, 0, 3).error(),
              (Error{Error::IndivisibleAxis{3, 6, 4}}));
    EXPECT_EQ(resolve_axis_bounds(entry(TensorAxis::from_end(1), 2, 0), 8, 8, 0, 1).error(),
              (Error{Error::IndivisibleAxis{1, 8, 0}}));
    // Each partition gets 2 blocks of 2, and it is this width of 4 that the error shows against
    // the multiple 0.
    EXPECT_EQ(resolve_axis_bounds(
                  entry(TensorAxis::from_end(1), 2, 2).with_shard_padding_multiple(0), 8, 8, 0, 1)
                  .error(),
              (Error{Error::IndivisibleShard{4, 0}}));
}

// A derived stride is the replicas times the partitions of all earlier entries: 3 for the first, 3
// * 2 * 4 = 24 for the third. The explicit 7 replaces only its own entry's stride; its 4
// partitions still count towards the next one.
TEST(TileMapping, StridesDeriveFromReplicasAndEarlierPartitions) {
    TensorTiling tiling{1,
                        3,
                        {entry(TensorAxis::from_start(0), 2, 1),
                         entry(TensorAxis::from_start(1), 4, 1).with_tile_stride(7),
                         entry(TensorAxis::from_start(2), 5, 1)}};
    EXPECT_EQ(tiling.axis_strides(), (std::vector<std::uint32_t>{3, 7, 24}));
    // The third stride now needs 65535 * 2 * 65535, which exceeds 32 bits.
    tiling.replicas = 65535;
    tiling.axes[1].partitions = 65535;
    EXPECT_EQ(tiling.axis_strides().error(), Error{Error::TileCountOverflow{}});
}

TEST(TileMapping, RegularChainsSkipTheCount) {
    // A 2 x 2 grid whose left operand is replicated over the two grid columns,
    // with either grid dimension advancing fastest.
    for (std::uint16_t row_stride : {1, 2}) {
        // With row stride 1 tiles 0 and 2 share a row partition, with row stride 2 tiles 0 and 1
        // do. Both strides divide the 2 replicas, so either can start a chain; the second entry
        // has one partition and plays no part in it.
        const Layout layout{
            ElementOrder::amp(AmpOrder::Left),
            {4,
             2,
             {entry(TensorAxis::from_end(2), 2, 1, Padding::Reject).with_tile_stride(row_stride),
              entry(TensorAxis::from_end(1), 1, 16)}},
            MemoryClass::Standard};
        const auto strides = layout.tiling.axis_strides();
        ASSERT_TRUE(strides.has_value());
        EXPECT_TRUE(has_regular_tile_mapping(layout.tiling.axes, 2, *strides));
        EXPECT_TRUE(layout.resolve({4, 16}).has_value());
    }
}

TEST(TileMapping, IrregularStridesAreCounted) {
    // Weight storage with 2 column partitions, 2 inner partitions and 2 copies:
    // column stride 1, inner stride 4, so the copies lie 2 tiles apart.
    const std::vector<AxisTiling> axes = {entry(TensorAxis::from_end(1), 2, 64).with_tile_stride(1),
                                          entry(TensorAxis::from_end(2), 2, 16)};
    // A chain starting at stride 1 with 2 partitions would continue at 2, not 4. Tile t holds
    // column t mod 2 and inner partition (t / 4) mod 2, so tiles 0 and 2 both hold the pair (0,
    // 0).
    const std::vector<std::uint32_t> strides = {1, 4};
    EXPECT_FALSE(has_regular_tile_mapping(axes, 2, strides));
    EXPECT_TRUE(validate_tile_mapping(axes, 2, strides, 8).has_value());
    EXPECT_TRUE(tiled(8, 2, axes).resolve({32, 128}).has_value());

    const Error invalid{Error::InvalidTileMapping{}};
    EXPECT_EQ(validate_tile_mapping(axes, 2, std::vector<std::uint32_t>{1, 1}, 8).error(), invalid);
    // Malformed direct calls are rejected rather than divided by.
    EXPECT_EQ(validate_tile_mapping(axes, 2, std::vector<std::uint32_t>{1}, 8).error(), invalid);
    EXPECT_EQ(validate_tile_mapping(axes, 2, std::vector<std::uint32_t>{0, 4}, 8).error(), invalid);
    // 2 * 2 partition pairs on 2 replicas each need 8 tiles, so 7 cannot carry them.
    EXPECT_EQ(validate_tile_mapping(axes, 2, strides, 7).error(), invalid);
}

}  // namespace
}  // namespace zelk::codegen
