#include <benchmark/benchmark.h>

#include "zelk/codegen/layout/resolve.hpp"

namespace {

using namespace zelk::codegen;

// A 46 x 32 output grid over all 1,472 tiles of the board, column partitions
// advancing fastest with the tile number.
Layout grid_layout() {
    return Layout{
        ElementOrder::amp(AmpOrder::Output),
        {1472,
         1,
         {AxisTiling(TensorAxis::from_end(1), 32, 64, Padding::Zero).with_tile_stride(1),
          AxisTiling(TensorAxis::from_end(2), 46, 1, Padding::Reject).with_tile_stride(32)}},
        MemoryClass::Interleaved};
}

const TensorShape grid_shape{2944, 4000};

void BM_ResolveGrid(benchmark::State& state) {
    const Layout layout = grid_layout();
    for (auto _ : state) benchmark::DoNotOptimize(layout.resolve(grid_shape));
}
BENCHMARK(BM_ResolveGrid);

void BM_ResolveGridAndEnumerateShards(benchmark::State& state) {
    const Layout layout = grid_layout();
    for (auto _ : state) {
        auto resolved = layout.resolve(grid_shape);
        benchmark::DoNotOptimize(resolved->shard_extents());
    }
    state.SetItemsProcessed(state.iterations() * 1472);
}
BENCHMARK(BM_ResolveGridAndEnumerateShards);

// Plan search hashes a layout for every price key and retention state.
void BM_HashGridLayout(benchmark::State& state) {
    const Layout layout = grid_layout();
    for (auto _ : state) benchmark::DoNotOptimize(layout.hash());
}
BENCHMARK(BM_HashGridLayout);

}  // namespace
