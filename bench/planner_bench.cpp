#include <benchmark/benchmark.h>

#include <array>
#include <cstdint>
#include <vector>

#include "zelk/codegen/config.hpp"
#include "zelk/codegen/cost/memoized.hpp"
#include "zelk/codegen/cost/tavr_model.hpp"
#include "zelk/codegen/mid/candidates.hpp"

namespace {

using namespace zelk::codegen;

// The candidates of one board-wide F16 GEMM [384, 1024] x [1024, 4096] whose
// weights are a parameter, as one planning call builds them: a fresh memo
// table per call.
void BM_PlansForBoardWideGemm(benchmark::State& state) {
    constexpr std::uint16_t tiles = 1472;
    const Precision f16 = Precision::f16();
    const std::vector<TensorType> inputs = {
        TensorType({384, 1024}, f16, Layout::row_sharded(384)),
        TensorType({1024, 4096}, f16, Layout::row_sharded(1024))};
    const TensorShape output{384, 4096};
    const std::vector<bool> parameters = {false, true};
    const Operation gemm{
        OperationId(0), {ValueId(0), ValueId(1)}, {ValueId(2)}, OperationKind::Gemm{}};

    config::PipelineConfig config(tiles);
    const std::array shapes = {inputs[0].shape, inputs[1].shape, output};
    config.resolved_active_tile_counts = config.search_domain.active_tile_counts(tiles, shapes);

    const cost::TavrCostModel model;
    std::size_t plans = 0;
    for (auto _ : state) {
        const cost::MemoizedCostModel costs(model, tiles);
        const std::vector<OperatorPlan> candidates = mid::plans_for_operation(
            gemm, inputs, parameters, output, config, costs, true, std::nullopt, {});
        plans = candidates.size();
        benchmark::DoNotOptimize(candidates.data());
    }
    state.counters["plans"] = static_cast<double>(plans);
    state.counters["plans_per_second"] =
        benchmark::Counter(static_cast<double>(plans) * static_cast<double>(state.iterations()),
                           benchmark::Counter::kIsRate);
}
BENCHMARK(BM_PlansForBoardWideGemm)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
