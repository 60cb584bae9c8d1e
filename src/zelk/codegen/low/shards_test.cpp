/*
 * Checks region intersection and the shard lookups of the lowering state on small hand-built
 * states. Most cases add shards through a helper, write the value lists into `canonical` directly
 * and compare the ids that come back. Because ids follow the order of insertion, the order of the
 * add calls matters. The cases concentrate on ties and edges: several shards on one tile, ranges
 * inside padding, cycles and cached groups.
 */
#include "zelk/codegen/low/shards.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <vector>

#include "zelk/codegen/low/lowering_state.hpp"
#include "zelk/codegen/low/test_graph.hpp"
#include "zelk/support/invariant.hpp"

namespace zelk::codegen::low {
namespace {

using testing::f16;
using testing::one_tile;

// Adds a shard and returns the id it was given. The 99 it is built with must not survive, since
// push_shard sets the id from the position.
LowShardId add(LoweringState& state, std::uint16_t tile, TensorRegion region,
               ShardDefinition definition = ShardDefinition::Staging{}) {
    return *state.push_shard(
        LowShard{LowShardId(99), tile, f16({64, 64}, one_tile()), std::move(region), definition});
}

// A rank-1 region on axis 0, with data from start to logical_end and storage up to physical_end.
TensorRegion box(std::uint32_t start, std::uint32_t logical_end, std::uint32_t physical_end) {
    return TensorRegion{{0, start, logical_end, physical_end}};
}

TEST(LowShards, PushShardNumbersByPosition) {
    LoweringState state;
    add(state, 0, box(0, 4, 4));
    const LowShardId second = add(state, 3, box(4, 8, 8));
    EXPECT_EQ(second, LowShardId(1));
    EXPECT_EQ(state.shard(second).id, LowShardId(1));
    // Two shards take ids 0 and 1, so 2 is the first id that names none.
    EXPECT_THROW((void)state.shard(LowShardId(2)), support::InvariantViolation);
    EXPECT_THROW((void)state.full_view(LowShardId(2)), support::InvariantViolation);
}

TEST(LowShards, ValueLookupsTreatAnEmptyEntryAsUnknown) {
    LoweringState state;
    const auto a = add(state, 3, box(0, 4, 4));
    const auto b = add(state, 5, box(4, 8, 8));
    const auto c = add(state, 5, box(0, 4, 4));
    const auto d = add(state, 1, box(0, 4, 4));
    // Value 0 has an empty list and value 2 lies past the end of the table; both must fail in the
    // same way. Value 1 has two shards on tile 5 and three with the same box.
    state.canonical = {{}, {a, b, c, d}};
    const MidValueId missing(0);
    const MidValueId value(1);

    for (const MidValueId unknown : {missing, MidValueId(2)}) {
        const auto shards = state.value_shards(unknown);
        ASSERT_FALSE(shards.has_value());
        EXPECT_EQ(fmt::format("{}", shards.error()),
                  fmt::format("value MidValueId({}) does not exist", unknown.index()));
        EXPECT_FALSE(state.local_shard(unknown, 0).has_value());
        EXPECT_FALSE(state.find_local_shard(unknown, 0).has_value());
        EXPECT_FALSE(state.corresponding_shard(unknown, a).has_value());
        EXPECT_FALSE(state.intersecting_shards(unknown, box(0, 1, 1), 0).has_value());
    }
    // The failed intersections above must not have left empty entries behind.
    EXPECT_TRUE(state.intersection_cache.empty());

    // Tile 5 is past the four entries, so the scan decides and finds b before c.
    EXPECT_EQ(*state.local_shard(value, 5), b);
    EXPECT_EQ(*state.local_shard(value, 1), d);  // entry 1 is on tile 5: search
    EXPECT_EQ(state.local_shard(value, 4).error(), LowLoweringError::UnknownValue{value});
    EXPECT_EQ(*state.find_local_shard(value, 5), b);
    // The outer result holds a value, and the optional inside it is empty: the value exists but
    // has no shard on tile 4.
    EXPECT_EQ(*state.find_local_shard(value, 4), std::nullopt);

    const std::vector<LowShardId> list{a, b, c};
    EXPECT_EQ(state.prefer_local_shard(list, 5), b);
    // No shard is on tile 7, so the first of the list is served.
    EXPECT_EQ(state.prefer_local_shard(list, 7), a);
    EXPECT_EQ(state.prefer_local_shard({}, 5), std::nullopt);

    // Same box on the target's tile first; padding counts as part of the box.
    EXPECT_EQ(*state.corresponding_shard(value, d), d);
    // This shard is not in the value's list and only supplies a box and a tile. Shard a has the
    // box too and comes earlier, but c is on tile 5 and wins.
    const auto other = add(state, 5, box(0, 4, 4));
    EXPECT_EQ(*state.corresponding_shard(value, other), c);
    const auto padded = add(state, 5, box(0, 4, 6));
    EXPECT_FALSE(state.corresponding_shard(value, padded).has_value());
}

TEST(LowShards, LocalShardPrefersTheEntryAtTheTilesPosition) {
    LoweringState state;
    const auto early = add(state, 1, box(0, 4, 4));
    const auto at_position = add(state, 1, box(4, 8, 8));
    // Both shards are on tile 1 and the second is also at position 1, so the two lookups must
    // disagree.
    state.canonical = {{early, at_position}};
    EXPECT_EQ(*state.local_shard(MidValueId(0), 1), at_position);
    // The first dereference opens the expected, the second the optional.
    EXPECT_EQ(**state.find_local_shard(MidValueId(0), 1), early);
}

TEST(LowShards, NarrowViewClipsLogicalDataToTheRange) {
    LoweringState state;
    const auto shard = add(state, 0, TensorRegion{{0, 0, 10, 16}, {1, 0, 8, 8}});
    struct Case {
        std::vector<ViewRange> ranges;
        std::optional<TensorRegion> expected;
    };
    // Ranges read position, start, end. Two ranges on one position apply in turn, so 2 to 8 and
    // then 4 to 6 leaves 4 to 6. The rejected rows are an empty range, an end beyond the stored
    // 16, a position past the rank, and a second range starting before the first one's cut.
    const std::vector<Case> cases{
        {{}, TensorRegion{{0, 0, 10, 16}, {1, 0, 8, 8}}},
        {{{0, 0, 16}}, TensorRegion{{0, 0, 10, 16}, {1, 0, 8, 8}}},
        {{{0, 4, 12}, {1, 2, 4}}, TensorRegion{{0, 4, 10, 12}, {1, 2, 4, 4}}},
        {{{0, 12, 16}}, TensorRegion{{0, 12, 12, 16}, {1, 0, 8, 8}}},
        {{{0, 2, 8}, {0, 4, 6}}, TensorRegion{{0, 4, 6, 6}, {1, 0, 8, 8}}},
        {{{0, 3, 3}}, std::nullopt},
        {{{0, 0, 17}}, std::nullopt},
        {{{2, 0, 1}}, std::nullopt},
        {{{0, 2, 8}, {0, 0, 4}}, std::nullopt},
    };
    for (const Case& c : cases) {
        const auto view = state.narrow_view(shard, c.ranges);
        if (!c.expected) {
            ASSERT_FALSE(view.has_value());
            EXPECT_EQ(view.error(), LowLoweringError::InvalidOperatorPlan{});
            continue;
        }
        ASSERT_TRUE(view.has_value());
        EXPECT_EQ(view->shard, shard);
        EXPECT_EQ(view->extents, *c.expected);
    }
    // Only axis 0 has padding, so its stored end drops from 16 to 10 and axis 1 stays as it is.
    // The shard itself keeps its padding.
    EXPECT_EQ(state.logical_view(shard).extents, (TensorRegion{{0, 0, 10, 10}, {1, 0, 8, 8}}));
    EXPECT_TRUE(state.shard_has_padding(shard));
}

TEST(LowShards, RootWalksFollowAliasesAndDeferrals) {
    LoweringState state;
    // Builds the chain alias, writable, owner. The root walk passes through both kinds of alias,
    // while a local copy is its own root.
    const auto owner = add(state, 0, box(0, 4, 4), ShardDefinition::Value{MidValueId(0)});
    const auto writable = add(state, 0, box(0, 4, 4), ShardDefinition::WritableAlias{owner});
    const auto alias = add(state, 0, box(0, 4, 4));
    state.alias_shard(alias, writable);
    const auto copy = add(state, 0, box(0, 4, 4), ShardDefinition::LocalCopy{owner});
    EXPECT_EQ(state.shard(alias).definition, ShardDefinition(ShardDefinition::Alias{writable}));
    EXPECT_EQ(state.storage_root(alias), owner);
    EXPECT_EQ(state.storage_root(copy), copy);
    EXPECT_FALSE(state.shard_has_padding(owner));
    // A cycle ends on the budget instead of looping.
    state.alias_shard(owner, alias);
    // The chain now leads from owner back to alias. No shard in it is a true root, so the test
    // asks only that the call returns.
    static_cast<void>(state.storage_root(alias));

    state.deferred_values.emplace(MidValueId(1), DeferredValue{
                                                     DeferredTransform::SplitLastAxisIntoLeading{2}, {}});
    // Value 3 reaches the deferred value 1 in two hops. Values 5 and 6 point at each other, so a
    // walk from 5 gives up after four hops, the number of conversions.
    state.deferred_conversions = {{MidValueId(2), MidValueId(1)}, {MidValueId(3), MidValueId(2)},
                                  {MidValueId(5), MidValueId(6)}, {MidValueId(6), MidValueId(5)}};
    EXPECT_EQ(state.deferred_root(MidValueId(1)), MidValueId(1));
    EXPECT_EQ(state.deferred_root(MidValueId(3)), MidValueId(1));
    // Value 4 is neither deferred nor converted, so the walk ends at once.
    EXPECT_EQ(state.deferred_root(MidValueId(4)), std::nullopt);
    EXPECT_EQ(state.deferred_root(MidValueId(5)), std::nullopt);
    EXPECT_TRUE(state.has_deferred_value(MidValueId(2)));
    EXPECT_FALSE(state.has_deferred_value(MidValueId(0)));
}

TEST(LowIntersections, CombineByPositionWithoutPadding) {
    EXPECT_EQ(intersect_extents(box(0, 10, 10), box(10, 20, 20)), std::nullopt);
    EXPECT_EQ(intersect_extents(box(0, 10, 10), TensorRegion{{0, 0, 10, 10}, {1, 0, 4, 4}}),
              std::nullopt);
    // Two rank-0 regions meet, and their common region is present though it has no extents.
    EXPECT_EQ(intersect_extents(TensorRegion{}, TensorRegion{}), TensorRegion{});
    // The axis number comes from the left operand; padding never joins.
    EXPECT_EQ(intersect_extents(TensorRegion{{3, 0, 10, 16}}, TensorRegion{{7, 4, 12, 12}}),
              (TensorRegion{{3, 4, 10, 10}}));

    EXPECT_EQ(intersect_extents_with_shared_padding(box(0, 10, 16), box(4, 10, 12)),
              box(4, 10, 12));
    // The left data runs on to 10 while the common end is 9, so the right side's padding is not
    // shared.
    EXPECT_EQ(intersect_extents_with_shared_padding(box(0, 10, 16), box(4, 9, 12)), box(4, 9, 9));
    EXPECT_EQ(intersect_extents_with_shared_padding(box(0, 10, 16), box(10, 20, 24)),
              std::nullopt);
}

TEST(LowIntersections, GroupReplicasAndServeTheLocalOne) {
    LoweringState state;
    const auto left_on_2 = add(state, 2, box(0, 8, 8));
    const auto right = add(state, 4, box(8, 16, 16));
    const auto left_on_6 = add(state, 6, box(0, 8, 8));
    state.canonical = {{left_on_2, right, left_on_6}};
    // The target cuts both left replicas to [4, 8) and the right shard to [8, 12), so three shards
    // make two pieces.
    const TensorRegion target = box(4, 12, 12);

    const auto on_6 = state.intersecting_shards(MidValueId(0), target, 6);
    ASSERT_TRUE(on_6.has_value());
    EXPECT_EQ(*on_6, (std::vector<ShardIntersection>{{box(4, 8, 8), left_on_6},
                                                     {box(8, 12, 12), right}}));
    // The grouping is cached; the replica choice is made per call.
    state.canonical = {{right}};
    // The new list no longer names the left shards, so getting left_on_2 shows that the groups
    // came from the cache. Tile 0 holds no replica, hence the first one in list order.
    const auto elsewhere = state.intersecting_shards(MidValueId(0), target, 0);
    ASSERT_TRUE(elsewhere.has_value());
    EXPECT_EQ((*elsewhere)[0].shard, left_on_2);
    EXPECT_EQ(state.intersection_cache.size(), 1u);

    // The right shard is listed first, yet the pieces must still come out ascending by region.
    const std::vector<LowShardId> sources{right, left_on_6, left_on_2};
    EXPECT_EQ(state.intersecting_shard_set(sources, target, 2),
              (std::vector<ShardIntersection>{{box(4, 8, 8), left_on_2},
                                              {box(8, 12, 12), right}}));
    // With no replica on tile 0 the order of `sources` decides, and here left_on_6 precedes
    // left_on_2.
    EXPECT_EQ(state.intersecting_shard_set(sources, target, 0)[0].shard, left_on_6);
}

}  // namespace
}  // namespace zelk::codegen::low
