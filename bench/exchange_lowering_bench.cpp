/*
 * Times the lowering of one synthetic exchange phase under different transfer counts, fan-outs and
 * worker counts. A program and its matching placement are generated from a fixed seed before
 * timing, and the timed loop then lowers that same constant workload again and again inside the
 * caller's task arena, which limits how many threads take part.
 */
#include <benchmark/benchmark.h>
#include <oneapi/tbb/task_arena.h>

#include <cstdint>
#include <random>
#include <vector>

#include "zelk/codegen/exchange/lower_exchanges.hpp"
#include "zelk/codegen/low/program.hpp"
#include "zelk/codegen/place/place.hpp"
#include "zelk/target/topology.hpp"

namespace {

namespace exchange = zelk::codegen::exchange;
namespace low = zelk::codegen::low;
using zelk::codegen::Layout;
using zelk::codegen::Precision;
using zelk::codegen::TensorRegion;
using zelk::codegen::TensorShape;
using zelk::codegen::TensorTiling;
using zelk::codegen::TensorType;

constexpr std::uint16_t KESH_TILES = 1472;

// The placement is keyed by the program's shard ids, so the two belong together and must be
// replaced together.
struct Workload {
    low::LowProgram program;
    zelk::codegen::place::Placement placement;
};

// Four 1 KiB shards per kesh tile and one phase of `transfers` whole-shard
// sends from the first two shards of a tile to the last two of `fanout`
// others (distinct tiles, each receiving many streams as a broadcast does).
Workload one_phase(std::size_t transfers, std::uint32_t fanout = 1) {
    Workload workload;
    low::LowProgram& program = workload.program;
    program.tile_count = KESH_TILES;
    for (std::uint16_t tile = 0; tile < KESH_TILES; ++tile) {
        program.tiles.push_back({tile, {}});
        for (std::uint32_t slot = 0; slot < 4; ++slot) {
            // The id is the shard's index, so it has to be taken before the push. With four shards
            // per tile it equals tile * 4 + slot: tile 3, slot 2 is shard 14. The transfer loop
            // below computes ids by this rule.
            const low::LowShardId id(static_cast<std::uint32_t>(program.shards.size()));
            program.shards.push_back({id, tile,
                                      TensorType(TensorShape({1024}), Precision::f8f143(0),
                                                 Layout::row_major(TensorTiling::replicated(1))),
                                      TensorRegion{{0, 0, 1024, 1024}},
                                      low::ShardDefinition::Staging{}});
            // Slots start 4096 bytes apart, at 0x60000, 0x61000, 0x62000 and 0x63000 on every
            // tile, so the 1 KiB shards never overlap.
            workload.placement.shard_addresses[id] = 0x60000 + 0x1000 * slot;
        }
    }
    // A fixed seed gives the same transfers in every run, which keeps timings comparable.
    std::mt19937 random(0x1a7e);
    low::ExchangePhase phase{low::ExchangePhaseId(0),
                             {std::nullopt, std::nullopt, low::WorkReason::OperatorInputs{}},
                             {}};
    for (std::size_t i = 0; i < transfers; ++i) {
        const std::uint32_t source = static_cast<std::uint32_t>(random() % KESH_TILES);
        // The range stops short by the fan-out so that source + 1 + first + k never wraps back to
        // the source. With a fan-out of 16, first is at most 1455 and k at most 15, so the
        // distance from the source lies between 1 and 1471. The fan-out must stay below the tile
        // count, or the modulus becomes zero.
        const std::uint32_t first = static_cast<std::uint32_t>(random() % (KESH_TILES - fanout));
        // Sends use slots 0 and 1, receives slots 2 and 3, so no transfer reads a shard that
        // another one writes. Two transfers may still write the same shard.
        const low::LowShardId from(source * 4 + static_cast<std::uint32_t>(random() % 2));
        std::vector<low::ShardView> destinations;
        for (std::uint32_t k = 0; k < fanout; ++k) {
            const std::uint32_t destination = (source + 1 + first + k) % KESH_TILES;
            const low::LowShardId to(destination * 4 + 2 +
                                     static_cast<std::uint32_t>(random() % 2));
            destinations.push_back({to, program.shards[to.index()].extents});
        }
        phase.transfers.push_back({{from, program.shards[from.index()].extents},
                                   std::move(destinations),
                                   low::ExchangeOrder::Physical{}});
    }
    program.exchange_phases.push_back(std::move(phase));
    // Every tile lists the phase, including tiles that no transfer happens to touch.
    for (low::TileWorkList& list : program.tiles)
        list.work.push_back(low::TileWork::exchange(low::ExchangePhaseId(0)));
    return workload;
}

// Lowers `workload`, of `transfers` transfers, on `arena`.
void time_lowering(benchmark::State& state, const Workload& workload, std::size_t transfers,
                   tbb::task_arena& arena) {
    const zelk::target::Topology topology = zelk::target::Topology::kesh();
    for (auto _ : state) {
        // Entering the arena for the call makes parallel work started by the lowering use this
        // arena's threads rather than the default ones.
        arena.execute([&] {
            auto phases = exchange::lower_exchanges(workload.program, workload.placement, topology);
            if (!phases) state.SkipWithError("exchange lowering failed");
            benchmark::DoNotOptimize(phases);
        });
    }
    // The total over all iterations is divided by elapsed time because of the rate flag.
    state.counters["transfers_per_second"] =
        benchmark::Counter(static_cast<double>(state.iterations() * transfers),
                           benchmark::Counter::kIsRate);
}

// Arguments: transfers, workers (0: the whole pool).
void BM_LowerExchangePhase(benchmark::State& state) {
    const auto transfers = static_cast<std::size_t>(state.range(0));
    tbb::task_arena arena(state.range(1) == 0 ? tbb::task_arena::automatic
                                              : static_cast<int>(state.range(1)));
    time_lowering(state, one_phase(transfers), transfers, arena);
}

// One worker, transfers each to 16 tiles: the scheduler's busiest case, every
// ready transfer waiting on many receivers.
void BM_LowerMulticastPhase(benchmark::State& state) {
    const auto transfers = static_cast<std::size_t>(state.range(0));
    tbb::task_arena arena(1);
    time_lowering(state, one_phase(transfers, 16), transfers, arena);
}
BENCHMARK(BM_LowerMulticastPhase)->Arg(1000)->Arg(4000)->Unit(benchmark::kMillisecond);

BENCHMARK(BM_LowerExchangePhase)
    ->Args({2000, 1})
    ->Args({2000, 0})
    ->Args({4000, 1})
    ->Args({4000, 0})
    ->Unit(benchmark::kMillisecond);

}  // namespace
