/*
 * Checks the work that lower_blocked_attention appends to a LoweringState: the order of phases and
 * kernels on a tile, the views the kernels read and write, and the errors for operators it can't
 * lower. A fixture builds a graph whose last operation is the attention, creates the state from it
 * and keeps the work lists the lowering fills. Tests may alter the graph or the state between
 * construction and lower(), which looks the operation up afresh. Expected shard ids rest on the
 * order in which the lowering creates its buffers.
 */
#include "zelk/codegen/low/attention_flash.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "zelk/codegen/kernel/validation.hpp"
#include "zelk/codegen/low/attention_tasks.hpp"
#include "zelk/codegen/low/test_graph.hpp"

namespace zelk::codegen::low {
namespace {

using testing::AttentionCase;

// Serves to mark just one of key and value as deferred, which the lowering must refuse.
const DeferredTransform split = DeferredTransform::SplitLastAxisIntoLeading{2};

const AttentionPlan flash = testing::attention_plan(AttentionBlocking::Flash{128, 64}, 48, 64);

struct Flash {
    explicit Flash(const AttentionCase& c = {}, const AttentionPlan& plan = flash,
                   AttentionOptions options = {})
        : a(testing::attention_graph(c, plan, options)), tiles(testing::work_lists(a.tiles)) {
        auto created = LoweringState::create(a.g.graph, a.tiles);
        EXPECT_TRUE(created.has_value()) << fmt::format("{}", created.error());
        state = std::move(*created);
    }
    std::expected<void, LowLoweringError> lower() {
        // The operation and its plan are read from the graph at call time, so a case that edited
        // either after construction is lowered with the edit.
        const MidOperation& operation = a.g.graph.operations.back();
        const OperatorPlan& plan = *operation.operator_plan();
        return lower_blocked_attention(
            state, operation, std::get<OperatorDispatch::Attention>(plan.dispatch.value).plan,
            plan.requirements, tiles);
    }
    // The shard of `value` on `tile`.
    LowShardId shard(MidValueId value, std::uint16_t tile) const {
        return *state.local_shard(value, tile);
    }
    // The kernel runs on `tile` in work order.
    std::vector<const KernelRun*> runs_on(std::uint16_t tile) const {
        // The pointers lead into `state.kernel_runs`, so collect them only once the lowering has
        // finished appending.
        std::vector<const KernelRun*> runs;
        for (const TileWork& work : tiles[tile].work)
            if (work.kind() == TileWork::Kind::Kernel)
                runs.push_back(&state.kernel_runs[work.kernel_run().index()]);
        return runs;
    }

    // Declared ahead of `tiles`, whose initializer reads `a.tiles`; members are built in
    // declaration order, whatever the initializer list says.
    testing::AttentionGraph a;
    LoweringState state;
    std::vector<TileWorkList> tiles;
};

// Task t lies on tile t: heads fastest, then query row blocks. Key block b of
// head h lies on tile h + 2b.
TEST(FlashAttention, WalksTheKeyBlocksWithARunningSoftmax) {
    Flash f;
    // Shard ids index `state.shards`, so the count before lowering is the id of the first buffer
    // the lowering creates.
    const std::size_t before = f.state.shards.size();
    ASSERT_TRUE(f.lower().has_value());
    // 4 tasks, each with 3 key blocks of 4 kernels: 48 runs.
    ASSERT_EQ(f.state.kernel_runs.size(), 4u * 3u * 4u);
    for (const KernelRun& run : f.state.kernel_runs) {
        // Kernels are charged to the result, while the phases below are charged to the key, even
        // though they bring the value blocks too.
        EXPECT_EQ(run.provenance(),
                  (WorkProvenance{OperationId(7), f.a.result, WorkReason::OperatorKernel{}}));
        const auto abi = kernel::validate_kernel_run(run);
        EXPECT_TRUE(abi.has_value()) << fmt::format("{}", abi.error());
    }
    ASSERT_EQ(f.state.phases.size(), 3u);
    for (const ExchangePhase& phase : f.state.phases)
        EXPECT_EQ(phase.provenance,
                  (WorkProvenance{OperationId(7), f.a.key, WorkReason::OperatorInputs{}}));

    // Task 2 (tile 2, head 0, rows 64..128): its buffers follow the query's shards.
    const auto buffer = [&](std::size_t task, std::size_t index) {
        // Each task gets four consecutive shards in the order scratch, key staging, weights, value
        // staging. The key staging of task 2 is therefore `before + 4 * 2 + 1`, that is `before +
        // 9`.
        return LowShardId(static_cast<std::uint32_t>(before + 4 * task + index));
    };
    const LowShardId scratch = buffer(2, 0), key_staging = buffer(2, 1), weights = buffer(2, 2),
                     value_staging = buffer(2, 3);
    // Keeps all rows and cuts axis 1 to its first `end` columns.
    const auto narrow = [&](LowShardId id, std::uint32_t end) {
        const std::array range{ViewRange{1, 0, end}};
        return *f.state.narrow_view(id, range);
    };
    const auto runs = f.runs_on(2);
    ASSERT_EQ(runs.size(), 12u);
    // 150 keys split into blocks of 64 leave 64, 64 and 22 real rows; the last block is still 64
    // rows wide with its padding.
    const std::array<std::uint32_t, 3> valid{64, 64, 22};
    for (std::size_t block = 0; block < 3; ++block) {
        SCOPED_TRACE(block);
        // A tile's runs come in groups of four per block, so block 2 starts at run 8.
        const KernelRun& scores = *runs[4 * block];
        const KernelRun& softmax = *runs[4 * block + 1];
        const KernelRun& product = *runs[4 * block + 2];
        const KernelRun& merge = *runs[4 * block + 3];
        // Block 1 of head 0 lies on tile 2 and is read in place.
        const LowShardId key = block == 1 ? f.shard(f.a.key, 2) : key_staging;
        const LowShardId value = block == 1 ? f.shard(f.a.value, 2) : value_staging;
        EXPECT_EQ(scores.kernel(), flash.query_key_kernel());
        EXPECT_EQ(scores.inputs,
                  (std::vector{KernelOperand{{f.state.full_view(f.shard(f.a.query, 2))}},
                               KernelOperand{{f.state.full_view(key)}}}));
        // Scratch serves twice per block: it takes the scores here and the product further down.
        // That works only because softmax has read the scores before the product overwrites them.
        EXPECT_EQ(scores.output, narrow(scratch, 64));
        // For block 2 this is {40, 22, 64}: the kernel is told the real key count apart from the
        // padded one, so the two must not be swapped.
        EXPECT_EQ(softmax.kernel(),
                  TileKernelSpec(TileKernelSpec::AttentionSoftmax{40, valid[block], 64}));
        EXPECT_EQ(softmax.inputs, (std::vector{KernelOperand{{narrow(scratch, 64)}}}));
        // Softmax writes the whole weights shard and merge reads the whole of it, whereas the
        // product takes just the first 64 columns.
        EXPECT_EQ(softmax.output, f.state.full_view(weights));
        EXPECT_EQ(product.kernel(), flash.probability_value_kernel());
        EXPECT_EQ(product.inputs, (std::vector{KernelOperand{{narrow(weights, 64)}},
                                               KernelOperand{{f.state.full_view(value)}}}));
        EXPECT_EQ(product.output, narrow(scratch, 64));
        // The two flags mark the ends of the running softmax: block 0 gives (true, false), block 1
        // (false, false) and block 2 (false, true).
        EXPECT_EQ(merge.kernel(), TileKernelSpec(TileKernelSpec::AttentionMerge{
                                      64, 64, 64, block == 0, block == 2}));
        EXPECT_EQ(merge.inputs, (std::vector{KernelOperand{{narrow(scratch, 64)}},
                                             KernelOperand{{f.state.full_view(weights)}}}));
        // All three merges of a task name the same result shard, so their order in the work list
        // matters.
        EXPECT_EQ(merge.output, f.state.full_view(f.shard(f.a.result, 2)));
    }

    // Per block: the phase, then the four kernels.
    const auto& work = f.tiles[2].work;
    // One exchange and four kernels per block put the exchanges at positions 0, 5 and 10.
    ASSERT_EQ(work.size(), 3u * 5u);
    for (std::size_t block = 0; block < 3; ++block)
        EXPECT_EQ(work[5 * block],
                  TileWork::exchange(ExchangePhaseId(static_cast<std::uint32_t>(block))));

    // Block 2 of head 0 (tile 4) reaches tasks 0 and 2 through one transfer.
    const auto& last = f.state.phases[2].transfers;
    // Head 0, block 2 lies on tile 0 + 2 * 2 = 4, where neither of the head's tasks runs, so both
    // must receive it.
    const auto from_tile_4 = std::find_if(last.begin(), last.end(), [&](const LogicalExchange& t) {
        return t.source == f.state.full_view(f.shard(f.a.key, 4));
    });
    ASSERT_NE(from_tile_4, last.end());
    // The vectors are compared in order: destinations follow task order, task 0 before task 2.
    EXPECT_EQ(from_tile_4->destinations,
              (std::vector{f.state.full_view(buffer(0, 1)), f.state.full_view(key_staging)}));
    EXPECT_EQ(from_tile_4->order, ExchangeOrder(ExchangeOrder::Semantic{}));
    // Block 0 of head 0 lies on tile 0: task 0 receives nothing of it.
    for (const LogicalExchange& transfer : f.state.phases[0].transfers)
        for (const ShardView& destination : transfer.destinations)
            EXPECT_NE(f.state.shard(destination.shard).tile, 0u);
}

TEST(FlashAttention, OneBlockIsBothTheFirstAndTheLast) {
    // 64 rows in one partition fill exactly one block.
    Flash f({.key_rows = 64, .key_partitions = 1});
    ASSERT_TRUE(f.lower().has_value());
    for (const KernelRun& run : f.state.kernel_runs)
        if (const auto* merge = run.kernel().get_if<TileKernelSpec::AttentionMerge>()) {
            EXPECT_TRUE(merge->initial && merge->final_block);
        }
    // 4 tasks with 1 block of 4 kernels.
    EXPECT_EQ(f.state.kernel_runs.size(), 16u);
}

// Every case must fail before the lowering has added a shard, a kernel run or a phase, so a
// rejected operator leaves no half-built work behind.
TEST(FlashAttention, InvalidOperatorsAppendNothing) {
    struct Case {
        std::string name;
        std::function<void(Flash&)> change;
        LowLoweringError error = LowLoweringError::InvalidOperatorPlan{};
    };
    // Returns a reference into the graph, so assigning through it changes the plan that lower()
    // will read.
    const auto plan = [](Flash& f) -> AttentionPlan& {
        MidOperation& operation = f.a.g.graph.operations.back();
        return std::get<OperatorDispatch::Attention>(
                   std::get<MidOperationKind::Operator>(operation.kind.value).dispatch.value)
            .plan;
    };
    const auto options = [](Flash& f) -> AttentionOptions& {
        MidOperation& operation = f.a.g.graph.operations.back();
        return std::get<MidOperator::FlashAttention>(
                   std::get<MidOperationKind::Operator>(operation.kind.value).op.value)
            .options;
    };
    const std::vector<Case> cases{
        {"materialized blocking",
         [&](Flash& f) {
             plan(f).blocking = AttentionBlocking::Materialized{128, 192};
         }},
        {"two inputs", [](Flash& f) { f.a.g.graph.operations.back().inputs.pop_back(); }},
        {"two results",
         [](Flash& f) { f.a.g.graph.operations.back().results.push_back(f.a.query); },
         LowLoweringError::ResultArity{}},
        {"key blocks of 32",
         [&](Flash& f) {
             // The key block size is fixed at 64 rows; a smaller one is refused rather than
             // rounded up.
             plan(f).blocking = AttentionBlocking::Flash{128, 32};
         }},
        {"no query rows",
         [&](Flash& f) {
             plan(f).blocking = AttentionBlocking::Flash{0, 64};
         }},
        {"key and value shard counts differ",
         [](Flash& f) { f.state.canonical[f.a.value.index()].pop_back(); }},
        {"unknown key", [](Flash& f) { f.state.canonical[f.a.key.index()].clear(); },
         LowLoweringError::UnknownValue{MidValueId(1)}},
        {"explicit scale", [&](Flash& f) { options(f).scale = AttentionScale::value(0.5f); }},
        {"causal", [&](Flash& f) { options(f).causal = true; }},
        {"deferred key alone",
         [](Flash& f) {
             // Key and value must agree on being deferred; this case and the next each break that
             // from one side.
             f.state.deferred_values.emplace(f.a.key, DeferredValue{split, {}});
         }},
        {"deferred value alone",
         [](Flash& f) {
             f.state.deferred_values.emplace(f.a.value, DeferredValue{split, {}});
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Flash f;
        c.change(f);
        // Counted after the change, so the comparison below measures the lowering alone.
        const std::size_t shards = f.state.shards.size();
        const auto lowered = f.lower();
        ASSERT_FALSE(lowered.has_value());
        EXPECT_EQ(lowered.error(), c.error);
        EXPECT_EQ(f.state.shards.size(), shards);
        EXPECT_TRUE(f.state.kernel_runs.empty());
        EXPECT_TRUE(f.state.phases.empty());
    }

    // The scale the kernels apply may be spelled out.
    Flash spelled({}, flash,
                  AttentionOptions{false, AttentionScale::value(1.0f / std::sqrt(40.0f))});
    // 1 / sqrt(40), about 0.158, matches the query dimension 40 that the softmax kernel carries;
    // the 0.5 among the cases above does not.
    EXPECT_TRUE(spelled.lower().has_value());
}

TEST(FlashAttention, KeyShardsMustCoverTheirBlock) {
    struct Case {
        std::string name;
        std::function<void(Flash&)> change;
    };
    // Key shards of a head should meet at multiples of 64. Ending tile 0's shard at 60 leaves a
    // gap, and starting tile 3's (head 1, block 1) at 70 means no shard begins at row 64.
    const std::vector<Case> cases{
        // Keys 60..64 would be skipped.
        {"short key shard",
         [](Flash& f) { f.state.shards[f.shard(f.a.key, 0).index()].extents[1].logical_end = 60; }},
        {"value rows differ",
         [](Flash& f) {
             // Tile 4 holds rows 128..150 of head 0. With the value ending at 140, ten keys would
             // have no value row.
             f.state.shards[f.shard(f.a.value, 4).index()].extents[1].logical_end = 140;
         }},
        {"no shard of a block",
         [](Flash& f) { f.state.shards[f.shard(f.a.key, 3).index()].extents[1].start = 70; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Flash f;
        c.change(f);
        EXPECT_EQ(f.lower().error(), LowLoweringError::InvalidOperatorPlan{});
    }
}

}  // namespace
}  // namespace zelk::codegen::low
