/*
 * Tests the preparation of deferred attention inputs on small graphs with known shard counts. The
 * Deferred fixture builds a graph, creates the lowering state from it and registers the inputs as
 * deferred; each test then runs one stage and inspects the shards, phases, kernel runs and tile
 * work lists it leaves in the state. The panel tests cover block cutting, owner rotation and
 * broadcasts, and the query tests cover the ways a query can arrive. One test lowers the entire
 * operator under both blockings.
 */
#include "zelk/codegen/low/attention_panels.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "zelk/codegen/kernel/validation.hpp"
#include "zelk/codegen/low/attention_flash.hpp"
#include "zelk/codegen/low/attention_materialized.hpp"
#include "zelk/codegen/low/test_graph.hpp"

namespace zelk::codegen::low {
namespace {

using testing::AttentionCase;

// Two heads, two tasks each (task t on tile t), 150 keys of width 40 and
// values of width 64. The query, key and value are heads split off row-sharded
// projections that were never materialized.
struct Deferred {
    // The projections are added to the graph before the state is created, because the deferred
    // values are built from the state's canonical entries for them.
    explicit Deferred(AttentionPlan plan_, bool deferred_query = false,
                      ElementOrder query_source = ElementOrder::row_major())
        : plan(std::move(plan_)),
          a(testing::attention_graph(AttentionCase{}, plan)),
          tiles(testing::work_lists(a.tiles)) {
        const auto projection = [&](std::uint32_t rows, std::uint32_t width, std::uint16_t over,
                                    ElementOrder order = ElementOrder::row_major()) {
            Layout layout = Layout::row_sharded(over);
            layout.order = order;
            return a.g.value(testing::f16({1, rows, width}, std::move(layout)));
        };
        // Split into two heads, 80 columns give the query and key width 40, and 128 columns give
        // the value width 64.
        const MidValueId xq = projection(128, 80, 4, query_source);
        const MidValueId xk = projection(150, 80, 6);
        const MidValueId xv = projection(150, 128, 6);
        auto created = LoweringState::create(a.g.graph, a.tiles);
        EXPECT_TRUE(created.has_value()) << fmt::format("{}", created.error());
        state = std::move(*created);
        // Registers `value` as deferred: it is described by the entry of `source` and a split of
        // the last axis into two heads.
        const auto defer = [&](MidValueId value, MidValueId source) {
            state.deferred_values.emplace(
                value, DeferredValue{DeferredTransform::SplitLastAxisIntoLeading{2},
                                     state.canonical[source.index()]});
        };
        defer(a.key, xk);
        defer(a.value, xv);
        // Without the flag the query stays as the graph made it, and only the keys and values are
        // deferred.
        if (deferred_query) defer(a.query, xq);
        shape = AttentionBufferShape::from_plan(plan, 150);
    }

    std::expected<std::vector<PreparedAttentionBlock>, LowLoweringError> prepare() {
        // The tasks come first because their staging buffers are the panels' destinations. They
        // are kept in the fixture so that tests can compare the two.
        tasks = *build_attention_tasks(state, a.query, a.result, shape);
        return prepare_attention_blocks(state, a.key, a.value, tasks, 150, shape, provenance(),
                                        tiles);
    }
    // Tests compare recorded work with this value. Rearrangements differ from it only in their
    // reason.
    WorkProvenance provenance() const {
        return {OperationId(7), a.key, WorkReason::OperatorInputs{}};
    }
    // Chooses the lowering from the plan's blocking, so one test body can run both forms.
    std::expected<void, LowLoweringError> lower() {
        const MidOperation& operation = a.g.graph.operations.front();
        const OperatorPlan& operator_plan = *operation.operator_plan();
        if (plan.blocking.get_if<AttentionBlocking::Flash>())
            return lower_blocked_attention(state, operation, plan, operator_plan.requirements,
                                           tiles);
        return lower_materialized_attention(state, operation, plan, operator_plan.requirements,
                                            tiles);
    }
    // EXPECT rather than ASSERT lets one pass report every invalid run.
    void expect_valid_kernel_runs() const {
        for (const KernelRun& run : state.kernel_runs) {
            const auto abi = kernel::validate_kernel_run(run);
            EXPECT_TRUE(abi.has_value()) << fmt::format("{}", abi.error());
        }
    }

    AttentionPlan plan;
    testing::AttentionGraph a;
    LoweringState state;
    std::vector<TileWorkList> tiles;
    AttentionBufferShape shape;
    std::vector<AttentionTask> tasks;
};

// Key blocks have 64 rows. The key width 40 is padded to 48 and the value width 64 stays, which
// makes 3 key panels and 4 value panels per head and block.
const AttentionPlan flash = testing::attention_plan(AttentionBlocking::Flash{128, 64}, 48, 64);

TEST(AttentionPanels, BlocksCutKeysIntoPanelsSpreadOverTheTasksOfAHead) {
    Deferred d(flash);
    const auto blocks = d.prepare();
    ASSERT_TRUE(blocks.has_value()) << fmt::format("{}", blocks.error());
    ASSERT_EQ(blocks->size(), 3u);
    const std::vector<std::pair<std::uint32_t, std::uint32_t>> rows{{0, 64}, {64, 64}, {128, 22}};
    for (std::size_t b = 0; b < 3; ++b) {
        const PreparedAttentionBlock& block = (*blocks)[b];
        EXPECT_EQ(std::pair(block.row_start, block.valid_rows), rows[b]);
        // Width 40 gives key panels of 16, 16 and 8 columns per head; 64 gives four value panels.
        ASSERT_EQ(block.key_panels.size(), 2u * 3u);
        ASSERT_EQ(block.value_panels.size(), 2u * 4u);
        // All panels of head 0 come before those of head 1, so i % 3 is the panel and i < 3
        // selects head 0.
        for (std::size_t i = 0; i < block.key_panels.size(); ++i) {
            const PreparedDistributedPanel& panel = block.key_panels[i];
            EXPECT_EQ(panel.panel, i % 3);
            const std::uint32_t columns = panel.panel == 2 ? 8 : 16;
            // The stored box is 64 x 16 throughout. Only the logical ends shrink, to 22 rows in
            // the last block and to 8 columns in panel 2.
            EXPECT_EQ(d.state.shard(panel.packed).extents,
                      (TensorRegion{{0, 0, block.valid_rows, 64}, {1, 0, columns, 16}}));
            EXPECT_EQ(d.state.shard(panel.packed).tensor_type.format.layout.order,
                      ElementOrder::amp(AmpOrder::TransposedRight));
            // Tasks run through the heads first and the query rows second, so head h has tasks h
            // and h + 2.
            const std::uint32_t head = i < 3 ? 0 : 1;
            EXPECT_EQ(panel.destinations,
                      (std::vector{d.tasks[head].key_staging, d.tasks[head + 2].key_staging}));
        }
    }
    // Two tasks per head, kp 3 and vp 4: the owners rotate over the head's tasks.
    const auto task_of = [](const PreparedDistributedPanel& panel) { return panel.tile / 2; };
    // With tasks h and h + 2 on the tiles of the same number, tile / 2 is a task's place within
    // its head. Key panels take offsets 0 to 2 and value panels 3 to 6, each modulo 2.
    std::vector<std::uint16_t> owners;
    for (std::size_t p = 0; p < 3; ++p) owners.push_back(task_of((*blocks)[0].key_panels[p]));
    for (std::size_t p = 0; p < 4; ++p) owners.push_back(task_of((*blocks)[0].value_panels[p]));
    EXPECT_EQ(owners, (std::vector<std::uint16_t>{0, 1, 0, 1, 0, 1, 0}));
    // Block 1 starts at offset 3 + 4 = 7, and 7 % 2 = 1.
    EXPECT_EQ(task_of((*blocks)[1].key_panels[0]), 1u);

    // One gather phase, then the rearrangements of the row-major landing places.
    ASSERT_EQ(d.state.phases.size(), 1u);
    EXPECT_EQ(d.state.phases[0].provenance, d.provenance());
    // Looks at rearrangements only, since zero fills carry the other provenance.
    for (const KernelRun& run : d.state.kernel_runs) {
        if (run.kernel().get_if<TileKernelSpec::Rearrange>() != nullptr) {
            EXPECT_EQ(run.provenance(),
                      (WorkProvenance{OperationId(7), d.a.key, WorkReason::OperatorKernel{}}));
        }
    }
    d.expect_valid_kernel_runs();
}

TEST(AttentionPanels, PaddingOnlyPanelsAreSkippedButCountInTheRotation) {
    // Padding the key to 64 columns gives ceil(64 / 16) = 4 key panels, although 40 columns fill
    // only three of them.
    Deferred d(testing::attention_plan(AttentionBlocking::Flash{128, 64}, 64, 64));
    const auto blocks = d.prepare();
    ASSERT_TRUE(blocks.has_value()) << fmt::format("{}", blocks.error());
    // Panel 3 of width 40 padded to 64 holds only padding; kp stays 4, so block
    // 1 starts its rotation at 8 and puts key panel 0 on task 0.
    ASSERT_EQ((*blocks)[1].key_panels.size(), 2u * 3u);
    EXPECT_EQ((*blocks)[1].key_panels[2].panel, 2u);
    // This tells the two ways of counting apart: without the skipped panel the offset would be 3 +
    // 4 = 7 and the owner task 1.
    EXPECT_EQ((*blocks)[1].key_panels[0].tile / 2, 0);
}

TEST(AttentionPanels, BroadcastsCopyLocallyAndSendTheRestFromOneSource) {
    Deferred d(flash);
    const auto blocks = *d.prepare();
    TransferMap broadcasts;
    // Preparing the panels may have added copies already, so the test looks at the growth alone.
    const std::size_t copies = d.state.local_copies.size();
    ASSERT_TRUE(
        append_prepared_panel_broadcasts(d.state, blocks[0].key_panels, 0, broadcasts, d.tiles)
            .has_value());
    // Every panel has one destination on its own tile and one elsewhere.
    EXPECT_GT(d.state.local_copies.size(), copies);
    // One map entry per panel: two heads with three key panels each make 6.
    ASSERT_EQ(broadcasts.size(), blocks[0].key_panels.size());
    for (const auto& [source, destinations] : broadcasts) {
        // A head has two tasks and one of them owns the panel, which leaves a single remote
        // destination.
        ASSERT_EQ(destinations.size(), 1u);
        EXPECT_NE(d.state.shard(destinations[0].shard).tile, d.state.shard(source.shard).tile);
    }
    // Rows past a staging buffer's end are refused.
    EXPECT_EQ(
        append_prepared_panel_broadcasts(d.state, blocks[0].key_panels, 64, broadcasts, d.tiles)
            .error(),
        LowLoweringError::InvalidOperatorPlan{});
}

TEST(AttentionPanels, DeferredInputsLowerToValidKernelRuns) {
    // The materialized plan pads the 150 key rows to 192, three times 64, so both plans cut the
    // keys into three blocks.
    for (const AttentionPlan& plan :
         {flash, testing::attention_plan(AttentionBlocking::Materialized{128, 192}, 48, 64)}) {
        for (const bool deferred_query : {false, true}) {
            SCOPED_TRACE(fmt::format("{} {}", plan, deferred_query));
            Deferred d(plan, deferred_query);
            const auto lowered = d.lower();
            ASSERT_TRUE(lowered.has_value()) << fmt::format("{}", lowered.error());
            d.expect_valid_kernel_runs();
            const auto softmaxes = std::count_if(
                d.state.kernel_runs.begin(), d.state.kernel_runs.end(), [](const KernelRun& run) {
                    return run.kernel().get_if<TileKernelSpec::AttentionSoftmax>() != nullptr;
                });
            // Flash runs one softmax per task and key block, 4 x 3 = 12. The materialized form
            // runs one per task.
            EXPECT_EQ(softmaxes, plan.blocking.get_if<AttentionBlocking::Flash>() ? 12 : 4);
        }
    }
}

TEST(AttentionQueries, ARowMajorQueryArrivesInOnePhaseAndIsRearranged) {
    Deferred d(flash, true);
    const auto tasks = build_attention_tasks(d.state, d.a.query, d.a.result, d.shape);
    ASSERT_TRUE(tasks.has_value()) << fmt::format("{}", tasks.error());
    // Building the tasks already decides which of them land row-major. The count is taken here and
    // compared with the appended work below.
    const std::size_t receives =
        std::count_if(tasks->begin(), tasks->end(),
                      [](const AttentionTask& t) { return t.query_receive.has_value(); });
    const LowShard& query = d.state.shard((*tasks)[0].query);
    // Task 0 covers 64 query rows without row padding, and its 40 columns are padded to 48.
    EXPECT_EQ(query.extents, (TensorRegion{{0, 0, 64, 64}, {1, 0, 40, 48}}));
    EXPECT_EQ(query.tensor_type.format.layout.order, ElementOrder::amp(AmpOrder::Left));
    // Each task's buffers are created together, the query ones first.
    for (const AttentionTask& task : *tasks) {
        std::vector<LowShardId> buffers{task.query};
        if (task.query_receive) {
            buffers.push_back(*task.query_receive);
            EXPECT_EQ(d.state.shard(*task.query_receive).tensor_type.format.layout.order,
                      ElementOrder::row_major());
        }
        buffers.insert(buffers.end(),
                       {task.scratch, task.key_staging, task.weights, task.value_staging});
        // Consecutive ids show that no other shard is created between the buffers of one task.
        for (std::size_t i = 1; i < buffers.size(); ++i)
            EXPECT_EQ(buffers[i].index(), buffers[i - 1].index() + 1);
    }

    ASSERT_TRUE(materialize_attention_queries(d.state, d.a.query, *tasks, d.provenance(), d.tiles)
                    .has_value());
    ASSERT_EQ(d.state.phases.size(), 1u);
    // A single task that lands row-major is enough to make the phase semantic for all of them.
    for (const LogicalExchange& transfer : d.state.phases[0].transfers)
        EXPECT_EQ(transfer.order, ExchangeOrder(ExchangeOrder::Semantic{}));
    std::size_t rearranges = 0;
    std::size_t fills = 0;
    for (const KernelRun& run : d.state.kernel_runs) {
        const bool rearrange = run.kernel().get_if<TileKernelSpec::Rearrange>() != nullptr;
        rearranges += rearrange;
        fills += run.kernel().get_if<TileKernelSpec::FillZero>() != nullptr;
        // A fill belongs to the operator's inputs and keeps the caller's provenance; a
        // rearrangement carries the kernel reason.
        EXPECT_EQ(run.provenance(),
                  (rearrange ? WorkProvenance{OperationId(7), d.a.key, WorkReason::OperatorKernel{}}
                             : d.provenance()));
    }
    // Each query lands either row-major and is rearranged after the phase,
    // or word by word into its zeroed, padded buffer.
    EXPECT_EQ(rearranges, receives);
    // Every query buffer has padding, 8 of its 48 columns, so each task without a landing buffer
    // gets exactly one fill.
    EXPECT_EQ(fills, tasks->size() - receives);
    EXPECT_GT(receives, 0u);
    for (const TileWorkList& list : d.tiles) {
        const auto phase =
            std::find(list.work.begin(), list.work.end(), TileWork::exchange(ExchangePhaseId(0)));
        // Each tile must take part in the phase, or there would be no position to compare its
        // kernels with.
        ASSERT_NE(phase, list.work.end());
        for (auto work = list.work.begin(); work != list.work.end(); ++work) {
            if (work->kind() != TileWork::Kind::Kernel) continue;
            const bool fill = d.state.kernel_runs[work->kernel_run().index()]
                                  .kernel()
                                  .get_if<TileKernelSpec::FillZero>() != nullptr;
            // A fill after the exchange could clear data that has arrived, and a rearrangement
            // before it would read a landing buffer that is still empty.
            EXPECT_EQ(fill, work < phase);
        }
    }
}

TEST(AttentionQueries, AQueryInMicroPanelsMovesPhysicallyWithoutRearrangement) {
    // The source is stored in the same element order as the tasks' query buffers, which is what
    // lets it move physically.
    Deferred d(flash, true, ElementOrder::amp(AmpOrder::Left));
    const auto tasks = build_attention_tasks(d.state, d.a.query, d.a.result, d.shape);
    ASSERT_TRUE(tasks.has_value()) << fmt::format("{}", tasks.error());
    for (const AttentionTask& task : *tasks) EXPECT_EQ(task.query_receive, std::nullopt);

    ASSERT_TRUE(materialize_attention_queries(d.state, d.a.query, *tasks, d.provenance(), d.tiles)
                    .has_value());
    ASSERT_EQ(d.state.phases.size(), 1u);
    EXPECT_EQ(d.state.phases[0].provenance, d.provenance());
    ASSERT_FALSE(d.state.phases[0].transfers.empty());
    for (const LogicalExchange& transfer : d.state.phases[0].transfers)
        EXPECT_EQ(transfer.order, ExchangeOrder(ExchangeOrder::Physical{}));
    // Micro panels move as they are stored: nothing is rearranged. They stop
    // at the query's 40 columns, so each buffer's padding is zeroed first.
    ASSERT_EQ(d.state.kernel_runs.size(), tasks->size());
    // Fills are appended in task order, so run t belongs to task t.
    for (std::size_t t = 0; t < tasks->size(); ++t) {
        const KernelRun& fill = d.state.kernel_runs[t];
        EXPECT_NE(fill.kernel().get_if<TileKernelSpec::FillZero>(), nullptr);
        EXPECT_EQ(fill.output.shard, (*tasks)[t].query);
    }
}

TEST(AttentionQueries, AQueryMovedByWordsIntoPaddedBuffersIsZeroedFirst) {
    // One head of width 16, split off a row-major projection held by tile 0:
    // each task's query rows are one contiguous run, as is the first column
    // panel of its buffer. Sending words beats packing, but they fill only 16
    // of the buffer's 32 columns.
    const AttentionPlan plan = testing::attention_plan(AttentionBlocking::Flash{64, 64}, 32, 16);
    testing::AttentionGraph a = testing::attention_graph(
        AttentionCase{.heads = 1, .query_width = 16, .value_width = 16}, plan);
    // The source lies on one tile, so the two tasks get their rows in different ways: one finds
    // them on its own tile and the other must receive them.
    const MidValueId xq = a.g.value(testing::f16({1, 128, 16}, testing::one_tile()));
    auto tiles = testing::work_lists(a.tiles);
    auto state = *LoweringState::create(a.g.graph, a.tiles);
    // A split into one head keeps all 16 columns together and only adds the leading axis.
    state.deferred_values.emplace(
        a.query,
        DeferredValue{DeferredTransform::SplitLastAxisIntoLeading{1}, state.canonical[xq.index()]});
    const auto tasks =
        build_attention_tasks(state, a.query, a.result, AttentionBufferShape::from_plan(plan, 150));
    ASSERT_TRUE(tasks.has_value()) << fmt::format("{}", tasks.error());
    ASSERT_EQ(tasks->size(), 2u);
    for (const AttentionTask& task : *tasks) EXPECT_EQ(task.query_receive, std::nullopt);

    const WorkProvenance provenance{OperationId(7), a.key, WorkReason::OperatorInputs{}};
    ASSERT_TRUE(
        materialize_attention_queries(state, a.query, *tasks, provenance, tiles).has_value());
    ASSERT_EQ(state.phases.size(), 1u);
    for (const LogicalExchange& transfer : state.phases[0].transfers)
        EXPECT_EQ(transfer.order, ExchangeOrder(ExchangeOrder::Semantic{}));
    // Two runs for two tasks leave room for the fills alone, so nothing was rearranged.
    ASSERT_EQ(state.kernel_runs.size(), 2u);
    for (std::size_t t = 0; t < 2; ++t) {
        const KernelRun& fill = state.kernel_runs[t];
        EXPECT_NE(fill.kernel().get_if<TileKernelSpec::FillZero>(), nullptr);
        EXPECT_EQ(fill.output.shard, (*tasks)[t].query);
        EXPECT_EQ(fill.provenance(), provenance);
    }
    // Task 1 receives its rows from tile 0 after zeroing its buffer.
    EXPECT_EQ(tiles[1].work, (std::vector{TileWork::kernel(KernelRunId(1)),
                                          TileWork::exchange(ExchangePhaseId(0))}));
}

}  // namespace
}  // namespace zelk::codegen::low
