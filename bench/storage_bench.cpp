/*
 * Times how byte spans are computed for views of one in-memory shard, through both the plain and
 * the logical entry point. Each benchmark builds its shard and view before the timed loop, so only
 * the span computation is measured. Two cases cut the same column slab, which makes their results
 * directly comparable, while the third asks for the whole shard.
 */
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "zelk/codegen/storage/view_spans.hpp"

namespace {

using namespace zelk::codegen;

// An F16 matrix-unit Left shard of 4 x 256 x 1024 elements (2 MiB).
low::LowShard amp_shard() {
    const std::vector<std::uint32_t> box = {4, 256, 1024};
    TensorRegion extents;
    for (std::uint16_t axis = 0; axis < box.size(); ++axis)
        extents.extents.push_back({axis, 0, box[axis], box[axis]});
    return low::LowShard{
        .id = low::LowShardId(0),
        .tile = 0,
        .tensor_type = TensorType(TensorShape(box), Precision::f16(),
                                  Layout{ElementOrder::amp(AmpOrder::Left),
                                         TensorTiling::replicated(1), MemoryClass::Standard}),
        .extents = std::move(extents),
        .definition = low::ShardDefinition::Staging{}};
}

// A column slab of every matrix: the general path visits and sorts every element.
void BM_ViewByteSpansAmpColumns(benchmark::State& state) {
    const low::LowShard shard = amp_shard();
    // The last axis keeps columns 256 up to 768 of 1024, so each matrix row contributes a separate
    // middle stretch.
    const low::ShardView view{shard.id,
                              TensorRegion{{0, 0, 4, 4}, {1, 0, 256, 256}, {2, 256, 768, 768}}};
    for (auto _ : state) benchmark::DoNotOptimize(storage::view_byte_spans(shard, view));
    // Counts selected elements, not shard elements: 4 * 256 * 512 = 524288 per iteration, half the
    // shard.
    state.SetItemsProcessed(state.iterations() * 4 * 256 * 512);
}
BENCHMARK(BM_ViewByteSpansAmpColumns);

void BM_LogicalViewByteSpansAmpColumns(benchmark::State& state) {
    const low::LowShard shard = amp_shard();
    const low::ShardView view{shard.id,
                              TensorRegion{{0, 0, 4, 4}, {1, 0, 256, 256}, {2, 256, 768, 768}}};
    for (auto _ : state) benchmark::DoNotOptimize(storage::logical_view_byte_spans(shard, view));
    state.SetItemsProcessed(state.iterations() * 4 * 256 * 512);
}
BENCHMARK(BM_LogicalViewByteSpansAmpColumns);

void BM_ViewByteSpansWholeShard(benchmark::State& state) {
    const low::LowShard shard = amp_shard();
    // Reusing the shard's own extents makes the view cover it exactly.
    const low::ShardView view{shard.id, shard.extents};
    for (auto _ : state) benchmark::DoNotOptimize(storage::view_byte_spans(shard, view));
}
BENCHMARK(BM_ViewByteSpansWholeShard);

}  // namespace
