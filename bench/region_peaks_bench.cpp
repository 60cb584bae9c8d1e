/*
 * Times two peak-memory functions, region_peak_memory and its stepwise counterpart, on identical
 * regions of 30 and 120 operations. ChainRegion fills its vectors in the constructor, before the
 * timed loop, and the functions read them together with the memory constraints held at namespace
 * scope. Operations name values by id, and an id doubles as the index into the value list, so
 * values must be appended in id order.
 */
#include <benchmark/benchmark.h>

#include <cstdint>
#include <utility>
#include <vector>

#include "zelk/codegen/estimate/region_peaks.hpp"
#include "zelk/target/hardware.hpp"

namespace {

using namespace zelk::codegen;

// A board-scale region as a search sweeps it for every child: a chain of
// operations, each reading the last result and one of four weights, every
// third result a rearrangement streamed into its reader.
struct ChainRegion {
    std::vector<MidValue> values;
    std::vector<MidOperation> operations;
    std::vector<MidValueId> initial;
    std::vector<MidValueId> outputs;

    explicit ChainRegion(std::uint32_t length) {
        const std::vector<Layout> layouts = {
            Layout::row_sharded(1472),
            Layout::row_major(TensorTiling::sharded(TensorAxis::from_end(1), 1472)),
            Layout::row_major(TensorTiling::replicated(1472)),
        };
        const std::vector<TensorShape> shapes = {{16, 384, 1024}, {16, 384, 4096}, {1024, 1024}};
        const auto add_value = [this, &layouts, &shapes](std::uint32_t kind) {
            // The id is taken before the push, when the size equals the new value's position.
            // Layout and shape both go by kind modulo 3, so they come in three fixed pairs.
            const auto id = MidValueId::from_index(static_cast<std::uint32_t>(values.size()));
            values.push_back(MidValue{id,
                                      TensorType(shapes[kind % shapes.size()], Precision::f16(),
                                                 layouts[kind % layouts.size()]),
                                      ValueId(id.index()), id});
            return id;
        };
        // initial[0] starts the chain, and initial[1] to initial[4] are the weights.
        for (std::uint32_t i = 0; i < 5; ++i) initial.push_back(add_value(i));
        MidValueId last = initial.front();
        for (std::uint32_t i = 0; i < length; ++i) {
            const MidValueId result = add_value(i);
            // Operation i reads weight 1 + i % 4, so operation 4 is back at initial[1].
            MidOperation operation{
                .source = std::nullopt,
                .inputs = {last, initial[1 + i % 4]},
                .results = {result},
                .kind = {MidOperationKind::CastPrecision{Precision::f16(), Precision::f32()}},
                .conversion_plan = std::nullopt,
                .metrics = {},
            };
            operation.metrics.memory.temporary = {4096, 8192};
            // Takes i = 2, 5, 8 and so on, which makes 10 of 30 operations. The weight is dropped
            // here, leaving the last result as the single input.
            if (i % 3 == 2) {
                // These references point into the vector, so no value may be added until the plan
                // below has been built.
                const Layout& layout = values[last.index()].tensor_type.format.layout;
                const TensorFormat& format = values[last.index()].tensor_type.format;
                operation.inputs = {last};
                operation.kind = MidOperationKind::Rearrange{layout, layout};
                operation.conversion_plan =
                    ConversionPlan{TileKernelSpec::Rearrange{layout, layout},
                                   OperandRequirement(format, 8),
                                   OperandRequirement(format, 8).with_materialization(
                                       OperandMaterialization::DispatchSlices),
                                   ConversionStrategy::DirectRetile,
                                   {}};
            }
            operations.push_back(std::move(operation));
            last = result;
        }
        // Just the end of the chain leaves the region; with length 0 that is initial[0].
        outputs.push_back(last);
    }
};

const zelk::target::HardwareMemoryConstraints constraints =
    zelk::target::HardwareTarget::Tavr.memory_constraints();

void BM_RegionPeakMemory(benchmark::State& state) {
    const ChainRegion region(static_cast<std::uint32_t>(state.range(0)));
    for (auto _ : state) {
        benchmark::DoNotOptimize(estimate::region_peak_memory(
            region.initial, region.operations, region.outputs, region.values, constraints));
    }
}
BENCHMARK(BM_RegionPeakMemory)->Arg(30)->Arg(120);

void BM_RegionPeakMemoryStepwise(benchmark::State& state) {
    const ChainRegion region(static_cast<std::uint32_t>(state.range(0)));
    for (auto _ : state) {
        benchmark::DoNotOptimize(estimate::region_peak_memory_stepwise(
            region.initial, region.operations, region.outputs, region.values, {}, constraints));
    }
}
BENCHMARK(BM_RegionPeakMemoryStepwise)->Arg(30)->Arg(120);

}  // namespace
