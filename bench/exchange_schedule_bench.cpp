/*
 * Times three parts of exchange scheduling on their own: finding memory dependencies between
 * transfers, handing transfers out in order, and splitting a logical exchange into transfers. The
 * first two draw the same kind of random transfers from a fixed seed, while the third builds a
 * program of two shards on two tiles. All inputs are ready before the timed loops.
 */
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <vector>

#include "zelk/codegen/exchange/scheduler.hpp"
#include "zelk/codegen/exchange/transfers.hpp"
#include "zelk/codegen/low/program.hpp"
#include "zelk/codegen/place/place.hpp"
#include "zelk/target/exchange/rows.hpp"

namespace {

namespace exchange = zelk::codegen::exchange;
namespace low = zelk::codegen::low;
using zelk::codegen::AmpOrder;
using zelk::codegen::ElementOrder;
using zelk::codegen::Layout;
using zelk::codegen::Precision;
using zelk::codegen::TensorRegion;
using zelk::codegen::TensorShape;
using zelk::codegen::TensorTiling;
using zelk::codegen::TensorType;

constexpr std::uint16_t KESH_TILES = 1472;

// Transfers among the kesh tiles, each to one to three others, reading and
// writing a few distinct 16 KiB windows so that some of them conflict.
std::vector<exchange::PendingTransfer> random_transfers(std::size_t count) {
    std::mt19937 random(0x5eed);
    std::vector<exchange::PendingTransfer> transfers;
    transfers.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        const auto source = static_cast<std::uint16_t>(random() % KESH_TILES);
        std::vector<zelk::target::exchange::TransferEndpoint> destinations;
        const std::size_t fanout = 1 + random() % 3;
        // Repeats until enough tiles are found, skipping the source and tiles already chosen, so a
        // transfer may take more draws than it has receivers.
        while (destinations.size() < fanout) {
            const auto tile = static_cast<std::uint16_t>(random() % KESH_TILES);
            if (tile == source || std::any_of(destinations.begin(), destinations.end(),
                                              [&](const auto& d) { return d.tile == tile; }))
                continue;
            // The windows begin at 0x60000, 0x64000, 0x68000 and 0x6c000, for reads as for writes.
            // A transfer has at most 1024 words, or 4096 bytes, and so stays inside its window.
            // Two ranges on one tile thus overlap exactly when they use the same window.
            destinations.push_back(
                {tile, 0x60000 + 0x4000 * static_cast<std::uint32_t>(random() % 4)});
        }
        // Braced initialisers are evaluated left to right, so the source window is drawn before
        // the length and the sequence stays repeatable.
        exchange::PendingTransfer transfer{
            {source,
             {0x60000 + 0x4000 * static_cast<std::uint32_t>(random() % 4)},
             std::move(destinations),
             1 + static_cast<std::uint32_t>(random() % 1024),
             zelk::target::exchange::TransferWidth::Word32},
            low::LowShardId(source),
            0,
            {}};
        transfer.refresh_source_elements();
        transfers.push_back(std::move(transfer));
    }
    return transfers;
}

void BM_MemoryDependencies(benchmark::State& state) {
    const auto transfers = random_transfers(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) {
        auto edges = exchange::memory_dependencies(transfers, KESH_TILES);
        benchmark::DoNotOptimize(edges);
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_MemoryDependencies)->Arg(1000)->Arg(4000);

// The scheduler alone, each transfer taking as many cycles as it has words.
void BM_TransferScheduler(benchmark::State& state) {
    const auto transfers = random_transfers(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) {
        // Handing out and completing transfers uses up the scheduler, so each iteration builds a
        // new one along with fresh tile availability.
        exchange::TransferScheduler scheduler(transfers, KESH_TILES);
        std::vector<exchange::TileAvailability> availability(KESH_TILES);
        // Each result pairs an index into transfers with a start time; the loop ends when nothing
        // more is handed out.
        while (const auto handed = scheduler.next(availability)) {
            const auto& physical = transfers[handed->first].physical;
            // A 512-word transfer starting at 100 ends at 612. That end becomes the sender's next
            // send time and each receiver's next receive time. The two are kept apart, so sending
            // does not delay a tile's receiving here.
            const std::uint32_t end = handed->second + physical.words;
            availability[physical.source].send = end;
            for (const auto& destination : physical.destinations)
                availability[destination.tile].receive = end;
            // Reports the end before the next request, so that the scheduler can take the finished
            // transfer into account.
            scheduler.complete(handed->first, end);
        }
        benchmark::DoNotOptimize(scheduler.is_complete());
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_TransferScheduler)->Arg(1000)->Arg(4000);

// A 256 x 512 F16 Amp-ordered shard sent in tensor order to a row-major one:
// the logical walk splits it at every discontinuity.
void BM_PrepareAmpTransfer(benchmark::State& state) {
    low::LowProgram program;
    program.tile_count = 2;
    zelk::codegen::place::Placement placement;
    // Appends a shard whose id is its index, records its address under that id and returns a view
    // of its full extents. The id must be taken before the push.
    const auto add = [&](std::uint16_t tile, ElementOrder order, std::uint32_t address) {
        Layout layout = Layout::row_major(TensorTiling::replicated(1));
        layout.order = order;
        const low::LowShardId id(static_cast<std::uint32_t>(program.shards.size()));
        program.shards.push_back(
            {id, tile, TensorType(TensorShape({256, 512}), Precision::f16(), layout),
             TensorRegion{{0, 0, 256, 256}, {1, 0, 512, 512}}, low::ShardDefinition::Staging{}});
        placement.shard_addresses[id] = address;
        return low::ShardView{id, program.shards.back().extents};
    };
    // The source is added first and becomes shard 0 on tile 0, the destination shard 1 on tile 1.
    // Both use the same address, which does not clash because they are on different tiles.
    const low::LogicalExchange exchange{add(0, ElementOrder::amp(AmpOrder::Left), 0x80000),
                                        {add(1, ElementOrder::row_major(), 0x80000)},
                                        low::ExchangeOrder::Semantic{}};
    std::size_t pieces = 0;
    for (auto _ : state) {
        auto transfers = exchange::prepare_transfer(program, placement, exchange);
        // A refused exchange shows up as a count of zero rather than as an error.
        pieces = transfers ? transfers->size() : 0;
        benchmark::DoNotOptimize(transfers);
    }
    state.counters["transfers"] = static_cast<double>(pieces);
}
BENCHMARK(BM_PrepareAmpTransfer);

}  // namespace
