#include "zelk/codegen/low/pointwise.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "zelk/codegen/low/test_graph.hpp"

namespace zelk::codegen::low {
namespace {

using testing::f16;

const Layout rows4 = Layout::row_sharded(4);

struct Pointwise {
    std::expected<void, LowLoweringError> lower(PointwiseInputMapping mapping) {
        auto created = LoweringState::create(graph.graph, 4);
        EXPECT_TRUE(created.has_value()) << fmt::format("{}", created.error());
        state = std::move(*created);
        const MidOperation& operation = graph.graph.operations.back();
        const OperatorPlan& plan = *operation.operator_plan();
        const auto& dispatch = std::get<OperatorDispatch::Pointwise>(plan.dispatch.value);
        return lower_pointwise(state, operation, dispatch.kernel, mapping, plan.requirements,
                               tiles);
    }

    testing::TestGraph graph;
    LoweringState state;
    std::vector<TileWorkList> tiles = testing::work_lists(4);
};

TEST(LowPointwise, TileLocalInputsMustShareTheResultBox) {
    Pointwise p;
    const auto x = p.graph.value(f16({8, 16}, rows4));
    const auto y = p.graph.value(f16({8, 16}, rows4));
    p.graph.pointwise({x}, y, p.graph.requirements({x}, y), PointwiseInputMapping::TileLocal,
                      OperationId(7));
    ASSERT_TRUE(p.lower(PointwiseInputMapping::TileLocal).has_value());
    EXPECT_TRUE(p.state.phases.empty());
    ASSERT_EQ(p.state.kernel_runs.size(), 4u);
    for (std::uint16_t tile = 0; tile < 4; ++tile) {
        const KernelRun& run = p.state.kernel_runs[tile];
        EXPECT_EQ(run.inputs[0].views[0], p.state.full_view(*p.state.local_shard(x, tile)));
        EXPECT_EQ(run.output, p.state.full_view(*p.state.local_shard(y, tile)));
        EXPECT_EQ(run.provenance(), (WorkProvenance{OperationId(7), y, WorkReason::OperatorKernel{}}));
        EXPECT_EQ(p.tiles[tile].work, (std::vector{TileWork::kernel(KernelRunId(tile))}));
    }

    Pointwise misplaced;
    const auto whole = misplaced.graph.value(f16({8, 16}, Layout::row_major(TensorTiling::replicated(1))));
    const auto out = misplaced.graph.value(f16({8, 16}, rows4));
    misplaced.graph.pointwise({whole}, out, misplaced.graph.requirements({whole}, out));
    EXPECT_EQ(misplaced.lower(PointwiseInputMapping::TileLocal).error(),
              LowLoweringError::InvalidOperatorPlan{});
}

TEST(LowPointwise, BroadcastInputsAreCutToTheResultAndStagedInOnePhase) {
    Pointwise p;
    const auto x = p.graph.value(f16({4, 64}, rows4));
    const auto bias = p.graph.value(f16({64}, Layout::row_major(TensorTiling::replicated(1))));
    const auto y = p.graph.value(f16({4, 64}, rows4));
    p.graph.pointwise({x, bias}, y, p.graph.requirements({x, bias}, y),
                      PointwiseInputMapping::BroadcastToOutput, OperationId(3));
    ASSERT_TRUE(p.lower(PointwiseInputMapping::BroadcastToOutput).has_value());

    ASSERT_EQ(p.state.phases.size(), 1u);
    EXPECT_EQ(p.state.phases[0].provenance,
              (WorkProvenance{OperationId(3), std::nullopt, WorkReason::OperatorInputs{}}));
    // The bias lies on tile 0: tiles 1-3 each receive their own staged copy.
    ASSERT_EQ(p.state.phases[0].transfers.size(), 1u);
    EXPECT_EQ(p.state.phases[0].transfers[0].destinations.size(), 3u);
    EXPECT_EQ(p.state.phases[0].transfers[0].source.extents, (TensorRegion{{0, 0, 64, 64}}));
    for (std::uint16_t tile = 0; tile < 4; ++tile) {
        EXPECT_EQ(p.tiles[tile].work,
                  (std::vector{TileWork::exchange(ExchangePhaseId(0)),
                               TileWork::kernel(KernelRunId(tile))}));
        const ShardView& bias_view = p.state.kernel_runs[tile].inputs[1].views[0];
        EXPECT_EQ(p.state.shard(bias_view.shard).tile, tile);
    }
}

TEST(LowPointwise, BroadcastTakesTheFirstCoveringShardEvenWithALocalReplica) {
    Pointwise p;
    const auto x = p.graph.value(f16({4, 64}, rows4));
    const auto bias = p.graph.value(f16({64}, Layout::row_major(TensorTiling::replicated(4))));
    const auto y = p.graph.value(f16({4, 64}, rows4));
    p.graph.pointwise({x, bias}, y, p.graph.requirements({x, bias}, y));
    ASSERT_TRUE(p.lower(PointwiseInputMapping::BroadcastToOutput).has_value());
    ASSERT_EQ(p.state.phases.size(), 1u);
    ASSERT_EQ(p.state.phases[0].transfers.size(), 1u);
    EXPECT_EQ(p.state.phases[0].transfers[0].source.shard, p.state.value_shards(bias)->front());

    Pointwise deep;
    const auto a = deep.graph.value(f16({1, 4, 64}, Layout::row_major(TensorTiling::replicated(1))));
    const auto b = deep.graph.value(f16({4, 64}, rows4));
    deep.graph.pointwise({a}, b, deep.graph.requirements({a}, b));
    EXPECT_EQ(deep.lower(PointwiseInputMapping::BroadcastToOutput).error(),
              LowLoweringError::InvalidOperatorPlan{});
}

TEST(LowPointwise, BroadcastViewsAlignAxesFromTheRight) {
    LoweringState state;
    const auto push = [&](TensorShape shape, TensorRegion region) {
        return *state.push_shard(LowShard{{}, 0, f16(std::move(shape), testing::one_tile()),
                                          std::move(region), ShardDefinition::Staging{}});
    };
    const auto output = push({4, 64}, TensorRegion{{0, 1, 2, 2}, {1, 16, 32, 40}});
    const auto row = push({64}, TensorRegion{{0, 0, 64, 64}});
    const auto column = push({4, 1}, TensorRegion{{0, 0, 4, 4}, {1, 0, 1, 1}});
    const auto shifted_unit = push({4, 1}, TensorRegion{{0, 0, 4, 4}, {1, 1, 1, 1}});
    const auto narrow = push({64}, TensorRegion{{0, 20, 64, 64}});
    const auto deep = push({1, 4, 64}, TensorRegion{{0, 0, 1, 1}, {1, 0, 4, 4}, {2, 0, 64, 64}});

    EXPECT_EQ(broadcast_view(state, row, output), (ShardView{row, TensorRegion{{0, 16, 32, 32}}}));
    EXPECT_EQ(broadcast_view(state, column, output),
              (ShardView{column, TensorRegion{{0, 1, 2, 2}, {1, 0, 1, 1}}}));
    EXPECT_EQ(broadcast_view(state, shifted_unit, output), std::nullopt);
    EXPECT_EQ(broadcast_view(state, narrow, output), std::nullopt);
    EXPECT_EQ(broadcast_view(state, deep, output), std::nullopt);
}

TEST(LowPointwise, EmptyResultShardsGetNoRun) {
    // 3 rows in blocks of 1 over 4 tiles: tile 3 stores nothing.
    const Layout padded = Layout::row_major(TensorTiling{
        4, 1, {AxisTiling(TensorAxis::from_end(2), 4, 1, Padding::Zero)}});
    Pointwise p;
    const auto x = p.graph.value(f16({3, 16}, padded));
    const auto y = p.graph.value(f16({3, 16}, padded));
    p.graph.pointwise({x}, y, p.graph.requirements({x}, y));
    ASSERT_TRUE(p.lower(PointwiseInputMapping::TileLocal).has_value());
    EXPECT_EQ(p.state.kernel_runs.size(), 3u);
    EXPECT_TRUE(p.tiles[3].work.empty());

    Pointwise arity;
    const auto a = arity.graph.value(f16({4, 16}, rows4));
    arity.graph.pointwise({a}, a, arity.graph.requirements({a}, a)).results.push_back(a);
    EXPECT_EQ(arity.lower(PointwiseInputMapping::TileLocal).error(), LowLoweringError::ResultArity{});
}

}  // namespace
}  // namespace zelk::codegen::low
