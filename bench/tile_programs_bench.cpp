/*
 * Times the lowering of a synthetic exchange-only program to tile programs, serially or in
 * parallel. The workload is built once per benchmark run, outside the timed loop, and is only read
 * afterwards. Each iteration creates a fresh lowering from it and then lowers every tile.
 */
#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <vector>

#include "zelk/codegen/exchange/lower_exchanges.hpp"
#include "zelk/codegen/kernel/build_plan.hpp"
#include "zelk/codegen/low/program.hpp"
#include "zelk/codegen/place/place.hpp"
#include "zelk/codegen/tile/program_lowering.hpp"
#include "zelk/support/parallel.hpp"
#include "zelk/target/topology.hpp"

namespace {

namespace exchange = zelk::codegen::exchange;
namespace low = zelk::codegen::low;
using zelk::codegen::Layout;
using zelk::codegen::OperationId;
using zelk::codegen::Precision;
using zelk::codegen::TensorRegion;
using zelk::codegen::TensorShape;
using zelk::codegen::TensorTiling;
using zelk::codegen::TensorType;

constexpr std::uint16_t KESH_TILES = 1472;

// Four phases of 1000 whole-shard sends among the kesh tiles, every tile
// meeting every phase and a checkpoint after each, lowered up to exchange
// lowering.
struct Workload {
    Workload() {
        program.tile_count = KESH_TILES;
        for (std::uint16_t tile = 0; tile < KESH_TILES; ++tile) {
            program.tiles.push_back({tile, {}});
            for (std::uint32_t slot = 0; slot < 4; ++slot) {
                // Ids follow insertion order, so a shard's id is tile * 4 + slot: tile 3, slot 2
                // gets 14. The transfer code below relies on this numbering and on four slots per
                // tile.
                const low::LowShardId id(static_cast<std::uint32_t>(program.shards.size()));
                program.shards.push_back(
                    {id, tile,
                     TensorType(TensorShape({1024}), Precision::f8f143(0),
                                Layout::row_major(TensorTiling::replicated(1))),
                     TensorRegion{{0, 0, 1024, 1024}}, low::ShardDefinition::Staging{}});
                // Addresses depend on the slot alone, from 0x60000 to 0x63000, and repeat on each
                // tile.
                placement.shard_addresses[id] = 0x60000 + 0x1000 * slot;
            }
        }
        // The fixed seed yields the same transfers in every run, keeping timings comparable.
        std::mt19937 random(0x7e11);
        for (std::uint32_t index = 0; index < 4; ++index) {
            low::ExchangePhase phase{
                low::ExchangePhaseId(index),
                {std::nullopt, std::nullopt, low::WorkReason::OperatorInputs{}},
                {}};
            for (int i = 0; i < 1000; ++i) {
                const std::uint32_t source = static_cast<std::uint32_t>(random() % KESH_TILES);
                // The added offset runs from 1 to 1471, so after wrapping the destination never
                // equals the source. Source 1471 with a draw of 0 gives 1472 % 1472 = 0.
                const std::uint32_t destination =
                    (source + 1 + static_cast<std::uint32_t>(random() % (KESH_TILES - 1))) %
                    KESH_TILES;
                // Sends read slots 0 and 1 and write slots 2 and 3, so no shard is both source and
                // destination. Destination 10 receives in shard 42 or 43.
                const low::LowShardId from(source * 4 + static_cast<std::uint32_t>(random() % 2));
                const low::LowShardId to(destination * 4 + 2 +
                                         static_cast<std::uint32_t>(random() % 2));
                phase.transfers.push_back({{from, program.shards[from.index()].extents},
                                           {{to, program.shards[to.index()].extents}},
                                           low::ExchangeOrder::Physical{}});
            }
            program.exchange_phases.push_back(std::move(phase));
            // Tiles without a transfer in this phase get the entries too, giving each list eight
            // in the end.
            for (low::TileWorkList& list : program.tiles) {
                list.work.push_back(low::TileWork::exchange(low::ExchangePhaseId(index)));
                list.work.push_back(low::TileWork::checkpoint(OperationId(index), 0));
            }
        }
        // Comes last because it reads the finished shards, addresses and phases.
        phases =
            exchange::lower_exchanges(program, placement, zelk::target::Topology::kesh()).value();
    }

    low::LowProgram program;
    zelk::codegen::place::Placement placement;
    std::vector<exchange::PhysicalExchangePhase> phases;
    zelk::codegen::kernel::KernelBuildPlan kernels;
};

// Argument: 1 lowers the tiles through the parallel map, 0 one by one.
void BM_LowerAllTilePrograms(benchmark::State& state) {
    const Workload workload;
    for (auto _ : state) {
        // Creation sits inside the timed loop, so both variants include its cost.
        const auto lowering = zelk::codegen::tile::TileProgramLowering::create(
            workload.program, workload.placement, workload.phases, workload.kernels, 0x4d000,
            KESH_TILES, true);
        if (!lowering) {
            state.SkipWithError("creating the tile-program lowering failed");
            break;
        }
        const auto lower = [&](std::size_t tile) {
            return lowering->lower_tile(static_cast<std::uint16_t>(tile)).has_value();
        };
        if (state.range(0) == 1) {
            benchmark::DoNotOptimize(zelk::support::parallel_map_range(KESH_TILES, lower));
        } else {
            for (std::size_t tile = 0; tile < KESH_TILES; ++tile)
                benchmark::DoNotOptimize(lower(tile));
        }
    }
    // Counts tiles, so the reported rate is tiles lowered per second.
    state.SetItemsProcessed(state.iterations() * KESH_TILES);
}
BENCHMARK(BM_LowerAllTilePrograms)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace
