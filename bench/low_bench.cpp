#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <vector>

#include "zelk/codegen/low/lowering_state.hpp"
#include "zelk/codegen/low/test_graph.hpp"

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
