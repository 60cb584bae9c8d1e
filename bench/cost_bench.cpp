/*
 * Times pricing one layout conversion through a memoizing cost model, first by repeating a query
 * the model has already answered, then by asking a new model in each iteration. The conversion and
 * its mappings are built before the timed loop, so planning them is not measured.
 */
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "zelk/codegen/conversion/mapping_planner.hpp"
#include "zelk/codegen/cost/memoized.hpp"
#include "zelk/codegen/cost/tavr_model.hpp"

namespace {

using namespace zelk::codegen;

// The left operand of a GEMM over a 16 x 16 grid of 256 tiles, from two rows
// per tile in row-major order into the grid's AMP Left panels.
struct GemmOperandConversion {
    // Declaration order matters: strategy is initialised from precision, from and to, and mappings
    // from all the members above it. A refused plan throws from value() during construction.
    TensorShape shape{1, 512, 1024};
    Precision precision = Precision::f16();
    Layout from = Layout::row_sharded(256);
    Layout to = Layout::amp_left_grid(64, 256, 16, 16, GridOrder::ColumnsFast);
    ConversionStrategy strategy = layout_conversion_strategy(precision, from, to);
    std::vector<ConversionMapping> mappings =
        plan_conversion_mappings(shape, precision, from, to, strategy).value();

    CostEstimate price(const cost::CostModel& model) const {
        return model.rearrangement_cost(shape, precision, strategy, from, to, mappings);
    }
};

constexpr std::uint16_t spatial_capacity = 256;

void BM_MemoizedRearrangementHit(benchmark::State& state) {
    const GemmOperandConversion conversion;
    const cost::TavrCostModel inner;
    const cost::MemoizedCostModel model(inner, spatial_capacity);
    // Asks once before timing, so that even the first timed iteration repeats an earlier query.
    benchmark::DoNotOptimize(conversion.price(model));
    for (auto _ : state) benchmark::DoNotOptimize(conversion.price(model));
}
BENCHMARK(BM_MemoizedRearrangementHit);

void BM_MemoizedRearrangementMiss(benchmark::State& state) {
    const GemmOperandConversion conversion;
    const cost::TavrCostModel inner;
    for (auto _ : state) {
        // Built inside the loop so that no earlier price can be reused; its construction is
        // therefore timed too.
        const cost::MemoizedCostModel model(inner, spatial_capacity);
        benchmark::DoNotOptimize(conversion.price(model));
    }
    state.counters["mappings"] = static_cast<double>(conversion.mappings.size());
}
BENCHMARK(BM_MemoizedRearrangementMiss);

}  // namespace
