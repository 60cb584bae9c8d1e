#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "bench/workloads.hpp"
#include "zelk/codegen/config.hpp"
#include "zelk/codegen/cost/tavr_model.hpp"
#include "zelk/codegen/graph/compute_graph.hpp"
#include "zelk/codegen/graph/repeat.hpp"
#include "zelk/codegen/low/lower_to_tiles.hpp"
#include "zelk/codegen/low/lowering_state.hpp"
#include "zelk/codegen/low/test_graph.hpp"
#include "zelk/codegen/mid/lower.hpp"
#include "zelk/support/expected.hpp"

namespace {

using namespace zelk::codegen;

constexpr std::uint16_t kesh_tiles = 1472;

// A dozen parameters, each sharded by rows over every tile: each group's
// rotation prices every offset against the load of the groups before it.
void BM_LoweringStateCreateParameterGroups(benchmark::State& state) {
    low::testing::TestGraph graph;
    for (int i = 0; i < 12; ++i)
        graph.parameter("weight" + std::to_string(i),
                        low::testing::f16({kesh_tiles, 64u * static_cast<std::uint32_t>(i + 1)},
                                          Layout::row_sharded(kesh_tiles)));
    for (auto _ : state) benchmark::DoNotOptimize(low::LoweringState::create(graph.graph, kesh_tiles));
}
BENCHMARK(BM_LoweringStateCreateParameterGroups)->Unit(benchmark::kMillisecond);

// One operation's transfers on disjoint storage, appended call by call: every
// call after the first merges into the one phase after scanning every work list.
void BM_AppendMergingPhases(benchmark::State& state) {
    constexpr std::uint32_t transfers = 64;
    for (auto _ : state) {
        low::LoweringState lowering;
        auto tiles = low::testing::work_lists(kesh_tiles);
        std::vector<low::LowShardId> shards;
        for (std::uint32_t i = 0; i < 2 * transfers; ++i)
            shards.push_back(*lowering.push_shard(low::LowShard{
                {}, static_cast<std::uint16_t>(i % kesh_tiles),
                low::testing::f16({64}, low::testing::one_tile()), TensorRegion{{0, 0, 64, 64}},
                low::ShardDefinition::Staging{}}));
        for (std::uint32_t i = 0; i < transfers; ++i) {
            low::TransferMap map{{lowering.full_view(shards[2 * i]),
                                  {lowering.full_view(shards[2 * i + 1])}}};
            const low::WorkProvenance provenance{OperationId(0), MidValueId(i),
                                                 low::WorkReason::OperatorInput{0}};
            benchmark::DoNotOptimize(lowering.append_phase(std::move(map), provenance, tiles));
        }
        benchmark::DoNotOptimize(lowering.phases.size());
    }
    state.SetItemsProcessed(state.iterations() * transfers);
}
BENCHMARK(BM_AppendMergingPhases)->Unit(benchmark::kMicrosecond);

}  // namespace

namespace {

// A row-sharded left operand times weights held by tile 0 alone: every other
// tile stages each weight block by exchange, one phase per inner block.
void BM_LowerBlockedGemmKesh(benchmark::State& state) {
    low::testing::TestGraph graph;
    const auto left = graph.value(
        low::testing::f16({kesh_tiles * 8u, 256}, Layout::row_sharded(kesh_tiles)));
    const auto weights = graph.value(low::testing::f16({256, 128}, low::testing::one_tile()));
    const auto result = graph.value(
        low::testing::f16({kesh_tiles * 8u, 128}, Layout::row_sharded(kesh_tiles)));
    const BlockedGemmPlan plan{
        GemmKernelFamily{Precision::f16(), AccumulationPrecision::F32, GemmWeightLoad::Standard},
        GemmGeometry{{64, 64}, GemmOrientation::Normal, {}, GridOrder::ColumnsFast,
                     GemmDistribution::OutputStationary{}}};
    graph.operation(OperatorPlan::candidate(
                        MidOperator::Gemm{{}, Precision::f16(), AccumulationPrecision::F32},
                        OperatorDispatch::BlockedGemm{plan},
                        graph.requirements({left, weights}, result), std::nullopt),
                    {left, weights}, {result}, OperationId(0));
    graph.graph.outputs = {result};
    const config::PipelineConfig config(kesh_tiles);
    std::size_t shards = 0;
    std::size_t phases = 0;
    std::size_t runs = 0;
    for (auto _ : state) {
        const auto program = low::lower_to_tiles(graph.graph, config);
        shards = program->shards.size();
        phases = program->exchange_phases.size();
        runs = program->kernel_runs.size();
        benchmark::DoNotOptimize(program);
    }
    state.counters["shards"] = static_cast<double>(shards);
    state.counters["phases"] = static_cast<double>(phases);
    state.counters["kernel_runs"] = static_cast<double>(runs);
}
BENCHMARK(BM_LowerBlockedGemmKesh)->Unit(benchmark::kMillisecond);

}  // namespace

namespace {

// The planner benchmark's transformer layer, planned once: the loop times the
// lowering of the planned graph over the whole board.
void BM_LowerToTilesTransformerLayer(benchmark::State& state) {
    const auto graph = zelk::bench::transformer_layer();
    if (!graph.has_value()) {
        state.SkipWithError(fmt::format("{}", graph.error()).c_str());
        return;
    }
    const config::PipelineConfig config = zelk::bench::automatic_f16(*graph, kesh_tiles);
    const auto planned = mid::lower(*graph, config, cost::TavrCostModel{});
    if (!planned.has_value()) {
        state.SkipWithError(fmt::format("{}", planned.error()).c_str());
        return;
    }
    std::size_t shards = 0;
    std::size_t phases = 0;
    std::size_t runs = 0;
    for (auto _ : state) {
        const auto program = low::lower_to_tiles(*planned, config);
        if (!program.has_value()) {
            state.SkipWithError(fmt::format("{}", program.error()).c_str());
            return;
        }
        shards = program->shards.size();
        phases = program->exchange_phases.size();
        runs = program->kernel_runs.size();
        benchmark::DoNotOptimize(program);
    }
    state.counters["shards"] = static_cast<double>(shards);
    state.counters["phases"] = static_cast<double>(phases);
    state.counters["kernel_runs"] = static_cast<double>(runs);
}
BENCHMARK(BM_LowerToTilesTransformerLayer)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

namespace {

// Plans `graph` once and times its tile lowering.
void lower_planned(benchmark::State& state, const ComputeGraph& graph,
                   const config::PipelineConfig& config) {
    const auto planned = mid::lower(graph, config, cost::TavrCostModel{});
    if (!planned.has_value()) {
        state.SkipWithError(fmt::format("{}", planned.error()).c_str());
        return;
    }
    std::size_t shards = 0;
    for (auto _ : state) {
        const auto program = low::lower_to_tiles(*planned, config);
        if (!program.has_value()) {
            state.SkipWithError(fmt::format("{}", program.error()).c_str());
            return;
        }
        shards = program->shards.size();
        benchmark::DoNotOptimize(program);
    }
    state.counters["shards"] = static_cast<double>(shards);
}

}  // namespace

namespace {

// add(x, x) with x [n, 10, 64, 8] over 4 tiles, planned once: each result
// shard finds its two sources among thousands of input shards, so the time
// should grow with n, not with its square.
void BM_LowerToTilesPointwiseAdd(benchmark::State& state) {
    const auto rows = static_cast<std::uint32_t>(state.range(0));
    ComputeGraph graph;
    const auto built = [&]() -> std::expected<void, GraphError> {
        const ValueId x = ZELK_TRY(graph.host_input("x", {rows, 10, 64, 8}));
        return graph.set_outputs({ZELK_TRY(graph.add(x, x))});
    }();
    if (!built.has_value()) {
        state.SkipWithError(fmt::format("{}", built.error()).c_str());
        return;
    }
    lower_planned(state, graph, zelk::bench::automatic_f16(graph, 4));
}
BENCHMARK(BM_LowerToTilesPointwiseAdd)
    ->Arg(4)
    ->Arg(8)
    ->Arg(16)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

namespace {

// A repeat adding an invariant x [n, 10, 64, 8] to each of two iterated
// blocks of its shape, over 4 tiles: each argument shard finds the shard of
// every outside value holding its box among thousands, so the time should
// grow with n, not with its square.
void BM_LowerToTilesRepeatAdd(benchmark::State& state) {
    const auto rows = static_cast<std::uint32_t>(state.range(0));
    ComputeGraph graph;
    const auto built = [&]() -> std::expected<void, GraphError> {
        const TensorShape shape{rows, 10, 64, 8};
        const ValueId x = ZELK_TRY(graph.host_input("x", shape));
        std::vector<ValueId> blocks;
        for (int i = 0; i < 2; ++i)
            blocks.push_back(ZELK_TRY(graph.host_input(fmt::format("b{}", i), shape)));
        const ValueSequenceId sequence = ZELK_TRY(graph.value_sequence("b", blocks));
        const auto body = [](RegionBuilder& region, const RepeatArguments& arguments)
            -> std::expected<std::vector<ValueId>, GraphError> {
            ZELK_TRY(region.add(arguments.invariants[0], arguments.iterated[0]));
            return std::vector<ValueId>{};
        };
        ZELK_TRY(graph.repeat(2, {}, {x}, {sequence}, body));
        return graph.set_outputs({x});
    }();
    if (!built.has_value()) {
        state.SkipWithError(fmt::format("{}", built.error()).c_str());
        return;
    }
    lower_planned(state, graph, zelk::bench::automatic_f16(graph, 4));
}
BENCHMARK(BM_LowerToTilesRepeatAdd)
    ->Arg(4)
    ->Arg(8)
    ->Arg(16)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

namespace {

// x [n, 64, 256] split into 4 heads on 23n tiles: each result row finds the
// shards holding its head among every shard of x, so the time should grow
// with n and the shards, not with their product.
void BM_LowerToTilesSplitHeads(benchmark::State& state) {
    const auto rows = static_cast<std::uint32_t>(state.range(0));
    ComputeGraph graph;
    const auto built = [&]() -> std::expected<void, GraphError> {
        const ValueId x = ZELK_TRY(graph.host_input("x", {rows, 64, 256}));
        return graph.set_outputs({ZELK_TRY(graph.split_heads(x, 4))});
    }();
    if (!built.has_value()) {
        state.SkipWithError(fmt::format("{}", built.error()).c_str());
        return;
    }
    const auto tiles = static_cast<std::uint16_t>(23 * rows);
    lower_planned(state, graph, zelk::bench::automatic_f16(graph, tiles));
}
BENCHMARK(BM_LowerToTilesSplitHeads)->Arg(16)->Arg(64)->Unit(benchmark::kMillisecond)->UseRealTime();

// A GEMM of x [1, n, 64], through a GELU and a one-head split, by [64, 32]
// weights over the whole board: the split stays a view of the GELU's result,
// and each block of the GEMM's left operand finds its pieces among every
// shard of it.
void BM_LowerToTilesSplitIntoGemm(benchmark::State& state) {
    const auto rows = static_cast<std::uint32_t>(state.range(0));
    ComputeGraph graph;
    const auto built = [&]() -> std::expected<void, GraphError> {
        const ValueId x = ZELK_TRY(graph.host_input("x", {1, rows, 64}));
        const ValueId weights = ZELK_TRY(graph.parameter("w", {64, 32}));
        const ValueId split = ZELK_TRY(graph.split_heads(ZELK_TRY(graph.gelu(x)), 1));
        return graph.set_outputs({ZELK_TRY(graph.gemm(split, weights))});
    }();
    if (!built.has_value()) {
        state.SkipWithError(fmt::format("{}", built.error()).c_str());
        return;
    }
    lower_planned(state, graph, zelk::bench::automatic_f16(graph, kesh_tiles));
}
BENCHMARK(BM_LowerToTilesSplitIntoGemm)
    ->Arg(4096)
    ->Arg(16384)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// A GEMM of x [n, 64], fixed linear over the whole board in grains of 8, by
// [64, 32] weights: the GEMM reads x through a deferred rearrangement, each
// block of it finding its pieces among every shard of x.
void BM_LowerToTilesLinearIntoGemm(benchmark::State& state) {
    const auto rows = static_cast<std::uint32_t>(state.range(0));
    ComputeGraph graph;
    ValueId x;
    const auto built = [&]() -> std::expected<void, GraphError> {
        x = ZELK_TRY(graph.host_input("x", {rows, 64}));
        const ValueId weights = ZELK_TRY(graph.parameter("w", {64, 32}));
        return graph.set_outputs({ZELK_TRY(graph.gemm(x, weights))});
    }();
    if (!built.has_value()) {
        state.SkipWithError(fmt::format("{}", built.error()).c_str());
        return;
    }
    const config::PipelineConfig config = zelk::bench::automatic_f16(graph, kesh_tiles).with_input(
        x, TensorFormat{Precision::f16(), Layout::row_major(TensorTiling::linear(kesh_tiles, 8))});
    lower_planned(state, graph, config);
}
BENCHMARK(BM_LowerToTilesLinearIntoGemm)
    ->Arg(16384)
    ->Arg(65536)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
