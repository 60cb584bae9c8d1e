// Prices through the processor's cost model as plan search asks for them: a
// GEMM plan over the whole board, and the rearrangement bringing its left
// operand from row shards onto the GEMM grid.

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "zelk/codegen/conversion/mapping_planner.hpp"
#include "zelk/codegen/cost/tavr_model.hpp"
#include "zelk/codegen/estimate/gemm_traffic.hpp"
#include "zelk/codegen/layout/axis.hpp"
#include "zelk/codegen/mid/apply_plan.hpp"
#include "zelk/codegen/mid/lowering_state.hpp"
#include "zelk/codegen/operator/conversion_plan.hpp"

namespace {

using namespace zelk::codegen;

constexpr std::uint16_t tiles = 1472;
constexpr std::uint16_t grid_rows = 46;
constexpr std::uint16_t grid_columns = 32;

// [2944, 1024] x [1024, 2048] on a 46 x 32 grid of output blocks of 64 x 64.
struct GemmPlan {
    std::vector<TensorType> inputs = {
        TensorType(
            TensorShape{2944, 1024}, Precision::f16(),
            Layout::amp_left_grid(64, tiles, grid_rows, grid_columns, GridOrder::ColumnsFast)),
        TensorType(TensorShape{1024, 2048}, Precision::f16(),
                   Layout::block_major_matrix_grid(64, 64, tiles, grid_rows, grid_columns,
                                                   GridOrder::ColumnsFast))};
    TensorType output{
        TensorShape{2944, 2048}, Precision::f16(),
        Layout::amp_output_grid(64, tiles, grid_rows, grid_columns, GridOrder::ColumnsFast)};
    MidOperator op = MidOperator::Gemm{GemmOptions{}, Precision::f16(), AccumulationPrecision::F32};
    OperatorDispatch dispatch = OperatorDispatch::BlockedGemm{BlockedGemmPlan{
        .kernel = {Precision::f16(), AccumulationPrecision::F32, GemmWeightLoad::Standard},
        .geometry = {.block = {64, 64},
                     .orientation = GemmOrientation::Normal,
                     .result = {grid_rows, grid_columns},
                     .order = GridOrder::ColumnsFast,
                     .distribution = GemmDistribution::OutputStationary{}}}};
    OperatorRequirements requirements{.inputs = {OperandRequirement(inputs[0].format, 8),
                                                 OperandRequirement(inputs[1].format, 8)},
                                      .output = OperandRequirement(output.format, 8),
                                      .output_aliasing = OutputAliasing::Fresh{},
                                      .memory_space = {}};
};

void BM_PriceGemmPlan(benchmark::State& state) {
    const cost::TavrCostModel model;
    const GemmPlan plan;
    for (auto _ : state) {
        benchmark::DoNotOptimize(model.operator_cycles(plan.op, plan.dispatch, plan.requirements,
                                                       plan.inputs, plan.output));
        benchmark::DoNotOptimize(model.operator_exchange_footprint(
            plan.op, plan.dispatch, plan.requirements, plan.inputs, plan.output));
    }
}
BENCHMARK(BM_PriceGemmPlan);

// Plans of one board GEMM that differ in their grid, each priced once: the
// operator price cache a search asks again for every parent it expands.
const std::vector<GemmPlan>& gemm_grid_plans() {
    static const std::vector<GemmPlan> plans = [] {
        std::vector<GemmPlan> made;
        for (const auto& [rows, columns] : {std::pair<std::uint16_t, std::uint16_t>{46, 32},
                                           {32, 46}, {23, 64}, {64, 23}, {46, 16}, {16, 46}}) {
            for (const GridOrder order : {GridOrder::ColumnsFast, GridOrder::RowsFast}) {
                GemmPlan plan;
                plan.inputs[0].format.layout = Layout::amp_left_grid(
                    64, static_cast<std::uint16_t>(rows * columns), rows, columns, order);
                plan.output.format.layout = Layout::amp_output_grid(
                    64, static_cast<std::uint16_t>(rows * columns), rows, columns, order);
                plan.requirements.inputs[0] = OperandRequirement(plan.inputs[0].format, 8);
                plan.requirements.output = OperandRequirement(plan.output.format, 8);
                made.push_back(std::move(plan));
            }
        }
        return made;
    }();
    return plans;
}

// Hits of the operator price cache (footprint and memory, as the memory
// bound asks), on one thread or two sharing the cache.
void BM_OperatorPriceCacheHits(benchmark::State& state) {
    static const cost::TavrCostModel model;
    static const mid::OperatorPriceCache cache(model);
    static const bool filled = [] {
        for (const GemmPlan& plan : gemm_grid_plans()) {
            (void)cache.unpriced(
                OperatorPlan::candidate(plan.op, plan.dispatch, plan.requirements, std::nullopt), plan.inputs,
                plan.output);
        }
        return true;
    }();
    benchmark::DoNotOptimize(filled);
    std::vector<OperatorPlan> plans;
    for (const GemmPlan& plan : gemm_grid_plans()) {
        plans.push_back(OperatorPlan::candidate(plan.op, plan.dispatch, plan.requirements, std::nullopt));
    }
    for (auto _ : state) {
        for (std::size_t i = 0; i < plans.size(); ++i) {
            const GemmPlan& plan = gemm_grid_plans()[i];
            benchmark::DoNotOptimize(cache.unpriced(plans[i], plan.inputs, plan.output));
        }
    }
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(plans.size()));
}
BENCHMARK(BM_OperatorPriceCacheHits)->Threads(1)->Threads(2)->UseRealTime();

void BM_PriceRearrangement(benchmark::State& state) {
    const cost::TavrCostModel model;
    const GemmPlan plan;
    const TensorShape& shape = plan.inputs[0].shape;
    const Layout from = Layout::row_sharded(tiles);
    const Layout& to = plan.inputs[0].format.layout;
    const ConversionStrategy strategy = layout_conversion_strategy(Precision::f16(), from, to);
    const auto mappings = plan_conversion_mappings(shape, Precision::f16(), from, to, strategy);
    if (!mappings) {
        state.SkipWithError("the rearrangement cannot be planned");
        return;
    }
    for (auto _ : state) {
        benchmark::DoNotOptimize(
            model.rearrangement_cost(shape, Precision::f16(), strategy, from, to, *mappings));
    }
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(mappings->size()));
}
BENCHMARK(BM_PriceRearrangement);

// A whole layout conversion priced from scratch, as a memoized model's miss
// asks for it: the output blocks of a 46 x 32 grid, columns fastest, regridded
// to 32 x 46 tiles, rows fastest.
void BM_LayoutConversionCostMiss(benchmark::State& state) {
    const cost::TavrCostModel model;
    const TensorShape shape{2944, 4096};
    const Layout from =
        Layout::amp_output_grid(64, tiles, grid_rows, grid_columns, GridOrder::ColumnsFast);
    const Layout to =
        Layout::amp_output_grid(64, tiles, grid_columns, grid_rows, GridOrder::RowsFast);
    for (auto _ : state)
        benchmark::DoNotOptimize(model.layout_conversion_cost(shape, Precision::f16(), from, to));
}
BENCHMARK(BM_LayoutConversionCostMiss)->Unit(benchmark::kMillisecond);

// Conversions of an encoder layer's [384, 1024] activations that plan search
// prices at board scale, each from tens of thousands of pieces: linear shards
// into replicated Left panels, panels of one grid into another, transposed
// panels and blocks into Left panels by logical runs.
struct BoardConversion {
    TensorShape shape{384, 1024};
    Precision precision = Precision::f16();
    Layout from;
    Layout to;
    ConversionStrategy strategy = ConversionStrategy::DirectLogical;
};

AxisTiling tiled(std::uint16_t axis, std::uint16_t partitions, std::uint32_t block,
                 std::optional<std::uint16_t> stride = std::nullopt) {
    AxisTiling tiling(TensorAxis::from_end(axis), partitions, block,
                      block == 1 ? Padding::Reject : Padding::Zero);
    return stride ? tiling.with_tile_stride(*stride) : tiling;
}

Layout layout(ElementOrder order, MemoryClass memory_class, std::uint16_t tile_count,
              std::uint16_t replicas, std::vector<AxisTiling> axes) {
    return Layout{order, TensorTiling{tile_count, replicas, std::move(axes)}, memory_class};
}

const std::array<BoardConversion, 4>& board_conversions() {
    const ElementOrder left = ElementOrder::amp(AmpOrder::Left);
    static const std::array<BoardConversion, 4> conversions = {
        BoardConversion{
            .from = Layout{left, TensorTiling::linear(tiles, 16), MemoryClass::Interleaved},
            .to =
                layout(left, MemoryClass::Standard, 1280, 64, {tiled(1, 10, 112), tiled(2, 2, 2)})},
        BoardConversion{.from = Layout::row_major(TensorTiling::linear(1024, 4)),
                        .to = layout(left, MemoryClass::Standard, 1024, 32,
                                     {tiled(1, 32, 32), tiled(2, 1, 2)})},
        BoardConversion{
            .precision = Precision::f32(),
            .from =
                layout(ElementOrder::block_major(BlockMajorOrder::transposed_matrix(208, 16)),
                       MemoryClass::Interleaved, 1440, 12, {tiled(2, 24, 16, 1), tiled(1, 5, 208)}),
            .to = layout(left, MemoryClass::Standard, 1152, 16,
                         {tiled(2, 72, 1, 16), tiled(1, 1, 64)})},
        BoardConversion{
            .precision = Precision::f32(),
            .from = layout(ElementOrder::amp(AmpOrder::TransposedLeft), MemoryClass::Interleaved,
                           1440, 1, {tiled(2, 24, 16, 1), tiled(1, 60, 2, 24)}),
            .to = layout(left, MemoryClass::Standard, 256, 16,
                         {tiled(2, 16, 1, 16), tiled(1, 1, 64)})},
    };
    return conversions;
}

// One board conversion priced from scratch, as plan search asks for it: a
// fresh price cache per request.
void BM_PriceBoardConversion(benchmark::State& state) {
    const cost::TavrCostModel model;
    const BoardConversion& c = board_conversions()[static_cast<std::size_t>(state.range(0))];
    const auto mappings = plan_conversion_mappings(c.shape, c.precision, c.from, c.to, c.strategy);
    if (!mappings) {
        state.SkipWithError(fmt::format("{}", mappings.error()).c_str());
        return;
    }
    for (auto _ : state) {
        const mid::RearrangementPriceCache prices(model);
        benchmark::DoNotOptimize(prices.price(c.shape, c.precision, c.from, c.to, c.strategy));
    }
    state.counters["mappings"] = static_cast<double>(mappings->size());
}
BENCHMARK(BM_PriceBoardConversion)->DenseRange(0, 3)->Unit(benchmark::kMillisecond);

// The mappings of the same conversions planned in full, as the search's
// finalists need them.
void BM_PlanBoardConversion(benchmark::State& state) {
    const BoardConversion& c = board_conversions()[static_cast<std::size_t>(state.range(0))];
    for (auto _ : state)
        benchmark::DoNotOptimize(
            plan_conversion_mappings(c.shape, c.precision, c.from, c.to, c.strategy));
}
BENCHMARK(BM_PlanBoardConversion)->DenseRange(0, 3)->Unit(benchmark::kMillisecond);

// The weights of a parallel-reduction GEMM over the board, stored on 23
// column replicas of an 8 x 8 grid of rows and inner blocks, spread to the
// 46 copies its compute grid reads: the shortfall plan search prices for
// every such plan.
void BM_ReplicaShortfall(benchmark::State& state) {
    const TensorType weights({1024, 1024}, Precision::f16(),
                             Layout::amp_left_parallel_grid(64, tiles, 8, 23, 8));
    Layout consumer = weights.format.layout;
    consumer.tiling.tile_count = 64 * 46;
    consumer.tiling.replicas = 46;
    for (auto _ : state)
        benchmark::DoNotOptimize(estimate::replica_shortfall_traffic(weights, consumer));
}
BENCHMARK(BM_ReplicaShortfall)->Unit(benchmark::kMicrosecond);

}  // namespace
