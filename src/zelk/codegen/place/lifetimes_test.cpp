/*
 * Builds small programs by hand, runs collect_lifetimes on them and compares the resulting
 * intervals with event numbers worked out from the order of the work items. Each tile's list
 * counts its own events from 1, so an expected number follows from an item's position in its list,
 * plus the extra events that repeats and folded copies take. Results are looked up by shard index,
 * which is why the tests keep the ids they get when adding shards. The later tests cover what
 * happens when lists touch the same shard or when work names an index that does not exist.
 */
#include "zelk/codegen/place/lifetimes.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "zelk/codegen/place/test_program.hpp"
#include "zelk/support/invariant.hpp"

namespace zelk::codegen::place {
namespace {

using low::LowShardId;
using low::ShardDefinition;
using testing::TestProgram;

// Sets `seen` because the defaulted equality compares it too: a match with this value also proves
// that the shard was touched, even for the interval 0 to 0.
Lifetime lived(std::uint32_t first, std::uint32_t last) { return {first, last, true}; }

TEST(Lifetimes, NumberEveryItemAndTouchInputsBeforeAndOutputsAfterTheWork) {
    TestProgram t(1);
    const LowShardId input = t.shard(0, 16);
    const LowShardId copied = t.shard(0, 16);
    const LowShardId output = t.shard(0, 16);
    const LowShardId idle = t.shard(0, 16);
    const LowShardId unmaterialized = t.shard(0, 16, MemoryClass::Standard,
                                              ShardDefinition::Unmaterialized{});
    t.program.inputs.push_back({"x", GraphInputKind::Host, MidValueId(0), {input}});
    t.program.outputs.push_back({MidValueId(1), {output}});
    // The four items take events 1 to 4. The checkpoint touches no shard but still uses up event
    // 3, so the last write falls on event 4 and the outputs on event 5.
    t.on(0, {t.copy(input, copied),
             t.kernel({copied}, output,
                      TestProgram::operator_requirements({TestProgram::requirement(0)},
                                                         TestProgram::requirement(0))),
             TestProgram::checkpoint(), t.write(copied)});

    const std::vector<Lifetime> lifetimes = collect_lifetimes(t.program);
    // Event 0 comes from the program input and event 1 from the copy that reads it.
    EXPECT_EQ(lifetimes[input.index()], lived(0, 1));
    EXPECT_EQ(lifetimes[copied.index()], lived(1, 4));
    // Written by item 2, then touched as an output one past the last item.
    EXPECT_EQ(lifetimes[output.index()], lived(2, 5));
    // No work names either of the last two shards. The final pass of collect_lifetimes puts the
    // idle one at event 0 and leaves the Unmaterialized one unseen.
    EXPECT_EQ(lifetimes[idle.index()], lived(0, 0));
    EXPECT_FALSE(lifetimes[unmaterialized.index()].seen);
}

// A lowering for placement keeps one record for consecutive copies between
// two shards; its lifetimes are those of the copies one by one.
TEST(Lifetimes, ACopyStandingForSeveralTakesAnEventForEach) {
    const auto lifetimes_of = [](bool folded) {
        TestProgram t(1);
        const LowShardId a = t.shard(0, 16);
        const LowShardId b = t.shard(0, 16);
        const LowShardId c = t.shard(0, 16);
        std::vector<low::TileWork> work{t.write(a)};
        if (folded) {
            work.push_back(t.copy(a, b));
            // Edits the record that was just added, so one work item now takes three events. It
            // touches its shards at event 2 and at 2 + 3 - 1 = 4, and the counter moves on to 5
            // for the next write.
            t.program.local_copies.back().stands_for = 3;
        } else {
            for (int i = 0; i < 3; ++i) work.push_back(t.copy(a, b));
        }
        work.push_back(t.write(c));
        t.on(0, work);
        return collect_lifetimes(t.program);
    };
    const std::vector<Lifetime> folded = lifetimes_of(true);
    EXPECT_EQ(folded, lifetimes_of(false));
    EXPECT_EQ(folded[0], lived(1, 4));
    EXPECT_EQ(folded[1], lived(2, 4));
    // Shows that the counter advanced by the full three events: had the folded copy counted as
    // one, this write would land on event 3.
    EXPECT_EQ(folded[2], lived(5, 5));
}

TEST(Lifetimes, RepeatSpansItsBodyWithOneEventBeforeAndAfter) {
    TestProgram t(1);
    const LowShardId initial = t.shard(0, 8);
    const LowShardId argument = t.shard(0, 8);
    const LowShardId yielded = t.shard(0, 8);
    const LowShardId result = t.shard(0, 8);
    const LowShardId invariant = t.shard(0, 8);
    const LowShardId invariant_argument = t.shard(0, 8);
    const LowShardId block0 = t.shard(0, 8);
    const LowShardId block1 = t.shard(0, 8);
    const LowShardId block_argument = t.shard(0, 8);
    const LowShardId body_scratch = t.shard(0, 8);
    const LowShardId after = t.shard(0, 8);

    low::RepeatRun run{{std::nullopt, std::nullopt, low::WorkReason::Repeat{}},
                       2,
                       {{initial, argument, yielded, result}},
                       {{invariant, invariant_argument}},
                       {{{block0, block1}, block_argument, 8, 8}},
                       {0, {t.write(body_scratch), TestProgram::checkpoint(), t.write(yielded)}}};
    // The checkpoints take events 1 to 4, the repeat opens at 5, its three body items take 6 to 8,
    // it closes at 9, and the last write gets 10.
    t.on(0, {TestProgram::checkpoint(), TestProgram::checkpoint(), TestProgram::checkpoint(),
             TestProgram::checkpoint(), t.repeat(std::move(run)), t.write(after)});

    const std::vector<Lifetime> lifetimes = collect_lifetimes(t.program);
    // The loop's own shards are touched at both the opening and the closing event. The write of
    // `yielded` at event 8 lies inside that interval and so does not change it.
    for (const LowShardId shard : {initial, argument, yielded, result, invariant,
                                   invariant_argument, block0, block1, block_argument})
        EXPECT_EQ(lifetimes[shard.index()], lived(5, 9)) << fmt::format("{}", shard);
    // A shard used only inside the body gets just its own event, since the repeat does not name it
    // among its carried, invariant or iterated shards.
    EXPECT_EQ(lifetimes[body_scratch.index()], lived(6, 6));
    EXPECT_EQ(lifetimes[after.index()], lived(10, 10));
}

TEST(Lifetimes, NestedRepeatsEachAddAnEventBeforeAndAfterTheirBody) {
    // The largest depth exercises the body walk, which steps through nested repeats in a loop in
    // touch_items instead of calling itself once per level.
    for (const std::uint32_t depth : {2u, 3u, 40'000u}) {
        TestProgram t(1);
        const LowShardId invariant = t.shard(0, 8);
        const LowShardId argument = t.shard(0, 8);
        const LowShardId inner = t.shard(0, 8);
        const LowShardId after = t.shard(0, 8);
        // Repeat i nests repeat i + 1; the innermost body writes `inner`.
        for (std::uint32_t i = 0; i < depth; ++i) {
            low::TileWorkList body{0, {}};
            // The body refers to a repeat that is added only in the next round. This works because
            // ids follow the order of adding and are looked up only when the program is walked.
            body.work.push_back(i + 1 < depth ? low::TileWork::repeat(low::RepeatRunId(i + 1))
                                              : t.write(inner));
            std::vector<low::RepeatInvariant> invariants;
            if (i == 0) invariants.push_back({invariant, argument});
            (void)t.repeat({{std::nullopt, std::nullopt, low::WorkReason::Repeat{}},
                            2,
                            {},
                            std::move(invariants),
                            {},
                            std::move(body)});
        }
        t.on(0, {low::TileWork::repeat(low::RepeatRunId(0)), t.write(after)});

        const std::vector<Lifetime> lifetimes = collect_lifetimes(t.program);
        // With depth 3 the repeats open at events 1, 2 and 3, the write falls on 4, the repeats
        // close at 5, 6 and 7, and the write after them gets 8.
        EXPECT_EQ(lifetimes[inner.index()], lived(depth + 1, depth + 1)) << depth;
        EXPECT_EQ(lifetimes[invariant.index()], lived(1, 2 * depth + 1)) << depth;
        EXPECT_EQ(lifetimes[argument.index()], lived(1, 2 * depth + 1)) << depth;
        EXPECT_EQ(lifetimes[after.index()], lived(2 * depth + 2, 2 * depth + 2)) << depth;
    }
}

TEST(Lifetimes, AnExchangeTouchesOnlyTheWalkedTilesShards) {
    TestProgram t(3);
    const LowShardId source = t.shard(0, 8);
    const LowShardId destination = t.shard(1, 8);
    const LowShardId back = t.shard(2, 8);
    const LowShardId returned = t.shard(0, 8);
    const LowShardId copy = t.shard(2, 8);
    const LowShardId idle = t.shard(1, 8);
    // Tile 0 sends to tile 1 and, multicast, to tile 2; tile 2 sends back to tile 0.
    const low::TileWork phase = t.exchange(
        {{t.view(source), {t.view(destination), t.view(copy)}, low::ExchangeOrder::Physical{}},
         {t.view(back), {t.view(returned)}, low::ExchangeOrder::Physical{}}});
    // The same phase sits at a different position in each list, so it is event 2 on tile 0, event
    // 1 on tile 1 and event 3 on tile 2. A shard's interval uses the count of the tile that holds
    // it.
    t.on(0, {TestProgram::checkpoint(), phase});
    t.on(1, {phase});
    t.on(2, {TestProgram::checkpoint(), TestProgram::checkpoint(), phase});

    const std::vector<Lifetime> lifetimes = collect_lifetimes(t.program);
    EXPECT_EQ(lifetimes[source.index()], lived(2, 2));
    EXPECT_EQ(lifetimes[returned.index()], lived(2, 2));
    EXPECT_EQ(lifetimes[destination.index()], lived(1, 1));
    EXPECT_EQ(lifetimes[copy.index()], lived(3, 3));
    EXPECT_EQ(lifetimes[back.index()], lived(3, 3));
    // Being on a tile that takes part in the phase is not enough: no transfer names this shard, so
    // it falls back to event 0.
    EXPECT_EQ(lifetimes[idle.index()], lived(0, 0));
}

TEST(Lifetimes, OutputsTouchOnlyTheShardListedForTheTile) {
    TestProgram t(2);
    const LowShardId first = t.shard(0, 8);
    const LowShardId unlisted = t.shard(1, 8, MemoryClass::Standard,
                                        ShardDefinition::Unmaterialized{});
    t.program.outputs.push_back({MidValueId(0), {first}});
    t.on(1, {TestProgram::checkpoint()});

    const std::vector<Lifetime> lifetimes = collect_lifetimes(t.program);
    // Tile 0 has no work, so its counter is still 1 when the outputs are touched.
    EXPECT_EQ(lifetimes[first.index()], lived(1, 1));
    // Tile 1 holds no output, so its walk touches nothing. The shard is Unmaterialized so that a
    // stray touch would show up, as it would otherwise be placed at event 0 anyway.
    EXPECT_FALSE(lifetimes[unlisted.index()].seen);
}

TEST(Lifetimes, IncludeIgnoresUnseenLifetimes) {
    Lifetime unseen;
    unseen.include(Lifetime{});
    EXPECT_EQ(unseen, Lifetime{});

    Lifetime lifetime = lived(3, 4);
    // The bounds 7 and 9 must be ignored because `seen` is false.
    lifetime.include(Lifetime{7, 9, false});
    EXPECT_EQ(lifetime, lived(3, 4));
    lifetime.include(lived(1, 2));
    EXPECT_EQ(lifetime, lived(1, 4));
    lifetime.touch(6);
    EXPECT_EQ(lifetime, lived(1, 6));
}

TEST(Lifetimes, WorkNamingAShardOutsideTheListIsABrokenInvariant) {
    TestProgram t(1);
    const LowShardId shard = t.shard(0, 8);
    // The program has one shard, so index 7 is out of range. The walk hands such a touch back, and
    // the failure is raised when the touches are merged.
    t.on(0, {t.copy(shard, LowShardId(7))});
    EXPECT_THROW((void)collect_lifetimes(t.program), support::InvariantViolation);

    TestProgram exchanged(2);
    const LowShardId source = exchanged.shard(0, 8);
    // Tile 1 holds none of the shards named here, yet the walk still fails, because the phase is
    // checked for unknown shards before the tile's own shards are looked up.
    exchanged.on(1, {exchanged.exchange({{exchanged.view(source),
                                          {low::ShardView{LowShardId(9), {}}},
                                          low::ExchangeOrder::Physical{}}})});
    EXPECT_THROW((void)collect_lifetimes(exchanged.program), support::InvariantViolation);
}

TEST(Lifetimes, ListsSharingATileOrTouchingAnotherTilesShardMergeAllTheirEvents) {
    TestProgram t(2);
    // Adds a second list for tile 0, so no list walks that tile alone and the touches of its
    // shards are merged after the walks.
    t.program.tiles.push_back({0, {}});
    const LowShardId a = t.shard(0, 8);
    const LowShardId b = t.shard(1, 8);
    const LowShardId c = t.shard(0, 8);
    t.on(0, {t.write(a), t.copy(a, b)});
    t.on(1, {TestProgram::checkpoint(), TestProgram::checkpoint(), t.write(b)});
    t.program.tiles[2].work = {TestProgram::checkpoint(), t.write(c), t.copy(c, a)};

    const std::vector<Lifetime> lifetimes = collect_lifetimes(t.program);
    // The first list touches `a` at events 1 and 2, the third at event 3. Below, `b` combines
    // event 2 from tile 0's copy with event 3 from its own tile's write.
    EXPECT_EQ(lifetimes[a.index()], lived(1, 3));
    EXPECT_EQ(lifetimes[b.index()], lived(2, 3));
    EXPECT_EQ(lifetimes[c.index()], lived(2, 3));
}

TEST(Lifetimes, TheFirstBrokenInvariantInWorkOrderIsTheOneReported) {
    const auto failure = [](bool exchange_first) {
        TestProgram t(2);
        const LowShardId source = t.shard(0, 8);
        const low::TileWork unknown = t.exchange({{t.view(source),
                                                   {low::ShardView{LowShardId(9), {}}},
                                                   low::ExchangeOrder::Physical{}}});
        const low::TileWork outside = t.copy(source, LowShardId(7));
        // Either item breaks an invariant, but at different stages: the exchange ends the walk at
        // once, while the copy's touch fails only in the merge. Touches made before a failure are
        // merged before it is rethrown, so the item that comes first decides the message.
        t.on(0, exchange_first ? std::vector{unknown, outside} : std::vector{outside, unknown});
        // This list is broken as well, but it comes later in list order, so neither expected
        // message names shard 8.
        t.on(1, {t.copy(t.shard(1, 8), LowShardId(8))});
        try {
            (void)collect_lifetimes(t.program);
        } catch (const support::InvariantViolation& violation) {
            return std::string(violation.what());
        }
        // Returned only if nothing was thrown, so the comparison below fails with a readable text.
        return std::string("no failure");
    };
    EXPECT_EQ(failure(false), "work names LowShardId(7) outside the shard list");
    EXPECT_EQ(failure(true),
              "an exchange of ExchangePhaseId(0) names a shard outside the shard list");
}

}  // namespace
}  // namespace zelk::codegen::place
