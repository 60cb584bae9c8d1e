/*
 * Checks repeat lowering on small graphs whose values are split by rows over four tiles. The
 * `Loop` fixture builds a well-formed repeat; a test alters its body, counts or placed shards,
 * calls `lower`, and then reads the runs, shard definitions and copies left in `state`. One test
 * compares the links with a plain scan of the shard lists, others cover yields made in place or
 * copied, and the last ones cover errors and the stride and storage helpers.
 */
#include "zelk/codegen/low/repeat.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "zelk/codegen/low/region_driver.hpp"
#include "zelk/codegen/low/test_graph.hpp"

namespace zelk::codegen::low {
namespace {

// Eight rows over four tiles give each tile 2 rows of 16 two-byte elements, the 64 bytes that
// later checks expect.
const Layout rows4 = Layout::row_sharded(4);

// A repeat over one carried value, one invariant input and one iterated
// sequence of `count` values, all [8, 16] F16 tensors sharded by rows.
struct Loop {
    // The default body has no operations and yields its carried argument unchanged, which is
    // already a valid repeat. Body arguments must stay in the order carried, invariant, iterated,
    // because lowering tells them apart by position alone.
    explicit Loop(std::uint32_t count = 2) {
        initial = value();
        invariant = value();
        for (std::uint32_t i = 0; i < count; ++i) sequence.push_back(value());
        result = value();
        argument = value();
        invariant_argument = value();
        iterated_argument = value();
        repeat.count = count;
        repeat.carried_inputs = 1;
        repeat.invariant_inputs = 1;
        repeat.iterated_inputs = {sequence};
        repeat.body.arguments = {argument, invariant_argument, iterated_argument};
        repeat.body.yields = {argument};
    }

    // Each call adds a new value to the graph, so values a test needs in its body must be made
    // before `lower` creates the state.
    MidValueId value() { return graph.value(testing::f16({8, 16}, rows4)); }

    // `to` = GELU(`from`) in the body, with the given output aliasing.
    void body_gelu(MidValueId from, MidValueId to, OutputAliasing aliasing = OutputAliasing::Fresh{}) {
        // The graph supplies the operand requirements and only the output aliasing is replaced.
        // With the default, `Fresh`, the output cannot be followed back to `from`.
        OperatorRequirements requirements = graph.requirements({from}, to);
        requirements.output_aliasing = std::move(aliasing);
        repeat.body.operations.push_back(MidOperation{
            std::nullopt, {from}, {to},
            OperatorPlan::candidate(MidOperator::Gelu{},
                                    OperatorDispatch::Pointwise{TileKernelSpec::Gelu{},
                                                                PointwiseInputMapping::TileLocal},
                                    std::move(requirements), std::nullopt),
            std::nullopt, {}});
    }

    // `arrange` changes the created state's shards before the repeat is lowered.
    std::expected<void, LowLoweringError> lower(
        const std::function<void(LoweringState&)>& arrange = {}) {
        // The operation is given `repeat` as it is now, so changes to the body or counts have to
        // come before this call.
        graph.operation(repeat, {initial, invariant}, {result}, OperationId(5));
        auto created = LoweringState::create(graph.graph, 4);
        EXPECT_TRUE(created.has_value());
        state = std::move(*created);
        // Runs after the shards exist but before any link is made, the one point where a test can
        // change placement and still have lowering see it.
        if (arrange) arrange(state);
        const MidOperation& operation = graph.graph.operations.back();
        return lower_repeat(state, operation, *operation.kind.get_if<MidRepeat>(), tiles);
    }

    testing::TestGraph graph;
    MidRepeat repeat;
    MidValueId initial, invariant, result, argument, invariant_argument, iterated_argument;
    std::vector<MidValueId> sequence;
    LoweringState state;
    std::vector<TileWorkList> tiles = testing::work_lists(4);
};

TEST(LowRepeat, EveryTileGetsOneLoopOverTheSharedBody) {
    Loop loop;
    const auto yielded = loop.value();
    // Permission to alias is enough: the yield then reads the argument and may still be written
    // over it.
    loop.body_gelu(loop.argument, yielded, OutputAliasing::MayAliasInputs{{0}});
    loop.repeat.body.yields = {yielded};
    ASSERT_TRUE(loop.lower().has_value());
    ASSERT_EQ(loop.state.repeat_runs.size(), 4u);
    for (std::uint16_t tile = 0; tile < 4; ++tile) {
        // The outer list holds nothing but the loop; the kernel sits in the run's own body list.
        // Run ids equal tile numbers because tiles are lowered in ascending order.
        EXPECT_EQ(loop.tiles[tile].work, (std::vector{TileWork::repeat(RepeatRunId(tile))}));
        const RepeatRun& run = loop.state.repeat_runs[tile];
        EXPECT_EQ(run.provenance, (WorkProvenance{OperationId(5), loop.result, WorkReason::Repeat{}}));
        EXPECT_EQ(run.count, 2u);
        EXPECT_EQ(run.body.tile, tile);
        EXPECT_EQ(run.body.work, (std::vector{TileWork::kernel(KernelRunId(tile))}));
        ASSERT_EQ(run.carried.size(), 1u);
        const RepeatCarried& carried = run.carried[0];
        const auto on_tile = [&](MidValueId value) { return *loop.state.local_shard(value, tile); };
        EXPECT_EQ(carried, (RepeatCarried{on_tile(loop.initial), on_tile(loop.argument),
                                          on_tile(yielded), on_tile(loop.result)}));
        // Argument and result both point straight at the initial shard, while the yield is a
        // writable alias of the argument, so all four share one storage.
        EXPECT_EQ(loop.state.shard(carried.argument).definition,
                  ShardDefinition(ShardDefinition::Alias{carried.initial}));
        EXPECT_EQ(loop.state.shard(carried.result).definition,
                  ShardDefinition(ShardDefinition::Alias{carried.initial}));
        EXPECT_EQ(loop.state.shard(carried.yielded).definition,
                  ShardDefinition(ShardDefinition::WritableAlias{carried.argument}));
        EXPECT_EQ(run.invariants,
                  (std::vector{RepeatInvariant{on_tile(loop.invariant), on_tile(loop.invariant_argument)}}));
        ASSERT_EQ(run.iterated.size(), 1u);
        // 2 rows x 16 columns x 2 bytes, aligned to 8.
        EXPECT_EQ(run.iterated[0], (RepeatIterated{{on_tile(loop.sequence[0]), on_tile(loop.sequence[1])},
                                                   on_tile(loop.iterated_argument), 64, 8}));
    }
}

// Each argument shard is linked to the outside shard holding its box, the one
// on its tile first, as a scan of the outside value's shards in order finds
// it; arguments are taken per tile in their value's order, each once.
TEST(LowRepeat, LinksTheShardsAScanFinds) {
    // Copies a shard to another tile with the same box. The copy belongs to no value until a case
    // puts its id into `canonical`.
    const auto replica = [](LoweringState& state, LowShardId id, std::uint16_t tile) {
        LowShard copy = state.shard(id);
        copy.tile = tile;
        return *state.push_shard(std::move(copy));
    };
    const auto next_tile = [](const LoweringState& state, LowShardId id) {
        return static_cast<std::uint16_t>((state.shard(id).tile + 1) % 4);
    };
    // The values that lowering looks up by box. Body arguments are left out because they are the
    // targets of that search.
    const auto outside = [](Loop& loop) {
        std::vector<MidValueId> values{loop.initial, loop.invariant, loop.result};
        values.insert(values.end(), loop.sequence.begin(), loop.sequence.end());
        return values;
    };
    struct Case {
        std::string name;
        std::function<void(Loop&, LoweringState&)> arrange;
    };
    // The first three cases rearrange the outside values and so test the choice among shards of
    // one box; the last rearranges the arguments and so tests order and duplicates.
    const std::vector<Case> cases{
        {"shards listed backwards",
         [&](Loop& loop, LoweringState& state) {
             for (const MidValueId value : outside(loop)) {
                 auto& ids = state.canonical[value.index()];
                 std::reverse(ids.begin(), ids.end());
             }
         }},
        {"a replica on another tile listed before each shard",
         [&](Loop& loop, LoweringState& state) {
             // A shard on tile 0 gets a copy on tile 1 listed ahead of it. An argument on tile 0
             // must still take the local shard, not the first one listed.
             for (const MidValueId value : outside(loop)) {
                 std::vector<LowShardId> ids;
                 for (const LowShardId id : state.canonical[value.index()]) {
                     ids.push_back(replica(state, id, next_tile(state, id)));
                     ids.push_back(id);
                 }
                 state.canonical[value.index()] = std::move(ids);
             }
         }},
        {"only replicas on other tiles, two of each box",
         [&](Loop& loop, LoweringState& state) {
             // A shard on tile 0 is replaced by copies on tiles 1 and 2. No shard of that box is
             // local to tile 0 any more, so the first listed, on tile 1, has to be chosen.
             for (const MidValueId value : outside(loop)) {
                 std::vector<LowShardId> ids;
                 for (const LowShardId id : state.canonical[value.index()]) {
                     const auto tile = next_tile(state, id);
                     ids.push_back(replica(state, id, tile));
                     ids.push_back(replica(state, id, static_cast<std::uint16_t>((tile + 1) % 4)));
                 }
                 state.canonical[value.index()] = std::move(ids);
             }
         }},
        {"arguments listed twice, a tile holding two",
         [&](Loop& loop, LoweringState& state) {
             for (const MidValueId value :
                  {loop.argument, loop.invariant_argument, loop.iterated_argument}) {
                 auto& ids = state.canonical[value.index()];
                 const LowShardId moved = replica(state, ids[1], 0);
                 // The braced list copies its ids before the assignment starts, so reading `ids`
                 // on the right is well defined. The second shard gives way to its copy on tile 0,
                 // and the three repeated ids at the end must add no further links.
                 ids = {ids[3], moved, ids[0], ids[2], ids[3], moved, ids[0]};
             }
         }},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        Loop loop;
        ASSERT_TRUE(loop.lower([&](LoweringState& state) { test.arrange(loop, state); }).has_value());
        const LoweringState& state = loop.state;
        // The expected answer by brute force: walk the value's whole list, keep the shards on this
        // tile, and drop ids already found.
        const auto scanned = [&](MidValueId value, std::uint16_t tile) {
            std::vector<LowShardId> found;
            const auto ids = *state.value_shards(value);
            for (const LowShardId id : ids)
                if (state.shard(id).tile == tile && std::ranges::find(found, id) == found.end())
                    found.push_back(id);
            return found;
        };
        const auto corresponding = [&](MidValueId value, LowShardId argument) {
            return *state.corresponding_shard(value, argument);
        };
        ASSERT_EQ(state.repeat_runs.size(), 4u);
        for (std::uint16_t tile = 0; tile < 4; ++tile) {
            const RepeatRun& run = state.repeat_runs[tile];
            std::vector<RepeatCarried> carried;
            // The default body passes its argument through, so the argument also stands in the
            // yielded place.
            for (const LowShardId argument : scanned(loop.argument, tile))
                carried.push_back({corresponding(loop.initial, argument), argument, argument,
                                   corresponding(loop.result, argument)});
            EXPECT_EQ(run.carried, carried);
            std::vector<RepeatInvariant> invariants;
            for (const LowShardId argument : scanned(loop.invariant_argument, tile))
                invariants.push_back({corresponding(loop.invariant, argument), argument});
            EXPECT_EQ(run.invariants, invariants);
            std::vector<std::vector<LowShardId>> iterated;
            for (const LowShardId argument : scanned(loop.iterated_argument, tile))
                iterated.push_back({corresponding(loop.sequence[0], argument),
                                    corresponding(loop.sequence[1], argument)});
            // Stops the test on a size mismatch, since the loop below indexes both lists.
            ASSERT_EQ(run.iterated.size(), iterated.size());
            for (std::size_t i = 0; i < iterated.size(); ++i)
                EXPECT_EQ(run.iterated[i].inputs, iterated[i]);
        }
    }

    // An argument box no outside shard holds fails as the scan does.
    Loop loop;
    const auto lowered = loop.lower([&](LoweringState& state) {
        const auto& ids = state.canonical[loop.invariant.index()];
        // Two rows per shard put the row starts at 0, 2, 4 and 6, so a start of 5 matches no
        // argument's box.
        state.shards[ids[2].index()].extents.extents[0].start = 5;
    });
    EXPECT_EQ(lowered.error(), LowLoweringError::UnknownValue{loop.invariant});
}

TEST(LowRepeat, PassThroughYieldsNeedNoWritableAlias) {
    Loop loop;
    ASSERT_TRUE(loop.lower().has_value());
    const RepeatCarried& carried = loop.state.repeat_runs[0].carried[0];
    // With no operation in the body the yield is the argument, which must keep its alias of the
    // initial shard and not become an alias of itself.
    EXPECT_EQ(carried.yielded, carried.argument);
    EXPECT_EQ(loop.state.shard(carried.argument).definition,
              ShardDefinition(ShardDefinition::Alias{carried.initial}));
}

TEST(LowRepeat, YieldsMustBeAbleToOverwriteTheirArgument) {
    // Builds a new loop for each body, so no case sees another's operations or state.
    const auto in_place = [](auto build) {
        Loop loop;
        build(loop);
        return loop.lower();
    };
    const auto fresh = in_place([](Loop& loop) {
        const auto y = loop.value();
        // The producer reads the argument, yet its output is fresh. The yield can neither
        // overwrite the argument nor count as made apart from it.
        loop.body_gelu(loop.argument, y);
        loop.repeat.body.yields = {y};
    });
    ASSERT_FALSE(fresh.has_value());
    EXPECT_EQ(fmt::format("{}", fresh.error()), "repeat carried value 0 cannot alias its body argument");
    EXPECT_TRUE(in_place([](Loop& loop) {
                    const auto y = loop.value();
                    // The same body is accepted once the output has to reuse input 0, which is the
                    // argument.
                    loop.body_gelu(loop.argument, y, OutputAliasing::MustAliasInput{0});
                    loop.repeat.body.yields = {y};
                }).has_value());
    // Produced before the argument's last reader: the argument is still live.
    EXPECT_EQ(in_place([](Loop& loop) {
                  const auto y = loop.value();
                  const auto z = loop.value();
                  // `y` never reads the argument and has no aliasing path to it, so the later read
                  // by `z` ends in an error and not in a copy.
                  loop.body_gelu(loop.invariant_argument, y);
                  loop.body_gelu(loop.argument, z);
                  loop.repeat.body.yields = {y};
              }).error(),
              (LowLoweringError::RepeatRequiresInPlace{0}));
    // Produced after it, from something else: the argument is dead.
    EXPECT_TRUE(in_place([](Loop& loop) {
                    const auto z = loop.value();
                    const auto y = loop.value();
                    loop.body_gelu(loop.argument, z);
                    // Both outputs are fresh, but the argument's only reader has finished before
                    // `y` is made, and the producer of `y` reads just `z`. Its storage can
                    // therefore be reused without any aliasing.
                    loop.body_gelu(z, y);
                    loop.repeat.body.yields = {y};
                }).has_value());
}

// A yield made in place over an argument that a later body operation still
// reads would hand that reader the new value: it keeps its own storage and is
// copied over the argument once the iteration's work is done.
TEST(LowRepeat, YieldsMadeBeforeTheArgumentsLastReadAreCopiedAtTheEnd) {
    Loop loop;
    const auto yielded = loop.value();
    const auto later = loop.value();
    loop.body_gelu(loop.argument, yielded, OutputAliasing::MustAliasInput{0});
    loop.body_gelu(loop.argument, later);
    loop.repeat.body.yields = {yielded};
    // Confirms that the body takes the copying path: the yield could alias the argument, but a
    // later operation still reads it.
    ASSERT_FALSE(repeat_yield_can_alias(yielded, loop.argument, loop.repeat.body.operations));
    ASSERT_TRUE(loop.lower().has_value());
    for (std::uint16_t tile = 0; tile < 4; ++tile) {
        const RepeatRun& run = loop.state.repeat_runs[tile];
        const auto on_tile = [&](MidValueId value) { return *loop.state.local_shard(value, tile); };
        // The link names the argument as its own yield, because the closing copy puts the new
        // value there.
        EXPECT_EQ(run.carried, (std::vector{RepeatCarried{on_tile(loop.initial),
                                                          on_tile(loop.argument),
                                                          on_tile(loop.argument),
                                                          on_tile(loop.result)}}));
        // The yield keeps a definition of its own; as a writable alias it would overwrite what the
        // second operation reads.
        EXPECT_EQ(loop.state.shard(on_tile(yielded)).definition,
                  ShardDefinition(ShardDefinition::Value{yielded}));
        // Two kernels and then the copy. The copy must be last, or the second kernel would read
        // the next iteration's value.
        ASSERT_EQ(run.body.work.size(), 3u);
        ASSERT_EQ(run.body.work.back().kind(), TileWork::Kind::LocalCopy);
        const LocalCopy& copy = loop.state.local_copies[run.body.work.back().local_copy_id().index()];
        EXPECT_EQ(copy.source, on_tile(yielded));
        EXPECT_EQ(copy.destination, on_tile(loop.argument));
        EXPECT_EQ(copy.bytes, 64u);  // 2 rows x 16 columns x 2 bytes
    }
}

TEST(LowRepeat, StructureAndBlockErrors) {
    const auto message = [](auto change) {
        Loop loop;
        change(loop);
        const auto lowered = loop.lower();
        // Every case here fails before the first tile's loop is appended, so no run may be left
        // behind.
        EXPECT_TRUE(loop.state.repeat_runs.empty());
        return lowered.has_value() ? std::string("ok") : fmt::format("{}", lowered.error());
    };
    const std::string structure =
        "repeat structure is inconsistent with its inputs, arguments, yields, or results";
    // Two carried plus one invariant would need 3 operation inputs, but the fixture passes 2.
    EXPECT_EQ(message([](Loop& l) { l.repeat.carried_inputs = 2; }), structure);
    EXPECT_EQ(message([](Loop& l) { l.repeat.body.yields.clear(); }), structure);
    EXPECT_EQ(message([](Loop& l) { l.repeat.body.arguments.pop_back(); }), structure);
    // One value is left for a count of 2. Without this check the second iteration would have no
    // block.
    EXPECT_EQ(message([](Loop& l) { l.repeat.iterated_inputs[0].pop_back(); }), structure);
    // Zero iterations and zero values agree, so the structure check passes and the failure comes
    // later, when no block supplies a stride.
    EXPECT_EQ(message([](Loop& l) {
                  l.repeat.count = 0;
                  l.repeat.iterated_inputs[0].clear();
              }),
              "repeat iterated input 0 cannot be represented as equal contiguous blocks");
    // The second block keeps its shape but has four-byte elements: 2 x 16 x 4 = 128 bytes against
    // 64 for the first, so no single stride fits.
    EXPECT_EQ(message([](Loop& l) {
                  l.graph.graph.values[l.sequence[1].index()].tensor_type =
                      TensorType({8, 16}, Precision::f32(), rows4);
              }),
              "repeat iterated input 0 cannot be represented as equal contiguous blocks");
}

TEST(LowRepeat, StridesAndBodyRequirements) {
    LoweringState state;
    // The column extent is stored up to 6, one past the 5 before it, and the stored width counts:
    // 4 x 6 x 2 = 48 bytes, where 5 columns would give 40.
    const auto shard = *state.push_shard(LowShard{{}, 0, testing::f16({4, 6}, testing::one_tile()),
                                                  TensorRegion{{0, 0, 4, 4}, {1, 0, 5, 6}},
                                                  ShardDefinition::Staging{}});
    EXPECT_EQ(*shard_stride(state, shard, 8, 4), 56u);  // 48 bytes + 4, up to 8
    // Alignment zero acts as one, so the size comes back unrounded.
    EXPECT_EQ(*shard_stride(state, shard, 0, 0), 48u);
    // 48 + 4294967280 = 4294967328 fits in 64 bits but exceeds the 32-bit maximum of 4294967295,
    // so the final range check is what fails.
    EXPECT_EQ(shard_stride(state, shard, 8, 0xfffffff0u).error(), LowLoweringError::IdOverflow{});

    Loop loop;
    const auto y = loop.value();
    loop.body_gelu(loop.iterated_argument, y);
    // Bound by reference so that the edits below land in the body's stored operation. Another
    // `body_gelu` call could move the operations and leave it dangling.
    OperandRequirement& strict =
        std::get<MidOperationKind::Operator>(loop.repeat.body.operations[0].kind.value)
            .requirements.inputs[0];
    strict.allocation.alignment = 64;
    strict.allocation.access_tail_bytes = 12;
    EXPECT_EQ(body_storage_requirement(loop.iterated_argument, loop.repeat.body.operations),
              (BodyStorageRequirement{64, 12}));
    // The only operation reads the iterated argument, so the carried one has no use in the body
    // and keeps the defaults.
    EXPECT_EQ(body_storage_requirement(loop.argument, loop.repeat.body.operations),
              (BodyStorageRequirement{8, 0}));
}

}  // namespace
}  // namespace zelk::codegen::low
