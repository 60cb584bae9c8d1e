/*
 * Times planning a fan-out from tile 0 to a growing number of tiles, once as a bare multicast plan
 * and once as a physical transfer resolved against the topology. The receiver list is built before
 * the timed loop in both cases.
 */
#include <benchmark/benchmark.h>

#include <cstdint>
#include <numeric>
#include <vector>

#include "zelk/target/exchange/rows.hpp"
#include "zelk/target/exchange/transfers.hpp"
#include "zelk/target/topology.hpp"

namespace {

using zelk::target::Topology;
namespace exchange = zelk::target::exchange;

// Logical tiles 1..count: one sender (tile 0) fanning out to all of them.
std::vector<std::uint16_t> receivers(std::int64_t count) {
    std::vector<std::uint16_t> tiles(static_cast<std::size_t>(count));
    // Counting from 1 leaves out tile 0, the sender: 16 receivers are tiles 1 to 16.
    std::iota(tiles.begin(), tiles.end(), std::uint16_t{1});
    return tiles;
}

void BM_MulticastRows(benchmark::State& state) {
    const Topology topology = Topology::kesh();
    const std::vector<std::uint16_t> tiles = receivers(state.range(0));
    for (auto _ : state) {
        auto plan = exchange::multicast(topology, 0, tiles, 1024, 0);
        benchmark::DoNotOptimize(plan);
    }
    // Items are receivers, not plans, so the reported rates can be compared across fan-outs.
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_MulticastRows)->Arg(1)->Arg(16)->Arg(256)->Arg(1471);

// The same fan-out as a physical transfer: rows plus every address patch.
void BM_ResolveMulticast(benchmark::State& state) {
    const Topology topology = Topology::kesh();
    exchange::PhysicalTransfer transfer{.source = 0,
                                        .source_addresses = {0x60000},
                                        .destinations = {},
                                        .words = 1024,
                                        .width = exchange::TransferWidth::Word32};
    // The 1024 words take 4096 bytes, so the source range ends at 0x61000, below the receive
    // address.
    for (const std::uint16_t tile : receivers(state.range(0)))
        transfer.destinations.push_back({tile, 0x70000});
    for (auto _ : state) {
        auto resolved = transfer.resolve(topology, std::nullopt);
        benchmark::DoNotOptimize(resolved);
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_ResolveMulticast)->Arg(1)->Arg(16)->Arg(256)->Arg(1471);

}  // namespace
