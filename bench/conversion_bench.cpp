#include <benchmark/benchmark.h>

#include "zelk/codegen/conversion/mapping_planner.hpp"

namespace {

using namespace zelk::codegen;

const TensorShape grid_shape{2944, 4096};

void run(benchmark::State& state, const Layout& from, const Layout& to,
         ConversionStrategy strategy) {
    const auto planned = plan_conversion_mappings(grid_shape, Precision::f16(), from, to, strategy);
    if (!planned) {
        state.SkipWithError("the conversion has no copy geometry");
        return;
    }
    std::size_t copies = 0;
    for (const ConversionMapping& mapping : *planned) copies += mapping.copies.size();
    for (auto _ : state)
        benchmark::DoNotOptimize(
            plan_conversion_mappings(grid_shape, Precision::f16(), from, to, strategy));
    state.counters["mappings"] = static_cast<double>(planned->size());
    state.counters["copies"] = static_cast<double>(copies);
}

// Output blocks regridded from 46 x 32 tiles, columns fastest, to 32 x 46
// tiles, rows fastest: every destination shard gathers pieces of several
// source shards, most of them on other tiles.
void BM_PlanRetileBetweenGrids(benchmark::State& state) {
    const Layout from = Layout::amp_output_grid(64, 1472, 46, 32, GridOrder::ColumnsFast);
    const Layout to = Layout::amp_output_grid(64, 1472, 32, 46, GridOrder::RowsFast);
    run(state, from, to, ConversionStrategy::DirectRetile);
}
BENCHMARK(BM_PlanRetileBetweenGrids)->Unit(benchmark::kMillisecond);

// A row-major 46 x 32 grid brought into Left micro-panels on the same tiles:
// every piece stays on its tile and moves in 16-element runs.
void BM_PlanLogicalConversionOnGrid(benchmark::State& state) {
    const Layout to = Layout::amp_left_result_grid(64, 1472, 46, 32, GridOrder::ColumnsFast);
    Layout from = to;
    from.order = ElementOrder::row_major();
    run(state, from, to, ConversionStrategy::DirectLogical);
}
BENCHMARK(BM_PlanLogicalConversionOnGrid)->Unit(benchmark::kMillisecond);

// The way back, out of Left micro-panels into row-major shards: each piece's
// runs come in the panels' storage order, not in the order of their positions.
void BM_PlanLogicalConversionOutOfPanels(benchmark::State& state) {
    const Layout from = Layout::amp_left_result_grid(64, 1472, 46, 32, GridOrder::ColumnsFast);
    Layout to = from;
    to.order = ElementOrder::row_major();
    run(state, from, to, ConversionStrategy::DirectLogical);
}
BENCHMARK(BM_PlanLogicalConversionOutOfPanels)->Unit(benchmark::kMillisecond);

}  // namespace
