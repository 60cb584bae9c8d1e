/*
 * Checks how an attention plan becomes tasks, the per-tile buffers pushed for them, and the kernel
 * run that reorders one buffer into another. A fixture builds a small graph, creates the lowering
 * state from it and derives the buffer shape; a test may then change the state or the shape before
 * it calls build(). The expectations read the shards, phases and kernel runs recorded in the
 * state, so ids are counted from what was there before the build. No kernel is executed here.
 */
#include "zelk/codegen/low/attention_tasks.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "zelk/codegen/low/test_graph.hpp"

namespace zelk::codegen::low {
namespace {

using testing::AttentionCase;

// Flash plan with blocks of 128 query rows and panels of 64 rows. The padded query width of 48
// exceeds the default graph's width of 40, so the key staging gets 8 padding columns, while the
// value width of 64 has none.
const AttentionPlan flash = testing::attention_plan(AttentionBlocking::Flash{128, 64}, 48, 64);

// Owns the graph, the state and the work lists for one test. `a` is declared before `tiles`
// because members are initialized in declaration order and the work lists are made from `a.tiles`.
struct Tasks {
    explicit Tasks(const AttentionCase& c = {}, const AttentionPlan& plan = flash)
        : a(testing::attention_graph(c, plan)), tiles(testing::work_lists(a.tiles)) {
        auto created = LoweringState::create(a.g.graph, a.tiles);
        EXPECT_TRUE(created.has_value()) << fmt::format("{}", created.error());
        state = std::move(*created);
        // Kept as a member and passed on by build(), so a test can alter one limit without making
        // another plan.
        shape = AttentionBufferShape::from_plan(plan, c.key_rows);
    }
    std::expected<std::vector<AttentionTask>, LowLoweringError> build() {
        return build_attention_tasks(state, a.query, a.result, shape);
    }
    LowShardId result_shard(std::size_t index) const {
        return (*state.value_shards(a.result))[index];
    }

    testing::AttentionGraph a;
    LoweringState state;
    AttentionBufferShape shape;
    std::vector<TileWorkList> tiles;
};

// Scratch is as wide as the larger of its two uses: 80 value columns against 64 panel rows for
// flash, 192 padded key rows against 80 for materialized. State adds 16 columns to the
// probabilities, giving 64 + 16 = 80 and 192 + 16 = 208. Materialized staging keeps the 150 key
// rows as its logical size and 192 as its physical one.
TEST(AttentionTasks, BufferShapeFollowsTheBlocking) {
    EXPECT_EQ(AttentionBufferShape::from_plan(
                  testing::attention_plan(AttentionBlocking::Flash{128, 64}, 64, 80), 150),
              (AttentionBufferShape{128, 64, 64, 64, 80, 80, 64, 80, false}));
    EXPECT_EQ(AttentionBufferShape::from_plan(
                  testing::attention_plan(AttentionBlocking::Materialized{128, 192}, 64, 80), 150),
              (AttentionBufferShape{128, 64, 150, 192, 192, 208, 64, 80, true}));
}

TEST(AttentionTasks, EveryResultShardGetsItsBuffersInOrder) {
    Tasks t;
    // Taken before build(), since the graph's own shards already occupy the lower ids.
    const std::size_t before = t.state.shards.size();
    const auto tasks = t.build();
    ASSERT_TRUE(tasks.has_value()) << fmt::format("{}", tasks.error());
    ASSERT_EQ(tasks->size(), 4u);
    // The query is not deferred: no buffer, phase or kernel of its own.
    EXPECT_EQ(t.state.shards.size(), before + 4 * 4);
    EXPECT_TRUE(t.state.phases.empty());
    EXPECT_TRUE(t.state.kernel_runs.empty());

    // Heads are dealt fastest over the tiles, query row blocks after them.
    const AttentionTask& task = (*tasks)[2];
    // Four tasks over two heads: tiles 0 and 1 hold heads 0 and 1 from row 0, so tile 2 starts
    // again at head 0 with row 64.
    EXPECT_EQ(task.tile, 2u);
    EXPECT_EQ(task.head, 0u);
    EXPECT_EQ(task.query_row_start, 64u);
    EXPECT_EQ(task.query_rows, 64u);
    EXPECT_EQ(task.query_dimension, 40u);
    EXPECT_EQ(task.value_dimension, 64u);
    EXPECT_EQ(task.query, *t.state.local_shard(t.a.query, 2));
    EXPECT_EQ(task.query_receive, std::nullopt);
    EXPECT_EQ(task.output, t.result_shard(2));
    // Tasks 0 and 1 pushed four shards each, so the buffers of task 2 start 8 ids after `before`.
    // The ids that follow fix the push order: scratch, key staging, weights, value staging.
    const auto first = static_cast<std::uint32_t>(before + 2 * 4);
    EXPECT_EQ(task.scratch, LowShardId(first));
    EXPECT_EQ(task.key_staging, LowShardId(first + 1));
    EXPECT_EQ(task.weights, LowShardId(first + 2));
    EXPECT_EQ(task.value_staging, LowShardId(first + 3));

    // Each extent lists dimension, start, logical end and physical end. The tensor shape is built
    // from the logical ends, so padding shows in the extents alone.
    const auto expect_buffer = [&](LowShardId id, TensorRegion extents, ElementOrder order,
                                   MemoryClass memory, ShardDefinition definition) {
        const LowShard& shard = t.state.shard(id);
        EXPECT_EQ(shard.tile, 2u);
        EXPECT_EQ(shard.extents, extents);
        EXPECT_EQ(shard.tensor_type.shape,
                  (TensorShape{extents[0].logical_end, extents[1].logical_end}));
        EXPECT_EQ(shard.tensor_type.format.precision, Precision::f16());
        EXPECT_EQ(shard.tensor_type.format.layout,
                  (Layout{order, TensorTiling::replicated(1), memory}));
        EXPECT_EQ(shard.definition, definition);
    };
    expect_buffer(task.scratch, {{0, 0, 64, 64}, {1, 0, 64, 64}}, ElementOrder::amp(AmpOrder::Left),
                  MemoryClass::Interleaved, ShardDefinition::Staging{});
    expect_buffer(task.key_staging, {{0, 0, 64, 64}, {1, 0, 40, 48}},
                  ElementOrder::amp(AmpOrder::TransposedRight), MemoryClass::Standard,
                  ShardDefinition::ExchangeStaging{});
    // 80 columns are the 64 probabilities of one panel plus 16 of running state.
    expect_buffer(task.weights, {{0, 0, 64, 64}, {1, 0, 80, 80}}, ElementOrder::amp(AmpOrder::Left),
                  MemoryClass::Standard, ShardDefinition::Staging{});
    expect_buffer(task.value_staging, {{0, 0, 64, 64}, {1, 0, 64, 64}},
                  ElementOrder::block_major(BlockMajorOrder::matrix(64, 16)), MemoryClass::Standard,
                  ShardDefinition::ExchangeStaging{});
}

// Sharing needs both the plan's permission and enough room. The staging has 192 * 48 = 9216
// elements; 128 rows over 8 partitions need 16 * 208 = 3328, over 2 partitions 64 * 208 = 13312.
// The flash weights, 16 * 80 = 1280, would fit in 64 * 48 = 3072 but stay separate because that
// shape does not allow reuse.
TEST(AttentionTasks, StateSharesTheKeyStagingOnlyWhenItFits) {
    const auto materialized = [](std::uint32_t padded_key_rows) {
        return testing::attention_plan(AttentionBlocking::Materialized{128, padded_key_rows}, 48,
                                       64);
    };
    struct Case {
        std::string name;
        AttentionCase shape;
        AttentionPlan plan;
        bool alias;
    };
    // Staging 192 x 48; weights 16 x 208 fits, 64 x 208 does not.
    const std::vector<Case> cases{
        {"small task", {.query_rows = 128, .query_partitions = 8}, materialized(192), true},
        {"large task", {.query_rows = 128, .query_partitions = 2}, materialized(192), false},
        {"flash", {.query_rows = 128, .query_partitions = 8}, flash, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Tasks t(c.shape, c.plan);
        const auto tasks = t.build();
        ASSERT_TRUE(tasks.has_value()) << fmt::format("{}", tasks.error());
        for (const AttentionTask& task : *tasks) {
            const ShardDefinition& weights = t.state.shard(task.weights).definition;
            EXPECT_EQ(weights, c.alias ? ShardDefinition::alias(task.key_staging)
                                       : ShardDefinition(ShardDefinition::Staging{}));
        }
    }
}

TEST(AttentionTasks, MalformedResultShardsAreRejected) {
    struct Case {
        std::string name;
        std::function<void(Tasks&)> change;
        LowLoweringError error = LowLoweringError::InvalidOperatorPlan{};
    };
    // Shard 1 rather than 0, so the fault lies behind a well-formed first task.
    const auto result_shard = [](Tasks& t) -> LowShard& {
        return t.state.shards[t.result_shard(1).index()];
    };
    // Result shards hold 64 rows, so a limit of 32 is exceeded, and 65536 is one more than 16 bits
    // can count.
    const std::vector<Case> cases{
        {"more rows than a task may hold", [](Tasks& t) { t.shape.query_block_rows = 32; }},
        {"no rows",
         [&](Tasks& t) {
             result_shard(t).extents[1].physical_end = result_shard(t).extents[1].start;
         }},
        {"rank 2", [&](Tasks& t) { result_shard(t).extents.extents.pop_back(); }},
        {"two heads", [&](Tasks& t) { result_shard(t).extents[0].logical_end += 1; }},
        {"staging rows beyond 16 bits", [](Tasks& t) { t.shape.physical_staging_rows = 65536; }},
        {"no query shard on the tile",
         [](Tasks& t) {
             // Moving the query's shard from tile 1 to tile 5 leaves the result shard on tile 1
             // without a local query, and the error names the value that was looked up.
             const LowShardId query = *t.state.local_shard(t.a.query, 1);
             t.state.shards[query.index()].tile = 5;
         },
         LowLoweringError::UnknownValue{MidValueId(0)}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new fixture for each case keeps one change from reaching the next.
        Tasks t;
        c.change(t);
        const auto tasks = t.build();
        ASSERT_FALSE(tasks.has_value());
        EXPECT_EQ(tasks.error(), c.error);
    }
}

TEST(AttentionTasks, RearrangementRunsOnTheGivenTile) {
    Tasks t;
    const auto tasks = *t.build();
    // Arbitrary values; the run must carry them through unchanged.
    const WorkProvenance provenance{OperationId(7), t.a.key, WorkReason::OperatorKernel{}};
    ASSERT_TRUE(append_attention_rearrange(t.state, t.tiles, 3, tasks[3].weights, tasks[3].scratch,
                                           provenance)
                    .has_value());
    ASSERT_EQ(t.state.kernel_runs.size(), 1u);
    const KernelRun& run = t.state.kernel_runs[0];
    const TensorFormat& from = t.state.shard(tasks[3].weights).tensor_type.format;
    const TensorFormat& to = t.state.shard(tasks[3].scratch).tensor_type.format;
    EXPECT_EQ(run.kernel(), TileKernelSpec(TileKernelSpec::Rearrange{from.layout, to.layout}));
    EXPECT_EQ(run.inputs, (std::vector{KernelOperand{{t.state.full_view(tasks[3].weights)}}}));
    EXPECT_EQ(run.output, t.state.full_view(tasks[3].scratch));
    EXPECT_EQ(run.requirements(), KernelRequirements(KernelRequirements::Conversion{
                                      OperandRequirement(from, 2), OperandRequirement(to, 2), {}}));
    EXPECT_EQ(run.provenance(), provenance);
    // The build queued no kernel, so this run has id 0 and is the sole entry in the list of tile
    // 3.
    EXPECT_EQ(t.tiles[3].work, (std::vector{TileWork::kernel(KernelRunId(0))}));
}

}  // namespace
}  // namespace zelk::codegen::low
