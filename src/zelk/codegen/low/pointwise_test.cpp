/*
 * Lowers small hand-built graphs over four tiles and compares the kernel runs, exchange phases and
 * per-tile work lists with the expected ones. Most tests fill a graph and lower its last operation
 * through a fixture that makes a fresh state. Two go round it: one asks for views of bare shards,
 * the other places overlapping shards by hand and holds the lowering to a plain scan, so the
 * choice among several usable sources is pinned down too.
 */
#include "zelk/codegen/low/pointwise.hpp"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "zelk/codegen/low/test_graph.hpp"

namespace zelk::codegen::low {
namespace {

using testing::f16;

const Layout rows4 = Layout::row_sharded(4);

// Call lower once per instance: it replaces the state but keeps tiles, so a second call would
// start with the work items of the first.
struct Pointwise {
    // The mapping comes from the caller, not from the dispatch, and the operation under test must
    // be the last one added to the graph.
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

// Each result shard finds an input shard with its own box on its own tile, so the runs read in
// place and no exchange is made. The second half removes that match and expects an error, not a
// staged copy.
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
    // One shard holds all 8 rows while each result shard has 2, so no box is equal and the
    // tile-local mapping has nothing to read.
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
        // The exchange comes ahead of the kernel, which reads what it delivers. Tile 0 lists the
        // phase too, although it only sends and reads the bias in place.
        EXPECT_EQ(p.tiles[tile].work,
                  (std::vector{TileWork::exchange(ExchangePhaseId(0)),
                               TileWork::kernel(KernelRunId(tile))}));
        const ShardView& bias_view = p.state.kernel_runs[tile].inputs[1].views[0];
        EXPECT_EQ(p.state.shard(bias_view.shard).tile, tile);
    }
}

// Sources are picked by shard order, not by nearness. Each replica covers each result, so the
// first one feeds all of them, and the other tiles get staged copies although they hold a replica.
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

    // A source of higher rank than the result is refused even when its extra leading axis has size
    // 1.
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
    // Row 1 and columns 16 to 32 are wanted. The 40 that closes the column entry is not passed on:
    // the view of row expected below closes with 32.
    const auto output = push({4, 64}, TensorRegion{{0, 1, 2, 2}, {1, 16, 32, 40}});
    const auto row = push({64}, TensorRegion{{0, 0, 64, 64}});
    // The size-1 column axis stays at 0 to 1 whatever columns the output asks for, while the row
    // axis is cut to row 1.
    const auto column = push({4, 1}, TensorRegion{{0, 0, 4, 4}, {1, 0, 1, 1}});
    // The range 1 to 1 on the broadcast axis is empty: it lacks element 0, the one to be repeated,
    // so there is no view.
    const auto shifted_unit = push({4, 1}, TensorRegion{{0, 0, 4, 4}, {1, 1, 1, 1}});
    // Starts at 20 and misses columns 16 to 19 of the output; a partial cover counts as none.
    const auto narrow = push({64}, TensorRegion{{0, 20, 64, 64}});
    const auto deep = push({1, 4, 64}, TensorRegion{{0, 0, 1, 1}, {1, 0, 4, 4}, {2, 0, 64, 64}});

    EXPECT_EQ(broadcast_view(state, row, output), (ShardView{row, TensorRegion{{0, 16, 32, 32}}}));
    EXPECT_EQ(broadcast_view(state, column, output),
              (ShardView{column, TensorRegion{{0, 1, 2, 2}, {1, 0, 1, 1}}}));
    EXPECT_EQ(broadcast_view(state, shifted_unit, output), std::nullopt);
    EXPECT_EQ(broadcast_view(state, narrow, output), std::nullopt);
    EXPECT_EQ(broadcast_view(state, deep, output), std::nullopt);
}

// Every output shard reads the shard a scan of the input's shards in order
// would find, however the shards overlap, nest or repeat.
TEST(LowPointwise, SourcesAreTheFirstAScanFinds) {
    using Box = std::vector<std::pair<std::uint32_t, std::uint32_t>>;
    // Boxes are half-open, so {0, 2} holds rows 0 and 1. The end is repeated in the last field of
    // each axis.
    const auto region = [](const Box& box) {
        TensorRegion extents;
        for (std::uint16_t axis = 0; axis < box.size(); ++axis)
            extents.extents.push_back({axis, box[axis].first, box[axis].second, box[axis].second});
        return extents;
    };
    struct Piece {
        std::uint16_t tile = 0;
        Box box;
    };
    // The seventh result is the whole 8 by 16 tensor, so each broadcast case needs a source that
    // covers all of its shape. It is listed last and so reached only when the earlier ones fail.
    const std::vector<Piece> outputs = {
        {0, {{0, 2}, {0, 8}}},  {1, {{0, 2}, {8, 16}}}, {2, {{2, 4}, {0, 8}}},
        {3, {{2, 4}, {8, 16}}}, {0, {{4, 8}, {0, 2}}},  {1, {{4, 8}, {2, 16}}},
        {2, {{0, 8}, {0, 16}}}, {3, {{6, 7}, {3, 4}}},
    };
    struct Case {
        const char* name;
        TensorShape shape;
        std::vector<Piece> sources;
        PointwiseInputMapping mapping;
        bool moved = false;
    };
    // In the first case the results read sources 2, 1, 0, 0, 3, 4, 4 and 3, counted from 0. The
    // last result, rows 6 to 7 and columns 3 to 4, passes over source 0, whose rows end at 6, then
    // 1 and 2, and takes source 3 before the full cover at 4.
    const std::vector<Case> cases = {
        {"overlapping blocks, a cover of all last",
         {8, 16},
         {{1, {{2, 6}, {0, 16}}}, {2, {{0, 8}, {8, 16}}}, {0, {{0, 2}, {0, 8}}},
          {3, {{4, 8}, {0, 4}}}, {3, {{0, 8}, {0, 16}}}},
         PointwiseInputMapping::BroadcastToOutput},
        {"nested ranges on both axes",
         {8, 16},
         {{0, {{0, 2}, {0, 16}}}, {1, {{0, 4}, {0, 8}}}, {2, {{0, 8}, {0, 2}}},
          {0, {{4, 8}, {2, 16}}}, {1, {{6, 8}, {3, 4}}}, {2, {{0, 8}, {0, 16}}}},
         PointwiseInputMapping::BroadcastToOutput},
        {"a broadcast row, one replica holding an empty row",
         {1, 16},
         {{0, {{0, 0}, {0, 16}}}, {1, {{0, 1}, {8, 16}}}, {2, {{0, 1}, {0, 16}}}},
         PointwiseInputMapping::BroadcastToOutput},
        {"a lower rank",
         {16},
         {{3, {{4, 16}}}, {2, {{0, 8}}}, {1, {{0, 16}}}},
         PointwiseInputMapping::BroadcastToOutput},
        {"tile-local, equal boxes on several tiles",
         {8, 16},
         {{1, {{0, 2}, {0, 8}}}, {0, {{0, 2}, {0, 8}}}, {0, {{0, 2}, {0, 8}}},
          {1, {{0, 2}, {8, 16}}}, {2, {{2, 4}, {0, 8}}}, {3, {{2, 4}, {8, 16}}},
          {0, {{4, 8}, {0, 2}}}, {1, {{4, 8}, {2, 16}}}, {2, {{0, 8}, {0, 16}}},
          {3, {{6, 7}, {3, 4}}}},
         PointwiseInputMapping::TileLocal},
        {"tile-local, moved shards read where they lie",
         {8, 16},
         {{3, {{0, 2}, {0, 8}}}, {2, {{0, 2}, {8, 16}}}, {1, {{0, 2}, {8, 16}}},
          {1, {{2, 4}, {0, 8}}}, {3, {{2, 4}, {8, 16}}}, {3, {{4, 8}, {0, 2}}},
          {2, {{4, 8}, {2, 16}}}, {0, {{0, 8}, {0, 16}}}, {2, {{6, 7}, {3, 4}}}},
         PointwiseInputMapping::TileLocal,
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testing::TestGraph graph;
        const auto x = graph.value(f16(c.shape, testing::one_tile()));
        const auto y = graph.value(f16({8, 16}, rows4));
        const MidOperation& operation = graph.pointwise({x, x}, y, graph.requirements({x, x}, y));
        auto state = *LoweringState::create(graph.graph, 4);
        // Gives a value exactly these shards, in this order, in place of those it had. The order
        // matters because the first match wins.
        const auto place = [&](MidValueId value, const std::vector<Piece>& pieces) {
            std::vector<LowShardId> ids;
            for (const Piece& piece : pieces)
                ids.push_back(*state.push_shard(LowShard{{}, piece.tile, graph.graph.values[value.index()].tensor_type,
                                                         region(piece.box), ShardDefinition::Staging{}}));
            state.canonical[value.index()] = ids;
        };
        place(x, c.sources);
        place(y, outputs);
        // The entry lets tile-local lowering read a box from another tile. The moved case needs
        // it: its first result is on tile 0, but the only equal box lies on tile 3.
        if (c.moved) state.moved_values.emplace(x, 1);
        const std::span<const LowShardId> sources = *state.value_shards(x);
        const std::span<const LowShardId> results = *state.value_shards(y);
        // The scan, output by output.
        const auto scan = [&](LowShardId output) -> std::optional<LowShardId> {
            const LowShard& out = state.shard(output);
            const bool local = c.mapping == PointwiseInputMapping::TileLocal;
            for (const LowShardId source : sources) {
                const LowShard& in = state.shard(source);
                if (local ? in.tile == out.tile && in.extents == out.extents
                          : broadcast_view(state, source, output).has_value())
                    return source;
            }
            // A second pass, so a match on the result's own tile beats an earlier one elsewhere.
            // In the moved case the second result, on tile 1, takes source 2 on tile 1 and not
            // source 1 on tile 2, though both have its box.
            for (const LowShardId source : sources)
                if (local && c.moved && state.shard(source).extents == out.extents) return source;
            return std::nullopt;
        };
        std::vector<LowShardId> expected;
        for (const LowShardId output : results) {
            const auto source = scan(output);
            ASSERT_TRUE(source.has_value());
            expected.push_back(*source);
        }
        ASSERT_EQ(expected.size(), outputs.size());

        auto tiles = testing::work_lists(4);
        const auto& dispatch = std::get<OperatorDispatch::Pointwise>(
            operation.operator_plan()->dispatch.value);
        ASSERT_TRUE(lower_pointwise(state, operation, dispatch.kernel, c.mapping,
                                    operation.operator_plan()->requirements, tiles)
                        .has_value());
        // Maps each staged shard back to the shard it was filled from, so a run that reads a copy
        // can be held to the original source.
        std::map<LowShardId, LowShardId> staged_from;
        for (const ExchangePhase& phase : state.phases)
            for (const LogicalExchange& transfer : phase.transfers)
                for (const ShardView& destination : transfer.destinations)
                    staged_from[destination.shard] = transfer.source.shard;
        ASSERT_EQ(state.kernel_runs.size(), outputs.size());
        for (std::size_t i = 0; i < outputs.size(); ++i) {
            for (const KernelOperand& operand : state.kernel_runs[i].inputs) {
                const LowShardId read = operand.views[0].shard;
                const auto staged = staged_from.find(read);
                // A shard absent from the map was read in place and is itself the source.
                EXPECT_EQ(staged == staged_from.end() ? read : staged->second, expected[i])
                    << "output " << i;
            }
        }
    }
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
    // Rows 0 to 2 fall on tiles 0 to 2. Tile 3 gets neither a run nor a work item, so the run
    // count cannot be taken for the tile count.
    EXPECT_EQ(p.state.kernel_runs.size(), 3u);
    EXPECT_TRUE(p.tiles[3].work.empty());

    Pointwise arity;
    const auto a = arity.graph.value(f16({4, 16}, rows4));
    // Adds a second result after the plan was made for one. The count alone is refused: the input
    // is the result itself, so box and tile match.
    arity.graph.pointwise({a}, a, arity.graph.requirements({a}, a)).results.push_back(a);
    EXPECT_EQ(arity.lower(PointwiseInputMapping::TileLocal).error(), LowLoweringError::ResultArity{});
}

}  // namespace
}  // namespace zelk::codegen::low
