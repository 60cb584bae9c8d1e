/*
 * Checks the records a lowered program is made of and the ways its work is read back. Ids, work
 * words, shard views and variants are tested as plain values that compare and print. Kernel runs
 * add metadata that copies share without affecting equality. The program tests then build small
 * programs by hand and resolve their work lists into references to the stored runs. Repeats name
 * each other by id, so the last tests cover cycle detection and the walk that enters nested
 * bodies.
 */
#include "zelk/codegen/low/program.hpp"

#include <gtest/gtest.h>

#include <iterator>
#include <optional>
#include <string>
#include <ranges>
#include <vector>

#include "zelk/support/invariant.hpp"

namespace zelk::codegen::low {
namespace {

// The pair 2 and 10 shows that ids order by number: compared as printed text, "10" would come
// before "2".
TEST(LowProgramRecords, IdsRoundTripAndPrintTheirName) {
    EXPECT_EQ(LowShardId::from_index(7).index(), 7u);
    EXPECT_EQ(fmt::format("{}", LowShardId::from_index(7)), "LowShardId(7)");
    EXPECT_EQ(fmt::format("{}", ExchangePhaseId(3)), "ExchangePhaseId(3)");
    EXPECT_LT(LowShardId(2), LowShardId(10));
    EXPECT_LT(ExchangePhaseId(2), ExchangePhaseId(10));
}

// The kind, the id and a checkpoint's breakpoint must fit together in eight bytes, so a new
// payload field has to find room there.
TEST(LowProgramRecords, TileWorkIsOneTaggedWord) {
    static_assert(sizeof(TileWork) <= 8);
    const TileWork checkpoint = TileWork::checkpoint(OperationId(5), 1);
    EXPECT_EQ(checkpoint.kind(), TileWork::Kind::Checkpoint);
    EXPECT_EQ(checkpoint.checkpoint_operation(), OperationId(5));
    EXPECT_EQ(checkpoint.checkpoint_breakpoint(), 1u);
    EXPECT_EQ(TileWork::kernel(KernelRunId(4)).kernel_run(), KernelRunId(4));
    EXPECT_EQ(TileWork::repeat(RepeatRunId(2)).repeat_run(), RepeatRunId(2));
    EXPECT_EQ(TileWork::local_copy(LocalCopyId(9)).local_copy_id(), LocalCopyId(9));
    EXPECT_EQ(TileWork::exchange(ExchangePhaseId(3)).exchange_phase(), ExchangePhaseId(3));

    // The same number under another kind, or another breakpoint, is another step.
    EXPECT_NE(TileWork::kernel(KernelRunId(4)), TileWork::repeat(RepeatRunId(4)));
    EXPECT_NE(checkpoint, TileWork::checkpoint(OperationId(5), 0));
    EXPECT_EQ(checkpoint, TileWork::checkpoint(OperationId(5), 1));
    // Reading the payload of another kind throws instead of handing back the stored number, so
    // callers must check the kind first.
    EXPECT_THROW((void)checkpoint.kernel_run(), support::InvariantViolation);
    EXPECT_EQ(fmt::format("{}", checkpoint), "Checkpoint(OperationId(5), 1)");
}

// The shard id decides first: `other` has shard 0 and sorts before both views of shard 1, though
// its region has 4 where theirs have 0. Within shard 1 the regions decide, here at their third
// number, 4 against 8.
TEST(LowProgramRecords, ViewsOrderByShardThenRegion) {
    const ShardView narrow{LowShardId(1), {{0, 0, 4, 4}}};
    const ShardView wide{LowShardId(1), {{0, 0, 8, 8}}};
    const ShardView other{LowShardId(0), {{0, 4, 8, 8}}};
    EXPECT_LT(narrow, wide);
    EXPECT_LT(other, narrow);
    EXPECT_LT(other, wide);
}

TEST(LowProgramRecords, VariantsCompareAlternativeThenFields) {
    EXPECT_EQ(ShardDefinition::alias(LowShardId(3)),
              ShardDefinition(ShardDefinition::Alias{LowShardId(3)}));
    // Both alternatives hold the same shard id, so the alternative alone has to make them differ.
    EXPECT_NE(ShardDefinition::alias(LowShardId(3)),
              ShardDefinition(ShardDefinition::WritableAlias{LowShardId(3)}));
    EXPECT_NE(ShardDefinition::alias(LowShardId(3)), ShardDefinition::alias(LowShardId(4)));

    CopyGeometry geometry{.source_offset = 0,
                          .destination_offset = 8,
                          .contiguous_axes = {1, 2},
                          .repeated_axis = std::nullopt,
                          .rows = 1,
                          .row_bytes = 16,
                          .source_stride = 16,
                          .destination_stride = 16};
    const ExchangeOrder planned = ExchangeOrder::Planned{geometry};
    EXPECT_EQ(planned, ExchangeOrder(ExchangeOrder::Planned{geometry}));
    // `planned` was built while the offset was 8 and must keep that value. If it followed this
    // change, the next check would find the two orders equal.
    geometry.destination_offset = 12;
    EXPECT_NE(planned, ExchangeOrder(ExchangeOrder::Planned{geometry}));
    EXPECT_NE(ExchangeOrder(ExchangeOrder::Semantic{}), ExchangeOrder(ExchangeOrder::Physical{}));
}

KernelRequirements fill_requirements() {
    const TensorFormat format{Precision::f16(), Layout::row_major(TensorTiling::replicated(1))};
    return KernelRequirements::Operator{OperatorRequirements{
        .inputs = {},
        .output = OperandRequirement(format, 8),
        .output_aliasing = OutputAliasing::Fresh{},
        .memory_space = {},
    }};
}

// The value id and the reason are fixed, so two provenances from here differ exactly when their
// operation numbers do.
WorkProvenance provenance_of(std::uint32_t operation) {
    return {OperationId(operation), MidValueId(1), WorkReason::OperatorKernel{}};
}

// The operation goes into the provenance and the shard into the output view, so a test can change
// one and hold the other still.
KernelRun fill_run(std::uint32_t operation, std::uint32_t shard) {
    return KernelRun(provenance_of(operation), TileKernelSpec::FillZero{}, {},
                     ShardView{LowShardId(shard), {{0, 0, 4, 4}}}, fill_requirements());
}

TEST(KernelRun, ReadsAsItsSharedMetadata) {
    const KernelRun run = fill_run(5, 0);
    EXPECT_EQ(run.provenance(), provenance_of(5));
    EXPECT_EQ(run.kernel(), TileKernelSpec(TileKernelSpec::FillZero{}));
    EXPECT_EQ(run.requirements(), fill_requirements());

    // Copying a run shares its metadata, while building the same run again makes separate
    // metadata. The `metadata` members therefore compare by identity, whereas whole runs compare
    // by content.
    const KernelRun copy = run;
    EXPECT_EQ(copy.metadata, run.metadata);

    // Equal values compare equal whether or not they share their metadata.
    const KernelRun twin = fill_run(5, 0);
    EXPECT_NE(twin.metadata, run.metadata);
    EXPECT_EQ(twin, run);
    // Changing either the operation or the output shard is enough to make two runs unequal.
    EXPECT_NE(fill_run(6, 0), run);
    EXPECT_NE(fill_run(5, 1), run);
}

TEST(LowProgram, WorkLooksUpItemsInOrder) {
    static_assert(std::forward_iterator<TileWorkItems::iterator>);
    LowProgram program;
    program.tile_count = 1;
    program.kernel_runs.push_back(fill_run(5, 0));
    // The program holds one kernel run and has been given no exchange phase, yet the list names
    // phase 3. Exchange and checkpoint items hand back the ids they carry; the kernel item is
    // looked up in the program.
    const TileWorkList list{
        0,
        {TileWork::exchange(ExchangePhaseId(3)), TileWork::kernel(KernelRunId(0)),
         TileWork::checkpoint(OperationId(5), 1)}};

    std::vector<TileWorkRef> items;
    for (const TileWorkRef& item : program.work(list)) items.push_back(item);
    ASSERT_EQ(items.size(), 3u);
    ASSERT_NE(items[0].get_if<TileWorkRef::Exchange>(), nullptr);
    EXPECT_EQ(items[0].get_if<TileWorkRef::Exchange>()->phase, ExchangePhaseId(3));
    ASSERT_NE(items[1].get_if<TileWorkRef::Kernel>(), nullptr);
    // Comparing addresses shows that the item refers to the program's own run, not to a copy. Such
    // an item is valid only while `kernel_runs` stays in place.
    EXPECT_EQ(&items[1].get_if<TileWorkRef::Kernel>()->run, &program.kernel_runs[0]);
    ASSERT_NE(items[2].get_if<TileWorkRef::Checkpoint>(), nullptr);
    EXPECT_EQ(items[2].get_if<TileWorkRef::Checkpoint>()->operation, OperationId(5));
    EXPECT_EQ(items[2].get_if<TileWorkRef::Checkpoint>()->breakpoint, 1u);

    const TileWorkList empty{0, {}};
    EXPECT_EQ(std::ranges::distance(program.work(empty)), 0);
}

TEST(LowProgram, WorkStopsOnAnIndexOutsideItsList) {
    LowProgram program;
    program.kernel_runs.push_back(fill_run(5, 0));
    // Kernel id 1 is one past the single run. The copy and repeat ids are 0, which is already out
    // of range because those lists are empty.
    for (const TileWork work :
         {TileWork::kernel(KernelRunId(1)), TileWork::local_copy(LocalCopyId(0)),
          TileWork::repeat(RepeatRunId(0))}) {
        const TileWorkList list{0, {work}};
        EXPECT_THROW((void)*program.work(list).begin(), support::InvariantViolation)
            << fmt::format("{}", work);
    }
}

// A program whose repeat i has `bodies[i]` (repeat ids) as its body.
LowProgram nesting(const std::vector<std::vector<std::uint32_t>>& bodies) {
    LowProgram program;
    program.tile_count = 1;
    // The repeat is named even when `bodies` is empty, so the "no repeats" case also holds an id
    // that matches nothing.
    program.tiles.push_back({0, {TileWork::repeat(RepeatRunId(0))}});
    for (const std::vector<std::uint32_t>& body : bodies) {
        RepeatRun run{{std::nullopt, std::nullopt, WorkReason::Repeat{}}, 2, {}, {}, {}, {0, {}}};
        // Ids are added unchecked, which lets a body name itself, a repeat that is pushed later or
        // one that does not exist.
        for (const std::uint32_t nested : body) run.body.work.push_back(TileWork::repeat(RepeatRunId(nested)));
        program.repeat_runs.push_back(std::move(run));
    }
    return program;
}

TEST(LowProgram, CyclicRepeatNamesTheFirstRepeatItsBodyReachesAgain) {
    // In the shared case repeat 2 is reached from both 0 and 1, but no path returns to it, so that
    // is no cycle. Below an acyclic repeat the path is 0, 1, 2, 1, which gives 1 and not 0. In the
    // case through three, the tile's only repeat is 0 and its body is empty, so the search must
    // also start from repeats that no tile reaches.
    const struct {
        const char* name;
        std::vector<std::vector<std::uint32_t>> bodies;
        std::optional<RepeatRunId> cyclic;
    } cases[] = {
        {"no repeats", {}, std::nullopt},
        {"nested twice, shared inner", {{1, 2}, {2}, {}}, std::nullopt},
        {"names itself", {{0}}, RepeatRunId(0)},
        {"two name each other", {{1}, {0}}, RepeatRunId(0)},
        {"cycle below an acyclic repeat", {{1}, {2}, {1}}, RepeatRunId(1)},
        {"through three", {{}, {2}, {3}, {1}}, RepeatRunId(1)},
        // Ids outside the list are not followed; the walks that read them fail there.
        {"unknown id", {{7}}, std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(cyclic_repeat(nesting(c.bodies)), c.cyclic) << c.name;
}

TEST(LowProgram, NestedWorkWalkEntersBodiesInPlaceAndLeavesEachRepeatOnce) {
    LowProgram program = nesting({{1, 1}, {}});
    // Giving the outer body its own tile number lets the expected text show which list a step
    // belongs to.
    program.repeat_runs[0].body.tile = 3;
    program.tiles[0].work.push_back(TileWork::checkpoint(OperationId(9), 0));

    std::vector<std::string> steps;
    NestedWorkWalk walk(program, program.tiles[0]);
    while (const std::optional<NestedWorkWalk::Step> step = walk.next()) {
        std::string text = step->leaving ? "leave " : "";
        // The program has just two repeats and one checkpoint, so an address comparison and a
        // plain else are enough to name the item.
        if (const auto* repeat = step->item.get_if<TileWorkRef::Repeat>())
            text += fmt::format("repeat {}", &repeat->run == &program.repeat_runs[0] ? 0 : 1);
        else
            text += "checkpoint";
        steps.push_back(fmt::format("{} in list of tile {}", text, step->list.tile));
    }
    // A step reports the list that holds the item, so leaving repeat 0 shows tile 0 although the
    // walk was just inside the body on tile 3. Repeat 1 is named twice and is entered and left
    // both times.
    EXPECT_EQ(steps, (std::vector<std::string>{
                         "repeat 0 in list of tile 0", "repeat 1 in list of tile 3",
                         "leave repeat 1 in list of tile 3", "repeat 1 in list of tile 3",
                         "leave repeat 1 in list of tile 3", "leave repeat 0 in list of tile 0",
                         "checkpoint in list of tile 0"}));

    // A deep chain costs no stack; a cycle met by the walk is a broken invariant.
    std::vector<std::vector<std::uint32_t>> chain(100'000);
    // The last body stays empty and ends the chain.
    for (std::uint32_t i = 0; i + 1 < chain.size(); ++i) chain[i] = {i + 1};
    const LowProgram deep = nesting(chain);
    NestedWorkWalk deep_walk(deep, deep.tiles[0]);
    std::size_t count = 0;
    while (deep_walk.next()) ++count;
    // Every repeat gives one entering and one leaving step, so 100,000 repeats make 200,000 steps.
    EXPECT_EQ(count, 2 * chain.size());
    const LowProgram cyclic = nesting({{1}, {0}});
    NestedWorkWalk cyclic_walk(cyclic, cyclic.tiles[0]);
    // The throw may come from any step, so the whole loop is wrapped for the check below.
    const auto walk_all = [&] {
        while (cyclic_walk.next()) {
        }
    };
    EXPECT_THROW(walk_all(), support::InvariantViolation);
}

}  // namespace
}  // namespace zelk::codegen::low
