/*
 * Checks the work lists, kernel runs and phases that lower_materialized_attention produces, and
 * the plans it must refuse. The fixture builds a small attention graph, creates a lowering state
 * from it and calls the lowering on the graph's last operation, so a test can change graph or
 * state beforehand. The main test follows 150 keys, padded to 192, through fills, copies,
 * exchanges and kernels. The other changes one thing per case and expects an error with nothing
 * appended.
 */
#include "zelk/codegen/low/attention_materialized.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <functional>
#include <string>
#include <vector>

#include "zelk/codegen/kernel/validation.hpp"
#include "zelk/codegen/low/test_graph.hpp"

namespace zelk::codegen::low {
namespace {

using testing::AttentionCase;

const DeferredTransform split = DeferredTransform::SplitLastAxisIntoLeading{2};

// Varies only the padded key rows; the query rows stay at 128, which is valid, so a rejection in
// the tests below comes from the key side.
AttentionPlan materialized(std::uint32_t padded_key_rows) {
    return testing::attention_plan(AttentionBlocking::Materialized{128, padded_key_rows}, 48, 64);
}

struct Materialized {
    explicit Materialized(const AttentionCase& c = {},
                          const AttentionPlan& plan = materialized(192))
        : a(testing::attention_graph(c, plan)), tiles(testing::work_lists(a.tiles)) {
        auto created = LoweringState::create(a.g.graph, a.tiles);
        EXPECT_TRUE(created.has_value()) << fmt::format("{}", created.error());
        state = std::move(*created);
    }
    std::expected<void, LowLoweringError> lower() {
        // Looked up on every call, so changes a case makes to the options reach the lowering.
        const MidOperation& operation = a.g.graph.operations.back();
        const OperatorPlan& plan = *operation.operator_plan();
        return lower_materialized_attention(
            state, operation, std::get<OperatorDispatch::Attention>(plan.dispatch.value).plan,
            plan.requirements, tiles);
    }
    LowShardId shard(MidValueId value, std::uint16_t tile) const {
        return *state.local_shard(value, tile);
    }

    // Must stay above `tiles`, which is built from `a.tiles` in declaration order.
    testing::AttentionGraph a;
    LoweringState state;
    std::vector<TileWorkList> tiles;
};

// Task t lies on tile t (heads fastest, then query row blocks); key block b
// of head h lies on tile h + 2b.
TEST(MaterializedAttention, OneSoftmaxOverTheWholeKeyRange) {
    Materialized m;
    // Buffer shards get the ids from here on, four per task, with key staging second: task 2's is
    // `before + 4 * 2 + 1`.
    const std::size_t before = m.state.shards.size();
    ASSERT_TRUE(m.lower().has_value());
    // 150 keys in 192 padded rows: every task's key and value staging is
    // zero-filled first, as the kernels read the padding rows.
    ASSERT_EQ(m.state.kernel_runs.size(), 4u * 4u + 4u * 2u);
    std::size_t fills = 0;
    for (const KernelRun& run : m.state.kernel_runs) {
        // Fills belong to the input side, so they carry the key's provenance and skip the kernel
        // checks that follow.
        if (run.kernel().get_if<TileKernelSpec::FillZero>() != nullptr) {
            ++fills;
            EXPECT_EQ(run.provenance(),
                      (WorkProvenance{OperationId(7), m.a.key, WorkReason::OperatorInputs{}}));
            continue;
        }
        EXPECT_EQ(run.provenance(),
                  (WorkProvenance{OperationId(7), m.a.result, WorkReason::OperatorKernel{}}));
        const auto abi = kernel::validate_kernel_run(run);
        EXPECT_TRUE(abi.has_value()) << fmt::format("{}", abi.error());
        if (const auto* softmax = run.kernel().get_if<TileKernelSpec::AttentionSoftmax>()) {
            // 40 is the query dimension, followed by 150 real keys and 192 padded ones.
            EXPECT_EQ(*softmax, (TileKernelSpec::AttentionSoftmax{40, 150, 192}));
        }
        if (const auto* merge = run.kernel().get_if<TileKernelSpec::AttentionMerge>()) {
            // One softmax covers all keys, so the only merge of a task is initial and final at
            // once.
            EXPECT_EQ(*merge, (TileKernelSpec::AttentionMerge{64, 64, 192, true, true}));
        }
    }
    // One fill each for the key and value staging of 4 tasks.
    EXPECT_EQ(fills, 4u * 2u);

    // The keys, then the values, each in one physical phase.
    ASSERT_EQ(m.state.phases.size(), 2u);
    // The value phase is also charged to the key, so provenance can't tell the two apart; the
    // sources checked below do.
    for (const ExchangePhase& phase : m.state.phases) {
        EXPECT_EQ(phase.provenance,
                  (WorkProvenance{OperationId(7), m.a.key, WorkReason::OperatorInputs{}}));
        for (const LogicalExchange& transfer : phase.transfers)
            EXPECT_EQ(transfer.order, ExchangeOrder(ExchangeOrder::Physical{}));
    }
    // True when each transfer of the phase starts from a shard of `value`. It also holds for a
    // phase without transfers, so the lookups further down confirm that the key phase has some.
    const auto sources_on = [&](const ExchangePhase& phase, MidValueId value) {
        return std::all_of(
            phase.transfers.begin(), phase.transfers.end(), [&](const LogicalExchange& transfer) {
                const auto shards = *m.state.value_shards(value);
                return std::find(shards.begin(), shards.end(), transfer.source.shard) !=
                       shards.end();
            });
    };
    EXPECT_TRUE(sources_on(m.state.phases[0], m.a.key));
    EXPECT_TRUE(sources_on(m.state.phases[1], m.a.value));

    // Task 2 (head 0, tile 2) holds key block 1; blocks 0 and 2 arrive, the
    // last one up to its stored end.
    const LowShardId key_staging(static_cast<std::uint32_t>(before + 4 * 2 + 1));
    // Axis 0 of the staging buffer counts key rows over the whole range, so block b begins at row
    // 64 * b.
    const auto rows = [&](std::uint32_t start, std::uint32_t end) {
        const std::array range{ViewRange{0, start, end}};
        return *m.state.narrow_view(key_staging, range);
    };
    const auto& keys = m.state.phases[0].transfers;
    // Finds the transfer by its source, the full key shard on `tile`; the end iterator means that
    // shard is not sent at all.
    const auto from = [&](std::uint16_t tile) {
        return std::find_if(keys.begin(), keys.end(), [&](const LogicalExchange& transfer) {
            return transfer.source == m.state.full_view(m.shard(m.a.key, tile));
        });
    };
    ASSERT_NE(from(0), keys.end());
    // Tile 0 holds block 0 of head 0. Task 0 runs there and copies it locally, which leaves task 2
    // as the only receiver.
    EXPECT_EQ(from(0)->destinations, (std::vector{rows(0, 64)}));
    ASSERT_NE(from(4), keys.end());
    // Block 2 lies on tile 4, away from both tasks of head 0, so it has two destinations. Task 2
    // comes later in task order and is the last.
    EXPECT_EQ(from(4)->destinations.back(), rows(128, 192));
    EXPECT_EQ(from(4)->destinations.size(), 2u);
    // The view covers the padded rows up to 192, yet its logical end stays at the last real key.
    EXPECT_EQ(rows(128, 192).extents[0].logical_end, 150u);

    // Tile 2: staging fills, key copies, key phase, scores and softmax, value
    // copies, value phase, product and merge.
    std::vector<TileWork::Kind> kinds;
    // Collapses runs of equal kinds, so the check fixes the order of the stages and not how many
    // items each has.
    for (const TileWork& work : m.tiles[2].work)
        if (kinds.empty() || kinds.back() != work.kind()) kinds.push_back(work.kind());
    using Kind = TileWork::Kind;
    // The copies appear because tile 2 already holds block 1 of its own head, for the key and for
    // the value.
    EXPECT_EQ(kinds, (std::vector{Kind::Kernel, Kind::LocalCopy, Kind::Exchange, Kind::Kernel,
                                  Kind::LocalCopy, Kind::Exchange, Kind::Kernel}));
}

TEST(MaterializedAttention, InvalidPlansAreRejected) {
    struct Case {
        std::string name;
        AttentionPlan plan;
        // Does nothing by default, for the cases where the plan alone is at fault.
        std::function<void(Materialized&)> change = [](Materialized&) {};
    };
    const auto options = [](Materialized& m) -> AttentionOptions& {
        MidOperation& operation = m.a.g.graph.operations.back();
        return std::get<MidOperator::FlashAttention>(
                   std::get<MidOperationKind::Operator>(operation.kind.value).op.value)
            .options;
    };
    // The first three cases each break one rule for 150 keys: 150 is not a multiple of 64, 128 is
    // a multiple but too small, and 0 divides evenly but holds no rows.
    const std::vector<Case> cases{
        {"padded key rows not a multiple of 64", materialized(150)},
        {"fewer padded key rows than keys", materialized(128)},
        {"no padded key rows", materialized(0)},
        {"no query rows", testing::attention_plan(AttentionBlocking::Materialized{0, 192}, 48, 64)},
        {"flash blocking", testing::attention_plan(AttentionBlocking::Flash{128, 64}, 48, 64)},
        {"explicit scale", materialized(192),
         [&](Materialized& m) { options(m).scale = AttentionScale::value(0.5f); }},
        {"causal", materialized(192), [&](Materialized& m) { options(m).causal = true; }},
        {"deferred key alone", materialized(192),
         [](Materialized& m) {
             // The value stays undeferred, so the pair no longer agrees.
             m.state.deferred_values.emplace(m.a.key, DeferredValue{split, {}});
         }},
        {"key and value shard counts differ", materialized(192),
         [](Materialized& m) { m.state.canonical[m.a.value.index()].pop_back(); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new fixture per case, as the changes alter its graph or state for good.
        Materialized m({}, c.plan);
        c.change(m);
        // Taken after the change and before lowering, so any difference comes from the lowering.
        // All checks must therefore run before the first buffer is created.
        const std::size_t shards = m.state.shards.size();
        EXPECT_EQ(m.lower().error(), LowLoweringError::InvalidOperatorPlan{});
        EXPECT_EQ(m.state.shards.size(), shards);
        EXPECT_TRUE(m.state.kernel_runs.empty());
        EXPECT_TRUE(m.state.phases.empty());
    }
}

}  // namespace
}  // namespace zelk::codegen::low
