#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "zelk/codegen/conversion/mapping_planner.hpp"
#include "zelk/codegen/cost/memoized.hpp"
#include "zelk/codegen/estimate/conversion_traffic.hpp"
#include "zelk/support/checked.hpp"

namespace {

using namespace zelk::codegen;

// Prices a rearrangement from the traffic of its mappings, the work every
// real model does on a miss.
class TrafficPriced final : public cost::CostModel {
  public:
    std::uint64_t operator_cycles(const MidOperator&, const OperatorDispatch&,
                                  const OperatorRequirements&, std::span<const TensorType>,
                                  const TensorType&) const override {
        return 0;
    }
    std::uint64_t cast_cycles(const TensorType&, Precision) const override { return 0; }
    CostEstimate rearrangement_cost(const TensorShape&, Precision, ConversionStrategy,
                                    const Layout&, const Layout&,
                                    std::span<const ConversionMapping> mappings) const override {
        const estimate::ConversionTraffic traffic = estimate::conversion_mapping_traffic(mappings);
        const std::uint64_t payload = std::max(traffic.maximum_source_payload_bytes,
                                               traffic.maximum_remote_destination_bytes);
        const std::uint64_t cycles = zelk::support::div_ceil<std::uint64_t>(payload, 4);
        return CostEstimate{
            .cycles = cycles,
            .exchange_cycles = cycles,
            .exchange_footprint = {
                .phases = 1, .maximum_transfer_chunks_per_tile = traffic.maximum_source_fragments}};
    }
};

// The left operand of a GEMM over a 16 x 16 grid of 256 tiles, from two rows
// per tile in row-major order into the grid's AMP Left panels.
struct GemmOperandConversion {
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
    const TrafficPriced inner;
    const cost::MemoizedCostModel model(inner, spatial_capacity);
    benchmark::DoNotOptimize(conversion.price(model));
    for (auto _ : state) benchmark::DoNotOptimize(conversion.price(model));
}
BENCHMARK(BM_MemoizedRearrangementHit);

void BM_MemoizedRearrangementMiss(benchmark::State& state) {
    const GemmOperandConversion conversion;
    const TrafficPriced inner;
    for (auto _ : state) {
        const cost::MemoizedCostModel model(inner, spatial_capacity);
        benchmark::DoNotOptimize(conversion.price(model));
    }
    state.counters["mappings"] = static_cast<double>(conversion.mappings.size());
}
BENCHMARK(BM_MemoizedRearrangementMiss);

}  // namespace
