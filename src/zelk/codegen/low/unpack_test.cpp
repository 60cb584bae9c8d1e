/*
 * Checks that unpacking makes one row-major staging shard and one Rearrange run per source shard,
 * and that a refusal leaves the state as it was. The Unpacking fixture fills a two-tile
 * LoweringState with value 0, and each test then calls unpack() and inspects the state's shards
 * and kernel runs, the tile lists or the result. Shard ids follow push order, so the sources come
 * first and the copies after them, which the expected ids rely on.
 */
#include "zelk/codegen/low/unpack.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "zelk/codegen/low/lowering_state.hpp"
#include "zelk/codegen/low/test_graph.hpp"
#include "zelk/support/log.hpp"

namespace zelk::codegen::low {
namespace {

namespace log = support::log;

// The logical end bounds the real elements and the physical end the stored ones, so an axis is
// padded when they differ: 60 and 64 give four padding positions.
ShardExtent extent(std::uint16_t axis, std::uint32_t start, std::uint32_t logical_end,
                   std::uint32_t physical_end) {
    return {axis, start, logical_end, physical_end};
}

// Varies the element order alone; tiling and memory class stay fixed, so a case that fails to
// qualify does so for its order, precision, rank or extents.
Layout ordered(ElementOrder order) {
    return Layout{order, TensorTiling::replicated(1), MemoryClass::Interleaved};
}

// A state holding value 0 as the given shards, one per tile in order.
struct Unpacking {
    LoweringState state;
    std::vector<TileWorkList> tiles = testing::work_lists(2);
    const WorkProvenance provenance{OperationId(3), MidValueId(1), WorkReason::OperatorKernel{}};

    // Needs at most two regions, as there are work lists for two tiles. The empty canonical entry
    // is added first because the loop appends the ids of value 0 to it. With no regions that entry
    // stays empty, which the last test uses.
    Unpacking(const TensorType& type, const std::vector<TensorRegion>& regions) {
        state.tile_count = 2;
        state.canonical.emplace_back();
        for (std::uint16_t tile = 0; tile < regions.size(); ++tile) {
            // The id given here is the same for each shard; the one that counts comes back from
            // push_shard and is what the canonical list records.
            const auto id =
                state.push_shard(LowShard{.id = LowShardId(0),
                                          .tile = tile,
                                          .tensor_type = type,
                                          .extents = regions[tile],
                                          .definition = ShardDefinition::Value{MidValueId(0)}});
            state.canonical[0].push_back(*id);
        }
    }

    auto unpack() { return unpack_amp_to_row_major(state, MidValueId(0), provenance, tiles); }
};

TensorType f16_type(TensorShape shape, ElementOrder order) {
    return TensorType(std::move(shape), Precision::f16(), ordered(order));
}

// Both matrix axes hold whole 16-element panels: 64 is four of them and 48 is three. A case
// therefore has to shrink an extent to break a panel.
const TensorShape shape{2, 64, 48};

TEST(UnpackAmpToRowMajor, OneRowMajorStagingShardAndRearrangePerShard) {
    // Output order needs whole panels on the last axis, and 48 columns meet that in both shards.
    // The 60 logical rows of the second shard do not matter to the test, as they are stored as 64.
    const TensorType type = f16_type(shape, ElementOrder::amp(AmpOrder::Output));
    // The second shard's rows are padded: the copy keeps the padding.
    Unpacking u(type, {{extent(0, 0, 1, 1), extent(1, 0, 64, 64), extent(2, 0, 48, 48)},
                       {extent(0, 1, 2, 2), extent(1, 0, 60, 64), extent(2, 0, 48, 48)}});
    const auto unpacked = u.unpack();
    ASSERT_TRUE(unpacked.has_value());
    ASSERT_TRUE(unpacked->has_value());
    // The two sources took ids 0 and 1, so the copies get 2 and 3 in the same order.
    EXPECT_EQ(**unpacked, (std::vector{LowShardId(2), LowShardId(3)}));
    // The value keeps its own shards.
    EXPECT_EQ(u.state.canonical[0], (std::vector{LowShardId(0), LowShardId(1)}));

    const Layout row_major = Layout::row_major(TensorTiling::replicated(1));
    ASSERT_EQ(u.state.kernel_runs.size(), 2u);
    // One index serves for the tile, its source shard and its kernel run, and the copy sits two
    // ids further on. This holds because the fixture puts shard i on tile i and unpacking keeps
    // the order.
    for (std::uint16_t tile = 0; tile < 2; ++tile) {
        const LowShard& source = u.state.shard(LowShardId(tile));
        const LowShard& copy = u.state.shard(LowShardId(tile + 2u));
        EXPECT_EQ(copy.tile, tile);
        // Extents are compared whole, so for the second shard this also proves that the physical
        // end of 64 survives beside the logical end of 60.
        EXPECT_EQ(copy.extents, source.extents);
        EXPECT_EQ(copy.tensor_type, TensorType(shape, Precision::f16(), row_major));
        EXPECT_EQ(copy.definition, ShardDefinition(ShardDefinition::Staging{}));

        const KernelRun& run = u.state.kernel_runs[tile];
        EXPECT_EQ(run.provenance(), u.provenance);
        EXPECT_EQ(run.kernel(),
                  TileKernelSpec(TileKernelSpec::Rearrange{type.format.layout, row_major}));
        EXPECT_EQ(run.inputs, (std::vector{KernelOperand{{u.state.full_view(LowShardId(tile))}}}));
        EXPECT_EQ(run.output, u.state.full_view(copy.id));
        EXPECT_EQ(run.requirements(), KernelRequirements(KernelRequirements::Conversion{
                                          .input = OperandRequirement(type.format, 4),
                                          .output = OperandRequirement(copy.tensor_type.format, 4),
                                          .memory_space = MemorySpaceRequirements{}}));
        // Each tile's list must hold its own run and nothing else, which would catch a run
        // appended to the wrong tile.
        EXPECT_EQ(u.tiles[tile].work, (std::vector{TileWork::kernel(KernelRunId(tile))}));
    }
}

TEST(UnpackAmpToRowMajor, OnlyWholePanelsOfTheTwoMatrixUnitOrdersQualify) {
    const TensorRegion whole{extent(0, 0, 2, 2), extent(1, 0, 64, 64), extent(2, 0, 48, 48)};
    // Forty columns are two panels and eight elements over, while the 32 rows are two whole
    // panels. The region therefore passes for an order with panels on axis 1 and fails for one
    // with panels on axis 2.
    const TensorRegion columns_40{extent(0, 0, 2, 2), extent(1, 0, 32, 32), extent(2, 0, 40, 40)};
    // The reverse of columns_40: the 40 rows break a panel on axis 1, and the 48 columns are
    // whole.
    const TensorRegion rows_40{extent(0, 0, 2, 2), extent(1, 0, 40, 40), extent(2, 0, 48, 48)};
    struct Case {
        const char* name;
        TensorType type;
        TensorRegion region;
        bool qualifies;
    };
    // Apart from the three cases with 40 rows or columns, the regions hold whole panels, so those
    // refusals come from the precision, the rank or the element order.
    const std::vector<Case> cases = {
        {"transposed left tests axis 1",
         f16_type(shape, ElementOrder::amp(AmpOrder::TransposedLeft)), columns_40, true},
        {"transposed left, 40 rows", f16_type(shape, ElementOrder::amp(AmpOrder::TransposedLeft)),
         rows_40, false},
        {"output, 40 columns", f16_type(shape, ElementOrder::amp(AmpOrder::Output)), columns_40,
         false},
        {"f32", TensorType(shape, Precision::f32(), ordered(ElementOrder::amp(AmpOrder::Output))),
         whole, false},
        {"rank 2",
         f16_type({64, 48}, ElementOrder::amp(AmpOrder::Output)),
         {extent(0, 0, 64, 64), extent(1, 0, 48, 48)},
         false},
        {"left", f16_type(shape, ElementOrder::amp(AmpOrder::Left)), whole, false},
        {"transposed right", f16_type(shape, ElementOrder::amp(AmpOrder::TransposedRight)), whole,
         false},
        {"transposed output", f16_type(shape, ElementOrder::amp(AmpOrder::TransposedOutput)), whole,
         false},
        {"block major", f16_type(shape, ElementOrder::block_major(BlockMajorOrder::matrix(64, 16))),
         whole, false},
        {"row major", f16_type(shape, ElementOrder::row_major()), whole, false},
    };
    for (const Case& test : cases) {
        Unpacking u(test.type, {test.region});
        const auto unpacked = u.unpack();
        // A refusal is still a successful call, so the outer result must hold a value even where
        // the inner list is absent.
        ASSERT_TRUE(unpacked.has_value()) << test.name;
        EXPECT_EQ(unpacked->has_value(), test.qualifies) << test.name;
        // Each case starts with one shard, so a count of two means a copy was made and one means
        // the refusal added nothing.
        EXPECT_EQ(u.state.shards.size(), test.qualifies ? 2u : 1u) << test.name;
    }
}

TEST(UnpackAmpToRowMajor, ASecondShardThatFailsCreatesNothingForTheFirst) {
    log::CaptureReceiver capture;
    const log::ScopedReceiver installed(capture);
    // The first shard would qualify alone with its 48 columns; the second has 40, two and a half
    // panels. Testing while creating would leave a copy of the first behind.
    Unpacking u(f16_type(shape, ElementOrder::amp(AmpOrder::Output)),
                {{extent(0, 0, 1, 1), extent(1, 0, 64, 64), extent(2, 0, 48, 48)},
                 {extent(0, 1, 2, 2), extent(1, 0, 64, 64), extent(2, 0, 40, 40)}});
    const auto unpacked = u.unpack();
    ASSERT_TRUE(unpacked.has_value());
    EXPECT_FALSE(unpacked->has_value());
    // These two are the sources themselves.
    EXPECT_EQ(u.state.shards.size(), 2u);
    EXPECT_TRUE(u.state.kernel_runs.empty());
    EXPECT_TRUE(u.tiles[0].work.empty());

    const auto events = capture.events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].level, log::Level::Debug);
    EXPECT_EQ(events[0].message, "cannot unpack source storage into row-major order");
    // The event names the shard that failed, not the first of the value, and the single event
    // shows that the qualifying shard logs nothing.
    EXPECT_EQ(events[0].field("shard"), "1");
    EXPECT_EQ(events[0].field("rank"), "3");
}

// An empty shard list is reported as an error rather than as an absent result, so callers can tell
// it from storage that does not qualify.
TEST(UnpackAmpToRowMajor, ValueWithoutShardsIsUnknown) {
    Unpacking u(f16_type(shape, ElementOrder::amp(AmpOrder::Output)), {});
    const auto unpacked = u.unpack();
    ASSERT_FALSE(unpacked.has_value());
    EXPECT_EQ(unpacked.error(), LowLoweringError::UnknownValue{MidValueId(0)});
}

}  // namespace
}  // namespace zelk::codegen::low
