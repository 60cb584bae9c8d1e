/*
 * Checks where a new lowering state puts the shards of small hand-built graphs, and which error
 * comes back for a graph it cannot place. The placement tests build a graph, run create with a
 * tile count and read the tiles back through the shards of each value. The order in which values
 * are added matters: a parameter group is placed against the bytes that earlier values left on the
 * tiles, so inserting or swapping values can change the expected numbers. Two further tests cover
 * the 32-bit limit of ids and the resolving of a layout into shard boxes.
 */
#include "zelk/codegen/low/lowering_state.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "zelk/codegen/low/lower_to_tiles.hpp"
#include "zelk/codegen/low/test_graph.hpp"
#include "zelk/support/log.hpp"

namespace zelk::codegen::low {
namespace {

namespace log = support::log;
using testing::f16;
using testing::one_tile;
using testing::TestGraph;

// The tiles come in the order of the value's shards, so a comparison checks which shard lies
// where, not just which tiles are used. The value must have shards in the state, since the result
// is dereferenced without a check.
std::vector<std::uint16_t> tiles_of(const LoweringState& state, MidValueId value) {
    std::vector<std::uint16_t> tiles;
    const auto shards = state.value_shards(value);
    for (const LowShardId id : *shards) tiles.push_back(state.shard(id).tile);
    return tiles;
}

TEST(LowIds, PositionsBecomeIdsUntilThirtyTwoBitsRunOut) {
    EXPECT_EQ(*id_at<LowShardId>(0), LowShardId(0));
    // The largest 32-bit number is still a valid id; the first position refused is one above it,
    // 2^32.
    EXPECT_EQ(id_at<ExchangePhaseId>(4294967295u)->index(), 4294967295u);
    const auto overflow = id_at<KernelRunId>(std::size_t{1} << 32);
    ASSERT_FALSE(overflow.has_value());
    EXPECT_EQ(overflow.error(), LowLoweringError::IdOverflow{});
    EXPECT_EQ(fmt::format("{}", overflow.error()), "too many logical shards or exchange phases");
}

TEST(LoweringStateCreate, KeepsDeclaredTilesWithoutParameters) {
    TestGraph graph;
    const auto rows = graph.host_input("x", f16({4, 8}, Layout::row_sharded(4)));
    const auto whole = graph.value(f16({2, 2}, one_tile()));
    log::CaptureReceiver capture;
    // Must be in place before create runs, because the placement events are emitted during that
    // call.
    const log::ScopedReceiver installed(capture);

    const auto state = LoweringState::create(graph.graph, 4);
    ASSERT_TRUE(state.has_value()) << fmt::format("{}", state.error());
    EXPECT_EQ(tiles_of(*state, rows), (std::vector<std::uint16_t>{0, 1, 2, 3}));
    EXPECT_EQ(tiles_of(*state, whole), (std::vector<std::uint16_t>{0}));
    EXPECT_EQ(state->shards.size(), 5u);
    EXPECT_EQ(state->canonical.size(), 2u);
    for (std::size_t i = 0; i < state->shards.size(); ++i)
        EXPECT_EQ(state->shards[i].id.index(), i);
    // Shards are pushed value by value, so the four rows take ids 0 to 3 and the single shard of
    // the second value takes id 4.
    EXPECT_EQ(state->shards[4].definition, ShardDefinition(ShardDefinition::Value{whole}));
    // The event is logged when a parameter group gets its offset, so silence shows that no group
    // was considered for rotation.
    EXPECT_TRUE(capture.events().empty());
}

TEST(LoweringStateCreate, RotatesParameterGroupsTowardsTheLightestTiles) {
    TestGraph graph;
    const auto first = graph.parameter("a", f16({8}, one_tile()));
    // Each value here takes 16 bytes. With a on tile 0, offset 0 would bring that tile to 32
    // bytes, while offsets 1, 2 and 3 all leave the heaviest at 16; the smallest of them wins.
    const auto second = graph.parameter("b", f16({8}, one_tile()));
    const auto copy = graph.derived(second, f16({8}, one_tile()));
    const auto shared = graph.sharing(second, f16({8}, one_tile()));
    const auto plain = graph.value(f16({8}, one_tile()));
    log::CaptureReceiver capture;
    const log::ScopedReceiver installed(capture);

    const auto state = LoweringState::create(graph.graph, 4);
    ASSERT_TRUE(state.has_value()) << fmt::format("{}", state.error());
    EXPECT_EQ(tiles_of(*state, first), (std::vector<std::uint16_t>{0}));
    EXPECT_EQ(tiles_of(*state, second), (std::vector<std::uint16_t>{1}));
    // A fresh choice would see loads 16, 16, 0, 0 and pick tile 2. Tile 1 shows that the offset
    // recorded for the storage group is reused.
    EXPECT_EQ(tiles_of(*state, copy), (std::vector<std::uint16_t>{1}));
    EXPECT_EQ(tiles_of(*state, shared), (std::vector<std::uint16_t>{1}));
    EXPECT_EQ(tiles_of(*state, plain), (std::vector<std::uint16_t>{0}));

    const auto events = capture.events();
    // One event per storage group, not per value: four values rotate, but they form two groups.
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].message, "assigned parameter storage group to tiles");
    EXPECT_EQ(events[1].field("placement_group"), "MidValueId(1)");
    EXPECT_EQ(events[1].field("offset"), "1");
    EXPECT_EQ(events[1].field("shards"), "1");
}

TEST(LoweringStateCreate, RotationMinimisesTheHeaviestTile) {
    // A four-shard parameter loads every tile alike: every offset ties.
    TestGraph graph;
    graph.parameter("a", f16({4, 8}, Layout::row_sharded(4)));
    const auto small = graph.parameter("b", f16({1}, one_tile()));
    const auto state = LoweringState::create(graph.graph, 4);
    ASSERT_TRUE(state.has_value());
    EXPECT_EQ(tiles_of(*state, small), (std::vector<std::uint16_t>{0}));

    // Loads 32, 16, 0: offsets 1 and 2 both keep the heaviest tile at 32.
    TestGraph wide;
    wide.parameter("a", f16({16}, one_tile()));
    wide.parameter("b", f16({8}, one_tile()));
    const auto third = wide.parameter("c", f16({4}, one_tile()));
    const auto rotated = LoweringState::create(wide.graph, 3);
    ASSERT_TRUE(rotated.has_value());
    // Tile 2 is empty, yet the 8 bytes go to tile 1: the score is the load of the heaviest tile,
    // not of the receiving one. Offset 0 scores 40, offset 1 scores max(32, 16 + 8) = 32, and
    // offset 2 only equals that.
    EXPECT_EQ(tiles_of(*rotated, third), (std::vector<std::uint16_t>{1}));
}

TEST(LoweringStateCreate, GroupsThatCannotMoveStayButLoadTheirTiles) {
    // On two tiles, a (16 bytes) loads tile 0 and b would rotate to tile 1,
    // unless it must stay. c and d (16 bytes each) follow the loads: d lands
    // on tile 1 only if b's bytes count on tile 0.
    struct Case {
        const char* name;
        TensorShape b_shape;
        bool carried;
        std::vector<std::uint16_t> b_tiles;
        std::vector<std::uint16_t> d_tiles;
    };
    // In the free case b and its sharer put 64 bytes on tile 1, so c and d both fit on tile 0
    // beside a. With 15 elements b has 30 bytes, not a multiple of 4, and its group is pinned.
    const std::vector<Case> cases = {
        {"whole words, free", TensorShape{16}, false, {1}, {0}},
        {"a part word", TensorShape{15}, false, {0}, {1}},
        {"carried by a repeat", TensorShape{16}, true, {0}, {1}},
    };
    for (const Case& c : cases) {
        TestGraph graph;
        graph.parameter("a", f16({8}, one_tile()));
        const auto b = graph.parameter("b", f16(c.b_shape, one_tile()));
        const auto shared = graph.sharing(b, f16(c.b_shape, one_tile()));
        // Needed to tell the outcomes apart. If pinned bytes were not counted, c would take tile
        // 1, the loads would tie at 16 and d would fall back to tile 0. Without c, d would land on
        // tile 1 either way.
        graph.parameter("c", f16({8}, one_tile()));
        const auto d = graph.parameter("d", f16({8}, one_tile()));
        if (c.carried) {
            MidRepeat repeat;
            repeat.count = 2;
            // Only the first carried_inputs inputs pin their groups, so at 0 b would rotate as in
            // the free case. The sharer stays too because pinning works on the whole storage
            // group.
            repeat.carried_inputs = 1;
            graph.graph.operations.push_back(MidOperation{std::nullopt,
                                                          {b},
                                                          {shared},
                                                          MidOperationKind(std::move(repeat)),
                                                          std::nullopt,
                                                          {}});
        }
        const auto state = LoweringState::create(graph.graph, 2);
        ASSERT_TRUE(state.has_value()) << c.name;
        EXPECT_EQ(tiles_of(*state, b), c.b_tiles) << c.name;
        EXPECT_EQ(tiles_of(*state, shared), c.b_tiles) << c.name;
        EXPECT_EQ(tiles_of(*state, d), c.d_tiles) << c.name;
        // Only nonzero offsets are recorded, so a pinned value has no entry even though it belongs
        // to a parameter group.
        EXPECT_EQ(state->moved_values.contains(b), c.b_tiles != std::vector<std::uint16_t>{0})
            << c.name;
    }
}

TEST(LoweringStateCreate, ReportsTheFirstBadValueInValueOrder) {
    const Layout no_tiles = Layout::row_major(TensorTiling::replicated(0));
    const Layout bad_axis =
        Layout::row_major(TensorTiling::sharded(TensorAxis::from_end(5), 2));

    TestGraph zero;
    zero.value(f16({4}, one_tile()));
    zero.value(f16({4}, one_tile()));
    zero.value(f16({4}, no_tiles));
    auto state = LoweringState::create(zero.graph, 4);
    ASSERT_FALSE(state.has_value());
    EXPECT_EQ(fmt::format("{}", state.error()),
              "value MidValueId(2) declares 0 tiles, but the schedule capacity is 4");

    TestGraph too_many;
    too_many.value(f16({8, 8}, Layout::row_sharded(8)));
    state = LoweringState::create(too_many.graph, 4);
    ASSERT_FALSE(state.has_value());
    EXPECT_EQ(state.error(), (LowLoweringError::TileCountMismatch{MidValueId(0), 8, 4}));

    TestGraph layout_first;
    // The declared count of 2 passes the tile check, so the error comes from resolving an axis
    // that a two-axis shape lacks. Each value is checked in full before the next, hence the zero
    // tile count behind it is not reported.
    layout_first.value(f16({4, 4}, bad_axis));
    layout_first.value(f16({4}, no_tiles));
    state = LoweringState::create(layout_first.graph, 4);
    ASSERT_FALSE(state.has_value());
    EXPECT_NE(state.error().get_if<LayoutError>(), nullptr);

    TestGraph misnumbered;
    misnumbered.value(f16({4}, one_tile()));
    misnumbered.value(f16({4}, one_tile()));
    // Ids must equal positions; the error carries the id found, 7, not the position 1.
    misnumbered.graph.values[1].id = MidValueId(7);
    state = LoweringState::create(misnumbered.graph, 4);
    ASSERT_FALSE(state.has_value());
    EXPECT_EQ(state.error(), LowLoweringError::UnknownValue{MidValueId(7)});
}

TEST(ShardExtents, ReturnsTheResolvedShardsOrTheLayoutError) {
    const auto shards = shard_extents(f16({4, 6}, Layout::row_sharded(2)));
    ASSERT_TRUE(shards.has_value());
    ASSERT_EQ(shards->size(), 2u);
    EXPECT_EQ((*shards)[1].tile, 1u);
    // Four rows over two tiles give the second shard rows 2 up to 4, end excluded, and all six
    // columns.
    EXPECT_EQ((*shards)[1].extents, (TensorRegion{{0, 2, 4, 4}, {1, 0, 6, 6}}));

    const auto error = shard_extents(
        f16({4}, Layout::row_major(TensorTiling::sharded(TensorAxis::from_end(3), 2))));
    ASSERT_FALSE(error.has_value());
    EXPECT_TRUE(fmt::format("{}", error.error()).starts_with("invalid tensor layout: "));
}

}  // namespace
}  // namespace zelk::codegen::low
