// Prices through the processor's cost model as plan search asks for them: a
// GEMM plan over the whole board, and the rearrangement bringing its left
// operand from row shards onto the GEMM grid.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "zelk/codegen/conversion/mapping_planner.hpp"
#include "zelk/codegen/cost/tavr_model.hpp"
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

}  // namespace
